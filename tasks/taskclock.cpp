#include "tasks/taskclock.hpp"

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"

namespace tasks::taskclock {
namespace {

namespace beat = platform::beat;
namespace store = platform::schedule_store;
using beat::Interval;
using beat::Period;

struct BuiltIn {
    const char* name;
    const char* task;
    beat::Schedule schedule;
};

const std::vector<BuiltIn>& built_in_rows() {
    static const std::vector<BuiltIn> rows = {
        {"av_update", "antivirus.update_signatures", Interval{1, Period::days}},
        {"check_crt", "service.check_certificate", Interval{1, Period::days}},
        {"check_wan_status", "network.check_wan_status", Interval{2, Period::seconds}},
        {"wg_client_chk", "network.wg_client_chk", Interval{60, Period::seconds}},
        {"heartbeat", "system.heartbeat", Interval{15, Period::seconds}},
        {"resolve_logo_ips", "system.resolve_logo_ips", Interval{6, Period::hours}},
        {"renew_cert", "system.renew_cert", Interval{1, Period::hours}},
        {"update_whitelist", "proxy.update_whitelist", Interval{1, Period::days}},
        {"monitor", "system.monitor", Interval{5, Period::minutes}},
        {"ips_recovery", "ips.ips_recovery", Interval{5, Period::minutes}},
        {"ips_update", "ips.ips_update", Interval{1, Period::days}},
        {"flow_log_rotator", "system.flow_log_rotator", Interval{15, Period::minutes}},
        {"client_check", "device.client_check", Interval{1, Period::minutes}},
        {"collect_wan_stats", "network.collect_wan_stats", Interval{5, Period::minutes}},
        {"connector_status", "system.send_connector_status", Interval{1, Period::minutes}},
        {"chk_wan_stats", "network.chk_wan_stats", Interval{4, Period::minutes}},
        {"domain_translator", "system.translate_domains", Interval{1, Period::days}},
        {"log_rotator", "system.log_rotator", beat::Crontab{"*/6", "*", "*", "*", "*", "UTC"}},
    };
    return rows;
}

ScheduleTable build_table() {
    ScheduleTable table;
    for (const auto& row : built_in_rows())
        table.emplace_back(row.name,
                           ScheduleEntry{row.task, row.schedule,
                                         taskevents::generate_event_data({.event = row.task}), std::nullopt});
    return table;
}

json parse_stored(const std::string& name, const char* column, const std::string& text, bool want_list) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error& error) {
        throw store::StoreError("periodic task '" + name + "': " + column +
                                " is not JSON text: " + error.what());
    }
    if (want_list ? !value.is_array() : !value.is_object())
        throw store::StoreError("periodic task '" + name + "': " + column + " is not a JSON " +
                                (want_list ? "list" : "object"));
    return value;
}

// The stored row wins: its schedule, args and kwargs go into the entry.
template <typename Row>
void take_stored(ScheduleEntry& entry, const store::PeriodicTaskRow& row,
                 const std::optional<Row>& schedule_row, const char* kind, long long key) {
    if (!schedule_row)
        throw store::StoreError("periodic task '" + row.name + "' names " + kind + " row " +
                                std::to_string(key) + ", which does not exist");
    beat::Schedule schedule = store::Store::schedule_of(*schedule_row);
    json args = parse_stored(row.name, "args", row.args, true);
    json kwargs = parse_stored(row.name, "kwargs", row.kwargs, false);
    entry.schedule = std::move(schedule);
    entry.args = std::move(args);
    entry.kwargs = std::move(kwargs);
}

void store_new(store::Store& db, const std::string& name, const ScheduleEntry& entry) {
    store::NewPeriodicTask row{
        name,
        entry.task,
        platform::json_text::compact(entry.args.value_or(json::array())),
        platform::json_text::compact(entry.kwargs.is_null() ? json::object() : entry.kwargs),
        std::nullopt,
        std::nullopt};
    if (const auto* interval = std::get_if<Interval>(&entry.schedule))
        row.interval_id = db.interval_row_for(*interval);
    else
        row.crontab_id = db.crontab_row_for(std::get<beat::Crontab>(entry.schedule));
    db.add_task(row);
}

// True when the name is stored with a schedule; the entry then holds the
// stored schedule, args and kwargs.
bool take_if_stored(store::Store& db, const std::string& name, ScheduleEntry& entry) {
    const auto row = db.find_task(name);
    if (row && row->interval_id) {
        take_stored(entry, *row, db.interval(*row->interval_id), "interval", *row->interval_id);
        return true;
    }
    if (row && row->crontab_id) {
        take_stored(entry, *row, db.crontab(*row->crontab_id), "crontab", *row->crontab_id);
        return true;
    }
    return false;
}

void merge_entry(store::Store& db, const std::string& name, ScheduleEntry& entry) {
    if (take_if_stored(db, name, entry)) return;  // a plain read: nothing is written
    // Storing takes the write lock and looks again, so a process loading at
    // the same moment that stored the name first is found, not stored twice.
    store::Transaction transaction(db);
    if (!take_if_stored(db, name, entry)) store_new(db, name, entry);
    transaction.commit();
}

void set_if_present(json& map, const char* key, const std::string& value) {
    if (map.is_object() && map.contains(key)) map[key] = value;
}

void log_to_stderr(const std::string& line) {
    std::cerr << "beat: " << line << std::endl;
}

}  // namespace

TaskScheduler::TaskScheduler() {
    schedulers();  // the table and its records are made before any merge
    const std::string path = store::path_of_url(kScheduleDatabaseUrl);
    if (!std::filesystem::exists(path)) return;
    session_ = std::make_unique<store::Store>(path);
    generate_schedulers_from_db();
}

TaskScheduler::~TaskScheduler() = default;

ScheduleTable& TaskScheduler::schedulers() const {
    static ScheduleTable table = build_table();
    return table;
}

void TaskScheduler::generate_schedulers_from_db() {
    for (auto& [name, entry] : schedulers()) merge_entry(*session_, name, entry);
}

json describe(const ScheduleTable& table) {
    json described = json::object();
    for (const auto& [name, entry] : table) {
        json item = {{"task", entry.task}, {"schedule", beat::to_json(entry.schedule)}};
        if (entry.args) item["args"] = *entry.args;
        item["kwargs"] = entry.kwargs;
        described[name] = std::move(item);
    }
    return described;
}

json with_current_identity(json kwargs) {
    const taskevents::Identity identity = taskevents::current_identity();
    set_if_present(kwargs, "sdn_id", identity.sdn_id);
    set_if_present(kwargs, "site_id", identity.site_id);
    if (kwargs.is_object()) {
        if (kwargs.contains("source")) set_if_present(kwargs["source"], "id", identity.node_id);
        if (kwargs.contains("destination")) set_if_present(kwargs["destination"], "id", identity.node_id);
    }
    return kwargs;
}

namespace {

struct BeatPlan {
    std::vector<beat::Entry> entries;
    std::map<std::string, long long> row_ids;
};

BeatPlan plan_from(const ScheduleTable& table, store::Store& db) {
    BeatPlan plan;
    for (const auto& [name, entry] : table) {
        const auto row = db.find_task(name);
        if (row && !row->enabled) continue;
        beat::Entry run{name, entry.task, entry.schedule, entry.args.value_or(json::array()), entry.kwargs};
        if (row) {
            plan.row_ids[name] = row->id;
            if (row->last_run_at) run.last_run_at = store::parse_utc_text(*row->last_run_at);
            run.total_run_count = row->total_run_count;
        }
        plan.entries.push_back(std::move(run));
    }
    return plan;
}

// Records each run on its row. Runs of entries due more often than once a
// minute are kept back and written once a minute (and at the end), so the
// file is not written every two seconds; losing such a record in a crash
// only moves that entry's next run by less than a minute.
class RunLedger {
public:
    RunLedger(store::Store& db, std::map<std::string, long long> row_ids)
        : db_(db), row_ids_(std::move(row_ids)) {}

    void record(const beat::Entry& entry, beat::Instant now) {
        const auto id = row_ids_.find(entry.name);
        if (id == row_ids_.end()) return;
        pending_[id->second] = {*entry.last_run_at, entry.total_run_count};
        if (!is_frequent(entry.schedule) || now - last_flush_ >= kFlushEvery) flush(now);
    }

    void flush(beat::Instant now) {
        last_flush_ = now;
        if (pending_.empty()) return;
        store::Transaction transaction(db_);
        for (const auto& [id, run] : pending_) db_.record_run(id, run.first, run.second);
        transaction.commit();
        pending_.clear();
    }

private:
    static constexpr auto kFlushEvery = std::chrono::minutes(1);
    static bool is_frequent(const beat::Schedule& schedule) {
        const auto* interval = std::get_if<Interval>(&schedule);
        return interval != nullptr && interval->length() < kFlushEvery;
    }

    store::Store& db_;
    std::map<std::string, long long> row_ids_;
    std::map<long long, std::pair<beat::Instant, long long>> pending_;
    beat::Instant last_flush_{};
};

}  // namespace

int run_beat(const BeatOptions& options) {
    const auto log = options.log ? options.log : log_to_stderr;
    const std::string path = store::path_of_url(kScheduleDatabaseUrl);
    store::create_if_missing(path);
    TaskScheduler scheduler;
    store::Store db(path);
    BeatPlan plan = plan_from(scheduler.schedulers(), db);
    log("Scheduler: " + std::to_string(plan.entries.size()) + " periodic tasks from " + path);

    beat::Scheduler::Hooks hooks;
    hooks.kwargs_for_run = [](const beat::Entry& entry) { return with_current_identity(entry.kwargs); };
    hooks.send = [&](const beat::Entry& entry, const json& args, const json& kwargs) {
        // A run expires when the next one is sent: a worker that was away
        // finds one heartbeat waiting, not hours of them.
        std::optional<double> expires_in;
        if (const auto period = beat::period_after(entry.schedule, options.now()))
            expires_in = std::chrono::duration<double>(*period).count();
        options.send(entry.task, args, kwargs, expires_in);
        log("Scheduler: Sending due task " + entry.name + " (" + entry.task + ")");
    };
    RunLedger ledger(db, std::move(plan.row_ids));
    hooks.sent = [&](const beat::Entry& entry) { ledger.record(entry, options.now()); };
    hooks.failed = [&](const beat::Entry& entry, const std::exception& error) {
        log("Scheduler: Message Error: " + entry.name + " (" + entry.task + "): " + error.what());
    };

    // Sleeping for real, intervals follow the steady clock, so a step of
    // the wall clock neither silences nor hurries them; a caller that
    // sleeps on a clock of its own has its time passing read from `now`.
    std::function<beat::Scheduler::Monotonic()> monotonic;
    if (!options.sleep_until) monotonic = options.steady_now;
    beat::Scheduler periodic(std::move(plan.entries), std::move(hooks), options.now, options.retry_delay,
                             std::move(monotonic));
    // For the span, not up to the instant: a wall clock stepped back during
    // the sleep must not make it last as long as the step.
    const auto sleep_until = options.sleep_until ? options.sleep_until : [&](beat::Instant when) {
        options.sleep_for(when - options.now());
    };
    std::atomic<bool> never{false};
    periodic.run(options.stop ? *options.stop : never, sleep_until);
    ledger.flush(options.now());
    return 0;
}

}  // namespace tasks::taskclock
