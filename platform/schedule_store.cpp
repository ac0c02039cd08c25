/*
 * Keeps schedules and periodic tasks in a SQLite file, and turns its rows into schedule values and
 * back. create_if_missing() has to run before a Store is opened on a new path, because opening
 * never creates the file. Each query is a local Statement on the Store's one connection, finalised
 * before the method returns, and a failing SQLite call becomes a StoreError. To add a task, a
 * caller gets the schedule row's id first and passes it to add_task(), best inside one
 * Transaction. Times are stored as text through utc_text() and read back with parse_utc_text().
 */
#include "platform/schedule_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace platform::schedule_store {
namespace {

// Run only on a new file; an existing database is never altered to match. The index on name is not
// unique because names may repeat.
constexpr const char* kSchema = R"SQL(
CREATE TABLE interval_schedule (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    every INTEGER NOT NULL,
    period TEXT NOT NULL
);
CREATE TABLE crontab_schedule (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    minute TEXT NOT NULL DEFAULT '*',
    hour TEXT NOT NULL DEFAULT '*',
    day_of_week TEXT NOT NULL DEFAULT '*',
    day_of_month TEXT NOT NULL DEFAULT '*',
    month_of_year TEXT NOT NULL DEFAULT '*',
    timezone TEXT NOT NULL DEFAULT 'UTC'
);
CREATE TABLE periodic_task (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    task TEXT NOT NULL,
    interval_id INTEGER REFERENCES interval_schedule(id),
    crontab_id INTEGER REFERENCES crontab_schedule(id),
    args TEXT NOT NULL DEFAULT '[]',
    kwargs TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run_at TEXT,
    total_run_count INTEGER NOT NULL DEFAULT 0,
    date_changed TEXT
);
CREATE INDEX periodic_task_name ON periodic_task(name);
)SQL";

// How long a statement waits for another connection's lock before it fails as busy, which then
// surfaces as a StoreError.
constexpr int kBusyTimeoutMs = 10000;

// One prepared statement, finalised on scope exit.
class Statement {
public:
    // When preparing fails SQLite leaves stmt_ null, so nothing leaks although the destructor does
    // not run for a constructor that throws.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns read below count from 0. Returning the statement
    // lets binds be chained.
    Statement& bind(int index, long long value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string, such as the
        // result of utc_text(), may be bound.
        check(
            sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const std::optional<long long>& value) {
        if (value) return bind(index, *value);
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    // True while a row is there.
    bool step() {
        // An INSERT or UPDATE runs completely in one step and answers SQLITE_DONE, so writers call
        // this once and ignore the false.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail("step");
    }
    long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::optional<long long> optional_integer(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        return integer(column);
    }
    std::string text(int column) const {
        // The text is fetched before its length: the fetch may convert the column, and the byte
        // count must be that of the converted text. NULL reads as "", so use optional_text() where
        // the difference matters.
        const auto* bytes = sqlite3_column_text(stmt_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), sqlite3_column_bytes(stmt_, column))
                     : "";
    }
    std::optional<std::string> optional_text(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        return text(column);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail("bind");
    }
    [[noreturn]] void fail(const char* step) {
        throw StoreError(std::string("schedule store ") + step + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

sqlite3* open_file(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message lives in that
        // handle, so it is copied before the close; a null handle, left when memory ran out, takes
        // its text from the code instead.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw StoreError("cannot open schedule database " + path + ": " + message);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

void exec_on(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is SQLite's own allocation: copied first, then freed, before the throw
        // leaves the function.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw StoreError("schedule store: " + message);
    }
}

// Looks only for the tables' names, not their columns; a table with a missing column shows up
// later, when a statement on it is prepared.
void require_tables(sqlite3* db, const std::string& path) {
    for (const char* table : {"periodic_task", "interval_schedule", "crontab_schedule"}) {
        Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        query.bind(1, std::string(table));
        if (!query.step()) throw StoreError("schedule database " + path + " has no table " + table);
    }
}

}  // namespace

std::string path_of_url(const std::string& url) {
    const std::string prefix = "sqlite:///";
    // The prefix must stand at the very start, and something must follow it, so an empty path is
    // refused here.
    if (url.rfind(prefix, 0) != 0 || url.size() == prefix.size())
        throw StoreError("not a SQLite database URL: " + url);
    return url.substr(prefix.size());
}

void create_if_missing(const std::string& path) {
    if (std::filesystem::exists(path)) return;
    // The process id keeps two processes from sharing a staging file. It lies beside the target
    // because a hard link cannot cross file systems.
    const std::string staging = path + ".new." + std::to_string(::getpid());
    // Creating the file here sets its mode before SQLite writes to it, and O_EXCL fails rather
    // than reuse a file of that name. SQLite then takes the empty file as a new database.
    const int fd = ::open(staging.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw StoreError("cannot create " + staging + ": " + std::strerror(errno));
    ::close(fd);
    try {
        sqlite3* db = open_file(staging, SQLITE_OPEN_READWRITE);
        try {
            exec_on(db, "BEGIN");
            exec_on(db, kSchema);
            exec_on(db, "COMMIT");
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
        // Closed before the link is made, so that no connection works under the staging name once
        // the file is visible at its final path.
        sqlite3_close(db);
        // Another process may have made the file meanwhile: keep theirs.
        if (::link(staging.c_str(), path.c_str()) != 0 && errno != EEXIST)
            throw StoreError("cannot put " + path + " in place: " + std::strerror(errno));
    } catch (...) {
        ::unlink(staging.c_str());
        // Reached for a failed schema as well as a failed link; the staging file is gone in both
        // cases and the target untouched.
        throw;
    }
    ::unlink(staging.c_str());
}

Store::Store(const std::string& path) {
    if (!std::filesystem::exists(path)) throw StoreError("schedule database " + path + " does not exist");
    db_ = open_file(path, SQLITE_OPEN_READWRITE);
    // The destructor does not run when the constructor throws, so the connection is closed by hand
    // here.
    try {
        require_tables(db_, path);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

// sqlite3_close refuses while statements are open; none are, since each Statement ends within the
// method that made it.
Store::~Store() {
    sqlite3_close(db_);
}

void Store::exec(const char* sql) {
    exec_on(db_, sql);
}
// IMMEDIATE takes the write lock now rather than at the first write, so whatever is read inside
// the transaction cannot be changed by another writer before the commit.
void Store::begin() {
    exec("BEGIN IMMEDIATE");
}
void Store::commit() {
    exec("COMMIT");
}
void Store::rollback() {
    exec("ROLLBACK");
}

std::optional<PeriodicTaskRow> Store::find_task(const std::string& name) {
    Statement query(db_,
                    "SELECT id, name, task, interval_id, crontab_id, args, kwargs, enabled, last_run_at, "
                    "total_run_count FROM periodic_task WHERE name = ? ORDER BY id LIMIT 1");
    query.bind(1, name);
    if (!query.step()) return std::nullopt;
    // The values are placed by position: the SELECT list, the column numbers and the field order
    // of PeriodicTaskRow must change together.
    return PeriodicTaskRow{
        query.integer(0),          query.text(1),   query.text(2), query.optional_integer(3),
        query.optional_integer(4), query.text(5),   query.text(6), query.integer(7) != 0,
        query.optional_text(8),    query.integer(9)};
}

std::optional<IntervalRow> Store::interval(long long id) {
    Statement query(db_, "SELECT id, every, period FROM interval_schedule WHERE id = ?");
    query.bind(1, id);
    if (!query.step()) return std::nullopt;
    return IntervalRow{query.integer(0), query.integer(1), query.text(2)};
}

std::optional<CrontabRow> Store::crontab(long long id) {
    Statement query(db_,
                    "SELECT id, minute, hour, day_of_week, day_of_month, month_of_year, timezone "
                    "FROM crontab_schedule WHERE id = ?");
    query.bind(1, id);
    if (!query.step()) return std::nullopt;
    return CrontabRow{query.integer(0), query.text(1), query.text(2), query.text(3),
                      query.text(4),    query.text(5), query.text(6)};
}

// Validated before it is returned, so a row with unusable values throws here instead of handing an
// unchecked schedule to the caller.
beat::Schedule Store::schedule_of(const IntervalRow& row) {
    beat::Schedule schedule = beat::Interval{row.every, beat::parse_period(row.period)};
    beat::validate(schedule);
    return schedule;
}

beat::Schedule Store::schedule_of(const CrontabRow& row) {
    beat::Schedule schedule = beat::Crontab{row.minute,       row.hour,          row.day_of_week,
                                            row.day_of_month, row.month_of_year, row.timezone};
    beat::validate(schedule);
    return schedule;
}

// Matches the stored pair, not the duration: 60 seconds does not find a row of 1 minutes and gets
// its own. The search and the insert are two statements, so only a surrounding write transaction
// keeps another process from adding the same row between them.
long long Store::interval_row_for(const beat::Interval& interval) {
    const std::string period(beat::period_name(interval.period));
    Statement find(db_,
                   "SELECT id FROM interval_schedule WHERE every = ? AND period = ? ORDER BY id LIMIT 1");
    find.bind(1, interval.every).bind(2, period);
    if (find.step()) return find.integer(0);
    Statement add(db_, "INSERT INTO interval_schedule (every, period) VALUES (?, ?)");
    add.bind(1, interval.every).bind(2, period);
    add.step();
    return sqlite3_last_insert_rowid(db_);
}

// All six fields are compared as text, so minute "0" and minute "00" are different rows. As with
// intervals, call it inside a write transaction to avoid duplicates.
long long Store::crontab_row_for(const beat::Crontab& c) {
    Statement find(db_,
                   "SELECT id FROM crontab_schedule WHERE minute = ? AND hour = ? AND day_of_week = ? "
                   "AND day_of_month = ? AND month_of_year = ? AND timezone = ? ORDER BY id LIMIT 1");
    find.bind(1, c.minute).bind(2, c.hour).bind(3, c.day_of_week).bind(4, c.day_of_month);
    find.bind(5, c.month_of_year).bind(6, c.timezone);
    if (find.step()) return find.integer(0);
    Statement add(
        db_,
        "INSERT INTO crontab_schedule (minute, hour, day_of_week, day_of_month, month_of_year, timezone) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    add.bind(1, c.minute).bind(2, c.hour).bind(3, c.day_of_week).bind(4, c.day_of_month);
    add.bind(5, c.month_of_year).bind(6, c.timezone);
    add.step();
    return sqlite3_last_insert_rowid(db_);
}

// Columns not listed take the schema's defaults: enabled 1, no last run, a run count of 0. An
// existing name is no error; the new row gets a higher id, so find_task() keeps returning the
// older one.
long long Store::add_task(const NewPeriodicTask& task) {
    Statement add(
        db_,
        "INSERT INTO periodic_task (name, task, args, kwargs, interval_id, crontab_id, date_changed) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    add.bind(1, task.name).bind(2, task.task).bind(3, task.args).bind(4, task.kwargs);
    add.bind(5, task.interval_id).bind(6, task.crontab_id).bind(7, utc_text(beat::Clock::now()));
    add.step();
    return sqlite3_last_insert_rowid(db_);
}

// Stores the count as given instead of adding one, so the caller keeps the tally. An id without a
// row changes nothing and raises no error.
void Store::record_run(long long task_id, beat::Instant last_run_at, long long total_run_count) {
    Statement update(db_, "UPDATE periodic_task SET last_run_at = ?, total_run_count = ? WHERE id = ?");
    update.bind(1, utc_text(last_run_at)).bind(2, total_run_count).bind(3, task_id);
    update.step();
}

std::string utc_text(beat::Instant instant) {
    const auto since = instant.time_since_epoch();
    // Rounding down, not towards zero, keeps the fraction positive before 1970: -0.25 s becomes
    // second -1 and 750000 microseconds, written as 23:59:59.750000.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(micros));
    return text;
}

beat::Instant parse_utc_text(const std::string& text) {
    std::tm utc{};
    unsigned micros = 0;
    int used = 0;
    const int got = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon,
                                &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &used);
    // All six numbers are required; the fraction is optional and counts as zero when absent.
    if (got != 6) throw StoreError("not a UTC time: '" + text + "'");
    if (text[used] == '.') {
        // The first digit is worth 100000 microseconds and each next one a tenth of that, so ".5"
        // gives 500000 and ".000005" gives 5. At most six digits are read.
        unsigned scale = 100000;
        for (std::size_t i = used + 1; i < text.size() && i < static_cast<std::size_t>(used) + 7;
             ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9') throw StoreError("not a UTC time: '" + text + "'");
            micros += static_cast<unsigned>(text[i] - '0') * scale;
        }
    }
    // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
    // mktime would apply the local zone.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return beat::Clock::from_time_t(timegm(&utc)) + std::chrono::microseconds(micros);
}

}  // namespace platform::schedule_store
