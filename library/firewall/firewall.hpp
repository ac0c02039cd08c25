#pragma once
// The node's firewall manager.
//
// A Firewall brings the site's protection settings from the cloud into one
// settings file per program and reads them back with safe defaults, fetches
// the proxy whitelist, resolves private interfaces through the cloud and
// builds the node's network inventory from the interface and VPN tables and
// the interface configuration files. It keeps nothing between calls: every
// operation reads its files, tables and cloud answers anew, so separate
// objects never disagree.

#include <nlohmann/json.hpp>

#include <string>

#include "library/firewall/helpers/common.hpp"

namespace library::firewall::firewall {

using json = nlohmann::ordered_json;

class Firewall : public library::firewall::helpers::common::PolicyRules {
public:
    // Reads, creates and tests nothing: the files named below may be missing.
    Firewall();

    // Fetches the site document and writes its seven sections (log
    // intervals, web cache, antivirus, firewall, proxy, IPS, DNS), each file
    // replaced in one step. True when all seven were written; any failure is
    // logged once and gives false. Never throws.
    bool retrieve_settings();

    // The protection-settings record {mode, ts_enabled, proxy, ips,
    // antivirus}. When one of the four settings files is missing it first
    // runs `system.get_settings` as a sub-task of `kwargs` (the calling
    // task's record, which the derivation updates; may be empty) and waits
    // for it; a false or empty result gives an empty map. A settings file
    // that cannot be opened, a failed or timed-out sub-task raise.
    json get_firewall_settings(json& kwargs);
    json _get_technical_support_settings();
    json _get_proxy_settings();
    json _get_ips_settings();
    json _get_antivirus_settings();

    // The network inventory {networks: {internal_networks, ports,
    // internal_gateways, connect_gateways, vpn, lo_networks, edge_networks},
    // wan_networks}, built anew from MySQL, the interface configuration files
    // and the system's addresses of uplinks that have none in the table.
    json _get_network_information();

    // Writes the cloud's whitelist, one entry a line, in one step. False (an
    // empty file) when the cloud gives no list. An answer that is no list
    // raises and keeps the previous file; entries holding a control
    // character, and entries that are neither text nor number, are left out.
    bool request_whitelist();

    // The details record of a private interface (and of the controller
    // interface it is bound to, for an edge's interface), or null when the
    // cloud does not know one of them. Ids must be integers or their decimal
    // text; anything else raises ValueError before a request is made.
    json get_interface_details(const json& interface_id);

    // {servers: [{interface_name, protocol, port, type}], client_vpns:
    // [{network, master_interface}]} from the `vpn` table.
    json _get_vpn_information();

    std::string firewall_settings_file;
    std::string proxy_settings_file;
    std::string ips_settings_file;
    std::string dns_settings_file;
    std::string antivirus_settings_file;

    // The sub-task's expiry and the longest wait for its result.
    double settings_timeout = 300;
};

}  // namespace library::firewall::firewall
