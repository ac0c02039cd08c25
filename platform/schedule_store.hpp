#pragma once
// The schedule store of the periodic scheduler: a SQLite file with three
// tables.
//
//   interval_schedule (id, every, period)
//   crontab_schedule  (id, minute, hour, day_of_week, day_of_month,
//                      month_of_year, timezone)
//   periodic_task     (id, name, task, interval_id, crontab_id, args, kwargs,
//                      enabled, last_run_at, total_run_count, date_changed)
//
// `period` is one of days, hours, minutes, seconds, microseconds; `args` and
// `kwargs` are JSON texts of a list and an object; `last_run_at` and
// `date_changed` are UTC times as "YYYY-MM-DD HH:MM:SS.ffffff". A name may
// appear on more than one row: readers take the first (lowest id).

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/beat.hpp"

namespace platform::schedule_store {

using json = nlohmann::ordered_json;

// The file could not be opened or read, lacks a table, or a statement failed.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IntervalRow {
    long long id = 0;
    long long every = 0;
    std::string period;
};

struct CrontabRow {
    long long id = 0;
    std::string minute, hour, day_of_week, day_of_month, month_of_year, timezone;
};

struct PeriodicTaskRow {
    long long id = 0;
    std::string name;
    std::string task;
    std::optional<long long> interval_id;
    std::optional<long long> crontab_id;
    std::string args;
    std::string kwargs;
    bool enabled = true;
    std::optional<std::string> last_run_at;
    long long total_run_count = 0;
};

struct NewPeriodicTask {
    std::string name;
    std::string task;
    std::string args;
    std::string kwargs;
    std::optional<long long> interval_id;
    std::optional<long long> crontab_id;
};

// "sqlite:////etc/x.db" -> "/etc/x.db"; "sqlite:///x.db" -> "x.db".
std::string path_of_url(const std::string& url);

// Creates the file (mode 0600) with its tables when it does not exist. The
// tables are made in a file beside it that is then renamed into place, so
// no reader ever sees the file without them.
void create_if_missing(const std::string& path);

class Store {
public:
    // Opens an existing file for reading and writing; throws StoreError when
    // the file is missing, unreadable or lacks a table.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<PeriodicTaskRow> find_task(const std::string& name);
    std::optional<IntervalRow> interval(long long id);
    std::optional<CrontabRow> crontab(long long id);

    // The schedule value a schedule row describes (throws beat::InvalidSchedule).
    static beat::Schedule schedule_of(const IntervalRow& row);
    static beat::Schedule schedule_of(const CrontabRow& row);

    // The key of the schedule row that holds a schedule value, added when
    // there is none.
    long long interval_row_for(const beat::Interval& interval);
    long long crontab_row_for(const beat::Crontab& crontab);

    long long add_task(const NewPeriodicTask& task);
    void record_run(long long task_id, beat::Instant last_run_at, long long total_run_count);

    // Write transactions: BEGIN IMMEDIATE, so two processes storing the same
    // name one after the other see each other's row.
    void begin();
    void commit();
    void rollback();

private:
    void exec(const char* sql);
    sqlite3* db_ = nullptr;
};

// A write transaction rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Store& store) : store_(store) { store_.begin(); }
    ~Transaction() {
        if (!done_) try {
                store_.rollback();
            } catch (...) {
            }
    }
    void commit() {
        store_.commit();
        done_ = true;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    Store& store_;
    bool done_ = false;
};

std::string utc_text(beat::Instant instant);
beat::Instant parse_utc_text(const std::string& text);  // throws StoreError

}  // namespace platform::schedule_store
