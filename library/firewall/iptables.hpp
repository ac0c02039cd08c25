#pragma once
// The iptables manager: turns the firewall's active rules into the lines of
// the node's iptables-restore file. This share holds the object's attributes
// and the renderers the template calls as filters: filter-table allow and
// deny lines, mangle web-port lines, port-forward DNAT lines and the marks
// that keep forwarded connections on their uplink.
//
// The renderers take rule field maps (JSON) and return text. The file they
// feed is loaded as root, so every value is checked by its kind before it
// is written: addresses and networks must parse (and are written back in
// their canonical form), interface names pass the interface-name rule,
// ports are 1 to 65535 or "a:b", protocols letters and digits, nDPI names
// letters, digits, "_", "-" and ".", marks integers. A value that fails
// ends the rendering with RenderError naming the rule and the field, so no
// blank, line break or option text reaches iptables-restore.
//
// Stale or unwritable values of one rule leave only their own rule or uplink
// out, with one error line, instead of failing the whole file: a "device"
// selector whose id is no address (the device is offline), a set id that
// names no address set, an "ip" end that is no IPv4 address or network, an
// "interface" end that is no interface name, a rate limit that cannot be
// written, a port forward whose sources all resolve to nothing (offline
// devices, networks without their address), and an uplink without a
// routing mark.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "library/firewall/helpers/rules.hpp"
#include "library/helper/logger.hpp"

namespace library::firewall::iptables {

using json = nlohmann::ordered_json;
using library::firewall::helpers::rules::FirewallRule;
using library::firewall::helpers::rules::ForwardRule;

// A rule that cannot be rendered. what() is the reason: for the port-forward
// checks the fixed sentence itself ("Forwarding cannot be done without a
// source ip."), otherwise a text naming the rule's id and the field.
class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using RuleRecord = std::variant<FirewallRule, ForwardRule>;

class Iptables {
public:
    Iptables();

    // --- the rule file
    // Backs up the file in force, sorts `rules` into the template data,
    // keeps the branch nodes' rules for the edge distribution (apply_config
    // hands them on once the file is in force), and writes the rendered
    // file. Every error reaches the caller; the records keep their rewrites
    // (decoded `module`, device addresses).
    void generate_configuration();
    // Renders "iptable.rules.template" with `data_map` as `data` and
    // replaces the rule file in one step: a failed render or write keeps the
    // previous file.
    void write_configuration(const json& data_map) const;
    // Starts the edge distribution of `rules_dictionary` (its `allow` and
    // `deny` lists) on a thread that owns copies of it and of
    // `configuration`, and returns at once. The thread builds the `Edge`
    // object itself and logs every error it meets ("iptables.update_edge_rules").
    void update_edge_rules(const json& rules_dictionary) const;
    // Waits until no edge hand-off of this process runs any more, at most
    // `timeout`; true when none does. For an orderly end of the process:
    // the hand-off threads are never joined.
    static bool wait_for_edge_hand_offs(std::chrono::milliseconds timeout);
    // Copies the rule file over its backup when there is one; true.
    static bool backup();

    // The template data of the records in `rules` (steps that rewrite the
    // records included) and, in `rules_dictionary`, the rules for the edges.
    // Nothing is written, started or backed up.
    json template_data(json& rules_dictionary);

    // The Kafka bootstrap server of the cloud link as {ip, port}: the first
    // broker of `bootstrap_servers`, split at its last ":". A port outside
    // 1 to 65535, or no ":", fails.
    static json cloud_communication_info(const json& bootstrap_servers);

    // --- loading
    // Loads the static base rule set chosen by `ips_active` and
    // `proxy_active`, then the IPv6 rule set; false (with an error line)
    // when either fails to load.
    bool set_static_ruleset();
    // Loads the rule file over the rules in force ("-n"); once it is in
    // force, the edge distribution of the rules generate_configuration kept
    // starts in a thread of its own. False when there is no file; a rejected
    // file is kept in /tmp/iptables.fail (a copy that cannot be kept is
    // logged), rolled back with `restore`, and raised as ErrorText
    // "l_iptable001".
    bool apply_config();
    // Puts the backup back and reloads both layers; false without a backup,
    // when the static base set failed to load (the rule file still goes over
    // what is left) or when the rule file's reload fails (logged). Once the
    // file is back in force, edges that got this object's generation get the
    // rules of the generation before again (each load keeps the rules it
    // handed off in /etc/vesk/iptables.edge_rules.json).
    bool restore();

    json configuration = nullptr;  // the merged firewall configuration map
    std::vector<RuleRecord> rules;
    bool ips_active = true;
    bool proxy_active = true;
    std::string mode = "statefull";
    mutable library::helper::logger::Log log;  // writing a line changes no rendering state
    std::optional<bool> ts_enabled;

private:
    // Loads the IPv6 rule set (nothing when the kernel has no IPv6).
    bool set_ipv6_ruleset();
    // Writes the edges' rules of the generation in force where a later
    // rollback finds them; a failure is logged.
    void keep_edge_rules(const json& rules_dictionary) const;

    // The edges' rules of the last generation, until its load went through.
    std::optional<json> edge_rules_;
    // Whether this object handed its generation to the edges, and the rules
    // of the generation in force before it (when known), which `restore`
    // hands to them again.
    bool edges_handed_off_ = false;
    std::optional<json> edges_before_;

public:
    // Filter table: the lines of one rule in CUSTOMINPUT, CUSTOMFRWD and
    // CUSTOMOUT, joined by "\n" without a final newline; and a list of rules,
    // each non-empty block followed by "\n".
    std::string render_rule(const json& rule, const json& mode) const;
    std::string render_rules(const json& rules, const json& mode) const;

    // Nat table: the CUSTOMPREROUTE DNAT lines of one port forward (a map or
    // its JSON text), each ending in "\n"; and of a list of them, each
    // non-empty block followed by one more "\n". In the list a forward whose
    // lines cannot be written is left out alone, with an error line.
    std::string render_forward_rule(const json& rule) const;
    std::string render_forward_rules(const json& rules) const;

    // One part of a port forward left out, the rest of it written: what
    // ("for source network 4", "on in-interface 7") and why.
    struct LeftOut {
        std::string what;
        std::string reason;
    };

    // The "-s" list of a port forward: distinct addresses and networks joined
    // by ",". A network source whose interface file is gone, unreadable or
    // no JSON object is added to `left_out` instead; with no source left
    // that is the rule's fault. The "--dport" list: distinct source port
    // numbers joined by ",", after the checks that the port lists can be
    // forwarded.
    std::string generate_str_source_ips(const json& sources, std::vector<LeftOut>& left_out) const;
    std::string generate_str_from_ports(const json& from_ports, const json& to_ports) const;

    // Mangle table: PREROUTING lines for web traffic (tcp 80 and 443).
    std::string render_mangle_rules(const json& rules, const json& mode) const;

    // FORWARDING_MARK: the restore line, then MARK and CONNMARK lines per
    // forwarded port on every inbound interface that is an uplink; a forward
    // whose DNAT or mark lines cannot be written has none.
    std::string render_forward_marking_rules(const json& forward_rules, const json& wan_networks) const;

private:
    // render_forward_rule; `quiet` leaves out the line for sources that are
    // all offline today.
    std::string forward_rule_lines(const json& rule, bool quiet) const;
};

}  // namespace library::firewall::iptables
