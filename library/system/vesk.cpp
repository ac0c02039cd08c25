/*
 * Keeps the node's own services up: a name is looked up in a fixed table, its pid file is read,
 * and when no live process stands behind the recorded id the start command is run. check_service
 * is the way in and hands names that contain "log" to check_log_service; both ask
 * check_service_process first and call run_service_command only when that says no. A start that
 * ran and failed is answered with false, while an unknown name or a command that could not be run
 * at all is thrown.
 */
#include "library/system/vesk.hpp"

#include <climits>
#include <stdexcept>

#include "library/helper/daemon.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::system::vesk {
namespace {

using helper::helper::Helper;
using helper::helper::ShellProcess;
using helper::settings::Paths;

bool is_log_service(const std::string& service_name) {
    // A plain substring test on the name, so "alert_log" and "http_log_sender" both match; a new
    // row whose name merely contains these three letters would take the log path too.
    return service_name.find("log") != std::string::npos;
}

// The process id a pid file holds: its text, without surrounding white
// space, as a positive decimal number.
std::optional<long long> pid_in(const std::string& text) {
    try {
        const long long pid = platform::json_text::decimal(text);
        // Texts such as "0", "-5" or "4294967296" give nothing, so the ps query is only ever built
        // from an id in the range of a positive int.
        if (pid > 0 && pid <= INT_MAX) return pid;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

const ServiceTable& service_table() {
    static const ServiceTable table = {
        {"receiver", {"/tmp/receiver.pid", "vesk receiver {}"}},
        {"transmitter", {"/tmp/transmitter.pid", "vesk transmitter {}"}},
        {"setup", {"/tmp/setupweb.pid", "vesk app {}"}},
        {"alert_log", {"/tmp/alert_generator.pid", "vesk log alert {}"}},
        {"interface_log", {"/tmp/interface_logger.pid", "vesk log system {}"}},
        {"http_log_sender", {"/tmp/http_log_sender.pid", "vesk log http {}"}},
        {"dhcrelay_log", {"/tmp/dhcrelay_log_daemon.pid", "vesk log dhcrelay {}"}},
        {"dpi_log_sender", {"/tmp/dpi_log_sender.pid", "vesk log flow {}"}},
        {"av-redir", {"/tmp/av-redir.pid", "vesk redir {}"}},
        // The task queue's units write these (deploy/systemd).
        {"worker", {"/var/run/vesk-taskhub/worker.pid", "vesk worker {}"}},
        {"beat", {"/var/run/vesk-taskhub/beat.pid", "vesk beat {}"}},
    };
    return table;
}

Vesk::Vesk() : log(std::string(Paths::Logs::Tags::worker)), services_dict(service_table()) {}

const ServiceRecord* Vesk::find(const std::string& service_name) const {
    // The pointer handed back points into this object's own copy of the table, so it holds only
    // until services_dict is changed or the object goes.
    for (const auto& [name, record] : services_dict) {
        if (name == service_name) return &record;
    }
    return nullptr;
}

bool Vesk::check_service(const std::string& service_name) {
    const ServiceRecord* record = find(service_name);
    if (record == nullptr) throw std::out_of_range("not a service of the node: \"" + service_name + "\"");
    const std::string pid_file = record->pid;
    if (is_log_service(service_name)) return check_log_service(service_name, pid_file);
    if (check_service_process(pid_file, service_name)) return true;

    log.error(service_name + " not running, try to start", log_definer);
    const auto process = run_service_command(service_name, "start");
    // An empty result means the command never ran to an answer, which is kept apart from a run
    // that failed: the first throws, the second returns false below.
    if (!process) throw std::runtime_error("the start command of " + service_name + " could not be run");
    if (process->successful) {
        log.error(service_name + " service started", log_definer);
        return true;
    }
    log.error("Failed to start " + service_name + " due to " + process->error.value_or(""), log_definer);
    return false;
}

bool Vesk::check_log_service(const std::string& service_name, const std::string& service_pid_file) {
    if (check_service_process(service_pid_file, service_name)) return true;
    const auto process = run_service_command(service_name, "start");
    if (!process) throw std::runtime_error("the start command of " + service_name + " could not be run");
    if (process->successful) return true;
    log.error("Failed to start " + service_name + " due to " + process->error.value_or(""), log_definer);
    return false;
}

bool Vesk::check_service_process(const std::string& service_pid_file, const std::string& service_name) {
    const auto text = helper::daemon::read_trusted_file(service_pid_file);
    if (!text) return false;
    const auto pid = pid_in(*text);
    if (!pid) return false;
    // Errors of the runner reach the caller.
    if (!Helper::run_process("ps -p " + std::to_string(*pid)).successful) return false;
    log.debug(service_name + " service is already running", log_definer);
    return true;
}

std::optional<ShellProcess> Vesk::run_service_command(const std::string& service_name,
                                                      const std::string& process) {
    try {
        const ServiceRecord* record = find(service_name);
        // Thrown inside the try, so a direct caller with an unknown name gets the error line and
        // an empty result, not this exception.
        if (record == nullptr) throw std::out_of_range("not a service of the node: \"" + service_name + "\"");
        std::string command = record->command;
        const auto slot = command.find("{}");
        if (slot == std::string::npos) throw std::logic_error("no place for the action in: " + command);
        // Fills the first "{}" (two characters) with the quoted action word: "vesk log alert {}"
        // and "start" make the command that starts the alert log.
        command.replace(slot, 2, platform::process::shell_quote(process));
        return Helper::run_process(command, start_timeout);
    } catch (const std::exception&) {
        log.error("Error occured while service command running: " + service_name + " " + process,
                  log_definer);
        return std::nullopt;
    }
}

}  // namespace library::system::vesk
