// The static route record: one route of the cloud's static-route rules, the
// uplink it leaves through, and the site tunnel to its node.

#include <sstream>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::helpers::rules {
namespace {

// Reads a static route rule from JSON, finds out which interfaces it concerns and installs it with
// the ip command. The constructor checks the members and then calls get_interface_data, which asks
// the system for the uplink's name and network and the database for the node's tunnel. apply_rule
// works from those stored results, so a later change of the uplink goes unseen until
// get_interface_data runs again. It issues a route command for the uplink and, when a tunnel row
// was found, another for the tunnel, each followed by the policy rule.
constexpr std::string_view kStaticDefiner = "library.firewall.helpers.rules.StaticRouteRule";
// This is a name, not a number, so ip must be able to resolve it among the routing table names
// configured on the host.
constexpr const char* kTable = "VESK";
constexpr double kCommandTimeout = 10;

using platform::json_text::truthy;

// A network in address/prefix text (an address alone is one address), or
// nothing when the text is none.
std::optional<std::string> network_text(const json& value) {
    return platform::checks::network(value);
}

std::optional<platform::ipaddr::Address> address_of(const json& value) {
    const auto text = platform::json_text::text_view(value);
    if (!text) return std::nullopt;
    return platform::ipaddr::address_of(*text);
}

// Runs one `ip` command; true when it succeeded or the route or rule was
// there already.
bool run_ip(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), words.begin(), words.end());
    platform::process::Result result;
    try {
        result = platform::process::run_args(argv, kCommandTimeout);
    } catch (const platform::process::SpawnError& error) {
        log().error(std::string("cannot run ip: ") + error.what(), json(kStaticDefiner));
        // A failure to start ip is reported as false and not thrown on, so apply_rule can go on
        // with its remaining commands.
        return false;
    }
    if (!result.timed_out && result.status == 0) return true;
    // ip answers "File exists" when an entry is already present. Counting that as success lets the
    // same rule be applied repeatedly.
    if (!result.timed_out && result.err.find("File exists") != std::string::npos) return true;
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    log().error(line + ": " + (result.timed_out ? std::string("timed out") : result.err),
                json(kStaticDefiner));
    return false;
}

// Routes in a separate table take effect only when a policy rule sends lookups there. Priority 1
// puts it after the local table at 0 and ahead of the main table at 32766.
bool add_policy_rule() {
    return run_ip({"rule", "add", "from", "all", "lookup", kTable, "priority", "1"});
}

}  // namespace

StaticRouteRule::StaticRouteRule(const json& given) {
    const json& params = as_map(given);
    rule_id = required_id(member(params, "id"), "l_firewall001", "rule_id must be a string or integer");
    node_id = required_id(member(params, "node_id"), "l_firewall001", "node_id must be a string or integer");
    network = member(params, "network");
    // An unset network or next hop is accepted here and left for apply_rule to judge.
    if (truthy(network) && !is_text(network)) reject("l_firewall005", "network must be a string");
    next_hop = member(params, "next_hop");
    if (truthy(next_hop) && !is_text(next_hop)) reject("l_firewall007", "Next Hop must be a string");

    const json& given_interface_type = member(params, "interface_type");
    if (!is_text(given_interface_type)) reject("l_firewall005", "interface type must be a string");
    if (!is_one_of(given_interface_type, interface_types)) {
        log_invalid(kStaticDefiner, "Invalid Interface Type: ", given_interface_type);
        reject("l_firewall006", "Invalid Interface Type");
    }
    interface_type = given_interface_type.get<std::string>();
    interface_id = required_id(member(params, "interface_id"), "l_firewall007",
                               "Interface id must be a string or an integer");
    metric = required_id(member(params, "metric"), "l_firewall007", "metric must be a string or an integer");
    // Must stay last, as it needs interface_id and node_id. It means that building a record
    // already queries the system and the database.
    get_interface_data();
}

void StaticRouteRule::get_interface_data() {
    // Clearing first keeps a repeated call from leaving old results behind when a lookup finds
    // nothing. apply_rule reads a null interface_object as no tunnel.
    interface_network.reset();
    interface_name.reset();
    interface_object = nullptr;

    const json name = library::helper::helper::Helper().get_wan_name_by_id(interface_id);
    if (truthy(name)) {
        // The name is stored before it is checked, so it can be present and still be unusable.
        // apply_rule therefore checks it again.
        interface_name = name.is_string() ? name.get<std::string>() : platform::json_text::compact(name);
        // A name that could be taken for an option or a path is looked up nowhere.
        if (library::helper::helper::is_interface_name(*interface_name)) {
            const auto address =
                library::helper::helper::Helper::get_interface_ip_from_system(*interface_name);
            if (address && !address->empty()) {
                const auto listing = platform::process::run_args(
                    {"ip", "route", "show", "dev", *interface_name}, kCommandTimeout);
                std::istringstream lines(listing.out);
                std::string kept;
                for (std::string line; std::getline(lines, line);) {
                    if (line.find(*address) == std::string::npos) continue;
                    std::istringstream fields(line);
                    std::string first;
                    fields >> first;
                    kept += (kept.empty() ? "" : "\n") + first;
                }
                const auto begin = kept.find_first_not_of(" \t\n");
                const auto end = kept.find_last_not_of(" \t\n");
                const std::string trimmed =
                    begin == std::string::npos ? "" : kept.substr(begin, end - begin + 1);
                interface_network =
                    platform::ipaddr::to_string(platform::ipaddr::parse_network(trimmed, true));
            }
        }
    }

    library::database::sqllink::SQLClient sql;
    auto block = sql.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT * FROM `network_interfaces` WHERE `type` = 'tunnel' AND `edge_node_id` = %s",
        json::array({node_id}));
    const json rows = block.cursor().json();
    // Only the first row is used. The query sets no order, so with several tunnels to one node the
    // database decides which it is.
    if (rows.is_array() && !rows.empty()) interface_object = rows[0];
}

bool StaticRouteRule::apply_rule() const {
    const auto destination = network_text(network);
    const auto hop = address_of(next_hop);
    // Each route command needs the destination, so nothing is run when it or the next hop cannot
    // be read.
    if (!destination || !hop) {
        log().error("static route " + std::to_string(rule_id) + " not applied: network " +
                        platform::json_text::compact(network) + " or next hop " +
                        platform::json_text::compact(next_hop) + " is no network or address",
                    json(kStaticDefiner));
        return false;
    }
    // A route metric is an unsigned 32-bit number in the kernel, so 4294967295 is the largest
    // accepted. The constructor does not test this range.
    if (metric < 0 || metric > 0xFFFFFFFFLL) {
        log().error("static route " + std::to_string(rule_id) + " not applied: metric " +
                        std::to_string(metric) + " is out of range",
                    json(kStaticDefiner));
        return false;
    }
    const std::string hop_text = platform::ipaddr::to_string(*hop);
    const std::string metric_text = std::to_string(metric);
    bool applied = true;

    const bool named = interface_name && library::helper::helper::is_interface_name(*interface_name);
    if (!named) {
        log().error("static route " + std::to_string(rule_id) + ": uplink " + std::to_string(interface_id) +
                        " has no usable interface name",
                    json(kStaticDefiner));
        // An unusable uplink makes the result false but does not end the method; the tunnel is
        // still tried below.
        applied = false;
    } else {
        bool through_interface = false;
        if (interface_network) {
            const auto connected = platform::ipaddr::parse_network(*interface_network, false);
            through_interface = connected.first.version == hop->version && connected.contains(*hop);
        }
        std::vector<std::string> route = {"route", "add", *destination, "via", hop_text};
        // "onlink" makes the kernel take the gateway as directly attached; otherwise it refuses
        // one it has no route to. It is also added when the interface's network is unknown.
        if (!through_interface) route.push_back("onlink");
        route.insert(route.end(), {"dev", *interface_name, "table", kTable, "metric", metric_text});
        // run_ip stands left of && so that it runs even after an earlier failure. Swapped round, a
        // false applied would skip the command. The calls below keep the same order.
        applied = run_ip(route) && applied;
        applied = add_policy_rule() && applied;
    }

    // A node without a tunnel row is no failure; the uplink's result stands alone.
    if (interface_object.is_null()) return applied;
    const json tunnel_name = interface_object.value("name", json(nullptr));
    const auto tunnel_address = address_of(interface_object.value("ip", json(nullptr)));
    // The is_string test must come first, because get would throw on a null name.
    if (!tunnel_name.is_string() ||
        !library::helper::helper::is_interface_name(tunnel_name.get<std::string>()) || !tunnel_address) {
        log().error("static route " + std::to_string(rule_id) + ": the tunnel to node " +
                        std::to_string(node_id) + " has no usable name or address",
                    json(kStaticDefiner));
        // Reports failure without undoing anything, so a route already added over the uplink stays
        // in place.
        return false;
    }
    applied = run_ip({"route", "add", *destination, "via", platform::ipaddr::to_string(*tunnel_address),
                      "dev", tunnel_name.get<std::string>(), "table", kTable, "metric", metric_text}) &&
              applied;
    applied = add_policy_rule() && applied;
    return applied;
}

// The looked-up name, network and tunnel row go out beside the rule's own members, as they stood
// at the last lookup. The first two are null when nothing was found.
json StaticRouteRule::fields() const {
    json map = json::object();
    map["rule_id"] = rule_id;
    map["node_id"] = node_id;
    map["network"] = network;
    map["next_hop"] = next_hop;
    map["interface_type"] = interface_type;
    map["interface_id"] = interface_id;
    map["metric"] = metric;
    map["interface_network"] = interface_network ? json(*interface_network) : json(nullptr);
    map["interface_name"] = interface_name ? json(*interface_name) : json(nullptr);
    map["interface_object"] = interface_object;
    return map;
}

}  // namespace library::firewall::helpers::rules
