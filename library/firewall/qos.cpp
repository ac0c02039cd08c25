// QoS rule selection: which rules of the cloud's document apply now, with
// device and network references rewritten into addresses and every taken
// rule numbered with its own shaping class.

#include "library/firewall/qos.hpp"

#include <cmath>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/module.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::qos {
namespace {

using helpers::common::ValueError;
using library::helper::logger::text_form;
using library::helper::settings::Paths;
using platform::json_text::truthy;

// The selection makes two passes. The first turns each entry of the document into a record and
// collects the class numbers the rules bring along; the second tests each record's schedule,
// source, destination and values and then settles its class number. An unfit rule is dropped
// alone, while a document that does not parse or is no list ends the call with an exception.
// Between the passes the active users, groups and devices are indexed by hash, with pointers into
// JSON values that must outlive the indexes. What remains is sorted into one array per bucket,
// named after the kind of source.
constexpr const char* kDefiner = "qos.get_active_rules";

using helpers::files::read_whole;

// A "network" id as the interface table's integer key: whole-number text or
// a number (a fraction cut toward zero); anything else is a ValueError.
long long network_key(const json& id) {
    // A fraction is cut, not rounded: 7.9 gives key 7 and -7.9 gives -7.
    if (id.is_number_float()) {
        const double number = id.get<double>();
        // NaN and infinity have no integer value, and casting them would be undefined behaviour.
        if (!std::isfinite(number)) throw ValueError("cannot convert " + id.dump() + " to an integer");
        return static_cast<long long>(std::trunc(number));
    }
    if (id.is_boolean()) return id.get<bool>() ? 1 : 0;
    const json converted = helpers::common::int_of_text(id);
    if (!converted.is_number_integer())
        throw ValueError("cannot convert " + platform::json_text::compact(id) + " to an integer");
    return converted.get<long long>();
}

// The members of a map found by hash: ordered_json looks its keys up one by
// one, which thousands of rules against thousands of devices cannot afford.
class Index {
public:
    // Stores addresses of the map's own values, so the map must stay alive and unchanged as long
    // as the index is used. Anything but an object gives an empty index, in which each lookup
    // misses.
    explicit Index(const json& map) {
        if (!map.is_object()) return;
        for (const auto& [key, value] : map.items()) members_.try_emplace(key, &value);
    }
    // The member named by `id` (text, as the keys are), or nothing.
    const json* find(const json& id) const {
        if (!id.is_string()) return nullptr;
        const auto it = members_.find(id.get_ref<const std::string&>());
        return it == members_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string, const json*> members_;
};

bool is_empty_type(const json& type) {
    return type.is_null() || (type.is_string() && type.get_ref<const std::string&>().empty());
}

// Whether the rule's schedule lets it apply now. A malformed schedule raises.
std::optional<bool> in_time(const json& modules) {
    // Nothing means no schedule, which the caller treats like an open window; only a returned
    // false shuts the rule out.
    if (!truthy(modules)) return std::nullopt;
    json module_map;
    if (modules.is_object()) {
        if (!modules.contains(std::string(helpers::module::Time::name))) return std::nullopt;
        module_map = modules;
    } else if (modules.is_string()) {
        // A cheap test that saves parsing text without a schedule. It may match elsewhere in the
        // text, so the lookup below still decides whether there is an entry.
        if (modules.get_ref<const std::string&>().find("time") == std::string::npos) return std::nullopt;
        module_map = json::parse(modules.get_ref<const std::string&>());
    } else {
        return std::nullopt;
    }
    const json entry =
        module_map.is_object() ? module_map.value(std::string(helpers::module::Time::name), json()) : json();
    return helpers::module::Time(entry).is_in_time();
}

// What the source branch hands to the destination step: the list the rule will go to, the line to
// log when the destination fails, and how an empty destination type is judged.
struct SourceCase {
    std::string bucket;
    std::string message;
    // Makes a difference only for the empty text, since a null destination type passes with each
    // source: "" passes with a device source and fails with an ip source.
    bool empty_destination_taken;
};

// The destination cases; false when none holds. `silent` is set when the
// rule is left out without a line (a network without its address).
bool destination_taken(json& rule, const SourceCase& source, const Index& users, const Index& groups,
                       const Index& devices, const std::map<long long, json>& networks, bool& silent) {
    // A reference into the rule, so it changes with the rewrite to "ip" below; that branch returns
    // at once and does not test it again.
    const json& type = rule["destination_type"];
    const json id = rule["destination_id"];
    if (source.empty_destination_taken && is_empty_type(type)) return true;
    if (type.is_null() || type == "ip" || type == "interface" || type == "application") return true;
    if (type == "device") {
        if (const json* address = devices.find(id)) {
            rule["destination_type"] = "ip";
            rule["destination_id"] = *address;
            return true;
        }
        return false;
    }
    if (type == "user") return users.find(id) != nullptr;
    if (type == "group") return groups.find(id) != nullptr;
    if (type == "network") {
        const auto found = networks.find(network_key(id));
        if (found == networks.end()) return false;
        if (!truthy(found->second)) {
            silent = true;
            return false;
        }
        // The type stays "network" here, unlike a network source, which becomes "ip";
        // script_value_problem takes an IPv4 address or network under both.
        rule["destination_id"] = found->second;
        return true;
    }
    return false;
}

// The number the next rule without one takes: counting from `next`, past the
// numbers rules bring with them and the uplinks' default class.
long long next_free(long long& next, const std::set<long long>& brought) {
    while (brought.count(next) != 0 || next == uplink_default_class) ++next;
    // Hands out the number and steps past it. If `next` is 15 and a rule brings 17, two calls give
    // 15 and then 18, as 16 is the default class.
    return next++;
}

}  // namespace

json QOS::get_active_rules(json& kwargs) {
    const std::string& path = *json_config_path;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        // Waits for the fetch, up to subtask_seconds, because the file is read right after. Its
        // outcome is not looked at here.
        tasks::taskhub::send_event_and_wait({.event = "qos.request_rules", .parent = &kwargs},
                                            subtask_seconds);
    }
    // The text forms of large documents are made only when they are written.
    const auto debug = [this](const std::string& prefix, const json& value) {
        if (log.debug_enabled()) log.debug(prefix + text_form(value), kDefiner);
    };
    const json document = json::parse(read_whole(path));
    debug("QOS Rules: ", document);
    if (!document.is_array()) throw ValueError("the QoS rules document is not a list");

    // A rule the record refuses is left out alone; the others go on.
    std::vector<json> records;
    records.reserve(document.size());
    // Filled from all records before any number is given out, so a rule without one cannot take a
    // number that a later rule brings: with a first rule that has none and a second that brings 1,
    // the first gets 2. Numbers of rules dropped later stay reserved.
    std::set<long long> brought;
    for (const json& object : document) {
        try {
            json fields = helpers::rules::QOSRULE(object).fields();
            const json& own = fields["sub_class_id"];
            if (truthy(own) && own.is_number_integer()) brought.insert(own.get<long long>());
            records.push_back(std::move(fields));
        } catch (const std::exception& error) {
            log.error("Invalid QoS rule left out: " + std::string(error.what()) +
                          " rule: " + platform::json_text::compact(object),
                      kDefiner);
        }
    }

    const json user_group = get_active_users();
    debug("user_group: ", user_group);
    const json users = user_group.is_object() ? user_group.value("Users", json()) : json();
    debug("users: ", users);
    const json groups = user_group.is_object() ? user_group.value("Groups", json()) : json();
    debug("groups: ", groups);
    const json devices = get_active_devices();
    debug("devices: ", devices);
    const std::map<long long, json> networks = get_internal_networks();
    if (log.debug_enabled()) {
        json networks_text = json::object();
        for (const auto& [id, network] : networks) networks_text[std::to_string(id)] = network;
        debug("internal_networks: ", networks_text);
    }
    debug("accepted_destination_types: ", json{"ip", "interface", "application", nullptr});

    const Index user_index(users), group_index(groups), device_index(devices);
    json selected = json::object();
    for (const auto bucket : buckets) selected[std::string(bucket)] = json::array();
    // One counter serves all buckets, because class numbers must differ across the whole rule set.
    long long counter = 1;
    std::set<long long> taken;

    for (json& rule : records) {
        try {
            const auto open = in_time(rule["modules"]);
            if (open && !*open) {
                log.error("check if applicable by time", kDefiner);
                continue;
            }
        } catch (const std::exception& error) {
            log.error(
                "the rule's schedule cannot be read, the rule is left out: " + std::string(error.what()),
                kDefiner);
            continue;
        }

        const json source_type = rule["source_type"];
        const json destination_type = rule["destination_type"];
        const auto depends = [&](const char* kind) {
            return source_type == kind || destination_type == kind;
        };
        if (!truthy(users) && depends("user")) {
            log.error("No active user but the rule is user dependent", kDefiner);
            continue;
        }
        if (!truthy(groups) && depends("group")) {
            log.error("No active groups but the rule is group dependent", kDefiner);
            continue;
        }
        if (!truthy(devices) && depends("device")) {
            log.error("No active devices but the rule is device dependent", kDefiner);
            continue;
        }

        const json source_id = rule["source_id"];
        SourceCase source;
        bool silent = false;
        bool destination_ok = false;
        // A network id that is no whole number (null once its interface was
        // removed, or a name) leaves this rule out, not the whole selection.
        try {
            // Only null is a missing source. Empty text matches no branch and leaves the rule out.
            if (source_type.is_null()) {
                source = {"no_source", "Source type is not exist and the rule is not applicable", false};
            } else if (source_type == "ip") {
                source = {"ip", "Source type is ip and the rule is not applicable", false};
            } else if (source_type == "interface") {
                source = {"interface", "Source type is interface and the rule is not applicable", true};
            } else if (source_type == "device" && device_index.find(source_id)) {
                // The rule now reads as an address rule, but its bucket stays "device", after the
                // kind of source it came with.
                rule["source_type"] = "ip";
                rule["source_id"] = *device_index.find(source_id);
                source = {
                    "device",
                    "Source type is device, source_id is in devices list and the rule is not applicable",
                    true};
            } else if (source_type == "user" && user_index.find(source_id)) {
                source = {"user",
                          "Source type is user, source_id is in users list and the rule is not applicable",
                          true};
            } else if (source_type == "group" && group_index.find(source_id)) {
                source = {"group",
                          "Source type is group, source_id is in groups list and the rule is not applicable",
                          true};
            } else if (source_type == "network" && networks.count(network_key(source_id)) != 0) {
                const json& network = networks.at(network_key(source_id));
                // A known network without an address leaves the rule out without a log line, as on
                // the destination side.
                if (!truthy(network)) continue;
                rule["source_type"] = "ip";
                rule["source_id"] = network;
                source = {
                    "network",
                    "Source type is network, source_id is in internal networks list and the rule is not "
                    "applicable",
                    true};
            } else {
                // Reached for an unknown type and for a device, user, group or network that was
                // not found.
                log.error("the rule is not applicable", kDefiner);
                continue;
            }
            // The source may already be rewritten when this fails; the whole record is then
            // dropped, so no half-rewritten rule gets into the result.
            destination_ok =
                destination_taken(rule, source, user_index, group_index, device_index, networks, silent);
        } catch (const ValueError& error) {
            log.error("the rule " + text_form(rule["rule_id"]) + " is left out: " + error.what(), kDefiner);
            continue;
        }
        if (!destination_ok) {
            if (!silent) log.error(source.message, kDefiner);
            continue;
        }

        // Every value goes into a root shell script: one of the wrong kind
        // leaves its rule out, before the rule takes a class number.
        if (const auto problem = script_value_problem(rule)) {
            log.error("the rule " + text_form(rule["rule_id"]) + " is left out: " + *problem, kDefiner);
            continue;
        }
        json& sub_class = rule["sub_class_id"];
        if (truthy(sub_class)) {
            // script_value_problem has already checked that this is an integer from 1 to 65535 and
            // not the default class. The insertion fails on a number in use, so the first accepted
            // rule in document order keeps it.
            if (!taken.insert(sub_class.get<long long>()).second) {
                log.error("the rule " + text_form(rule["rule_id"]) + " is left out: sub-class " +
                              text_form(sub_class) + " belongs to an earlier rule",
                          kDefiner);
                continue;
            }
        } else {
            // The counter moves only here, after the schedule, source, destination and value
            // checks, so rules dropped by those use up no numbers.
            const long long number = next_free(counter, brought);
            // The value check ran while the number was still empty, so the upper limit of the
            // 16-bit class minor is tested here.
            if (number > 0xFFFF) {
                log.error(
                    "the rule " + text_form(rule["rule_id"]) + " is left out: no sub-class number is free",
                    kDefiner);
                continue;
            }
            sub_class = number;
            taken.insert(number);
        }
        selected[source.bucket].push_back(std::move(rule));
    }
    return selected;
}

}  // namespace library::firewall::qos
