#pragma once
// The policy-routing rule manager: which of the cloud's route rules are in
// force now (uplink fallbacks, time windows, what is present on the node),
// the fallback test of an uplink's state and measured quality, and the
// routing script that marks the chosen traffic with its uplink's routing
// mark, so that the uplink's own mark rule and routing table carry it.
//
// The routing script keeps everything it makes in one mangle chain of its
// own and the one jump into it; the flush script removes exactly those.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/common.hpp"
#include "library/firewall/helpers/rules.hpp"

namespace library::firewall::route {

using json = nlohmann::ordered_json;

// Installation settings of the route manager. They start from the defaults
// below and may be set by the environment when the module loads:
// VESK_ROUTE_RULES_ENDPOINT, VESK_ROUTE_QUALITY_AGE,
// VESK_ROUTE_MEASURE_DESTINATION.
struct RouteSettings {
    // The configuration service's endpoint of the route rule document.
    static std::string rules_endpoint;
    // A stored uplink quality document older than this (seconds, counted
    // from its `time`) is measured anew.
    static double quality_age;
    // Where an uplink's quality is measured (echo requests through it).
    static std::string measuring_destination;
};

// The seven buckets of a selection, in their order.
inline constexpr const char* kBuckets[] = {"no_source", "ip",        "device", "user",
                                           "group",     "interface", "network"};

// The mangle chain the routing script fills, and the chain that jumps to it.
inline constexpr const char* kChain = "VESK_ROUTES";
inline constexpr const char* kHookChain = "PREROUTING";

// How long the route manager waits for the devices configuration's lock.
struct LockWait {
    double timeout = 30;
    double poll = 0.1;
    std::function<void(double seconds)> sleep;  // empty: the real clock
};

class Routes : public library::firewall::helpers::common::PolicyRules {
public:
    Routes();

    // {users, groups} of the devices configuration (its `Users` and
    // `Groups`, an empty list for a missing one), read under its lock; two
    // empty lists, and no lock taken, when there is no configuration file.
    static json get_user_group(const LockWait& wait = {});

    // Whether `condition` ("network_down", "jitter", "loss") holds for the
    // rule's uplink; nothing for any other condition. It holds for an uplink
    // that has no name or cannot be measured.
    std::optional<bool> check_condition(const std::string& condition,
                                        const library::firewall::helpers::rules::RouteRule& route_rule);

    // The seven buckets of route rule field maps in force now. `kwargs` is
    // the calling task's record, the parent of the rule request sent when
    // the route rule file is missing (and rewritten by it in place). A rule
    // with a value that cannot be read is left out alone, with its line.
    json get_active_rules(json& kwargs);

    // Renders the routing script from `rules`: entries with a value that
    // cannot be matched safely are left out with an error line each.
    void write_configuration() override;
    // A run of the routing script that went through (apply or restore) is
    // recorded as in force, a flush that went through takes the record away
    // (helpers/files.hpp).
    bool apply_config() override;
    bool restore() override;
    bool flush_current_ruleset() override;
    // Select, back up the script in force, render, flush, apply.
    bool recreate_rules(json& kwargs);

    // What the script is rendered with: `rules` less the entries refused,
    // each refusal written to the log.
    json checked_rules();

    library::database::kvlink::RedisClient wan_quality_rc;
    double quality_age = RouteSettings::quality_age;
    std::string measuring_destination = RouteSettings::measuring_destination;
    // Expiry and wait of each sub-task.
    double task_wait = 300;

private:
    // The uplink look-ups of one selection: each uplink is read once.
    struct UplinkCache {
        std::map<long long, std::optional<long long>> marks;
        std::map<long long, json> names;
        std::map<long long, bool> up;
        std::map<std::string, json> quality;  // uplink name -> its quality document
    };

    json selection(const json& rule_list);
    json uplink_name(long long interface_id);
    bool uplink_up(long long interface_id);

    UplinkCache* uplinks_ = nullptr;
};

// Why an entry of a selection cannot be put into the routing script, or
// nothing when every value it hands on is what its kind demands.
std::optional<std::string> entry_problem(const json& entry);

}  // namespace library::firewall::route
