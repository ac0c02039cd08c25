#pragma once
// The node's DHCP relay: the host service "isc-dhcp-relay", which passes the
// DHCP traffic of the relayed LAN interfaces on to a DHCP server the node
// does not run itself.
//
// One pass: construct, configure_interfaces with the `relay` part of the
// DHCP configuration record, save. save writes the relay's defaults file,
// then starts the service and restarts and enables it, or stops and
// disables it when nothing is relayed. Failed service commands are false
// results with one error line each; a template or file failure is raised.
//
// The defaults file is sourced by the init script as root shell: only
// entries whose interface names pass the interface-name check and whose
// server is an IPv4 address are written (any other is left out with an
// error line), each variable as one single-quoted shell word.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "library/helper/logger.hpp"

namespace library::network::relayagent {

using json = nlohmann::ordered_json;
using library::helper::logger::Log;

class DhcpRelay {
public:
    DhcpRelay();

    // One address per relayed interface, and per relayed interface its own
    // name followed by the interface on the server's side; absent until
    // configure_interfaces runs.
    std::optional<std::vector<json>> servers;
    std::optional<std::vector<json>> interfaces;
    std::string service_name = "isc-dhcp-relay";
    std::string relayagent_config_file = "/etc/default/isc-dhcp-relay";
    Log log;
    std::string log_definer = "DhcpRelay.{}";

    // Collects from `relay` (`bridges` first, then `vlans`, both required)
    // each entry's `dhcp` -> `relay` -> `server_ip`, its `name` and its
    // `dhcp` -> `relay` -> `server_interface`, dropping what an earlier call
    // collected. A missing key is raised; what was appended before stays.
    void configure_interfaces(const json& relay);

    // Writes the defaults file (whatever the service does next), then starts
    // the service; with nothing to relay stops and disables it, else
    // restarts and enables it. False after "No configuration has been made"
    // (no configure_interfaces ran), after a failed start, or when a later
    // switch failed.
    bool save();

    bool start();
    std::string info();  // the status report, or "" when the status query failed
    bool stop();
    bool restart();
    bool enable();
    bool disable();

private:
    void _configure_bridges(const json& bridges);
    void _configure_vlans(const json& vlans);
    void collect(const json& entries);
    // The template's data: the entries whose values pass their checks.
    json checked_data();
    std::string definer(const std::string& operation) const;
    bool switch_service(const std::string& verb, const std::string& operation);
};

}  // namespace library::network::relayagent
