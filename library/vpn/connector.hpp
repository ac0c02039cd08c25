#pragma once
// The connector tunnels: one JSON configuration file per connector in
// /etc/vesk/connector ("<name>.config"), each holding its tunnels.

#include <nlohmann/json.hpp>

#include <string>

#include "library/helper/logger.hpp"

namespace library::vpn::connector {

using json = nlohmann::ordered_json;

class ConnectorHelper {
public:
    // Reads nothing.
    ConnectorHelper();

    // The `id` of every entry of `tunnels[*].phase2.remote_networks` of every
    // regular "*.config" file in the folder (files in name order), each value
    // once, in the order first met; empty when the folder is missing. A file
    // that cannot be read or parsed raises.
    json get_all_remote_networks();

    helper::logger::Log log;
    std::string connector_config_dir = "/etc/vesk/connector";
    std::string tunnel_ips_path = "/tmp/VESK_CONFIG/connector_tunnel_ips";
};

}  // namespace library::vpn::connector
