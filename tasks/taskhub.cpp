/*
 * Builds the process's one task application, connects the worker's start-up handlers and runs the
 * command line that starts a worker or the beat. The first call of executer() constructs the
 * application, applies the settings and then connects the handlers; a namespace-scope reference
 * makes that call at load. run_worker writes command-line overrides into the same settings before
 * it makes the Worker. Logger set-up sends the process's standard streams through a pipe into the
 * logger and adds a system log handler. send_event_and_wait sends a generated record through the
 * same application.
 */
#include "tasks/taskhub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "platform/taskq/singleton.hpp"
#include "tasks/burst.hpp"
#include "tasks/taskclock.hpp"

namespace tasks::taskhub {

namespace taskq = platform::taskq;

namespace {

void apply_settings(taskq::Settings& s) {
    s.task_serializer = "json";
    s.accept_content = {"json"};
    s.result_serializer = "json";
    // The number at the end of the URL selects the Redis database: messages use 3 and results use
    // 4, so their keys do not mix.
    s.broker_url = "redis://localhost/3";
    s.result_backend = "redis://localhost/4";
    s.broker_connection_retry_on_startup = true;
    s.result_backend_thread_safe = true;
    s.result_expires = std::chrono::seconds(1);
    s.worker_cancel_long_running_tasks_on_connection_loss = true;
    s.task_time_limit = 300;
    s.worker_send_task_events = false;
    // Four slashes make an absolute path; with three it would be relative to the working
    // directory.
    s.beat_dburi = "sqlite:////etc/vesk/task_schedule.db";
    // `beat_schedule`, the built-in periodic schedule merged with the
    // schedule database, is filled in here by the schedule builder, which
    // comes with the periodic scheduler.
    s.beat_scheduler = "database";
    // Made once per process: merges the built-in table with the schedule
    // database when its file exists.
    static const taskclock::TaskScheduler scheduler;
    s.beat_schedule = taskclock::describe(scheduler.schedulers());
    // The --imports option of the worker replaces this whole list and does not add to it.
    s.imports = {"tasks.fwjobs",    "tasks.netjobs",   "tasks.devjobs", "tasks.sysjobs",
                 "tasks.proxyjobs", "tasks.ipsjobs",   "tasks.qosjobs", "tasks.routejobs",
                 "tasks.avjobs",    "tasks.cachejobs", "tasks.vpnjobs"};
}

// A child of the worker must not use the connections its parent opened.
void forget_parent_connections() {
    // After a fork both processes hold the same sockets, and replies meant for one could be read
    // by the other. Each configured pool is therefore told to drop what it inherited.
    for (const auto& [name, endpoint] : library::database::kvlink::RedisClient::pool_table())
        library::database::kvlink::RedisClient(name).connection().pool().forget_connections_after_fork();
}

// setup_log is connected to two events and runs once for each, so whichever logger is set up later
// receives the standard streams.
void connect_handlers(taskq::Signals& signals) {
    signals.worker_process_init.push_back([](const taskq::ProcessInitEvent&) { clear_all_locks(); });
    signals.worker_process_init.push_back(setup_log_format);
    signals.after_setup_logger.push_back(setup_log);
    signals.after_setup_task_logger.push_back(setup_log);
    signals.worker_ready.push_back(at_start);
    signals.child_after_fork.push_back(forget_parent_connections);
}

// Nothing called from here may call executer(): its static reference is still being initialised,
// and entering that initialisation again is undefined behaviour.
taskq::App& build_executer() {
    static taskq::App app("tasks.taskhub");
    apply_settings(app.conf());
    connect_handlers(app.signals());
    return app;
}

// The application exists as soon as the module is loaded.
[[maybe_unused]] taskq::App& loaded_executer = executer();

// Lines written on standard output and standard error (the failure lines of
// tasks among them, from every child) go to `logger` at warning level.
void redirect_standard_streams(platform::logging::Logger& logger) {
    int fds[2];
    // Close-on-exec applies to the two pipe descriptors only. The copies dup2 puts at 1 and 2 do
    // not carry the flag, so programs started later still write into the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Text buffered so far must reach the old destination before descriptors 1 and 2 are replaced.
    std::cout.flush();
    std::cerr.flush();
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    // The descriptor is copied because `fds` ends with this function. The logger is held by
    // reference in a detached thread, so it must live as long as the pipe is being read.
    std::thread([read_fd = fds[0], &logger] {
        std::string pending;
        char buffer[4096];
        ssize_t n;
        // A result of 0 means every write end is closed, which ends the thread.
        while ((n = ::read(read_fd, buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several lines or part of one: "ab\ncd" logs "ab" and keeps "cd"
            // until its newline arrives. Empty lines are dropped.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                if (end > 0) logger.warning(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(read_fd);
    }).detach();
}

}  // namespace

// Task modules call this from their own static initialisers. Building on first use gives them a
// configured application whatever order the modules load in.
taskq::App& executer() {
    static taskq::App& app = build_executer();
    return app;
}

void clear_all_locks() {
    taskq::clear_locks(executer());
    // Restarting the database server ends its sessions, which releases the locks they held but
    // also cuts off its other clients.
    library::helper::helper::Helper::run_process("systemctl restart mysql");
}

void setup_log_format(const taskq::ProcessInitEvent& event) {
    event.conf.worker_log_format = kWorkerLogFormat;
    event.conf.worker_task_log_format = kWorkerTaskLogFormat;
}

void setup_log(const taskq::SetupLoggerEvent& event) {
    redirect_standard_streams(event.logger);
    // A syslog priority keeps the severity in its low three bits and the facility above them: 5 <<
    // 3 is 40.
    auto syslog = std::make_shared<platform::logging::SyslogHandler>(kSyslogTag, kSyslogFacility << 3);
    syslog->set_level(event.loglevel);
    syslog->set_formatter(std::make_shared<platform::logging::Formatter>(kSyslogFormat));
    event.logger.add_handler(std::move(syslog));
}

namespace {

platform::logging::Level level_from_name(std::string name) {
    using platform::logging::Level;
    // std::toupper is undefined for negative values, hence the cast to unsigned char. Upper-casing
    // lets "warn" and "Warning" both match.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DEBUG") return Level::debug;
    if (name == "INFO") return Level::info;
    if (name == "WARNING" || name == "WARN") return Level::warning;
    if (name == "ERROR") return Level::error;
    if (name == "CRITICAL" || name == "FATAL") return Level::critical;
    throw std::invalid_argument("unknown log level: " + name);
}

// Empty parts are skipped but spaces are kept: "a,,b," gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

constexpr const char* kUsage =
    "usage: vesk-taskhub worker [-l LEVEL] [-c MIN] [--max-concurrency MAX] [-n NAME] [--imports A,B,...]\n"
    "       vesk-taskhub beat\n";

int run_worker(const std::vector<std::string>& args) {
    taskq::WorkerOptions options;
    // A reference to the application's own settings, so the overrides below must be written before
    // the Worker is constructed.
    taskq::Settings& conf = executer().conf();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes "4" from "--concurrency=4", or from the next argument for "-c 4". The second form
        // advances `i` so the loop skips the value; call it only once per option.
        const auto value = [&]() -> std::string {
            if (const auto eq = arg.find('='); eq != std::string::npos) return arg.substr(eq + 1);
            if (i + 1 >= args.size()) throw std::invalid_argument("missing value of " + arg);
            return args[++i];
        };
        // Short names must match exactly, while long names match as a prefix to admit the "=value"
        // form.
        const auto is = [&](const char* s, const char* l) {
            return arg == s || arg.rfind(std::string(l), 0) == 0;
        };
        // value() runs only in the branch that matched. A number std::stoi cannot read throws,
        // which main reports with exit code 1.
        if (is("-l", "--loglevel"))
            options.loglevel = level_from_name(value());
        else if (is("-c", "--concurrency"))
            conf.worker_min_processes = std::stoi(value());
        else if (is("--max-concurrency", "--max-concurrency"))
            conf.worker_max_processes = std::stoi(value());
        else if (is("-n", "--hostname"))
            options.hostname = value();
        else if (is("--imports", "--imports"))
            conf.imports = split_commas(value());
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    taskq::Worker worker(executer(), options);
    return worker.run();
}

}  // namespace

// Returns 2 with the usage text for a missing or unknown command, 1 when a command throws, and
// otherwise the command's own result.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == "worker") return run_worker(args);
        if (command == "beat") return run_beat_command(args);
    } catch (const std::exception& e) {
        std::cerr << "vesk-taskhub " << command << ": " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return 2;
}

taskq::json send_event_and_wait(const taskevents::EventOptions& options, double expires_in, double wait) {
    // This already changes options.parent when one is set, before anything is sent.
    const taskq::json record = taskevents::generate_event_data(options);
    taskq::SendOptions send;
    // generate_event_data writes the id as text on both of its paths, so this conversion holds
    // even when options.id was a number.
    send.task_id = record.at("id").get<std::string>();
    send.expires_in = expires_in;
    return executer().send_task(record.at("event").get<std::string>(), record, send).get(wait);
}

}  // namespace tasks::taskhub
