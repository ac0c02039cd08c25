#pragma once
// Rule records: the validated form of one rule map as the cloud sends it,
// built before the firewall, traffic shaping or policy routing selects and
// renders it.
//
// A record is built from one map; its fields are read and checked one at a
// time, in a fixed order, and the first field that is refused ends the
// construction. A refused field raises ErrorText, whose what() is the JSON
// error object {"code": "l_firewall0NN", "text": "..."} the cloud receives.
// Errors that are no refusal keep their own kinds: an id text that is no
// integer (std::invalid_argument), JSON text that does not decode
// (nlohmann::json::parse_error), a value of the wrong shape (RuleValueError),
// a missing member of a port-forward rule (MissingMember).
//
// After construction a record is a plain holder of public fields; fields()
// gives them as a map in field order, the keys that the renderers and the
// script templates read.

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "library/helper/logger.hpp"

namespace library::firewall::helpers::rules {

using json = nlohmann::ordered_json;

// --- unit tables of QoS rules

// The priority the cloud sends (1 to 3) -> the priority traffic shaping uses.
inline constexpr std::array<std::pair<long long, long long>, 3> priomap{{{1, 2}, {2, 3}, {3, 4}}};

// Unit names accepted for a QoS rule's limit, ceil and burst.
inline constexpr std::array<std::string_view, 7> rate_unit{"kbit", "mbit", "gbit", "kb", "mb", "gb", "%"};

// Accepted unit name -> the rate unit of tc that the record keeps: bits per
// second, bytes per second, or a share of the parent's rate.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> rate_map{{
    {"kbit", "kbit"},
    {"mbit", "mbit"},
    {"gbit", "gbit"},
    {"kb", "kbps"},
    {"mb", "mbps"},
    {"gb", "gbps"},
    {"%", "%"},
}};

// A decimal data-size unit (powers of 1,000, never 1,024).
struct SizeUnit {
    std::string_view name;
    long long bytes;  // bytes in one unit
};

// Kept unit -> its data-size unit, for bursts in bytes. "%" has no entry.
inline constexpr std::array<std::pair<std::string_view, SizeUnit>, 6> unit_map{{
    {"kbit", {"kilobit", 125}},
    {"mbit", {"megabit", 125'000}},
    {"gbit", {"gigabit", 125'000'000}},
    {"kbps", {"kilobyte", 1'000}},
    {"mbps", {"megabyte", 1'000'000}},
    {"gbps", {"gigabyte", 1'000'000'000}},
}};

// --- value lists the records check their fields against (exact, case-sensitive)

// `destination_type` of QoS and route rules.
inline constexpr std::array<std::string_view, 7> destination_types{
    "interface", "device", "ip", "user", "group", "application", "network"};
// `interface_type` of route and static route rules.
inline constexpr std::array<std::string_view, 2> interface_types{"cloud", "private"};
// `source_type` and `destination_type` of firewall rules.
inline constexpr std::array<std::string_view, 9> rule_types{"interface", "device", "ip",  "user", "group",
                                                            "network",   "tag",    "any", "site"};
// `destination_factor_type` of firewall rules.
inline constexpr std::array<std::string_view, 6> factor_types{
    "application", "website_category", "website", "keyword", "port", "any"};
// `action` of firewall rules.
inline constexpr std::array<std::string_view, 3> actions{"allow", "deny", "forward"};
// `proto` of a port forward's port entries: the protocols with ports, the
// only ones the "--dport" match of its lines takes ("tcp/udp" is both).
inline constexpr std::array<std::string_view, 6> port_protocols{"tcp",  "udp",  "tcp/udp",
                                                                "sctp", "dccp", "udplite"};
// `priority` of QoS rules, as the cloud sends it.
inline constexpr std::array<long long, 3> priorities{1, 2, 3};

// The one logger of the rule records (tag "worker"), built on first use.
library::helper::logger::Log& log();

// A value of the wrong shape that is no refusal of the cloud's contract: a
// port factor that is no text or no usable port list, an id that cannot go
// into a command line, `data` that is no JSON text, a QoS rule that is no map.
class RuleValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A member a port-forward rule must carry is missing; what() names it.
class MissingMember : public std::out_of_range {
public:
    explicit MissingMember(std::string member);
    const std::string& member() const { return member_; }

private:
    std::string member_;
};

// One firewall rule of the cloud's firewall rule list.
class FirewallRule {
public:
    explicit FirewallRule(const json& params = nullptr);

    long long rule_id = 0;
    std::string source_type;
    json source_id;  // integer or text
    std::string destination_type;
    json destination_id;  // integer or text
    std::string action;
    json destination_factor_type;  // a factor type or empty text; for "forward" any empty value
    json destination_factor_id;
    std::optional<std::string> destination_factor_port_type;  // "tcpudp", "udp" or "tcp" for a port factor
    json destination_factor_ports;                            // the port list of a port factor, else null
    std::optional<std::string> module;                        // the module map as JSON text
    // The module map decoded once, when the record is built (null when there
    // is none), or why it cannot be: `module` is no JSON text of a map. Such a
    // record is still built; the selection leaves it out.
    json module_settings;
    std::optional<std::string> module_problem;
    json status = true;
    json data;

    json fields() const;
};

// One traffic-shaping rule of the cloud's QoS rule document.
class QOSRULE {
public:
    explicit QOSRULE(const json& params = nullptr);

    long long rule_id = 0;
    json source_type;
    json source_id;
    json destination_type;
    json destination_id;
    long long priority = 0;  // 2, 3 or 4
    long long limit_rx = 0;
    json ceil_rx;   // integer, or the empty value received
    json burst_rx;  // integer (bytes once converted), or the empty value received
    long long limit_tx = 0;
    json ceil_tx;
    json burst_tx;
    std::string limit_unit;                // a tc unit
    std::optional<std::string> ceil_unit;  // a tc unit
    json burst_unit;                       // a tc unit once converted, else as received
    json optimization;
    json sub_class_id;
    json modules;  // a map, or null

    json fields() const;
};

// One policy-routing rule: which traffic goes through which uplink.
class RouteRule {
public:
    // The routing mark of an uplink by its id, or nothing.
    using MarkLookup = std::function<std::optional<long long>(long long interface_id)>;

    // The mark is read from the uplink's document in the `wan` pool.
    explicit RouteRule(const json& params = nullptr);
    // The mark comes from `mark_of` (a caller building many records reads
    // each uplink once).
    RouteRule(const json& params, const MarkLookup& mark_of);

    long long rule_id = 0;
    long long parent_id = 0;  // 0: no parent
    json source_type;
    json source_id;
    json destination_type;
    json destination_id;
    std::string interface_type;  // "cloud" or "private"
    long long interface_id = 0;  // the uplink
    json fallback_conditions;
    json modules;                   // a map of rule modules, or null
    std::optional<long long> mark;  // the uplink's routing mark

    json fields() const;
};

// One static route of the cloud's static-route rules: a destination network,
// a next hop, the uplink it leaves through and a metric, installed in the
// routing table "VESK" (declared by the installation) with the policy rule
// that makes all traffic consult that table at priority 1.
class StaticRouteRule {
public:
    // Checks the fields, then resolves the uplink and tunnel (get_interface_data).
    explicit StaticRouteRule(const json& params = nullptr);

    // The uplink's interface name (pool `wan`), its connected network (the
    // host's routes of that interface) and the first site tunnel row of
    // `network_interfaces` that leads to `node_id`.
    void get_interface_data();
    // Adds the route through the uplink's interface when the next hop lies in
    // its connected network, else on-link through that interface, and again
    // through the site tunnel when there is one; each followed by the policy
    // rule. Every command is one `ip` run with checked argument words, no
    // shell. True when every route and rule is in place (one that was there
    // already counts); false, with an error line, when a value is unusable or
    // a command failed.
    bool apply_rule() const;

    long long rule_id = 0;
    long long node_id = 0;
    json network;   // text when set
    json next_hop;  // text when set
    std::string interface_type;
    long long interface_id = 0;
    long long metric = 0;
    std::optional<std::string> interface_network;
    std::optional<std::string> interface_name;
    json interface_object;  // the tunnel row, or null

    json fields() const;
};

// One port-forward rule, carried unchanged from the cloud's rule list. Its
// values are checked as its nat lines will use them (RuleValueError names the
// first one that cannot be written): a value iptables-restore refuses would
// refuse the whole rule file. What the node's state decides today (an
// interface file, a device's address) is left to the rendering.
class ForwardRule {
public:
    explicit ForwardRule(const json& params = nullptr);

    json id;
    json action;
    json description;
    json destination;
    json in_interfaces;
    json ports;
    json schedule_at;
    json sdn_id;
    json sources;
    json status;
    json created_at;
    json updated_at;

    json fields() const;
};

}  // namespace library::firewall::helpers::rules
