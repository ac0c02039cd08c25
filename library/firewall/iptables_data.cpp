// The iptables manager's template data: the rule records sorted by action
// and source type, the edges' share, and the cloud link's broker.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "library/edge/edge.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::iptables {

namespace fs = std::filesystem;
using library::helper::settings::Paths;

namespace {

// The source types of the allow and deny maps, in the order the template
// sees them.
constexpr std::array<const char*, 10> kSourceTypes = {
    "ip", "device", "user", "group", "interface", "network", "network.private", "tag", "site", "any"};
// Rules whose both ends are among these reach the edges.
constexpr std::array<std::string_view, 6> kEdgeTypes = {"ip", "device", "group", "user", "tag", "any"};

bool edge_type(const json& type) {
    return library::firewall::helpers::rules::is_one_of(type, kEdgeTypes);
}

}  // namespace

json Iptables::cloud_communication_info(const json& bootstrap_servers) {
    const std::string servers = bootstrap_servers.get<std::string>();
    const std::string first = servers.substr(0, servers.find(','));
    const auto colon = first.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("bootstrap.servers holds no port: " + servers);
    const std::string port = first.substr(colon + 1);
    if (!detail::is_port_number(port))
        throw std::runtime_error("bootstrap.servers holds no valid port: " + servers);
    return json{{"ip", first.substr(0, colon)}, {"port", port}};
}

json Iptables::template_data(json& rules_dictionary) {
    const json& active = configuration.at("Devices").at("active");
    json allow = json::object(), deny = json::object();
    for (const char* type : kSourceTypes) {
        allow[type] = json::array();
        deny[type] = json::array();
    }
    json forward = json::array();
    rules_dictionary = {{"allow", json::array()}, {"deny", json::array()}};

    // A device end names the device by its MAC: the address it has now
    // replaces it when the active-device map gives one.
    const auto device_address = [&](const json& id) -> std::optional<json> {
        if (!id.is_string()) return std::nullopt;
        const json& address = detail::member(active, id.get_ref<const std::string&>());
        if (address.is_string() && !address.get_ref<const std::string&>().empty()) return address;
        return std::nullopt;
    };

    for (auto& record : rules) {
        if (auto* forward_rule = std::get_if<ForwardRule>(&record)) {
            if (forward_rule->action == "forward") forward.push_back(forward_rule->fields());
            continue;
        }
        auto& rule = std::get<FirewallRule>(record);
        if (rule.action == "forward") {
            forward.push_back(rule.fields());
            continue;
        }
        // The selection leaves such a rule out; one given here directly ends the data.
        if (rule.module_problem)
            throw std::runtime_error("rule " + std::to_string(rule.rule_id) + ": " + *rule.module_problem);
        if (rule.source_type == "device")
            if (auto address = device_address(rule.source_id)) rule.source_id = *address;
        if (rule.destination_type == "device")
            if (auto address = device_address(rule.destination_id)) rule.destination_id = *address;
        json fields = rule.fields();
        fields["module"] = rule.module_settings;
        const bool to_edges = edge_type(json(rule.source_type)) && edge_type(json(rule.destination_type));
        if (rule.action == "allow" || rule.action == "deny") {
            json& lists = rule.action == "allow" ? allow : deny;
            if (!lists.contains(rule.source_type))
                throw std::runtime_error("rule " + std::to_string(rule.rule_id) + ": unknown source type " +
                                         detail::quoted(json(rule.source_type)));
            if (to_edges) rules_dictionary[rule.action].push_back(fields);
            lists[rule.source_type].push_back(std::move(fields));
        }
    }

    const json& networks = configuration.at("networks");
    const json vpn = networks.at("vpn");
    const json ports = networks.at("ports");
    const json wan_networks =
        configuration.contains("wan_networks") ? configuration["wan_networks"] : json::array();

    json data = json::object();
    // Members are moved in one by one: a brace list would copy every rule.
    json firewall = json::object();
    firewall["allow"] = std::move(allow);
    firewall["deny"] = std::move(deny);
    firewall["forward"] = std::move(forward);
    data["firewall"] = std::move(firewall);
    data["vpn"] = vpn;
    // A VPN server row the rules cannot name is left out: its port stays
    // closed, and the rest of the rules still go in.
    if (vpn.is_object() && vpn.contains("servers") && vpn["servers"].is_array()) {
        json servers = json::array();
        for (const json& server : vpn["servers"]) {
            const auto fault = server.is_object()
                                   ? platform::checks::listener_fault(server.value("port", json()),
                                                                      server.value("protocol", json()),
                                                                      server.value("interface_name", json()))
                                   : std::optional<std::string>("no map");
            if (!fault) {
                servers.push_back(server);
                continue;
            }
            log.error("a VPN server left out of the firewall rules: " + *fault + " in " +
                          platform::json_text::compact(server),
                      "IPTABLES.template_data");
        }
        data["vpn"]["servers"] = std::move(servers);
    }
    data["ports"] = ports;
    data["mode"] = mode;
    data["proxy"] = proxy_active;
    data["ips"] = ips_active;
    data["wan_networks"] = wan_networks;
    data["ts_enabled"] = nullptr;
    data["cloud_communication_info"] = nullptr;
    return data;
}

}  // namespace library::firewall::iptables
