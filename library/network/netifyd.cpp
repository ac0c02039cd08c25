/*
 * Runs the netifyd service through service commands and rewrites its two files from templates.
 * Configuring goes one way: render and write each file, then stop, pause and start, so both files
 * are in place before the service comes back. The replaceable pause hook is the only state shared
 * between calls, and a mutex guards it.
 */
#include "library/network/netifyd.hpp"

#include <filesystem>
#include <mutex>
#include <thread>

#include "library/helper/settings.hpp"
#include "library/network/lan_service.hpp"
#include "platform/apply.hpp"

namespace library::network::netifyd {
namespace {

namespace ls = library::network::lan_service;
using library::helper::logger::Log;
using library::helper::settings::Paths;

constexpr double kStopTimeout = 40;
constexpr std::chrono::seconds kRestartPause{2};
constexpr int kUpdateInterval = 300;

std::mutex pause_mutex;
Pause pause_hook;

Log worker_log() {
    return Log(std::string(Paths::Logs::Tags::worker));
}

// Copies the hook under the lock and calls it after the lock is released, so a long pause does not
// block set_pause and a hook may itself call set_pause without deadlock.
void pause(std::chrono::seconds seconds) {
    Pause hook;
    {
        std::lock_guard lock(pause_mutex);
        hook = pause_hook;
    }
    if (hook)
        hook(seconds);
    else
        std::this_thread::sleep_for(seconds);
}

}  // namespace

Pause set_pause(Pause pause) {
    std::lock_guard lock(pause_mutex);
    // After the swap the parameter holds the previous hook, ready to be returned.
    std::swap(pause_hook, pause);
    return pause;
}

bool Netifyd::start() {
    Log log = worker_log();
    return ls::run_switch("service netifyd start", log, "netifyd.start");
}

bool Netifyd::stop() {
    Log log = worker_log();
    return ls::run_switch("service netifyd stop", log, "netifyd.stop", kStopTimeout);
}

bool Netifyd::restart() {
    Netifyd::stop();
    pause(kRestartPause);
    return Netifyd::start();
}

Status Netifyd::info() {
    Log log;  // the general log
    auto status = ls::run_status("service netifyd status", log, "netifyd.info");
    if (status) return *status;
    return false;
}

bool Netifyd::configure(const json& configuration) {
    const std::string interfaces_text = ls::render("netifyd.template", ls::normalised(configuration));
    // No package makes the folder where netifyd is not installed yet: it is
    // made here, so the list is in place when netifyd is.
    const std::filesystem::path interfaces_file{std::string(Paths::System::netifyd)};
    std::filesystem::create_directories(interfaces_file.parent_path());
    platform::apply::replace_file(interfaces_file, interfaces_text, 0644);

    // An exception while rendering or writing this second file leaves the new interface file on
    // disk and skips the restart.
    const std::string conf_text =
        ls::render("netifyd.conf.template", ls::normalised(json{{"update_interval", kUpdateInterval}}));
    platform::apply::replace_file(std::string(Paths::System::netifyd_conf), conf_text, 0644);

    return Netifyd::restart();
}

}  // namespace library::network::netifyd
