/*
 * Carries a message from a named logger to its outputs. A logger that is enabled for the level
 * builds a Record and passes it to its own handlers and then, while propagation is on, to those of
 * its ancestors; each handler filters, formats and writes under its own lock. The registry creates
 * loggers on first use and links them into a tree by their dotted names, and configure() replaces
 * handlers and settings on that tree. Clock, process name and system-log connection are
 * process-wide, each behind a mutex, and all these locks are held across fork() so that the child
 * finds them free.
 */
#include "platform/logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/write_all.hpp"

namespace platform::logging {
namespace {

std::mutex clock_mutex;
Clock current_clock = [] { return std::chrono::system_clock::now(); };

std::mutex process_name_mutex;
std::string process_name_value = "MainProcess";
thread_local std::optional<std::string> thread_name_value;

// A name set for this thread wins. Otherwise the main thread is recognised by its kernel id being
// equal to the process id; another thread with id 4711 becomes "Thread-4711".
std::string current_thread_name() {
    if (thread_name_value) return *thread_name_value;
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid == getpid() ? "MainThread" : "Thread-" + std::to_string(tid);
}

std::string current_process_name() {
    std::lock_guard lock(process_name_mutex);
    return process_name_value;
}

std::string asctime(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::system_clock::to_time_t(at);
    // The remainder is the part below one second: 12345 ms since the epoch gives 345, printed as
    // ",345" after the seconds.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%.*s,%03d", static_cast<int>(n), text, static_cast<int>(millis));
    return stamp;
}

// Level::notset and values outside the enumeration have no counterpart and throw;
// Handler::handle() catches that and reports it on stderr, so such a record is not sent.
int syslog_priority(Level level) {
    switch (level) {
        case Level::debug: return LOG_DEBUG;
        case Level::info: return LOG_INFO;
        case Level::warning: return LOG_WARNING;
        case Level::error: return LOG_ERR;
        case Level::critical: return LOG_CRIT;
        default:
            throw std::invalid_argument("no system-log priority for level " + std::string(level_name(level)));
    }
}

// openlog() keeps the identifier's pointer, so every identifier ever used
// stays allocated here; the lock spans setting it and sending the line.
std::mutex syslog_mutex;
// A set's nodes do not move when others are inserted, so the c_str() given to openlog() stays
// valid as the set grows.
std::set<std::string> syslog_identifiers;

// Every handler alive, for the fork handlers. Left allocated at exit: a fork
// handler may run after static destruction began.
std::mutex handlers_mutex;
std::set<Handler*>& live_handlers() {
    static auto* handlers = new std::set<Handler*>;
    return *handlers;
}

}  // namespace

// Registration lets lock_all_for_fork() reach this handler's lock. The destructor takes the same
// mutex, so a handler cannot vanish while a fork holds the set.
Handler::Handler() {
    std::lock_guard lock(handlers_mutex);
    live_handlers().insert(this);
}

Handler::~Handler() {
    std::lock_guard lock(handlers_mutex);
    live_handlers().erase(this);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
        case Level::notset: return "NOTSET";
    }
    return "NOTSET";
}

// Lists the outermost call first. Frame 0 is this function, and frames 0 to `skip` are left out:
// with 10 frames and skip 2, frames 9 down to 3 are printed. At most 64 frames are captured; an
// empty string means the symbols could not be allocated.
std::string current_stack(int skip) {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) return "";
    std::vector<std::string> lines;
    for (int i = count - 1; i > skip; --i) {
        // "object(mangled+offset) [address]"
        std::string entry = symbols[i];
        const auto open = entry.find('(');
        const auto plus = entry.find('+', open);
        std::string function = "?";
        // An entry such as "app(+0x1a2b) [...]" has nothing between the bracket and the plus sign;
        // its function stays "?".
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = entry.substr(open + 1, plus - open - 1);
            int status = 0;
            char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            // Names that are not mangled C++ names, such as "main", fail to demangle and are shown
            // as they are.
            function = status == 0 && readable != nullptr ? readable : mangled;
            std::free(readable);
        }
        lines.push_back("  at " + function + " (" + entry.substr(0, open) + ")\n");
    }
    // backtrace_symbols() allocates the array and its strings as one block, so one free() releases
    // all of them.
    std::free(symbols);
    std::string stack;
    for (const auto& line : lines) stack += line;
    return stack;
}

void set_clock(Clock clock) {
    std::lock_guard lock(clock_mutex);
    current_clock = std::move(clock);
}

// The clock runs with clock_mutex held, so a clock installed by set_clock() must not itself call
// now() or set_clock().
std::chrono::system_clock::time_point now() {
    std::lock_guard lock(clock_mutex);
    return current_clock();
}

void set_process_name(std::string name) {
    std::lock_guard lock(process_name_mutex);
    process_name_value = std::move(name);
}

std::string process_name() {
    return current_process_name();
}

// Affects the calling thread only; other threads keep their own name or the one derived from their
// id.
void set_thread_name(std::string name) {
    thread_name_value = std::move(name);
}

// Splits the pattern once into literal and field pieces, so format() only has to join them.
// "%(asctime)s: %(message)s" becomes field "asctime", literal ": ", field "message". A "%("
// without a later ")s", or a lone "%", stays literal text.
Formatter::Formatter(std::string pattern) {
    std::string literal;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Tested before "%(" so that "%%(name)s" gives the literal text "%(name)s" and not a
        // field.
        if (pattern.compare(i, 2, "%%") == 0) {
            literal += '%';
            ++i;
            continue;
        }
        if (pattern.compare(i, 2, "%(") == 0) {
            const auto close = pattern.find(")s", i + 2);
            if (close != std::string::npos) {
                if (!literal.empty()) pieces_.push_back({false, std::move(literal)});
                // A moved-from string has an unspecified value; clearing it makes the next literal
                // start empty.
                literal.clear();
                pieces_.push_back({true, pattern.substr(i + 2, close - i - 2)});
                // `close + 1` is the "s" of ")s"; the loop's own increment then steps past it.
                i = close + 1;
                continue;
            }
        }
        literal += pattern[i];
    }
    if (!literal.empty()) pieces_.push_back({false, std::move(literal)});
}

// The built-in field names win over an entry of the same name in `extra`. A field found in neither
// place adds nothing to the line.
std::string Formatter::format(const Record& record) const {
    std::string line;
    for (const auto& piece : pieces_) {
        if (!piece.field)
            line += piece.text;
        else if (piece.text == "message")
            line += record.message;
        else if (piece.text == "asctime")
            line += asctime(record.created);
        else if (piece.text == "levelname")
            line += level_name(record.level);
        else if (piece.text == "name")
            line += record.logger_name;
        else if (piece.text == "processName")
            line += record.process_name;
        else if (piece.text == "threadName")
            line += record.thread_name;
        else if (const auto it = record.extra.find(piece.text); it != record.extra.end())
            line += it->second;
    }
    return line;
}

// Level and filters are checked before the lock, so a rejected record does not wait for a slow
// write. Exceptions derived from std::exception end here as a line on stderr: a full disk or a
// failed rotation must not break the code that logs.
void Handler::handle(const Record& record) {
    if (record.level < level_) return;
    for (const auto& filter : filters_)
        if (!filter->filter(record)) return;
    std::lock_guard lock(lock_);
    try {
        emit(record);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "--- logging error: %s\n", error.what());
    }
}

// Without a formatter the text is the bare message. An error report follows on lines of its own;
// the final newline is left to the handlers that need one.
std::string Handler::format(const Record& record) const {
    std::string text = formatter_ ? formatter_->format(record) : record.message;
    if (record.error_report) text += "\n" + *record.error_report;
    return text;
}

// A reader that went away must not end the process through SIGPIPE: the
// signal is held back for this thread during the write and a pending one is
// taken away again.
void StreamHandler::emit(const Record& record) {
    const std::string line = format(record) + "\n";
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Asked before the write: a SIGPIPE already pending then came from elsewhere and must still be
    // delivered, so the cleanup below leaves it alone.
    const bool was_pending = [&] {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }();
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    try {
        // The exception copies errno here, before the signal calls in the handler below can change
        // it.
        if (!platform::write_all(fd_, line)) throw std::system_error(errno, std::generic_category(), "write");
    } catch (...) {
        const timespec no_wait{0, 0};
        // The zero time-out makes this return at once when the write failed for another reason and
        // no signal is pending. It must come before the old mask is restored, or the pending
        // signal would be delivered at that moment.
        if (!was_pending) sigtimedwait(&pipe_only, nullptr, &no_wait);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SyslogHandler::SyslogHandler(std::string identifier, int facility)
    : identifier_(std::move(identifier)), facility_(facility) {}

void SyslogHandler::emit(const Record& record) {
    const int priority = syslog_priority(record.level);
    const std::string text = format(record);
    std::lock_guard lock(syslog_mutex);
    const auto& identifier = *syslog_identifiers.insert(identifier_).first;
    // The C library has one identifier per process, so it is set again for each line; handlers
    // with different identifiers may take turns.
    openlog(identifier.c_str(), 0, facility_);
    // The text goes through "%s" because a percent sign in a message would otherwise be read as a
    // conversion.
    syslog(priority, "%s", text.c_str());
}

// The registry of loggers: one per name, never removed, so references stay valid.
class Registry {
public:
    // Allocated and never freed, so destructors of static objects can still log while the process
    // exits.
    static Registry& instance() {
        static Registry* registry = new Registry;
        return *registry;
    }

    // The empty name and "root" both mean the root logger, which exists from the start and needs
    // no lock. For other names, lookup, creation and linking happen under one lock, so two threads
    // asking for the same new name get the same logger.
    Logger& get(std::string_view name) {
        if (name.empty() || name == "root") return *root_;
        std::lock_guard lock(mutex);
        auto found = loggers.find(std::string(name));
        if (found != loggers.end()) return *found->second;
        auto made = std::unique_ptr<Logger>(new Logger(std::string(name)));
        Logger& logger = *made;
        loggers.emplace(logger.name_, std::move(made));
        attach(logger);
        return logger;
    }

    // Named loggers; the root is not among them.
    std::vector<Logger*> all() {
        std::lock_guard lock(mutex);
        std::vector<Logger*> out;
        for (auto& [name, logger] : loggers) out.push_back(logger.get());
        return out;
    }

    Logger& root() { return *root_; }
    std::mutex mutex;

    // Fork handlers. The order is the order in which a logging thread may
    // nest them: registry, then a logger (which may drop the last reference
    // to a handler), the set of handlers, a handler, the system-log lock;
    // the clock and process-name locks are taken alone.
    static void lock_all_for_fork() {
        // Only the forking thread lives on in the child. A mutex held by another thread at that
        // moment would stay locked there for good, so this thread first acquires them all.
        Registry& registry = instance();
        registry.mutex.lock();
        registry.root_->mutex_.lock();
        for (auto& [name, logger] : registry.loggers) logger->mutex_.lock();
        handlers_mutex.lock();
        // handlers_mutex, taken just before, freezes the set, so the release after the fork walks
        // exactly the handlers locked here.
        for (Handler* handler : live_handlers()) handler->lock_.lock();
        syslog_mutex.lock();
        clock_mutex.lock();
        process_name_mutex.lock();
    }

    static void unlock_all_after_fork() {
        Registry& registry = instance();
        process_name_mutex.unlock();
        clock_mutex.unlock();
        syslog_mutex.unlock();
        for (Handler* handler : live_handlers()) handler->lock_.unlock();
        handlers_mutex.unlock();
        for (auto& [name, logger] : registry.loggers) logger->mutex_.unlock();
        registry.root_->mutex_.unlock();
        registry.mutex.unlock();
    }

private:
    Registry() : root_(new Logger("root")) { root_->level_ = Level::warning; }

    // The dot is required: "net.http" lies below "net", "network" does not.
    static bool below(const std::string& name, const std::string& ancestor) {
        return name.size() > ancestor.size() && name.compare(0, ancestor.size(), ancestor) == 0 &&
               name[ancestor.size()] == '.';
    }

    // The parent is the nearest existing logger above; loggers already below
    // the new one, whose parent was above it, now hang from it.
    void attach(Logger& logger) {
        // For "a.b.c" this looks up "a.b", then "a", and falls back to the root. A dot at position
        // 0 ends the search, because `dot - 1` would wrap round and start it again from the end of
        // the name.
        Logger* parent = root_;
        for (auto dot = logger.name_.rfind('.'); dot != std::string::npos;
             dot = dot == 0 ? std::string::npos : logger.name_.rfind('.', dot - 1)) {
            const auto found = loggers.find(logger.name_.substr(0, dot));
            if (found != loggers.end()) {
                parent = found->second.get();
                break;
            }
        }
        logger.parent_ = parent;
        // Suppose "a.b" hangs from the root and "a.b.c" from "a.b". Creating "a" moves "a.b" under
        // it, but leaves "a.b.c", whose parent already lies below "a".
        for (auto& [name, other] : loggers)
            if (below(name, logger.name_) && !below(other->parent_.load()->name_, logger.name_) &&
                other->parent_ != &logger && other.get() != &logger)
                other->parent_ = &logger;
    }

    Logger* root_;
    std::map<std::string, std::unique_ptr<Logger>> loggers;
};

namespace {

// True while this thread owns a ForkLock. The fork handlers then do nothing, since locking the
// same mutexes again would block the thread on itself. Being per thread, it does not let a fork in
// another thread skip the locks.
thread_local bool fork_lock_held = false;

void before_fork() {
    if (!fork_lock_held) Registry::lock_all_for_fork();
}

void after_fork() {
    if (!fork_lock_held) Registry::unlock_all_after_fork();
}

// Initialising this constant registers the handlers. Parent and child both inherit the locked
// mutexes, so both run the same release.
[[maybe_unused]] const int fork_handlers_registered = ::pthread_atfork(&before_fork, &after_fork, &after_fork);

}  // namespace

// While this object lives its thread must not call now() or look up a named logger: both need a
// mutex it already holds. The flag is set only once all locks are taken.
ForkLock::ForkLock() {
    Registry::lock_all_for_fork();
    fork_lock_held = true;
}

// After a fork() inside the scope the locks stay held in parent and child alike, until each
// process runs this destructor on its own copy.
ForkLock::~ForkLock() {
    fork_lock_held = false;
    Registry::unlock_all_after_fork();
}

Logger& get_logger(std::string_view name) {
    return Registry::instance().get(name);
}

void Logger::set_level(Level level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

Level Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// The nearest logger with a level of its own decides. Each level is read under that logger's lock
// alone, and the parent link is atomic, so no two logger locks are held together.
Level Logger::effective_level() const {
    for (const Logger* logger = this; logger != nullptr; logger = logger->parent_.load()) {
        const Level level = logger->level();
        if (level != Level::notset) return level;
    }
    return Level::notset;
}

void Logger::set_propagate(bool propagate) {
    std::lock_guard lock(mutex_);
    propagate_ = propagate;
}

bool Logger::propagate() const {
    std::lock_guard lock(mutex_);
    return propagate_;
}

void Logger::set_disabled(bool disabled) {
    std::lock_guard lock(mutex_);
    disabled_ = disabled;
}

bool Logger::disabled() const {
    std::lock_guard lock(mutex_);
    return disabled_;
}

void Logger::set_self_managed(bool self_managed) {
    std::lock_guard lock(mutex_);
    self_managed_ = self_managed;
}

bool Logger::self_managed() const {
    std::lock_guard lock(mutex_);
    return self_managed_;
}

// The list is copied, extended and swapped in, not changed in place. call_handlers() may be
// walking the old list without the lock, and its shared pointer keeps that list and its handlers
// alive.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    auto handlers = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    handlers->push_back(std::move(handler));
    handlers_ = std::move(handlers);
}

void Logger::clear_handlers() {
    std::lock_guard lock(mutex_);
    handlers_ = std::make_shared<std::vector<std::shared_ptr<Handler>>>();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return *handlers_;
}

// The level is inherited from ancestors, but the disabled flag is not: disabling "a" does not
// silence "a.b".
bool Logger::is_enabled_for(Level level) const {
    return !disabled() && level >= effective_level();
}

void Logger::log(Level level, const std::string& message, std::optional<std::string> error_report) {
    if (!is_enabled_for(level)) return;
    Record record;
    record.logger_name = name_;
    record.level = level;
    record.message = message;
    record.created = now();
    record.process_name = current_process_name();
    record.thread_name = current_thread_name();
    record.error_report = std::move(error_report);
    call_handlers(record);
}

// Ancestors contribute only their handlers and propagate flag; their levels and disabled flags are
// not looked at again. A record logged on "a.b" at debug thus reaches the root's handlers even
// when the root's level is warning.
void Logger::call_handlers(const Record& record) const {
    bool handled = false;
    for (const Logger* logger = this; logger != nullptr;) {
        std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers;
        bool propagate;
        {
            // The lock covers only taking the snapshot. Handlers run without it, so a slow write
            // does not hold up threads that read or change this logger.
            std::lock_guard lock(logger->mutex_);
            handlers = logger->handlers_;
            propagate = logger->propagate_;
        }
        for (const auto& handler : *handlers) {
            // Set even if the handler then drops the record by level or filter: the stderr
            // fallback is for loggers without handlers, not for rejected records.
            handled = true;
            handler->handle(record);
        }
        logger = propagate ? logger->parent_.load() : nullptr;
    }
    // Nothing configured anywhere: warnings and worse still reach someone.
    if (!handled && record.level >= Level::warning) std::fprintf(stderr, "%s\n", record.message.c_str());
}

namespace {

// The file handlers open their log file on construction, so a path that cannot be opened throws
// here.
std::shared_ptr<Handler> make_handler(const Config::HandlerSpec& spec) {
    using Kind = Config::HandlerSpec::Kind;
    switch (spec.kind) {
        case Kind::stream: return std::make_shared<StreamHandler>();
        case Kind::rotating_file:
            return std::make_shared<RotatingFileHandler>(spec.path, spec.max_bytes, spec.backup_count);
        case Kind::timed_rotating_file:
            return std::make_shared<TimedRotatingFileHandler>(spec.path, spec.interval, spec.backup_count);
    }
    throw std::invalid_argument("unknown handler kind of " + spec.name);
}

// Handlers that name the same formatter share one object. An unknown formatter name throws from
// at(); an empty one leaves the handler without a formatter. If two specs have the same name, the
// later handler takes its place in the map.
std::map<std::string, std::shared_ptr<Handler>> make_handlers(const Config& config) {
    std::map<std::string, std::shared_ptr<const Formatter>> formatters;
    for (const auto& [name, pattern] : config.formatters)
        formatters[name] = std::make_shared<Formatter>(pattern);
    std::map<std::string, std::shared_ptr<Handler>> handlers;
    for (const auto& spec : config.handlers) {
        auto handler = make_handler(spec);
        handler->set_level(spec.level);
        if (!spec.formatter.empty()) handler->set_formatter(formatters.at(spec.formatter));
        for (const auto& filter : spec.filters) handler->add_filter(config.filters.at(filter));
        handlers[spec.name] = std::move(handler);
    }
    return handlers;
}

// Tries each dotted prefix from the longest: "a.b.c" tests "a.b", then "a". The name itself is not
// tested.
bool below_any(const std::string& name, const std::set<std::string>& named) {
    for (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1))
        if (named.count(name.substr(0, dot))) return true;
    return false;
}

}  // namespace

void configure(const Config& config) {
    // Handlers are built and the loggers' references to them checked before a logger is touched,
    // so a wrong name or an unopenable file throws with the old set-up still in place.
    const auto handlers = make_handlers(config);
    for (const auto& spec : config.loggers)
        for (const auto& handler : spec.handlers)
            if (!handlers.count(handler))
                throw std::invalid_argument("logger '" + spec.name + "' names no handler '" + handler + "'");
    std::set<std::string> named;
    for (const auto& spec : config.loggers) {
        Logger& logger = get_logger(spec.name);
        // The root is kept out of the set, or a logger called "root.x" would count as lying below
        // it.
        if (!logger.is_root()) named.insert(logger.name());
        logger.clear_handlers();
        for (const auto& handler : spec.handlers) logger.add_handler(handlers.at(handler));
        logger.set_level(spec.level);
        logger.set_propagate(spec.propagate);
        logger.set_disabled(false);
    }
    // Loggers the configuration does not name: self-managed ones are left alone, those below a
    // named logger are reset so that records flow up to it, and the rest are disabled if the
    // configuration asks for that. all() returns a copy, so the registry lock is not held
    // meanwhile.
    for (Logger* logger : Registry::instance().all()) {
        if (named.count(logger->name()) || logger->self_managed()) continue;
        if (below_any(logger->name(), named)) {
            logger->set_level(Level::notset);
            logger->clear_handlers();
            logger->set_propagate(true);
        } else if (config.disable_existing_loggers) {
            logger->set_disabled(true);
        }
    }
}

}  // namespace platform::logging
