// The flow analyser's list of internal interfaces and networks, from the
// interface and VPN tables.

#include <set>
#include <string>

#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/network/netifyd.hpp"
#include "library/network/network.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"

namespace library::network::network {
namespace {

constexpr const char* kDefiner = "Network.configure_network_analyzer";

// A network as netifyd gets it: parsed and written back canonically.
std::optional<std::string> canonical_network(const json& value) {
    return library::network::checks::network(value);
}

}  // namespace

bool configure_network_analyzer() {
    detail::report_regeneration("configure_network_analyzer");
    const json interfaces = detail::query(
        "SELECT `network`, `data`, `name` FROM `network_interfaces` WHERE (`type`='tunnel' OR "
        "`type`='pf-tunnel' OR `type`='bridge' OR `type`='vlan')");
    const json vpns = detail::query("SELECT `interface_name` FROM `vpn` WHERE `purpose`='client'");

    // Names and networks reach netifyd's file: each is checked by kind and
    // one that fails is left out with an error line.
    Log log(detail::worker_tag());
    json internal_networks = json::array();
    std::set<std::string> listed;
    const auto add = [&](const std::string& entry) {
        if (listed.insert(entry).second) internal_networks.push_back(entry);
    };
    const auto add_name = [&](const json& name) {
        if (library::network::checks::is_interface_name(name))
            add(name.get<std::string>());
        else
            log.error("Interface left out: " + name.dump(-1, ' ', false, json::error_handler_t::replace),
                      kDefiner);
    };

    for (const auto& row : interfaces) {
        add_name(row.value("name", json()));
        json data = row.value("data", json());
        if (data.is_string()) data = json::parse(data.get<std::string>());
        if (!data.is_object()) continue;
        const json edge_networks = data.value("edge_networks", json::array());
        if (!edge_networks.is_array()) continue;
        for (const auto& network : edge_networks) {
            if (const auto canonical = canonical_network(network))
                add(*canonical);
            else
                log.error(
                    "Edge network left out: " + network.dump(-1, ' ', false, json::error_handler_t::replace),
                    kDefiner);
        }
    }
    for (const auto& row : vpns) add_name(row.value("interface_name", json()));

    return library::network::netifyd::Netifyd::configure(json{{"internal_networks", internal_networks}});
}

}  // namespace library::network::network
