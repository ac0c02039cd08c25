/*
 * Turns the relayed LAN interfaces of a configuration record into the defaults file of the DHCP
 * relay service, then brings the service into line with that file. configure_interfaces fills two
 * parallel lists through collect, and save reads them back by position through checked_data,
 * renders the template and replaces the file. The lists live in the object between the two calls,
 * so configure_interfaces has to come first.
 */
#include "library/network/relayagent.hpp"

#include "library/helper/settings.hpp"
#include "library/network/lan_service.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"

namespace library::network::relayagent {

namespace ls = library::network::lan_service;

DhcpRelay::DhcpRelay() : log(std::string(library::helper::settings::Paths::Logs::Tags::worker)) {}

// Replaces the first "{}" of log_definer: the default "DhcpRelay.{}" with "save" gives
// "DhcpRelay.save". A text without the marker comes back unchanged.
std::string DhcpRelay::definer(const std::string& operation) const {
    std::string text = log_definer;
    const auto mark = text.find("{}");
    if (mark != std::string::npos) text.replace(mark, 2, operation);
    return text;
}

void DhcpRelay::configure_interfaces(const json& relay) {
    log.debug("DHCP Relay is being configured", definer("configure"));
    // Both lists must exist before collect runs, since it dereferences the optionals without a
    // test. With no bridges and no vlans they stay present but empty, which save takes as nothing
    // to relay rather than as unconfigured.
    servers.emplace();
    interfaces.emplace();
    const json& bridges = relay.at("bridges");
    if (!bridges.empty()) _configure_bridges(bridges);
    const json& vlans = relay.at("vlans");
    if (!vlans.empty()) _configure_vlans(vlans);
}

void DhcpRelay::_configure_bridges(const json& bridges) {
    log.debug("Bridge interfaces in DHCP Relay are being configured", definer("configure"));
    collect(bridges);
}

void DhcpRelay::_configure_vlans(const json& vlans) {
    log.debug("Vlan interfaces in DHCP Relay are being configured", definer("configure"));
    collect(vlans);
}

// Keeps the layout checked_data relies on: the server at index i belongs to the names at 2 * i
// (the entry's own) and 2 * i + 1 (the server's side).
void DhcpRelay::collect(const json& entries) {
    for (const auto& entry : entries) {
        servers->push_back(entry.at("dhcp").at("relay").at("server_ip"));
        interfaces->push_back(entry.at("name"));
        interfaces->push_back(entry.at("dhcp").at("relay").at("server_interface"));
    }
}

json DhcpRelay::checked_data() {
    json data = {{"servers", json::array()}, {"interfaces", json::array()}};
    // The smaller count keeps the loop inside both lists when a collection broke off halfway. An
    // entry lacking `server_interface` after one complete entry leaves 2 servers and 3 names:
    // min(2, 3 / 2) is 1, and the incomplete entry is dropped.
    const std::size_t count = std::min(servers->size(), interfaces->size() / 2);
    for (std::size_t i = 0; i < count; ++i) {
        const json& server = (*servers)[i];
        const json& own = (*interfaces)[2 * i];
        const json& far = (*interfaces)[2 * i + 1];
        if (!ls::is_ipv4_address(server) || !ls::is_interface_name(own) || !ls::is_interface_name(far)) {
            log.error("Relay entry left out: server " + ls::shown(server) + " through " + ls::shown(far) +
                          " for " + ls::shown(own),
                      definer("save"));
            continue;
        }
        // The three values go in together or not at all, so the written arrays keep the same
        // pairing.
        data["servers"].push_back(server);
        data["interfaces"].push_back(own);
        data["interfaces"].push_back(far);
    }
    return data;
}

bool DhcpRelay::save() {
    log.debug("DHCP Relay is being saved", definer("configure"));
    if (!servers && !interfaces) {
        log.error("No configuration has been made", definer("save"));
        return false;
    }
    // The lists are public, so a caller may have set just one. The other becomes empty, and
    // checked_data then pairs nothing.
    if (!servers) servers.emplace();
    if (!interfaces) interfaces.emplace();

    // The file goes in place before the service is started: a relay that
    // cannot start with the file it has (the package leaves SERVERS empty)
    // would otherwise never get a working one.
    const json data = checked_data();
    const std::string text = ls::render("isc-dhcp-relay.template", data);
    platform::apply::replace_file(relayagent_config_file, text, 0644);

    if (!start()) {
        log.error(service_name + " could not started", definer("save"));
        return false;
    }
    // Tests the checked data, not the collected lists: if every entry was left out, the relay is
    // stopped as well. disable runs only after stop succeeded.
    if (data["servers"].empty() && data["interfaces"].empty()) return stop() && disable();
    return restart() && enable();
}

bool DhcpRelay::switch_service(const std::string& verb, const std::string& operation) {
    return ls::run_switch("service " + platform::process::shell_quote(service_name) + " " + verb, log,
                          definer(operation));
}

bool DhcpRelay::start() {
    return switch_service("start", "start");
}

std::string DhcpRelay::info() {
    return ls::run_status("service " + platform::process::shell_quote(service_name) + " status", log,
                          definer("start"))
        .value_or("");
}

bool DhcpRelay::stop() {
    return switch_service("stop", "stop");
}

bool DhcpRelay::restart() {
    return switch_service("restart", "restart");
}

bool DhcpRelay::enable() {
    return ls::run_switch("systemctl enable " + platform::process::shell_quote(service_name), log,
                          definer("enable"));
}

bool DhcpRelay::disable() {
    return ls::run_switch("systemctl disable " + platform::process::shell_quote(service_name), log,
                          definer("disable"));
}

}  // namespace library::network::relayagent
