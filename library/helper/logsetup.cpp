/*
 * Sets up logging once per process and makes sure that uncaught exceptions are logged before the
 * process ends. init_log builds a fixed configuration, creates the log folders and files, adds
 * handlers and a logger for each tag, applies the result and installs a terminate handler. The
 * stored configuration doubles as the mark that set-up is done, and a mutex guards both set-up and
 * reading it. Later, terminate_hook passes an active exception to handle_exception, which writes
 * it through the "UncaughtException" logger, and then hands over to the handler that was in place
 * before.
 */
#include "library/helper/logsetup.hpp"

#include <cxxabi.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <typeinfo>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"

namespace library::helper::logsetup {
namespace {

namespace logging = platform::logging;
using Files = settings::Paths::Logs::Files;
using HandlerSpec = logging::Config::HandlerSpec;

// Size limits in bytes for the rotating files; the larger one applies to the "communication" tag
// alone.
constexpr std::uint64_t kFileLimit = 2'500'000;
constexpr std::uint64_t kCommunicationLimit = 200'000'000;
constexpr std::chrono::minutes kDiagnosticsPeriod{5};

std::mutex setup_mutex;
// Empty until init_log has finished. It is filled as the last step, so an exception during set-up
// leaves it empty and the next call tries again.
std::optional<logging::Config> logsetup_record;
std::terminate_handler previous_terminate = nullptr;

// Adds a slash only where the folder does not already end in one: "/a/" and "/a" with "b" both
// give "/a/b".
std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The ownership change goes through the shell exactly as written; its result
// is of no concern to the set-up.
void give_to_proxy(const std::string& path) {
    helper::Helper::run_process("chown -R proxy " + path);
}

// The formatter name must be a key of the formatters in fixed_record. With one backup kept, a log
// takes up roughly twice its limit on disk.
HandlerSpec file_handler(std::string name, logging::Level level, std::string path, std::uint64_t limit) {
    HandlerSpec spec;
    spec.name = std::move(name);
    spec.kind = HandlerSpec::Kind::rotating_file;
    spec.level = level;
    spec.formatter = "default";
    spec.path = std::move(path);
    spec.max_bytes = limit;
    spec.backup_count = 1;
    return spec;
}

// Builds the part that does not depend on the tags and touches no file. Loggers refer to handlers
// by name, so renaming a handler means changing the logger lists here and in add_tag too.
logging::Config fixed_record() {
    logging::Config record;
    record.version = 1;
    record.filters["vesk_log_filter"] = std::make_shared<VeskLogFilter>();
    record.disable_existing_loggers = true;
    record.formatters = {
        {"default", "%(asctime)s | %(levelname)s | %(message)s"},
        {"long", "%(asctime)s [%(levelname)s] (%(processName)s):(%(threadName)s) -- %(message)s"},
        {"short", "[%(levelname)s] %(name)s: %(message)s"},
        {"standard", "%(asctime)s [%(levelname)s] %(name)s: %(message)s"},
    };
    HandlerSpec console;
    console.name = "console";
    console.kind = HandlerSpec::Kind::stream;
    console.level = logging::Level::debug;
    console.formatter = "long";
    record.handlers.push_back(console);
    record.handlers.push_back(
        file_handler("general_file", logging::Level::debug, std::string(Files::main_log), kFileLimit));
    record.handlers.push_back(file_handler("UncaughtException_file", logging::Level::debug,
                                           std::string(Files::uncaught_exceptions_log), kFileLimit));
    // This file rotates by time instead of size and takes warnings and above. The tag loggers and
    // "UncaughtException" share it, so it gathers recent trouble from all of them; the root logger
    // does not write to it.
    HandlerSpec diagnostics;
    diagnostics.name = "diagnostics_file";
    diagnostics.kind = HandlerSpec::Kind::timed_rotating_file;
    diagnostics.level = logging::Level::warning;
    diagnostics.formatter = "default";
    diagnostics.path = std::string(Files::diagnostics_log);
    diagnostics.interval = kDiagnosticsPeriod;
    diagnostics.backup_count = 1;
    record.handlers.push_back(diagnostics);
    record.loggers.push_back({"", {"console", "general_file"}, logging::Level::debug, false});
    record.loggers.push_back({"UncaughtException",
                              {"console", "UncaughtException_file", "diagnostics_file"},
                              logging::Level::debug,
                              false});
    return record;
}

// An existing folder is fine, but a failure to create one throws and ends init_log before anything
// is configured.
void prepare_folder(const std::string& path) {
    std::filesystem::create_directories(path);
    give_to_proxy(path);
}

void prepare_file(const std::string& path) {
    logging::create_log_file(path);
    give_to_proxy(path);
}

// The tag serves as folder name, logger name and prefix of the handler names, so it must be unique
// and usable as a plain folder name. The folder is made before the files inside it.
void add_tag(logging::Config& record, const std::string& tag) {
    const std::string log_dir(Files::vesk_log_dir);
    const std::string info_handler = tag + "_info_file";
    const std::string error_handler = tag + "_error_file";
    const std::string folder = joined(log_dir, tag);
    prepare_folder(folder);
    prepare_file(joined(folder, "info.log"));
    prepare_file(joined(folder, "error.log"));
    const std::uint64_t limit = tag == "communication" ? kCommunicationLimit : kFileLimit;
    auto info =
        file_handler(info_handler, logging::Level::debug, joined(joined(log_dir, tag), "info.log"), limit);
    // The filter stops everything above info, and the error handler starts at warning. Together
    // they place a record in one of the two files, not both.
    info.filters = {"vesk_log_filter"};
    record.handlers.push_back(info);
    record.handlers.push_back(file_handler(error_handler, logging::Level::warning,
                                           joined(joined(log_dir, tag), "error.log"), limit));
    record.loggers.push_back(
        {tag, {"console", info_handler, error_handler, "diagnostics_file"}, logging::Level::debug, false});
}

// Gives a type only while an exception is being handled, so error_report calls it inside its catch
// blocks.
std::string type_name_of_current_exception() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type->name();
    // The demangled text is allocated with malloc and belongs to the caller. It has been copied
    // into name by now, and freeing null after a failed demangling does nothing.
    std::free(readable);
    return name;
}

// Throws the exception again, because its type and message can be read only in a handler. The last
// line reads "type: message"; for something not derived from std::exception the message stays
// empty.
std::string error_report(std::exception_ptr error) {
    std::string last_line;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        last_line = type_name_of_current_exception() + ": " + caught.what();
    } catch (...) {
        last_line = type_name_of_current_exception() + ": ";
    }
    return "Traceback (most recent call last):\n" + logging::current_stack(2) + last_line;
}

// std::terminate can also run with no active exception, for example when a joinable std::thread is
// destroyed; nothing is logged then. The abort covers the case that there is no earlier handler or
// that it returns.
[[noreturn]] void terminate_hook() {
    if (const auto error = std::current_exception()) handle_exception(error);
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

bool VeskLogFilter::filter(const logging::Record& record) const {
    return record.level <= logging::Level::info;
}

void init_log() {
    std::lock_guard lock(setup_mutex);
    // Besides saving work, this keeps a second run from storing terminate_hook as its own
    // predecessor, which would make it call itself without end.
    if (logsetup_record) return;
    auto record = fixed_record();
    prepare_folder(std::string(Files::vesk_log_dir));
    for (const auto path : {Files::uncaught_exceptions_log, Files::main_log, Files::diagnostics_log})
        prepare_file(std::string(path));
    for (const auto tag : settings::Paths::Logs::Tags::all) add_tag(record, std::string(tag));
    // Comes after the folders and files were made and handed to proxy, and before the terminate
    // hook, which needs a working "UncaughtException" logger.
    logging::configure(record);
    previous_terminate = std::set_terminate(terminate_hook);
    logsetup_record = std::move(record);
}

// Returns a copy, so changing it does not affect the logging in force. It is empty before init_log
// has finished.
std::optional<logging::Config> applied_record() {
    std::lock_guard lock(setup_mutex);
    return logsetup_record;
}

// The pointer must hold an exception, since rethrowing a null one is undefined; terminate_hook
// checks this before calling.
void handle_exception(std::exception_ptr error) {
    logging::get_logger("UncaughtException")
        .log(logging::Level::error, "Uncaught exception", error_report(error));
}

}  // namespace library::helper::logsetup
