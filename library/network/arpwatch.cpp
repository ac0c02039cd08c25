/*
 * Turns service verbs into `service arpwatch` commands and rewrites the list of watched interfaces
 * from a template. The three switches share one helper, and info() runs the status query.
 * configure() filters the names, replaces the file and only then restarts, so the service comes
 * back with the new list in place.
 */
#include "library/network/arpwatch.hpp"

#include "library/helper/settings.hpp"
#include "library/network/lan_service.hpp"
#include "platform/apply.hpp"

namespace library::network::arpwatch {
namespace {

namespace ls = library::network::lan_service;
using library::helper::logger::Log;
using library::helper::settings::Paths;

Log worker_log() {
    return Log(std::string(Paths::Logs::Tags::worker));
}

bool switch_service(const std::string& verb) {
    Log log = worker_log();
    return ls::run_switch("service arpwatch " + verb, log, "arpwatch." + verb);
}

}  // namespace

bool Arpwatch::start() {
    return switch_service("start");
}
bool Arpwatch::stop() {
    return switch_service("stop");
}
bool Arpwatch::restart() {
    return switch_service("restart");
}

// A failed query yields the bool alternative, so callers must test which alternative is held.
Status Arpwatch::info() {
    Log log = worker_log();
    auto status = ls::run_status("service arpwatch status", log, "arpwatch.status");
    if (status) return *status;
    return false;
}

void Arpwatch::configure(const json& configuration) {
    const std::string path(Paths::System::arpwatch);
    json data = ls::normalised(configuration);
    // Only a list is filtered by name; any other normalised value goes to the template as it is.
    if (data.is_array()) {
        Log log = worker_log();
        json names = json::array();
        for (const auto& name : data)
            if (ls::is_interface_name(name))
                names.push_back(name);
            else
                log.error("Interface left out: " + ls::shown(name), "arpwatch.configure");
        data = names;
    }
    platform::apply::replace_file(path, ls::render("arpwatch.conf.template", data), 0644);
    Arpwatch::restart();
}

}  // namespace library::network::arpwatch
