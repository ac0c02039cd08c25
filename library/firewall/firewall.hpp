#pragma once
// The node's firewall manager.
//
// A Firewall brings the site's protection settings from the cloud into one
// settings file per program and reads them back with safe defaults, fetches
// the proxy whitelist, resolves private interfaces through the cloud and
// builds the node's network inventory from the interface and VPN tables and
// the interface configuration files. It selects the firewall and
// port-forward rules that apply on this node now, and rebuilds the firewall
// when a scheduled rule's window calls for it. It rebuilds the whole rule
// set in force (address sets, iptables, the proxy, then traffic shaping and
// policy routing through their tasks) with rollback, and the address sets
// alone. It keeps nothing between calls: every operation reads its files,
// tables and cloud answers anew, so separate objects never disagree.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/firewall/helpers/common.hpp"
#include "library/firewall/helpers/rules.hpp"

namespace library::firewall::firewall {

using json = nlohmann::ordered_json;

// One selected rule; the same type the iptables renderer takes.
using RuleRecord = std::variant<helpers::rules::FirewallRule, helpers::rules::ForwardRule>;
// The selection mode's answer: the selected records in the order they were
// selected, or nothing (never an empty list) when none is.
using RuleSelection = std::optional<std::vector<RuleRecord>>;
// get_active_rules answers a selection, or in the timed-check mode whether a
// scheduled rule is inside its window now.
using ActiveRules = std::variant<RuleSelection, bool>;

// One line of the proxy whitelist for a cloud entry (its text, a number in
// its text form, then "\n"), or nothing for an entry that cannot be one: a
// line break or another control character would add or break entries.
std::optional<std::string> whitelist_line(const json& entry);

// --- what a rebuild drives
// The rebuild's view of the address sets, iptables and the proxy. Each
// rebuild makes its objects through `RebuildPrograms` when their step is
// reached, sets the attributes below and calls the operations; the real
// programs (ipset.hpp, iptables.hpp, squid.hpp) stand behind the defaults,
// and tests put doubles in their place. The attributes mean what the real
// objects' attributes of the same names mean.

class IpsetProgram {
public:
    virtual ~IpsetProgram() = default;
    virtual void generate_configuration() = 0;
    virtual bool apply_config() = 0;
    virtual bool restore() = 0;
    // After a rebuild went through: the sets of users, groups and tags that
    // its file no longer makes and no rule names any more are destroyed.
    virtual void destroy_stale_sets() {}

    json configuration = nullptr;
};

class IptablesProgram {
public:
    virtual ~IptablesProgram() = default;
    virtual void generate_configuration() = 0;
    virtual bool set_static_ruleset() = 0;
    virtual bool apply_config() = 0;
    virtual bool restore() = 0;

    bool ips_active = true;
    bool proxy_active = true;
    std::string mode = "statefull";
    json configuration = nullptr;
    std::optional<bool> ts_enabled;
    std::vector<RuleRecord> rules;
};

class SquidProgram {
public:
    virtual ~SquidProgram() = default;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool configure_proxy_helper_db() = 0;
    virtual void generate_configuration(const json& network_information) = 0;
    virtual bool apply_config() = 0;
    virtual bool restore() = 0;
    virtual bool reload() = 0;

    bool state = true;
    bool antivirus_state = true;
    json configuration = json::object();
    std::vector<helpers::rules::FirewallRule> rules;
    json active_route_rules = json::array();
};

struct RebuildPrograms {
    std::function<std::unique_ptr<IpsetProgram>()> ipset;
    std::function<std::unique_ptr<IptablesProgram>()> iptables;
    std::function<std::unique_ptr<SquidProgram>()> squid;
};

// Makers of the real Ipset, Iptables and Squid.
RebuildPrograms real_programs();

// The moment by which a rebuild's steps must have ended.
using Deadline = std::chrono::steady_clock::time_point;

// The seconds a step may wait: `limit`, or the time left until `deadline`
// when that is less. A deadline already past raises std::runtime_error
// "the rebuild's time ran out before <step>".
double wait_until(const std::optional<Deadline>& deadline, double limit, const std::string& step);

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
    // for it; a failed sub-task (logged) or a false or empty result gives
    // an empty map. A settings file that cannot be opened or a timed-out
    // sub-task raise. With a
    // `deadline`, the sub-task's expiry and wait end there at the latest (a
    // deadline already past raises before it is sent).
    json get_firewall_settings(json& kwargs, std::optional<Deadline> deadline = std::nullopt);
    json _get_technical_support_settings();
    json _get_proxy_settings();
    json _get_ips_settings();
    json _get_antivirus_settings();

    // The network inventory {networks: {internal_networks, ports,
    // internal_gateways, connect_gateways, vpn, lo_networks, edge_networks},
    // wan_networks, ha_links: [{name, ip, pair_ip}], local_addresses}, built
    // anew from MySQL, the interface configuration files, the system's
    // addresses of uplinks that have none in the table and the HA link
    // records of the `ha` pool. local_addresses: every address of the node
    // itself (interface rows, LAN gateways, uplinks, VPN servers, HA links),
    // each once.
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

    // The rules of the rule file that apply here now: a port-forward rule
    // while its schedule is in force; a firewall rule when its source (user,
    // group, active device, tag, loaded site set, address, interface or
    // private network) and its destination are present, and, when its
    // module carries a schedule, while that is in force. A private network
    // end is rewritten into addresses: a controller network as it is, an
    // edge network into the controller network it is bound to. A rule whose
    // handling fails (an unknown interface, an end that is no network, a
    // site id that is no number, a malformed schedule) is left out with one
    // error line; the others are still selected.
    //
    // `configuration` is the devices configuration; its Users, Groups and
    // Devices.active must be there. A missing rule file is fetched with the
    // firewall dataset first. A rule file that cannot be read or parsed
    // raises. With `timed_check` the answer is whether a selected rule with
    // a schedule is inside its window; otherwise the RuleSelection.
    ActiveRules get_active_rules(const json& configuration, bool timed_check = false);

    // Rebuilds the firewall through the task `firewall.rebuild` (payload
    // {internal: true, proxy: false}, a sub-task of `kwargs`, the calling
    // task's record, which the derivation updates) while a scheduled rule is
    // inside its window, and once more after the last such window closed,
    // so the rule leaves the rule set. Whether a window was open is kept in
    // `firewall_timed_check` of the `config` pool, written once the rebuild
    // returned (or none was needed): a failed rebuild is requested again at
    // the next check. Returns the rebuild's result, or false when none was
    // requested. A failed or timed-out rebuild raises.
    json timed_check(json& kwargs);

    // The full rebuild for the event record `kwargs` of the running task
    // (its payload data, a map or the JSON text of one, carries `internal`
    // and `proxy`; the record is the parent of every sub-task, which the
    // derivation updates). Reads the protection settings, refreshes the
    // device data and fetches the route rule document unless `internal` (so
    // the proxy and the routing script follow the same route rules), selects
    // the active rules, then applies
    // in order the address sets, iptables (static base set, then the rule
    // file) and the proxy with its helper data and helpers' signals (a
    // proxy that is on and does not start is an error), and last traffic
    // shaping and policy routing through their tasks. True after success,
    // when `system.update_connector_tunnel` has been sent; false when the
    // settings come back empty. An error in the ordered part puts back what
    // this rebuild changed: each program's file only once its generation had
    // ended (the proxy configuration, reloaded when squid had read the new
    // one, then iptables, then the address sets; a restore that raises is
    // logged and the others still run), and raises the original error. A
    // failure of traffic shaping or routing undoes none of that: the rebuild
    // ends as after success and then raises the error of
    // rebuild_qos_and_routes. Whenever the address sets were
    // loaded or put back, the running SSL-exemption helpers get USR1. After
    // success the sets of users, groups and tags that the new address-set
    // file no longer makes and no rule names are destroyed.
    //
    // The rebuild has one deadline, `rebuild_timeout` less `rollback_margin`
    // from its start: every wait for a sub-task (the settings,
    // route.get_active_rules, traffic shaping and routing) gets the time
    // left when that is less than its own limit, and a step that would start
    // after the deadline raises, so a slow step ends in a rollback that still
    // has its margin before the task's own limit ends it.
    bool recreate_rules(json& kwargs);

    // Traffic shaping and policy routing rebuilt through their tasks, each a
    // sub-task of `kwargs` sent after the previous one answered: unless
    // `internal`, route.request_rules (unless `route_rules_fetched`) and
    // qos.request_rules; then qos.flush_current_ruleset,
    // route.flush_current_ruleset, route.recreate_rules, qos.recreate_rules.
    // A result, false included, lets the next one go, and so do a failure,
    // an expiry or a wait that runs out; after the last one, such failures
    // raise one error that names each failed step with its error. With a
    // `deadline`, each expiry and wait ends there at the latest, and a step
    // that would start after it fails unsent.
    void rebuild_qos_and_routes(json& kwargs, bool internal = true, bool route_rules_fetched = false,
                                std::optional<Deadline> deadline = std::nullopt);

    // The address sets alone, rebuilt from the devices configuration and the
    // network inventory and loaded. True after success. A failure is logged
    // ("firewall.recreate_ipset"), the previous sets are put back once the
    // new file had been written, and the answer is false; only a restore
    // that raises passes its error on. The running SSL-exemption helpers get
    // USR1 after the load or the put-back.
    bool recreate_ipset();

    // How the rebuilds make their program objects.
    RebuildPrograms programs = real_programs();

    std::string firewall_settings_file;
    std::string proxy_settings_file;
    std::string ips_settings_file;
    std::string dns_settings_file;
    std::string antivirus_settings_file;

    // The sub-task's expiry and the longest wait for its result.
    double settings_timeout = 300;
    // The rebuild's expiry and the longest wait for its result; also the
    // rebuild's own time limit (that of the task firewall.rebuild).
    double rebuild_timeout = 300;
    // The part of the rebuild's time limit kept for its rollback.
    double rollback_margin = 60;
    // Expiry and longest wait of each waited sub-task of the rebuild
    // (route.get_active_rules and the traffic-shaping and routing tasks).
    double subtask_timeout = 300;
    // The time-out of each process search.
    double signal_timeout = 10;
};

}  // namespace library::firewall::firewall
