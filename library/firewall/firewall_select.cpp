// The active rule selection: which rules of the site's rule file apply on
// this node now.

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/module.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::firewall {

using helpers::common::ValueError;
using helpers::module::Time;
using helpers::rules::FirewallRule;
using helpers::rules::ForwardRule;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using platform::json_text::truthy;

namespace {

constexpr const char* kInvalidRule = "Invalid Rule Detected";
constexpr const char* kRuleException = "FIREWALL RULE EXCEPTION";

using Keys = std::unordered_set<std::string>;

// How an id compares with the keys of the devices configuration: text as it
// is, an integer in decimal.
std::string text_form(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return platform::json_text::compact(value);
}

Keys keys_of(const json& map, const char* what) {
    if (!map.is_object()) throw ValueError(std::string(what) + " is not a JSON object");
    Keys keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map.items()) keys.insert(key);
    return keys;
}

// The member `key` of the devices configuration, which must be there.
const json& needed(const json& map, const char* key, const char* what) {
    if (!map.is_object()) throw ValueError(std::string(what) + " is not a JSON object");
    const auto found = map.find(key);
    if (found == map.end()) throw std::out_of_range(std::string(what) + " has no member " + key);
    return *found;
}

std::string read_rule_file(const std::string& path) {
    return helpers::files::read_whole(path);
}

// The elements of the parsed rule file, one by one as a list gives them. A
// map gives its keys and a text its characters, which no rule accepts; a
// value that cannot be walked (null, a number, a truth value) raises.
std::vector<json> elements_of(json parsed) {
    std::vector<json> elements;
    if (parsed.is_array()) {
        elements.reserve(parsed.size());
        for (json& element : parsed) elements.push_back(std::move(element));
    } else if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) elements.emplace_back(key);
    } else if (parsed.is_string()) {
        for (const char c : parsed.get_ref<const std::string&>()) elements.emplace_back(std::string(1, c));
    } else {
        throw ValueError("the rule file holds no list of rules: " + platform::json_text::compact(parsed));
    }
    return elements;
}

// A value of the cloud's interface details that must be an address or a
// network in the whole of its text: anything else (a line break, a blank,
// an option word) would reach the rule set as it is.
const std::string& checked_network(const json& value, const char* what) {
    if (!platform::checks::is_network(value))
        throw ValueError(std::string(what) + " is not a network: " + platform::json_text::compact(value));
    return value.get_ref<const std::string&>();
}

struct Selection {
    Firewall& firewall;
    Keys users;
    Keys groups;
    Keys macs;
    Keys tags;
    std::unordered_set<long long> sites;
    std::vector<RuleRecord> active;
    bool needs_reload = false;

    bool has_site(const json& id) const {
        const json site = helpers::common::int_of_text(id);
        if (!site.is_number_integer()) throw ValueError("a site id is no whole number: " + text_form(id));
        return sites.count(site.get<long long>()) != 0;
    }

    // The address text a private network end stands for, or nothing when the
    // interface details leave it without one (no network, an edge network
    // that does not fit into its controller network): such an end is no
    // error, the record is just not selected. An interface the cloud does
    // not know, and values that are no networks, raise.
    std::optional<std::string> resolve(const json& interface_id) {
        const json details = firewall.get_interface_details(interface_id);
        if (!truthy(details))
            throw ValueError("the private interface " + text_form(interface_id) + " is not known");
        if (details.value("type", json(nullptr)) == "controller") {
            const json network = details.value("network", json(nullptr));
            if (!truthy(network)) return std::nullopt;
            return checked_network(network, "the network");
        }
        const json edge = details.value("edge_network", json(nullptr));
        const json master = details.value("master_network", json(nullptr));
        if (!truthy(edge) || !truthy(master)) return std::nullopt;
        const std::string& edge_network = checked_network(edge, "the edge network");
        const std::string& master_network = checked_network(master, "the master network");
        const auto slash = edge_network.find('/');
        if (slash == std::string::npos)
            throw ValueError("the edge network has no prefix: " + platform::json_text::compact(edge));
        const auto mapped = Helper::map_ip(edge_network.substr(0, slash), master_network, edge_network);
        if (!mapped || mapped->empty()) return std::nullopt;
        // A network that parsed has one "/": the rest is its prefix.
        return *mapped + "/" + edge_network.substr(slash + 1);
    }

    // The destination test; `full` is false under a source of type "any".
    bool destination_passes(FirewallRule& rule, bool full) {
        const std::string& type = rule.destination_type;
        if (type == "ip" || type == "interface" || type == "tag") return true;
        if (type == "user") return users.count(text_form(rule.destination_id)) != 0;
        if (type == "device")
            return rule.destination_id.is_string() &&
                   macs.count(rule.destination_id.get_ref<const std::string&>()) != 0;
        if (type == "group") return groups.count(text_form(rule.destination_id)) != 0;
        if (type == "network") {
            auto address = resolve(rule.destination_id);
            if (!address) return false;
            rule.destination_type = "ip";
            rule.destination_id = std::move(*address);
            return true;
        }
        if (type == "any") {
            static const Keys accepted{"any",     "application", "website", "website_category",
                                       "keyword", "port"};
            return full && rule.destination_factor_type.is_string() &&
                   accepted.count(rule.destination_factor_type.get_ref<const std::string&>()) != 0;
        }
        if (type == "site") return has_site(rule.destination_id);
        return false;
    }

    bool source_passes(FirewallRule& rule) {
        const std::string& type = rule.source_type;
        if (type == "user") return users.count(text_form(rule.source_id)) != 0;
        if (type == "device")
            return rule.source_id.is_string() &&
                   macs.count(rule.source_id.get_ref<const std::string&>()) != 0;
        if (type == "group") return groups.count(text_form(rule.source_id)) != 0;
        if (type == "ip" || type == "interface") return true;
        if (type == "network") {
            auto address = resolve(rule.source_id);
            if (!address) return false;
            rule.source_type = "ip";
            rule.source_id = std::move(*address);
            return true;
        }
        if (type == "tag") return tags.count(text_form(rule.source_id)) != 0;
        if (type == "site") return has_site(rule.source_id);
        return false;
    }

    // Whether a selected record stays by its schedule. Every port-forward
    // rule has one; a firewall rule has one when its module names "time".
    // A schedule in force marks the selection as time dependent.
    bool in_time(const RuleRecord& record) {
        std::optional<Time> schedule;
        if (const auto* forward = std::get_if<ForwardRule>(&record)) {
            schedule.emplace(forward->schedule_at);
        } else {
            const auto& rule = std::get<FirewallRule>(record);
            // A module that cannot be read leaves its rule out: its limit or
            // schedule would otherwise fail the rendering of every rule.
            if (rule.module_problem) throw ValueError(*rule.module_problem);
            if (!rule.module || rule.module->find("time") == std::string::npos) return true;
            schedule.emplace(rule.module_settings.value(std::string(Time::name), json(nullptr)));
        }
        if (!schedule->is_in_time()) return false;
        needs_reload = true;
        return true;
    }

    bool selected(RuleRecord& record) {
        auto* rule = std::get_if<FirewallRule>(&record);
        if (!rule) return true;  // a port forward applies whatever its ends
        if (rule->source_type == "any") return destination_passes(*rule, false);
        return source_passes(*rule) && destination_passes(*rule, true);
    }

    // One record, selected or left out as a whole: an error leaves it out.
    void consider(RuleRecord& record) {
        try {
            if (selected(record) && in_time(record)) active.push_back(std::move(record));
        } catch (const std::exception& error) {
            const json fields = std::visit([](const auto& rule) { return rule.fields(); }, record);
            firewall.log.error(json::array({fields, error.what()}), kRuleException);
        }
    }
};

}  // namespace

ActiveRules Firewall::get_active_rules(const json& configuration, bool timed_check) {
    const std::string rule_file(Paths::Configurations::firewall_config);
    // The rule file comes with the firewall dataset, which also brings the
    // devices configuration up to date.
    if (!helpers::common::shared::config_folder_present() ||
        !helpers::common::shared::is_own_regular_file(rule_file))
        request_active_users();

    std::vector<RuleRecord> rules;
    for (json& element : elements_of(json::parse(read_rule_file(rule_file)))) {
        try {
            if (!element.is_object() || !element.contains("action"))
                throw ValueError("a rule is a JSON object with an action");
            if (element["action"] == "forward")
                rules.emplace_back(std::in_place_type<ForwardRule>, element);
            else
                rules.emplace_back(std::in_place_type<FirewallRule>, element);
        } catch (const std::exception& error) {
            log.error(element, kInvalidRule);
            log.error(error.what(), kInvalidRule);
        }
    }

    Selection selection{*this, {}, {}, {}, {}, {}, {}, false};
    selection.users = keys_of(needed(configuration, "Users", "the devices configuration"), "Users");
    selection.groups = keys_of(needed(configuration, "Groups", "the devices configuration"), "Groups");
    selection.macs =
        keys_of(needed(needed(configuration, "Devices", "the devices configuration"), "active", "Devices"),
                "Devices.active");
    const auto tags = configuration.find("Tags");
    if (tags != configuration.end()) selection.tags = keys_of(*tags, "Tags");

    Helper::run_process(std::string(Paths::Scripts::apply_all_site_ipset));
    for (const long long site : Helper::get_applied_ipset_sites()) selection.sites.insert(site);

    for (RuleRecord& record : rules) selection.consider(record);

    if (timed_check) return ActiveRules(std::in_place_type<bool>, selection.needs_reload);
    if (selection.active.empty()) return ActiveRules(std::in_place_type<RuleSelection>, std::nullopt);
    return ActiveRules(std::in_place_type<RuleSelection>, std::move(selection.active));
}

}  // namespace library::firewall::firewall
