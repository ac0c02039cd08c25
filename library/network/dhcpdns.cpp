// The DHCP and DNS configuration records assembled from the interface and
// VPN tables, and their application to kea, the relay, dnsmasq and arpwatch.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/arpwatch.hpp"
#include "library/network/dhcp_document.hpp"
#include "library/network/dnsmasq.hpp"
#include "library/network/leasesrv.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/relayagent.hpp"
#include "library/network/value_checks.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using detail::column;
using library::helper::helper::Helper;
using platform::json_text::truthy;
namespace checks = library::network::checks;

constexpr const char* kDefinerAssembly = "Network.prepare_dhcp_dns_config";
// Takes the place of the DNS loopback address when the loopback interface has none, and may in
// turn become the node's primary address in the hosts record.
constexpr const char* kDefaultLoopbackDns = "10.255.254.254";
// The DHCP server's configuration file, beside which its programming locks.
constexpr const char* kKeaConfigFile = "/etc/kea/kea-dhcp4.conf";

// Addresses are passed on as the table holds them, with duplicates and empty values; the dnsmasq
// step checks them before they are written.
json client_vpn_addresses() {
    json addresses = json::array();
    for (const auto& row : detail::query("SELECT `ip` FROM `vpn` WHERE `purpose` = 'client'"))
        addresses.push_back(column(row, "ip"));
    return addresses;
}

// The statement has to select a column called `id`; other columns are ignored. No matching row
// gives an empty list, so the loops over the result simply do nothing.
json ids_of(const std::string& sql, const json& params = json::array()) {
    json ids = json::array();
    for (const auto& row : detail::query(sql, params)) ids.push_back(column(row, "id"));
    return ids;
}

// The node's outbound address; nothing when it has none or no route out.
std::optional<std::string> usable_ip() {
    try {
        // One error is turned into "no address": an unreachable network. Other failures are thrown
        // on and end the whole assembly. The comparison covers the category too, so the error must
        // carry the generic one to match.
        return Helper::get_app_usable_ip();
    } catch (const std::system_error& error) {
        if (error.code() == std::error_code(ENETUNREACH, std::generic_category())) return std::nullopt;
        throw;
    }
}

// Files a bridge or VLAN entry by the mode of its DHCP settings. An entry
// whose settings cannot be used is left out with an error line, so one bad
// entry never stops the others' DHCP; it is named in `left_out` too, so
// that the DHCP step does not report that LAN's DHCP as configured.
void file_by_mode(Log& log, const json& entry, json& server_list, json& relay_list, json& left_out) {
    // Missing settings and mode "disable" are the ordinary cases and return without a log line.
    // Settings that are no map get a null mode and so end up with the unsupported modes.
    const json dhcp = detail::field(entry, "dhcp", nullptr);
    if (!truthy(dhcp)) return;
    const json mode = dhcp.is_object() ? detail::field(dhcp, "mode", nullptr) : json(nullptr);
    if (detail::is_text(mode, "disable")) return;
    const std::string name = checks::shown(detail::field(entry, "name", nullptr));
    if (!detail::is_text(mode, "server") && !detail::is_text(mode, "relay")) {
        log.exception(std::runtime_error("Dhcp mode is not supported"), kDefinerAssembly);
        return;
    }
    auto problem = detail::dhcp_problem(dhcp);
    // A server also needs an IPv4 address on the LAN interface itself, which lies outside the DHCP
    // document and so is not covered by dhcp_problem.
    if (!problem && detail::is_text(mode, "server") &&
        !checks::is_address(detail::field(entry, "ip", nullptr), 4))
        problem = "its address is no IPv4 address";
    if (problem) {
        // The log and `left_out` get the entry's name and the reason, not the entry.
        log.error("DHCP of " + name + " left out: " + *problem, kDefinerAssembly);
        left_out.push_back("DHCP of " + name + ": " + *problem);
        return;
    }
    (detail::is_text(mode, "server") ? server_list : relay_list).push_back(entry);
}

}  // namespace

// Collects the two records without applying anything. The first holds the `server` and `relay`
// lists for configure_dhcp, the second the `conf` and `hosts` maps for configure_dns. A failing
// query or an unreadable settings file is thrown to the caller, and then neither record exists.
std::pair<json, json> prepare_dhcp_dns_config() {
    detail::report_regeneration("prepare_dhcp_dns_config");
    Log log(detail::worker_tag());
    log.debug("DHCP DNS Server is being prepared", "DEBUG");

    // The lists are created empty up front so that a record without entries still has its keys;
    // configure_dhcp reads the relay's lists with at(), which throws on a missing one.
    json server{{"vlans", json::array()},
                {"bridges", json::array()},
                {"gre_bridges", json::array()},
                {"tunnels", json::array()},
                {"vpn_clients", json::array()}};
    json relay{{"vlans", json::array()}, {"bridges", json::array()}};
    json left_out = json::array();
    json conf{{"loopback_dns", nullptr},      {"vlans", json::array()},   {"bridges", json::array()},
              {"gre_bridges", json::array()}, {"tunnels", json::array()}, {"vpn_clients", json::array()},
              {"dns_servers", json::array()}, {"domain", false}};
    json hosts = json::object();
    json gateway_list = json::array();

    const json dns_settings = Helper::get_dns_settings();
    // The default servers apply when the key is missing. An empty list that is present is taken as
    // it stands.
    conf["dns_servers"] = dns_settings.is_object() && dns_settings.contains("dns_servers")
                              ? dns_settings["dns_servers"]
                              : json::array({"1.1.1.1", "1.0.0.1"});
    conf["domain"] =
        dns_settings.is_object() && dns_settings.contains("domain") ? dns_settings["domain"] : json(false);

    // Stays null when there is no settings file, which later becomes false in the hosts record. A
    // file that exists but is no JSON makes the parse throw.
    json host_bindings;
    const std::string settings_file(library::helper::settings::Paths::Configurations::dhcp_settings);
    if (std::filesystem::exists(settings_file)) {
        std::ifstream in(settings_file);
        if (!in) throw std::runtime_error("cannot read " + settings_file);
        std::stringstream text;
        text << in.rdbuf();
        host_bindings = json::parse(text.str());
    }

    const json tunnel_ids =
        ids_of("SELECT `id` FROM `network_interfaces` WHERE `type` IN ('tunnel', 'pf-tunnel')");
    for (const auto& address : client_vpn_addresses()) gateway_list.push_back(address);

    for (const auto& tunnel_id : tunnel_ids) {
        const Tunnel tunnel(tunnel_id);
        // A tunnel without an address or a network has nothing to serve and appears in none of the
        // lists, the gateway list included.
        if (!truthy(tunnel.ip) || !truthy(tunnel.network)) continue;
        // Tunnels with "gre" in their name are left out here; the GRE bridges are gathered by the
        // next loop.
        if (detail::text_of(tunnel.name).find("gre") != std::string::npos) continue;
        gateway_list.push_back(tunnel.ip);
        const json entry = tunnel.attributes();
        server["tunnels"].push_back(entry);
        conf["tunnels"].push_back(entry);
    }

    for (const auto& gre_id : ids_of("SELECT `id` FROM `network_interfaces` WHERE `type` = 'bridge' AND "
                                     "`name` LIKE %s",
                                     json::array({"%gre%"}))) {
        const GREBridge gre(gre_id);
        gateway_list.push_back(gre.ip);
        const json entry = gre.attributes();
        server["gre_bridges"].push_back(entry);
        conf["gre_bridges"].push_back(entry);
    }

    // The counterpart of the LIKE query above: with the same pattern, a bridge that has a name
    // falls into exactly one of the two loops.
    for (const auto& bridge_id : ids_of("SELECT `id` FROM `network_interfaces` WHERE `type` = 'bridge' AND "
                                        "`name` NOT LIKE %s",
                                        json::array({"%gre%"}))) {
        const Bridge bridge(bridge_id);
        // The address may be empty here. The dnsmasq step drops null and empty gateway addresses
        // without an error line.
        gateway_list.push_back(bridge.ip);
        const json entry = bridge.attributes();
        file_by_mode(log, entry, server["bridges"], relay["bridges"], left_out);
        // Added whatever file_by_mode decided: a bridge whose DHCP is disabled, relayed or left
        // out still belongs in the DNS record.
        conf["bridges"].push_back(entry);
    }

    for (const auto& vlan_id : ids_of("SELECT `id` FROM `network_interfaces` WHERE `type` = 'vlan'")) {
        const Vlan vlan(vlan_id);
        gateway_list.push_back(vlan.ip);
        const json entry = vlan.attributes();
        file_by_mode(log, entry, server["vlans"], relay["vlans"], left_out);
        conf["vlans"].push_back(entry);
    }

    const Loopback loopback;
    // Has to be set before the hosts map is filled, because `primary_ip` falls back on it.
    conf["loopback_dns"] = truthy(loopback.ip) ? loopback.ip : json(kDefaultLoopbackDns);

    const json vpn_clients = client_vpn_addresses();
    conf["vpn_clients"] = vpn_clients;
    server["vpn_clients"] = vpn_clients;

    hosts["gateway_list"] = gateway_list;
    // Without an outbound address (none, or no route out) the node's DNS
    // loopback address stands in.
    const auto primary = usable_ip();
    // False stands for "no bindings", the same value that the dnsmasq step uses when none of them
    // passes its checks.
    hosts["hosts"] = truthy(host_bindings) ? host_bindings : json(false);
    hosts["primary_ip"] = primary ? json(*primary) : conf["loopback_dns"];

    json dhcp_config{{"server", std::move(server)}, {"relay", std::move(relay)}};
    // The key exists only when something was left out, which is why configure_dhcp looks it up
    // with find and not with at().
    if (!left_out.empty()) dhcp_config["left_out"] = std::move(left_out);
    json dns_config{{"conf", std::move(conf)}, {"hosts", std::move(hosts)}};
    return {std::move(dhcp_config), std::move(dns_config)};
}

// Programs the DHCP server first and the relay second, and gathers every shortfall of both in one
// list. The result is true only when that list stays empty. `programmed` is set whenever the
// caller passes it, `not_applied` only together with a false result.
bool configure_dhcp(const json& dhcp_config, std::string* not_applied, bool* programmed) {
    detail::report_regeneration("configure_dhcp", json::array({dhcp_config}));
    bool saved = false;
    std::vector<std::string> left_out;
    if (const auto listed = dhcp_config.find("left_out"); listed != dhcp_config.end() && listed->is_array())
        for (const auto& entry : *listed) left_out.push_back(detail::text_of(entry));
    {
        // One programming of the server at a time.
        const platform::apply::FileLock lock{kKeaConfigFile};
        library::network::leasesrv::DhcpServer server;
        server.set_static_device_map();
        // The configuration is saved only when configure_interfaces accepted it; otherwise `saved`
        // stays false.
        if (server.configure_interfaces(dhcp_config.at("server"))) saved = server.save();
        if (programmed) *programmed = server.programmed;
        left_out.insert(left_out.end(), server.left_out.begin(), server.left_out.end());
        // The general message is added only when the server named no LAN itself, so a failed save
        // puts at least one entry in the list and cannot pass as success.
        if (!saved && server.left_out.empty())
            left_out.push_back("the DHCP server did not take its configuration");
    }
    // The server's lock ended with the block above, so the two locks are held one after the other
    // and never together.
    library::network::relayagent::DhcpRelay relay;
    const platform::apply::FileLock lock{relay.relayagent_config_file};
    const json& relayed = dhcp_config.at("relay");
    relay.configure_interfaces(relayed);
    // A relay that is not running hands the relayed LANs no address.
    if (!relay.save()) {
        // Lists the LANs that depend on the relay, such as "br1, vlan20". When no LAN is relayed
        // the list is empty, and a relay that failed to save is not counted as a failure.
        std::string names;
        for (const char* kind : {"bridges", "vlans"})
            for (const auto& entry : relayed.at(kind))
                names += (names.empty() ? "" : ", ") + checks::shown(detail::field(entry, "name", nullptr));
        if (!names.empty()) left_out.push_back("DHCP relay of " + names + ": the relay service failed");
    }
    // A server whose programming failed, or a LAN left out of it, does not
    // keep the relay from being configured, but the caller learns of it.
    if (left_out.empty()) return true;
    std::string text;
    for (const auto& entry : left_out) text += (text.empty() ? "" : "; ") + entry;
    Log(detail::worker_tag()).error("DHCP not fully applied: " + text, "configure_dhcp");
    // Moved from last, after the log line has used the text.
    if (not_applied) *not_applied = std::move(text);
    return false;
}

// Writes both dnsmasq files and restarts the service. The result is that of the restart alone; a
// template or file failure leaves as an exception before the restart is reached.
bool configure_dns(const json& dns_config) {
    detail::report_regeneration("configure_dns", json::array({dns_config}));
    Log log(detail::worker_tag());
    log.debug("DNS Server has been configuring", "DEBUG");
    const json& conf = dns_config.at("conf");
    // A copy, because Dnsmasq::configure adds the host name and the setup domain to the map while
    // the caller's record is const.
    json hosts = dns_config.at("hosts");
    // Held until the function returns, so it covers both files and the restart: a second run
    // cannot change the files between one run's writes and its restart.
    const platform::apply::FileLock lock{std::string(library::helper::settings::Paths::System::dnsmasq)};
    library::network::dnsmasq::Dnsmasq::configure(conf, hosts);
    return library::network::dnsmasq::Dnsmasq::restart();
}

// Hands over the names of tunnels, bridges and VLANs, with no test of their addresses or settings.
// The result is true whenever nothing throws.
bool configure_arp() {
    detail::report_regeneration("configure_arp");
    json names = json::array();
    for (const auto& row : detail::query("SELECT `name` FROM `network_interfaces` WHERE `type` IN "
                                         "('tunnel', 'pf-tunnel', 'bridge', 'vlan')"))
        names.push_back(column(row, "name"));
    library::network::arpwatch::Arpwatch::configure(names);
    return true;
}

}  // namespace library::network::network
