#pragma once
// The periodic scheduler: schedule values (intervals and crontabs), their due
// times, and a scheduler that sends every entry when it is due. Time is read
// through an injected clock and sends go through an injected sender, so the
// scheduler knows nothing of the queue it feeds.

#include <nlohmann/json.hpp>

#include <atomic>
#include <bitset>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::beat {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using Instant = Clock::time_point;

// A schedule row or value that cannot be used (bad period, crontab field,
// time zone).
class InvalidSchedule : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class Period { days, hours, minutes, seconds, microseconds };
std::string_view period_name(Period period);
Period parse_period(std::string_view name);  // throws InvalidSchedule

// A run every `every` units of `period`.
struct Interval {
    long long every = 1;
    Period period = Period::seconds;
    std::chrono::microseconds length() const;
    bool operator==(const Interval&) const = default;
};

// A run at every minute whose fields all match, read in `timezone`. Fields
// take "*", numbers, ranges "a-b", steps "*/n" and "a-b/n", and lists of
// these; days of the week run 0 (Sunday) to 6 and may be named ("mon"),
// months run 1 to 12 and may be named ("jan"). As in the queue's own
// scheduler, day of month and day of week must both match.
struct Crontab {
    std::string minute = "*";
    std::string hour = "*";
    std::string day_of_week = "*";
    std::string day_of_month = "*";
    std::string month_of_year = "*";
    std::string timezone = "UTC";
    bool operator==(const Crontab&) const = default;
};

using Schedule = std::variant<Interval, Crontab>;

// A crontab read once, ready for due-time look-ups.
class CrontabMatcher {
public:
    explicit CrontabMatcher(const Crontab& crontab);  // throws InvalidSchedule
    // The first whole minute strictly after `after` at which every field
    // matches; nothing when no minute within the next five years does.
    std::optional<Instant> next_after(Instant after) const;

private:
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<7> days_of_week_;
    std::bitset<32> days_of_month_;
    std::bitset<13> months_;
    std::string timezone_;
    bool utc_ = true;
};

// Throws InvalidSchedule when the schedule could never be used.
void validate(const Schedule& schedule);

// When a schedule is next due after a run at `last_run` (nothing: never).
std::optional<Instant> next_due(const Schedule& schedule, Instant last_run);

// How long a run sent at `at` stays current: until the schedule sends the
// next one (nothing: there is no next one).
std::optional<std::chrono::microseconds> period_after(const Schedule& schedule, Instant at);

json to_json(const Schedule& schedule);  // {"interval": {...}} or {"crontab": {...}}

// One entry of the scheduler.
struct Entry {
    std::string name;
    std::string task;
    Schedule schedule;
    json args = json::array();
    json kwargs = json::object();
    std::optional<Instant> last_run_at;  // nothing: counts from the scheduler's start
    long long total_run_count = 0;
};

class Scheduler {
public:
    struct Hooks {
        // Sends one run; throws when the send failed.
        std::function<void(const Entry& entry, const json& args, const json& kwargs)> send;
        // The named arguments of a run (default: the entry's own, unchanged).
        std::function<json(const Entry& entry)> kwargs_for_run;
        // Called after a run was sent, with last_run_at and the count updated.
        std::function<void(const Entry& entry)> sent;
        // Called when a send failed; the entry is tried again after the retry delay.
        std::function<void(const Entry& entry, const std::exception& error)> failed;
    };

    using Monotonic = std::chrono::steady_clock::time_point;

    // `now` is the wall clock: crontab entries follow it, and runs are
    // recorded by it. Interval entries (and retries) follow `monotonic`, so
    // a step of the wall clock neither silences nor hurries them; without
    // it, the time that passed is read from `now`, a step back counting as
    // none. Entries without a last run count from the first reading; one
    // whose last run lies after it (stored while the clock was ahead) is due
    // at once if it is an interval, at the next matching minute if a
    // crontab.
    Scheduler(std::vector<Entry> entries, Hooks hooks, std::function<Instant()> now,
              std::chrono::milliseconds retry_delay = std::chrono::seconds(5),
              std::function<Monotonic()> monotonic = {});

    // Sends every entry that is due and returns when the next one is due
    // (Instant::max() when none ever will be).
    Instant tick();

    // Ticks until `stop` is set, sleeping through `sleep_until` between
    // ticks, never longer than `max_sleep` at once so a stop is seen.
    void run(const std::atomic<bool>& stop, const std::function<void(Instant)>& sleep_until,
             std::chrono::milliseconds max_sleep = std::chrono::seconds(1));

    const std::vector<Entry>& entries() const { return entries_; }

private:
    // Time on the scheduler's own steady clock, from its start.
    using Elapsed = Clock::duration;
    struct State {
        std::optional<Instant> due;        // crontab entries, on the wall clock
        std::optional<Elapsed> due_after;  // interval entries
        std::optional<Elapsed> retry_at;
    };
    Elapsed elapsed(Instant wall);
    bool is_due(const State& state, Instant wall, Elapsed since_start) const;
    Instant when_due(const State& state, Instant wall, Elapsed since_start) const;
    void send(Entry& entry, State& state, Instant wall, Elapsed since_start);

    std::vector<Entry> entries_;
    std::vector<State> states_;
    Hooks hooks_;
    std::function<Instant()> now_;
    std::chrono::milliseconds retry_delay_;
    std::function<Monotonic()> monotonic_;
    Monotonic monotonic_start_{};
    Instant last_wall_{};
    Elapsed wall_elapsed_{};
};

}  // namespace platform::beat
