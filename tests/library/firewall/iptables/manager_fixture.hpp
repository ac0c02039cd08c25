#pragma once
// A realistic rule set and firewall configuration for the iptables manager.

#include <string>
#include <vector>

#include "library/firewall/iptables.hpp"
#include "tests/support/sandbox.hpp"

namespace iptables_manager_test {

using library::firewall::iptables::FirewallRule;
using library::firewall::iptables::ForwardRule;
using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;
using library::firewall::iptables::RuleRecord;

// Starts from a rule open to any destination factor and lets `more` add or replace fields. A
// module is passed as JSON text, not as an object, because template_data is what decodes it.
inline FirewallRule firewall_rule(long long id, const std::string& action, const std::string& source_type,
                                  const json& source_id, const std::string& destination_type,
                                  const json& destination_id, json more = json::object()) {
    json params = {{"id", id},
                   {"action", action},
                   {"source_type", source_type},
                   {"source_id", source_id},
                   {"destination_type", destination_type},
                   {"destination_id", destination_id},
                   {"destination_factor_type", "any"}};
    // Runs after the defaults so that `more` wins: rule 1 of the realistic set turns the factor
    // type from "any" into "port" this way.
    params.update(more);
    return FirewallRule(params);
}

// Parses a new value on each call, so a test may erase or extend its copy without affecting
// another. The second device maps to an empty address, the case in which template_data keeps the
// MAC, and the ports mix a number with a string.
inline json configuration() {
    return json::parse(R"({
      "Devices": {"active": {"aa:bb:cc:00:00:01": "10.0.0.5", "aa:bb:cc:00:00:02": ""},
                  "local": {}, "guest": {}},
      "Users": {"42": [{"mac": "aa:bb:cc:00:00:01", "ip": "10.0.0.5"}]},
      "Groups": {}, "Tags": {},
      "networks": {"vpn": {"servers": [{"interface_name": "tun0", "protocol": "udp", "port": 1194,
                                        "type": "openvpn"}],
                           "client_vpns": []},
                   "ports": [4500, "51820"]},
      "wan_networks": [{"name": "eth1", "ip": "203.0.113.2", "mark": 4}]
    })");
}

// Every kind of filter rule the template hands on, a deny to an interface
// (kept out of the mangle table) and a port forward.
inline std::vector<RuleRecord> realistic_rules() {
    std::vector<RuleRecord> rules;
    // The factor id packs the protocol and a bracketed port list into one string.
    rules.emplace_back(
        firewall_rule(1, "allow", "user", 42, "any", "",
                      {{"destination_factor_type", "port"}, {"destination_factor_id", "tcp[80, 443]"}}));
    // This MAC is an active device in configuration(), so template_data rewrites the source to
    // 10.0.0.5.
    rules.emplace_back(firewall_rule(2, "deny", "device", "aa:bb:cc:00:00:01", "ip", "198.51.100.9"));
    rules.emplace_back(firewall_rule(3, "deny", "ip", "10.0.0.0/24", "interface", "eth1"));
    // A raw string, since the port range inside the list carries its own quotes.
    rules.emplace_back(firewall_rule(
        4, "allow", "group", 7, "site", "3",
        {{"destination_factor_type", "port"}, {"destination_factor_id", R"(tcpudp[53, "1000:2000"])"}}));
    rules.emplace_back(firewall_rule(5, "allow", "tag", "lab", "ip", "10.1.0.0/16",
                                     {{"module", R"({"limit": {"rate": 10}})"}}));
    rules.emplace_back(firewall_rule(6, "deny", "any", "", "user", 42));
    rules.emplace_back(
        firewall_rule(7, "allow", "network", "10.2.0.0/24", "any", "",
                      {{"destination_factor_type", "port"}, {"destination_factor_id", "udp[123]"}}));
    rules.emplace_back(ForwardRule(json{{"id", 77},
                                        {"action", "forward"},
                                        {"description", "web"},
                                        {"destination", {{"id", "10.0.0.20"}}},
                                        {"in_interfaces", {{{"id", 26001}}}},
                                        {"ports",
                                         {{"from", {{{"proto", "tcp"}, {"port", {{"number", "8080"}}}}}},
                                          {"to", {{{"proto", "tcp"}, {"port", {{"number", "80"}}}}}}}},
                                        {"schedule_at", nullptr},
                                        {"sdn_id", nullptr},
                                        {"sources", {{{"type", "ip"}, {"id", "198.51.100.7"}}}},
                                        {"status", true},
                                        {"created_at", nullptr},
                                        {"updated_at", nullptr}}));
    return rules;
}

// The interface file the port forward names (ids from 26000: the sandbox's
// /etc/vesk is shared by tests running side by side).
inline void write_forward_interface() {
    // Name and address repeat the wan_networks entry of configuration(), whose mark 4 the tests
    // expect on this forward's uplink.
    vesk::testing::write_file("/etc/vesk/26001.config",
                              R"({"name": "eth1", "ip": "203.0.113.2", "network": "203.0.113.0/24"})");
}

// The server string is stored unchecked, so a test can also write a broker without a port and
// watch the generation fail.
inline void write_kafka_settings(const std::string& servers) {
    vesk::testing::write_file("/etc/vesk/kafka_settings.json",
                              json{{"consumer", {{"config", {{"bootstrap.servers", servers}}}}}}.dump());
}

// The template data of the realistic set over the configuration `iptables`
// holds, with the cloud link filled in, as generate_configuration hands it
// to write_configuration.
inline json realistic_data_of_configuration(Iptables& iptables) {
    // Replaces whatever rules the object held. Flags such as proxy_active have to be set before
    // the call, because template_data copies them into its result.
    iptables.rules = realistic_rules();
    iptables.ts_enabled = false;
    // template_data also fills the rules meant for the edges; they are dropped here.
    json edges;
    json data = iptables.template_data(edges);
    data["ts_enabled"] = false;
    // Fixed values stand in for the broker lookup, so no Kafka settings file is needed. The port
    // is a string, as cloud_communication_info returns it.
    data["cloud_communication_info"] = {{"ip", "10.1.2.3"}, {"port", "9093"}};
    return data;
}

// The same over the fixture's configuration.
inline json realistic_data(Iptables& iptables) {
    // Overwrites the object's configuration, so a test that has altered its own calls
    // realistic_data_of_configuration instead.
    iptables.configuration = configuration();
    return realistic_data_of_configuration(iptables);
}

}  // namespace iptables_manager_test
