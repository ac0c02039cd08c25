#pragma once
// The process's logging facility: named loggers below a root logger, levels,
// propagation, a switch that silences a logger, and handlers with their own
// level, formatter, filters and lock. Handlers: standard output, a
// size-rotating file, a time-rotating file and the system log.
//
// Loggers form a tree by dotted names ("a.b" is below "a"); a record goes to
// the handlers of its logger and, while propagation is on, of each ancestor
// up to the root. Log files are reached without following symbolic links.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::logging {

enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" or "NOTSET".
std::string_view level_name(Level level);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The clock of record times and time-based rotation; tests put in their own.
void set_clock(Clock clock);
std::chrono::system_clock::time_point now();

// Names shown by "%(processName)s" and "%(threadName)s".
void set_process_name(std::string name);
// The name "%(processName)s" shows now.
std::string process_name();
void set_thread_name(std::string name);

struct Record {
    std::string logger_name;
    Level level = Level::notset;
    std::string message;
    std::chrono::system_clock::time_point created;
    std::string process_name;
    std::string thread_name;
    // An error report (stack frames, then "Type: message") written on the
    // lines after the record's own line.
    std::optional<std::string> error_report;
    // Values for further "%(name)s" fields.
    std::map<std::string, std::string> extra;
};

// Lays a record out by a template of "%(name)s" fields: asctime (local time
// to the millisecond), levelname, message, name, processName, threadName and
// any of the record's extra values; "%%" is one "%".
class Formatter {
public:
    explicit Formatter(std::string pattern = "%(message)s");
    std::string format(const Record& record) const;

private:
    struct Piece {
        bool field;
        std::string text;
    };
    std::vector<Piece> pieces_;
};

class Filter {
public:
    virtual ~Filter() = default;
    virtual bool filter(const Record& record) const = 0;
};

class Registry;

class Handler {
public:
    Handler();
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    void set_level(Level level) { level_ = level; }
    Level level() const { return level_; }
    void set_formatter(std::shared_ptr<const Formatter> formatter) { formatter_ = std::move(formatter); }
    void add_filter(std::shared_ptr<const Filter> filter) { filters_.push_back(std::move(filter)); }

    // Writes the record when it passes the level and every filter, under this
    // handler's lock. A failure to write goes to standard error, never to
    // the caller.
    void handle(const Record& record);

protected:
    virtual void emit(const Record& record) = 0;
    // The formatted line, with the error report appended; the bare message
    // when no formatter is set.
    std::string format(const Record& record) const;

private:
    friend class Registry;
    Level level_ = Level::notset;
    std::shared_ptr<const Formatter> formatter_;
    std::vector<std::shared_ptr<const Filter>> filters_;
    std::mutex lock_;
};

// Writes each line to a file descriptor (standard output by default).
class StreamHandler : public Handler {
public:
    explicit StreamHandler(int fd = 1) : fd_(fd) {}

protected:
    void emit(const Record& record) override;

private:
    int fd_;
};

class LogFile;

// Appends to a file; when a line would make it reach `max_bytes`, the file
// is first moved to "<path>.1" (older backups shift up to `backup_count`).
class RotatingFileHandler : public Handler {
public:
    RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;

protected:
    void emit(const Record& record) override;

private:
    void rotate();
    std::unique_ptr<LogFile> file_;
    std::uint64_t max_bytes_;
    int backup_count_;
};

// Appends to a file; at the first line after the period of the file's last
// line ran out, or when that line lies later than now (the clock was set
// back), the file is moved to "<path>.<YYYY-mm-dd_HH-MM>" (that period's
// start, UTC), or to that name followed by ".1", ".2" ... when it is taken,
// and only the newest `backup_count` such backups are kept, newest in the
// order they were made. Periods lie on the clock's boundaries (multiples of
// `interval`).
class TimedRotatingFileHandler : public Handler {
public:
    TimedRotatingFileHandler(std::string path, std::chrono::seconds interval, int backup_count);
    ~TimedRotatingFileHandler() override;

protected:
    void emit(const Record& record) override;

private:
    bool due(std::chrono::system_clock::time_point at) const;
    void rotate();
    void remove_old_backups(const std::string& newest);
    std::unique_ptr<LogFile> file_;
    std::chrono::seconds interval_;
    int backup_count_;
};

// Sends each line to the system log under `identifier` at `facility`. The
// identifier is set and the line sent under one process-wide lock, so lines
// never go out under another handler's identifier.
class SyslogHandler : public Handler {
public:
    SyslogHandler(std::string identifier, int facility);
    const std::string& identifier() const { return identifier_; }
    int facility() const { return facility_; }

protected:
    void emit(const Record& record) override;

private:
    std::string identifier_;
    int facility_;
};

class Logger {
public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // "root" for the root logger.
    const std::string& name() const { return name_; }
    bool is_root() const { return parent_ == nullptr; }

    void set_level(Level level);
    Level level() const;
    // This logger's level, or the nearest ancestor's that is set.
    Level effective_level() const;
    void set_propagate(bool propagate);
    bool propagate() const;
    void set_disabled(bool disabled);
    bool disabled() const;
    // A logger its owner configures: applying a Config neither resets nor
    // silences it.
    void set_self_managed(bool self_managed);
    bool self_managed() const;

    void add_handler(std::shared_ptr<Handler> handler);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    bool is_enabled_for(Level level) const;
    void log(Level level, const std::string& message, std::optional<std::string> error_report = std::nullopt);
    void debug(const std::string& message) { log(Level::debug, message); }
    void info(const std::string& message) { log(Level::info, message); }
    void warning(const std::string& message) { log(Level::warning, message); }
    void error(const std::string& message) { log(Level::error, message); }
    void critical(const std::string& message) { log(Level::critical, message); }

private:
    friend class Registry;
    explicit Logger(std::string name) : name_(std::move(name)) {}
    void call_handlers(const Record& record) const;

    std::string name_;
    std::atomic<Logger*> parent_{nullptr};  // changes when a logger is made between it and its parent
    mutable std::mutex mutex_;
    Level level_ = Level::notset;
    bool propagate_ = true;
    bool disabled_ = false;
    bool self_managed_ = false;
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_ =
        std::make_shared<std::vector<std::shared_ptr<Handler>>>();
};

// Holds every lock of the facility, as the fork handlers do. Made right
// before fork() in a scope that ends right after it, on both sides; the fork
// handlers then leave the locks alone. For a process whose fork() is wrapped
// by a runtime that takes locks of its own first (the sanitizers' allocator
// lock): a logging thread that waits for that lock while holding a logging
// lock would otherwise hold up the fork handlers for ever.
class ForkLock {
public:
    ForkLock();
    ~ForkLock();
    ForkLock(const ForkLock&) = delete;
    ForkLock& operator=(const ForkLock&) = delete;
};

// The logger of that name, made on first use; "" (or "root") is the root
// logger, whose level starts at WARNING.
Logger& get_logger(std::string_view name = "");

// Creates the file when missing (opened for appending and closed again),
// without following symbolic links; an existing file keeps its content.
void create_log_file(const std::string& path);

// The calling thread's stack, innermost frame last, one line per frame
// ("  at <function> (<object>)"), `skip` frames of the caller left out.
std::string current_stack(int skip = 0);

// A whole configuration, applied at once by configure().
struct Config {
    struct HandlerSpec {
        enum class Kind { stream, rotating_file, timed_rotating_file };
        std::string name;
        Kind kind = Kind::stream;
        Level level = Level::notset;
        std::string formatter;             // a name from `formatters`, or none
        std::vector<std::string> filters;  // names from `filters`
        std::string path;                  // file kinds
        std::uint64_t max_bytes = 0;       // rotating_file
        std::chrono::seconds interval{0};  // timed_rotating_file
        int backup_count = 0;
    };
    struct LoggerSpec {
        std::string name;  // "" is the root logger
        std::vector<std::string> handlers;
        Level level = Level::notset;
        bool propagate = true;
    };

    int version = 1;
    std::map<std::string, std::shared_ptr<const Filter>> filters;
    bool disable_existing_loggers = true;
    std::vector<std::pair<std::string, std::string>> formatters;  // name, template
    std::vector<HandlerSpec> handlers;
    std::vector<LoggerSpec> loggers;
};

// Makes every handler first (opening its file), so a failure changes nothing;
// then sets up the named loggers (their old handlers replaced). Existing
// loggers below a named one are reset to pass everything up; the other
// existing loggers are silenced when `disable_existing_loggers` is set.
// Self-managed loggers and the root (unless named) are left alone.
void configure(const Config& config);

}  // namespace platform::logging
