// Which route rules are in force now, and the fallback test of their uplinks.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/module.hpp"
#include "library/firewall/route.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::route {

using helpers::module::Time;
using helpers::rules::RouteRule;
using library::helper::settings::Paths;
using platform::json_text::truthy;

namespace {

constexpr const char* kSelectDefiner = "routes.get_active_rules";

// A decimal text read as a number and rounded to two places, the exact value
// to the nearest hundredth with halves to even (printf's rounding); a number
// is used as it is. Anything else is no usable figure.
double figure(const json& value, const char* what) {
    // Numbers skip the rounding below, so 0.125 stays 0.125 while the text "0.125" becomes 0.12.
    if (value.is_number()) return value.get<double>();
    if (!value.is_string())
        throw std::invalid_argument(std::string(what) +
                                    " is no number: " + platform::json_text::compact(value));
    const std::string& text = value.get_ref<const std::string&>();
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    const std::string trimmed = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    char* stop = nullptr;
    // An empty text never reaches strtod and leaves `stop` null, so the next test has to ask for
    // emptiness before it looks at *stop. A tail such as the % in "12.5%" is refused.
    const double number = trimmed.empty() ? 0 : std::strtod(trimmed.c_str(), &stop);
    if (trimmed.empty() || *stop != '\0' || std::isnan(number))
        throw std::invalid_argument(std::string(what) +
                                    " is no number: " + platform::json_text::compact(value));
    if (!std::isfinite(number)) return number;
    // Fits any finite double: up to 309 digits before the point, two after it, the point, a sign
    // and the end mark make 314 characters.
    char rounded[512];
    std::snprintf(rounded, sizeof rounded, "%.2f", number);
    return std::strtod(rounded, nullptr);
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether a stored quality document is recent enough to decide on.
bool is_fresh(const json& document, double age) {
    const auto found = document.find("time");
    if (found == document.end() || !found->is_number()) return false;
    // With an age of 300, a document measured at 1000 is still used at 1300 and measured anew at
    // 1301.
    return static_cast<double>(now_seconds()) - found->get<double>() <= age;
}

// Python's `in` for the look-ups: a key of a map (keys are text, so only a
// text matches), an element of a list.
bool has_key(const json& lookup, const json& id) {
    // The number 7 does not match the key "7" of a map, yet it matches an element 7 of a list.
    if (lookup.is_object()) return id.is_string() && lookup.contains(id.get_ref<const std::string&>());
    if (lookup.is_array()) return std::find(lookup.begin(), lookup.end(), id) != lookup.end();
    return false;
}

bool in_list(const std::vector<long long>& list, long long id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

using helpers::files::read_whole;

}  // namespace

// Outside a selection `uplinks_` is null and each call asks the helper. Inside one the answer is
// kept, a null name included, so an uplink without a name is not asked for again.
json Routes::uplink_name(long long interface_id) {
    if (!uplinks_) return helper.get_wan_name_by_id(interface_id);
    const auto found = uplinks_->names.find(interface_id);
    if (found != uplinks_->names.end()) return found->second;
    return uplinks_->names[interface_id] = helper.get_wan_name_by_id(interface_id);
}

bool Routes::uplink_up(long long interface_id) {
    if (!uplinks_) return helper.get_wan_status_by_id(interface_id);
    const auto found = uplinks_->up.find(interface_id);
    if (found != uplinks_->up.end()) return found->second;
    const json name = uplink_name(interface_id);
    // An uplink without a name counts as down, and its status is not asked for.
    return uplinks_->up[interface_id] = truthy(name) && helper.get_wan_status(name);
}

// network_down needs only the uplink's state. For jitter and loss the threshold is read first,
// then the quality comes from the selection's cache, the stored document or a new measurement, in
// that order. A rule whose threshold cannot be read throws before any uplink is asked.
std::optional<bool> Routes::check_condition(const std::string& condition, const RouteRule& route_rule) {
    if (condition == "network_down") return !uplink_up(route_rule.interface_id);
    if (condition != "jitter" && condition != "loss") return std::nullopt;

    const json& conditions = route_rule.fallback_conditions;
    // passes() turns conditions stored as text into a list before it calls this; here a text would
    // be refused. Only the first condition of the list is read.
    if (!conditions.is_array() || conditions.empty() || !conditions[0].is_object())
        throw std::invalid_argument("the rule's fallback conditions hold no condition map");
    const auto threshold_member = conditions[0].find("threshold");
    if (threshold_member == conditions[0].end())
        throw std::invalid_argument("the fallback condition has no threshold");
    const double threshold = figure(*threshold_member, "the threshold");

    const json name = uplink_name(route_rule.interface_id);
    // An uplink without a name cannot be measured: like one that is down,
    // its condition holds.
    if (!truthy(name)) return true;
    const std::string key = name.is_string() ? name.get<std::string>() : platform::json_text::compact(name);

    json document;
    // The empty iterator stands in when no selection runs; it is not compared, because the test
    // below asks for `uplinks_` first.
    const auto cached = uplinks_ ? uplinks_->quality.find(key) : std::map<std::string, json>::iterator();
    if (uplinks_ && cached != uplinks_->quality.end()) {
        document = cached->second;
    } else {
        document = wan_quality_rc.connection().json_get(key);
        if (document.is_string()) document = json::parse(document.get<std::string>());
    }
    // Cached documents pass this test too, so one that ages past quality_age during a long
    // selection is measured again.
    if (!truthy(document) || !document.is_object() || !is_fresh(document, quality_age)) {
        const auto measured = helper.get_network_statistics(key, measuring_destination);
        // An uplink that cannot be measured (a dial-up or mobile uplink that
        // is down has no interface to send through) is as good as down: its
        // condition holds, so the fallback takes over.
        if (!measured || !measured->is_object()) return true;
        document = *measured;
        document.erase("name");
        // Without a time, is_fresh() would refuse the stored document and each later check would
        // measure again.
        if (!document.contains("time")) document["time"] = now_seconds();
        wan_quality_rc.connection().json_set(key, ".", document);
    }
    // Reached only with a usable document; a failed measurement returned above and is not
    // remembered, so the next rule on that uplink tries again.
    if (uplinks_) uplinks_->quality[key] = document;
    const auto value = document.find(condition);
    if (value == document.end() || value->is_null())
        throw std::invalid_argument("the quality of " + key + " has no " + condition);
    // Reaching the threshold is enough. Against a threshold of 30 the text "29.996" rounds to 30
    // and the condition holds, while the number 29.996 stays below it.
    return figure(*value, condition.c_str()) >= threshold;
}

json Routes::get_active_rules(json& kwargs) {
    const std::string path(Paths::System::route_json);
    std::error_code error;
    // Only a missing file triggers the request; one that exists is read whatever its age.
    if (!std::filesystem::is_regular_file(path, error)) {
        tasks::taskhub::send_event_and_wait({.event = "route.request_rules", .parent = &kwargs}, task_wait);
    }
    const json rule_list = json::parse(read_whole(path));
    return selection(rule_list);
}

json Routes::selection(const json& rule_list) {
    // An empty map passes and ends like an empty list, with seven empty buckets.
    if (rule_list.is_object() && !rule_list.empty())
        throw std::invalid_argument("the route rule file holds a map, not a list of rules");
    UplinkCache uplinks;
    uplinks_ = &uplinks;
    // The cache lives on this stack frame, so the pointer is cleared on each way out, exceptions
    // included; otherwise a later check_condition() would follow it into a dead frame.
    struct Forget {
        UplinkCache*& cache;
        ~Forget() { cache = nullptr; }
    } forget{uplinks_};
    const RouteRule::MarkLookup mark_of = [&](long long id) {
        const auto found = uplinks.marks.find(id);
        if (found != uplinks.marks.end()) return found->second;
        return uplinks.marks[id] = helper.get_wan_mark_by_id(id);
    };

    // Every record is built before any is examined; one the rule records
    // refuse is left out on its own, with its line.
    std::vector<RouteRule> route_rules;
    if (rule_list.is_array()) {
        route_rules.reserve(rule_list.size());
        for (const json& element : rule_list) {
            try {
                route_rules.emplace_back(element, mark_of);
            } catch (const std::exception& refused) {
                const json id = element.is_object() && element.contains("id") ? element["id"] : json(nullptr);
                log.error("route rule " + platform::json_text::compact(id) + " left out: " + refused.what(),
                          kSelectDefiner);
            }
        }
    }

    json buckets = json::object();
    for (const char* bucket : kBuckets) buckets[bucket] = json::array();
    const json user_group = get_user_group({devices_lock_timeout, devices_lock_poll, sleep});
    const json& users = user_group["users"];
    const json& groups = user_group["groups"];
    const json devices = get_active_devices();
    const std::map<long long, json> internal_networks = get_internal_networks();
    // Rules that the fallback gate found failing, in list order. A fallback rule looks its parent
    // up here, so the parent must stand before it in the list; a rule dropped by its schedule or
    // by a presence gate is not entered.
    std::vector<long long> inactive;

    const auto network_of = [&](const json& id) -> const json* {
        const long long number = helpers::common::shared::to_int(id);
        const auto found = internal_networks.find(number);
        return found == internal_networks.end() ? nullptr : &found->second;
    };
    const auto is_type = [](const json& value, const char* type) {
        return value.is_string() && value == type;
    };

    const auto leave_out = [&](const RouteRule& rule, const std::exception& error) {
        log.error("route rule " + std::to_string(rule.rule_id) + " left out: " + error.what(), kSelectDefiner);
    };
    // One rule's gates: the bucket it goes into, or nothing. A value of the
    // rule that cannot be read raises and leaves out that rule alone.
    const auto passes = [&](RouteRule& rule) -> const char* {
        // Fallback gate.
        if (!(rule.fallback_conditions.is_null() && rule.parent_id == 0)) {
            // Suppose rule 10 has parent 0 and network_down, and rule 11 has parent 10 and no
            // conditions. With 10's uplink down, 10 is entered in `inactive` and 11 goes on if its
            // own uplink is up. With 10's uplink up, 11 falls to the last branch and is left out.
            if (truthy(rule.fallback_conditions)) {
                // Written back into the rule because check_condition() reads the list from there.
                if (!rule.fallback_conditions.is_array())
                    rule.fallback_conditions = json::parse(rule.fallback_conditions.get<std::string>());
                const json& first = rule.fallback_conditions.at(0);
                if (!first.is_object()) throw std::invalid_argument("a fallback condition is no map");
                const json condition = first.contains("condition") ? first["condition"] : json(nullptr);
                if (is_type(condition, "network_down") || is_type(condition, "jitter") ||
                    is_type(condition, "loss")) {
                    // A condition is checked only for a rule without a parent or with a failed
                    // one, so no other rule causes a measurement.
                    const bool asked = rule.parent_id == 0 || in_list(inactive, rule.parent_id);
                    if (asked && check_condition(condition.get<std::string>(), rule).value_or(false)) {
                        inactive.push_back(rule.rule_id);
                        return nullptr;
                    }
                }
            } else if (in_list(inactive, rule.parent_id)) {
                if (!uplink_up(rule.interface_id)) {
                    // Entered as well, so that a rule whose parent is this one gets its turn: a
                    // chain of fallbacks is walked link by link.
                    inactive.push_back(rule.rule_id);
                    return nullptr;
                }
            } else {
                return nullptr;
            }
        }

        // Time gate; a schedule that cannot be read leaves its rule out.
        if (truthy(rule.modules)) {
            const json modules =
                rule.modules.is_string() ? json::parse(rule.modules.get<std::string>()) : rule.modules;
            const bool has_time =
                rule.modules.is_string()
                    ? rule.modules.get_ref<const std::string&>().find(Time::name) != std::string::npos
                    : modules.is_object() && modules.contains(Time::name);
            if (has_time) {
                const auto found = modules.is_object() ? modules.find(Time::name) : modules.end();
                const Time time(found == modules.end() ? json(nullptr) : *found);
                try {
                    if (!time.is_in_time()) return nullptr;
                } catch (const helpers::module::MalformedSchedule& malformed) {
                    log.error("route rule " + std::to_string(rule.rule_id) +
                                  " left out: its schedule cannot be read: " + malformed.what(),
                              kSelectDefiner);
                    return nullptr;
                }
            }
        }

        // Presence gates.
        const auto names = [&](const char* type) {
            return is_type(rule.source_type, type) || is_type(rule.destination_type, type);
        };
        // These tests cover both ends: with no users known, a rule from an ip to a user is dropped
        // here, before its source is looked at.
        if (!truthy(users) && names("user")) return nullptr;
        if (!truthy(groups) && names("group")) return nullptr;
        if (!truthy(devices) && names("device")) return nullptr;

        // Source dispatch.
        const char* bucket = nullptr;
        // Only null means no source; an empty text matches no branch and leaves the rule out.
        if (rule.source_type.is_null()) {
            bucket = "no_source";
        } else if (is_type(rule.source_type, "ip")) {
            bucket = "ip";
        } else if (is_type(rule.source_type, "interface")) {
            bucket = "interface";
        } else if (is_type(rule.source_type, "device") && has_key(devices, rule.source_id)) {
            rule.source_type = "ip";
            rule.source_id = devices[rule.source_id.get<std::string>()];
            bucket = "device";
        } else if (is_type(rule.source_type, "user") && has_key(users, rule.source_id)) {
            bucket = "user";
        } else if (is_type(rule.source_type, "group") && has_key(groups, rule.source_id)) {
            bucket = "group";
        } else if (is_type(rule.source_type, "network")) {
            const json* network = network_of(rule.source_id);
            if (!network) return nullptr;
            if (!truthy(*network)) return nullptr;
            // Unlike a destination, a source of type network is refused by side_words(), so the
            // type becomes ip.
            rule.source_type = "ip";
            rule.source_id = *network;
            bucket = "network";
        } else {
            return nullptr;
        }

        // Destination chain.
        const json& type = rule.destination_type;
        bool append = false;
        if (!truthy(type)) {
            // A rule with neither source nor destination would yield no match words at all, so it
            // goes into no bucket.
            append = std::string_view(bucket) != "no_source";
        } else if (is_type(type, "ip") || is_type(type, "interface") || is_type(type, "application")) {
            append = true;
        } else if (is_type(type, "device") && has_key(devices, rule.destination_id)) {
            rule.destination_type = "ip";
            rule.destination_id = devices[rule.destination_id.get<std::string>()];
            append = true;
        } else if (is_type(type, "user") && has_key(users, rule.destination_id)) {
            append = true;
        } else if (is_type(type, "group") && has_key(groups, rule.destination_id)) {
            append = true;
        } else if (is_type(type, "network")) {
            const json* network = network_of(rule.destination_id);
            if (network) {
                // The type stays network, which side_words() accepts for a destination.
                rule.destination_id = *network;
                append = truthy(*network);
            }
        }
        return append ? bucket : nullptr;
    };

    // Runs in list order, which the parent look-ups in `inactive` rely on and which each bucket
    // keeps.
    for (RouteRule& rule : route_rules) {
        try {
            // fields() is taken after the gates, so it carries the addresses put in for devices
            // and networks.
            if (const char* bucket = passes(rule)) buckets[bucket].push_back(rule.fields());
        } catch (const std::invalid_argument& error) {
            leave_out(rule, error);
        } catch (const helpers::common::ValueError& error) {
            leave_out(rule, error);
        } catch (const json::exception& error) {
            // Exceptions of other kinds than these three are not caught here and end the whole
            // selection.
            leave_out(rule, error);
        }
    }
    return buckets;
}

}  // namespace library::firewall::route
