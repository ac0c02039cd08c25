#pragma once
// The periodic schedule: the built-in table of tasks the periodic scheduler
// sends on its own, merged with the node's schedule database, and the body of
// the periodic scheduler process.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/beat.hpp"
#include "platform/schedule_store.hpp"

namespace tasks::taskclock {

using json = nlohmann::ordered_json;

inline constexpr const char* kScheduleDatabaseUrl = "sqlite:////etc/vesk/task_schedule.db";

struct ScheduleEntry {
    std::string task;
    platform::beat::Schedule schedule;
    json kwargs;               // the event-data record every run receives
    std::optional<json> args;  // positional arguments; built-in entries have none
};

// Schedule name -> entry, in the table's order.
using ScheduleTable = std::vector<std::pair<std::string, ScheduleEntry>>;

class TaskScheduler {
public:
    // Merges the shared table with the schedule database when its file
    // exists; creates no file. A failure of the merge leaves the constructor.
    TaskScheduler();
    ~TaskScheduler();

    // The process's one table (built on first use), merged if a merge ran.
    ScheduleTable& schedulers() const;

    void generate_schedulers_from_db();

private:
    std::unique_ptr<platform::schedule_store::Store> session_;
};

// The table as the application's settings hold it: name -> {"task",
// "schedule", "args" (when the entry has them), "kwargs"}, in table order.
json describe(const ScheduleTable& table);

// A run's named arguments: the entry's record with its identity fields
// (sdn_id, site_id and the ids of source and destination) set to the node's
// identity as it is known now, so a record stored before the node was
// provisioned does not carry "None" for good.
json with_current_identity(json kwargs);

// The periodic scheduler process.
struct BeatOptions {
    // Sends one run by task name, to expire after `expires_in` seconds
    // (nothing: never); throws when the send failed.
    std::function<void(const std::string& task, const json& args, const json& kwargs,
                       std::optional<double> expires_in)>
        send;
    const std::atomic<bool>* stop = nullptr;
    std::function<platform::beat::Instant()> now = [] { return platform::beat::Clock::now(); };
    std::function<void(platform::beat::Instant)> sleep_until;  // default: the real clock
    // Without `sleep_until`: the steady clock the intervals follow and the
    // sleep, for a span (tests put in clocks of their own).
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(platform::beat::Clock::duration)> sleep_for =
        [](platform::beat::Clock::duration span) { std::this_thread::sleep_for(span); };
    std::function<void(const std::string&)> log;  // default: standard error
    std::chrono::milliseconds retry_delay = std::chrono::seconds(5);
};

// Creates the schedule database when it is missing, merges the table with
// it, then sends every enabled entry when it is due (interval and crontab),
// recording each run in the database, until `stop` is set. A failed send
// (the broker restarting, say) is logged and tried again shortly.
int run_beat(const BeatOptions& options);

}  // namespace tasks::taskclock
