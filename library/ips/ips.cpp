// The intrusion-prevention engine's settings and service control: the enable
// switch, the running check, start/stop/restart/reload under "ips_lock", the
// watchdog hook and the alert relay's restart.

#include "library/ips/ips.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::ips::ips {

using helper::helper::Helper;
using helper::settings::Paths;

namespace {

// With --quiet the exit status alone carries the answer, which is all is_running looks at.
constexpr const char* kIsActive = "systemctl is-active --quiet suricata";
constexpr const char* kStart = "systemctl start suricata";
constexpr const char* kStop = "systemctl stop suricata";
constexpr const char* kReload = "systemctl reload suricata";
constexpr const char* kRestartRelay = "vesk log alert restart";
constexpr const char* kRemoveCronJob = "rm /etc/cron.daily/suricata-oinkmaster";
constexpr double kServiceTimeout = 30;

std::string read_settings_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

IPS::IPS()
    : log(std::string(Paths::Logs::Tags::worker)),
      cloud(),
      config_rc("config"),
      configuration_directory(Paths::Configurations::ips_data_dir),
      community_rules(Paths::Configurations::ips_community_rules),
      active_rules_file(Paths::Configurations::ips_rule_json),
      base_signature_directory(Paths::System::suricata_rules_dir),
      ips_settings_file(Paths::Configurations::ips_settings),
      lock_rc("default"),
      service_lock(lock_rc.connection().pool(), lock_name, lock_expiry, lock_wait) {
    mirror_settings_file = std::string(Paths::System::signature_mirror);
    // The error_code overload does not throw: a path that can't be examined counts as no
    // directory, and mkdir -p does no harm if it exists after all.
    std::error_code ignored;
    if (!std::filesystem::is_directory(configuration_directory, ignored))
        Helper::run_process("mkdir -p " + platform::process::shell_quote(configuration_directory));
    // The engine package's daily rule download would replace the rules this
    // node keeps; a missing file is no failure.
    Helper::run_process(kRemoveCronJob);
}

// Gives an empty object for a missing or malformed file, which is_enabled takes as enabled.
json IPS::get_settings() {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(ips_settings_file, ignored)) {
        log.error("Can not found ips settings file: " + ips_settings_file, log_definer);
        return json::object();
    }
    // Outside the try on purpose of scope: a file that exists but can't be opened raises to the
    // caller, and only parse errors become an empty object.
    const std::string text = read_settings_text(ips_settings_file);
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        log.error(std::string("Failed reading ips settings: ") + error.what(), log_definer);
        return json::object();
    }
}

bool IPS::is_enabled() {
    const json settings = get_settings();
    // Without usable settings the engine counts as enabled, so the watchdog will start it.
    if (settings.empty() || !settings.is_object()) return true;
    json active = settings.value("active", json(true));
    // The switch may be stored as text: "false" is parsed to the boolean false before it is
    // judged. Text that is no JSON raises a parse error to the caller.
    if (active.is_string()) active = json::parse(active.get<std::string>());
    return platform::json_text::truthy(active);
}

// A command that fails for any reason also reads as not running.
bool IPS::is_running() {
    return Helper::run_process(kIsActive).successful;
}

// Runs steps while holding the service lock. An empty result means that steps did not finish:
// either the lock was not obtained, and lock_held_elsewhere_ is set, or something threw, and the
// error was logged. A false result means that steps ran and reported failure.
template <typename Steps>
std::optional<bool> IPS::under_lock(const std::string& error_text, bool with_error, Steps steps) {
    // Cleared on every call, so the flag speaks of the latest one only.
    lock_held_elsewhere_ = false;
    std::optional<bool> result;
    try {
        if (service_lock.acquire())
            result = steps();
        else
            lock_held_elsewhere_ = true;
    } catch (const std::exception& error) {
        log.error(with_error ? error_text + error.what() : error_text, log_definer);
        result.reset();
    }
    // Reached after an exception too, so a failed step does not keep the lock until its expiry.
    if (service_lock.held()) {
        try {
            // Deletes the lock only while it still holds this call's token:
            // after the expiry another holder may have it.
            service_lock.release();
        } catch (const std::exception& error) {
            // The lock then ends by its expiry.
            log.error("Error occured releasing the IPS lock. Err: " + std::string(error.what()), log_definer);
        }
    }
    return result;
}

bool IPS::run_service_command(const std::string& command, const std::string& failure_definer) {
    const auto process = Helper::run_process(command, kServiceTimeout);
    if (process.successful) return true;
    log.error(process.error.value_or(""), failure_definer);
    return false;
}

// For callers that already hold the lock; start takes it first, and reload calls this under its
// own hold.
bool IPS::start_unlocked() {
    if (is_running()) return true;
    return run_service_command(kStart, "IPS.start");
}

std::optional<bool> IPS::start() {
    return under_lock("Error occured starting IPS service. Err: ", true, [this] { return start_unlocked(); });
}

std::optional<bool> IPS::stop() {
    // The running check sits inside the lock, so the state it sees can't be changed by another
    // holder before the command is sent.
    return under_lock("Error occured stoping IPS service. Err: ", true, [this] {
        if (!is_running()) return true;
        return run_service_command(kStop, "IPS.stop");
    });
}

// Holds no lock of its own: stop and start each take and release it, so another holder may act
// between the two. It must not be called from steps already under the lock.
bool IPS::restart() {
    bool stopped = true;
    // Comparing with true makes an empty result, from a lock not obtained or an error, count as
    // not stopped.
    if (is_running()) stopped = stop() == std::optional<bool>(true);
    // A failed stop still goes on to the start (which finds a running engine
    // and leaves it), but the restart did not happen.
    const bool started = start() == std::optional<bool>(true);
    return stopped && started;
}

std::optional<bool> IPS::reload() {
    return under_lock("Error occured reloading IPS service", false, [this] {
        if (!is_running()) {
            // Started under the hold this reload already has.
            try {
                // Caught here so that the log names the start rather than the reload, and the
                // caller gets false instead of an empty result.
                return start_unlocked();
            } catch (const std::exception& error) {
                log.error("Error occured starting IPS service. Err: " + std::string(error.what()), log_definer);
                return false;
            }
        }
        return run_service_command(kReload, "Failed to reload IPS");
    });
}

// Brings the engine in line with the switch: enabled but down is restarted, disabled but up is
// stopped, and the two matching states return true untouched. Errors from reading the settings
// pass to the caller.
std::optional<bool> IPS::check_service(const std::string& /*service_name*/) {
    const bool enabled = is_enabled();
    // Read without the lock, so this may be out of date by the time of acting; start and stop
    // check again under it.
    const bool running = is_running();
    const std::string definer = "IPS.check_service";
    if (enabled && running) {
        log.debug("IPS service is already running", definer);
        return true;
    }
    if (enabled) {
        log.error("IPS service is restarting", definer);
        // With the engine down, restart skips its stop and amounts to a start. Its plain bool
        // turns a lock not obtained into false, while stop below can return an empty result.
        return restart();
    }
    if (running) {
        log.error("IPS service should not be running, service will be stopped", definer);
        return stop();
    }
    log.debug("IPS service is already stoped", definer);
    return true;
}

bool IPS::restart_logger() {
    return Helper::run_process(kRestartRelay).successful;
}

}  // namespace library::ips::ips
