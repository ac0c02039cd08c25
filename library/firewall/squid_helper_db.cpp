// The proxy helper database (Redis database 11): which client addresses
// belong to logged-in devices, which have proxy rules, and the rules of each
// device, written from the active-users document and the proxy rules.

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/firewall/squid.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/redis.hpp"

namespace library::firewall::squid {

namespace {

using platform::json_text::truthy;

// Turns the active-users document and the proxy rules into Redis writes in three passes. The first
// builds one record per client address, adding the MAC from the device lists and the user and
// group ids from the owner lists. The second tests every prepared rule against each record that
// has a text address and a MAC, and stores the matches in that record. The last sends both sets
// and the devices document in a single transaction, so an error raised during the first two passes
// leaves the database as it was.
constexpr const char* kDefiner = "library.firewall.squid.configure_proxy_helper_db";

// A member of the configuration that must be a map; missing or null is an
// empty one.
json map_member(const json& parent, const char* name) {
    const auto found = parent.find(name);
    if (found == parent.end() || found->is_null()) return json::object();
    if (!found->is_object())
        throw ConfigurationError(std::string("the proxy configuration's ") + name + " is not a map");
    return *found;
}

// Returns its own argument, not a copy, so the caller must keep the value alive while looping over
// the result.
const json& list_of(const json& value, const std::string& owner) {
    if (!value.is_array()) throw ConfigurationError("the device list of " + owner + " is not a list");
    return value;
}

// The address as the key of the devices document: its text, "null" for none.
std::string key_of(const json& address) {
    if (address.is_string()) return address.get<std::string>();
    return platform::json_text::compact(address);
}

bool nonempty_text(const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The devices document in insertion order, with each key's address as
// given; found by key through an index (the ordered map searches linearly).
struct Devices {
    // `entries` and `addresses` grow together: position i in both belongs to the same key, and
    // `index` maps the key to i.
    std::vector<std::pair<std::string, json>> entries;
    std::vector<json> addresses;
    std::unordered_map<std::string, std::size_t> index;

    json& record(const json& address) { return record_of(key_of(address), address); }

    // Finds or creates the record for a key. The reference points into `entries`, so it is good
    // only until the next new key is added, which may move the vector's storage.
    json& record_of(const std::string& key, const json& address = nullptr) {
        // The size before the append is the position the new entry will take: the first key gets
        // 0, the second 1. For a known key the stored position is kept and the size is ignored.
        const auto [found, added] = index.try_emplace(key, entries.size());
        if (added) {
            entries.emplace_back(key, json::object());
            addresses.push_back(address);
        }
        return entries[found->second].second;
    }

    // Keys are distinct, so members are appended without the map's search.
    json document() && {
        json out = json::object();
        auto& members =
            static_cast<std::vector<std::pair<const std::string, json>>&>(out.get_ref<json::object_t&>());
        members.reserve(entries.size());
        for (auto& [key, value] : entries) members.emplace_back(key, std::move(value));
        return out;
    }
};

// A rule made ready once: its record (the fields without `module`), its
// fields for the warning, and what its test needs.
struct PreparedRule {
    std::string source_type;
    json source_id;
    json record;
    json fields;
};

// The device's id was stored as a map key, so it is text; both sides are converted to integers
// before they are compared. A device without a user raises, which the caller logs before going on
// to the next rule.
bool user_rule_applies(const PreparedRule& rule, const json& record) {
    const json user_id = record.contains("user_id") ? record["user_id"] : json(nullptr);
    if (user_id.is_null()) throw ConfigurationError("the device has no user id");
    return platform::json_text::to_integer(rule.source_id) == platform::json_text::to_integer(user_id);
}

bool ip_rule_applies(const PreparedRule& rule, const std::string& address) {
    if (!rule.source_id.is_string()) throw ConfigurationError("the source of an ip rule is not a text");
    const std::string& source = rule.source_id.get_ref<const std::string&>();
    if (source.find('/') == std::string::npos) return source == address;
    const auto network = platform::ipaddr::parse_network(source, false);
    const auto device = platform::ipaddr::parse_address(address);
    return device.version == network.first.version && network.contains(device);
}

// Errors here end the whole operation (a tag is shared data, not one rule).
bool tag_rule_applies(const PreparedRule& rule, const json& tags, const std::string& address) {
    if (!rule.source_id.is_string()) return false;
    const auto found = tags.find(rule.source_id.get<std::string>());
    if (found == tags.end() || found->is_null()) return false;
    // Networks are set aside while the plain addresses are compared, so an exact match returns
    // before anything is parsed.
    std::vector<std::string> networks;
    for (const auto& member : list_of(*found, "a tag")) {
        if (!member.is_string()) throw ConfigurationError("a tag member is not a text");
        const std::string& text = member.get_ref<const std::string&>();
        if (text.find('/') != std::string::npos)
            networks.push_back(text);
        else if (text == address)
            return true;
    }
    if (networks.empty()) return false;
    const auto device = platform::ipaddr::parse_address(address);
    for (const auto& text : networks) {
        const auto network = platform::ipaddr::parse_network(text, false);
        if (device.version == network.first.version && network.contains(device)) return true;
    }
    return false;
}

}  // namespace

bool Squid::configure_proxy_helper_db() {
    auto pool = [this]() -> platform::redis::Pool& { return proxy_helper_rc.connection().pool(); };
    // Tested before the map check, so a configuration that counts as false clears the database
    // instead of raising.
    if (!truthy(configuration)) {
        pool().transaction({{"DEL", "s_rule_ips"},
                            {"DEL", "s_logged_in_devices"},
                            {"JSON.SET", "devices", ".", "{}"},
                            {"JSON.SET", "ip_rule_matches", ".", "{}"}});
        log.info("Squid configuration not found.", kDefiner);
        return true;
    }
    if (!configuration.is_object()) throw ConfigurationError("the proxy configuration is not a map");

    std::vector<std::string> logged_in_devices;
    std::vector<std::string> rule_matching_ips;
    Devices devices;

    const json device_lists = map_member(configuration, "Devices");
    // Bypass comes second, so when both lists name the same address the bypass MAC replaces the
    // active one.
    for (const char* kind : {"active", "bypass"}) {
        const json listed = map_member(device_lists, kind);
        for (const auto& [mac, address] : listed.items()) {
            if (nonempty_text(address)) logged_in_devices.push_back(address.get<std::string>());
            devices.record(address)["mac"] = mac;
        }
    }
    struct Owners {
        const char* name;
        const char* member;
    };
    for (const Owners owners : {Owners{"Users", "user_id"}, Owners{"Groups", "group_id"}}) {
        const json listed = map_member(configuration, owners.name);
        const char* member = owners.member;
        for (const auto& [id, records] : listed.items()) {
            for (const auto& device : list_of(records, id)) {
                if (!device.is_object())
                    throw ConfigurationError("a device record of " + id + " is not a map");
                const json address = device.contains("ip") ? device["ip"] : json(nullptr);
                // Joins the record the device lists made for this address, or creates one that has
                // no MAC and so gets no rules below. When several owners list one address, the
                // last id stays.
                devices.record(address)[member] = id;
                if (nonempty_text(address)) logged_in_devices.push_back(address.get<std::string>());
            }
        }
    }

    std::vector<PreparedRule> prepared;
    prepared.reserve(rules.size());
    for (const auto& rule : rules) {
        PreparedRule ready{rule.source_type, rule.source_id, rule.fields(), json()};
        // Copied before `module` is erased, so the warning for a rejected rule still shows the
        // complete rule.
        ready.fields = ready.record;
        ready.record.erase("module");
        prepared.push_back(std::move(ready));
    }

    const json tags = map_member(configuration, "Tags");
    for (const json& address : devices.addresses) {
        if (!nonempty_text(address)) continue;
        const std::string text = address.get<std::string>();
        // The key already exists, since `addresses` is filled along with the entries. Nothing is
        // added here, so neither the loop nor this reference is invalidated.
        json& record = devices.record_of(text);
        // A record skipped here gets no `rules` member at all, while one with a MAC and no match
        // gets an empty list.
        if (!record.contains("mac") || !truthy(record["mac"])) continue;
        const bool has_group = record.contains("group_id") && truthy(record["group_id"]);
        json matched = json::array();
        for (const auto& rule : prepared) {
            bool applies = false;
            if (rule.source_type == "tag") {
                // Kept outside the try block so that an error in a tag ends the operation before
                // anything is written.
                applies = tag_rule_applies(rule, tags, text);
            } else if (rule.source_type == "group" && !has_group) {
                // Skipped quietly: a device without a group is normal and needs no warning.
                continue;
            } else {
                // A rule that raises is logged and left out for this device only; it is tried
                // again, and may be logged again, for the next one.
                try {
                    if (rule.source_type == "device")
                        applies = rule.source_id == record["mac"];
                    else if (rule.source_type == "user")
                        applies = user_rule_applies(rule, record);
                    else if (rule.source_type == "group")
                        applies = platform::json_text::to_integer(rule.source_id) ==
                                  platform::json_text::to_integer(record["group_id"]);
                    else if (rule.source_type == "ip")
                        applies = ip_rule_applies(rule, text);
                    else
                        applies = rule.source_type == "any" || rule.source_type == "site";
                } catch (const std::exception& error) {
                    log.warn(rule.fields, "SQUID REJECTED RULE");
                    log.exception(error, "SQUID RULE");
                    continue;
                }
            }
            if (!applies) continue;
            // Added once per matching rule, so an address with three matches appears three times
            // until `distinct` reduces it.
            rule_matching_ips.push_back(text);
            matched.push_back(rule.record);
        }
        record["rules"] = std::move(matched);
    }

    // Keeps the first occurrence of each item and its order: a, b, a becomes a, b.
    const auto distinct = [](const std::vector<std::string>& list) {
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        for (const auto& item : list)
            if (seen.insert(item).second) out.push_back(item);
        return out;
    };
    // One transaction: a reader never finds a set emptied or half filled.
    std::vector<std::vector<std::string>> writes = {{"DEL", "s_rule_ips"}, {"DEL", "s_logged_in_devices"}};
    for (const auto& [key, members] : {std::pair{"s_rule_ips", distinct(rule_matching_ips)},
                                       std::pair{"s_logged_in_devices", distinct(logged_in_devices)}}) {
        // Redis rejects SADD without members. Skipping it leaves the set absent after its DEL,
        // which reads as empty.
        if (members.empty()) continue;
        std::vector<std::string> words{"SADD", key};
        words.insert(words.end(), members.begin(), members.end());
        writes.push_back(std::move(words));
    }
    // Uses up `devices`, so this must stay after the last read of the records.
    writes.push_back(
        {"JSON.SET", "devices", ".", platform::json_text::compact(std::move(devices).document())});
    pool().transaction(writes);
    log.info("Squid rule generated successfully", kDefiner);
    return true;
}

}  // namespace library::firewall::squid
