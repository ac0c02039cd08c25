// The firewall dataset from the cloud: the firewall rule file, the grouping
// of the online devices by user and group, and the members of every tag.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "library/firewall/helpers/common.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::helpers::common {

using library::helper::settings::Paths;
using platform::json_text::truthy;
using namespace shared;

namespace {

// An id that names an interface file or a cloud endpoint, once converted:
// only an integer does; anything else (a fraction, a map, nothing) names none.
std::optional<long long> interface_id(const json& value) {
    const json id = int_of_text(value);
    if (!id.is_number_integer()) return std::nullopt;
    return id.get<long long>();
}

}  // namespace

// Returns null when the answer is not a map, and it does so before the rule file is touched, so
// the earlier rules stay on disk; request_active_users turns that null into a cloud error.
// Otherwise the rules are written first, then the devices are grouped, and the tags are resolved
// from that grouping.
json PolicyRules::get_dataset() {
    ensure_config_folder();
    const json answer = cloud.request({.service = "config", .endpoint = "/firewall/dataset"});
    if (!answer.is_object()) return nullptr;

    // Both rule lists end up in one array, firewall rules ahead of forwarding rules, each in the
    // order the cloud sent them.
    json rules = json::array();
    for (const char* key : {"firewall_rules", "forwarding_rules"})
        for (const json& rule : list_of(decoded(get(answer, key, json::array(), "the dataset")), key))
            rules.push_back(rule);
    // Written before anything else is looked at: the rule file follows the
    // cloud even when the rest of the dataset turns out unusable.
    platform::apply::replace_unfollowed(std::string(Paths::Configurations::firewall_config),
                                        platform::json_text::indented(rules, 4, true), 0644);

    // Each of these lists may arrive as a real list or as JSON text; decoded() brings both to the
    // same form, so the steps below see only values.
    const json online = decoded(get(answer, "online", json::array(), "the dataset"));
    const json bypass = decoded(get(answer, "bypass", json::array(), "the dataset"));
    const json bypass_all = decoded(get(answer, "bypass_all", json::array(), "the dataset"));
    const json tags = decoded(get(answer, "tags", json::array(), "the dataset"));

    json grouping = get_devices("online", online, bypass);
    if (grouping.is_null()) library::helper::errors::Error::CloudError("NO RESPONSE FROM CLOUD");
    // Tags are matched against the grouped devices, not the raw answer, so a device that
    // get_devices dropped for having no address cannot become a tag member. This must run before
    // the grouping is moved into the dataset below.
    json tag_map = _get_tags(tags, grouping["online"]);

    json dataset = json::object();
    dataset["rules"] = std::move(rules);
    dataset["online"] = std::move(grouping);
    dataset["bypass"] = bypass;
    dataset["bypassall"] = bypass_all;
    dataset["tags"] = std::move(tag_map);
    return dataset;
}

// A local file, such as 12.config for id 12, wins over the cloud, which is asked only when that
// file does not exist. A local file that fails to parse raises its parse error and does not fall
// back to the cloud.
json PolicyRules::_interface_document(long long id) {
    const std::string file = std::string(Paths::config_dir) + std::to_string(id) + ".config";
    if (std::filesystem::exists(file)) return json::parse(files::read_whole(file));
    return cloud.request({.service = "config", .endpoint = "/interfaces/private/" + std::to_string(id)});
}

// Maps each tag name to a flat list of addresses: first those of its devices, then those of its
// networks. What cannot be resolved is skipped, while a value of the wrong shape raises ValueError
// through get or list_of.
json PolicyRules::_get_tags(const json& tags, const json& candidates) {
    // MAC -> the addresses of the candidate records with that MAC, in
    // candidate order: one look-up per tag MAC instead of a scan of them all.
    std::map<json, std::vector<json>> addresses_by_mac;
    for (const json& device : list_of(candidates, "the online devices")) {
        const json mac = get(device, "mac", nullptr, "a device record");
        const json ip = get(device, "ip", nullptr, "a device record");
        // One MAC may hold several addresses: two records with the same MAC and different
        // addresses give a tag naming that MAC two members.
        if (truthy(mac) && truthy(ip)) addresses_by_mac[mac].push_back(ip);
    }

    KeyedList tag_map;
    for (const json& tag : list_of(tags, "the tags")) {
        const json name = get(tag, "name", nullptr, "a tag");
        if (!truthy(name)) continue;
        json members = json::array();

        for (const json& mac : list_of(get(tag, "devices", json::array(), "a tag"), "a tag's devices")) {
            const auto found = addresses_by_mac.find(mac);
            if (found == addresses_by_mac.end()) continue;
            for (const json& ip : found->second) members.push_back(ip);
        }

        for (const json& network :
             list_of(get(tag, "networks", json::array(), "a tag"), "a tag's networks")) {
            const json type = get(network, "type", nullptr, "a tag network");
            if (type == "public") {
                // For a public network the id names the interface document itself, and that
                // document's own network is the member.
                const auto id = interface_id(get(network, "id", nullptr, "a tag network"));
                if (!id) continue;
                const json document = _interface_document(*id);
                if (!truthy(document)) continue;
                const json address = get(document, "network", nullptr, "an interface document");
                if (truthy(address)) members.push_back(address);
            } else if (type == "private") {
                // A private network needs two ids: cloud_interface_id picks the document, and id
                // picks the entry inside it. With id 7 and cloud_interface_id 3, document 3 is
                // loaded and its private interface 7 supplies the address.
                const json private_id = int_of_text(get(network, "id", nullptr, "a tag network"));
                if (!truthy(private_id) || !private_id.is_number_integer()) continue;
                const auto cloud_id =
                    interface_id(get(network, "cloud_interface_id", nullptr, "a tag network"));
                if (!cloud_id || *cloud_id == 0) continue;
                const json document = _interface_document(*cloud_id);
                if (!truthy(document)) continue;
                const json entries =
                    get(document, "private_interfaces", json::array(), "an interface document");
                // The loop does not stop at the first match, so every entry with this id that has
                // a network adds a member.
                for (const json& entry : list_of(entries, "an interface's private interfaces")) {
                    const json entry_id = int_of_text(get(entry, "id", nullptr, "a private interface"));
                    if (!truthy(entry_id) || entry_id != private_id) continue;
                    const json address = get(entry, "network", nullptr, "a private interface");
                    if (truthy(address)) members.push_back(address);
                }
            }
        }

        // A tag that resolved to nothing gets no key at all. When two tags share a name, the later
        // one with members replaces the earlier list in its original position; the two are not
        // merged.
        if (!members.empty()) tag_map[key_text(name)] = std::move(members);
    }
    return tag_map.take();
}

// Null means the response was no list. An empty list is valid and gives a grouping with five empty
// parts, so get_dataset can tell "no devices" from "no answer". For a type other than "online" the
// list is handed back as it came.
json PolicyRules::get_devices(const std::string& _type, const json& response, const json& bypass) {
    if (response.is_null() || response == false || response == 0 || !response.is_array()) return nullptr;
    if (_type != "online") return response;

    KeyedList users;
    KeyedList groups;
    json online = json::array();
    json local = json::array();
    json guest = json::array();

    for (const json& group : response) {
        const json group_id = get(group, "id", nullptr, "a group");
        // A group without an id is skipped together with its users, since its records would have
        // no key to go under.
        if (group_id.is_null() || group_id == "") continue;
        for (const json& user : list_of(get(group, "users", json::array(), "a group"), "a group's users")) {
            const json user_id = get(user, "id", nullptr, "a user");
            const json user_type = get(user, "type", nullptr, "a user");
            if (!truthy(user_id)) continue;

            // This is a copy, so the bypass records appended below do not change the response.
            json devices = get(user, "devices", json::array(), "a user");
            // Bypass records join the user's own devices before the emptiness check, so a user
            // known only through bypass records is still grouped.
            for (const json& record : list_of(bypass, "the bypass devices")) {
                if (int_of_text(get(record, "user_id", nullptr, "a bypass device")) != user_id) continue;
                if (!devices.is_array()) throw ValueError("a user's devices are not a list");
                devices.push_back(record);
            }
            if (!truthy(devices)) continue;

            // Records are filtered before any key is created, so a user without an addressed
            // device leaves no empty list under users or groups.
            json kept = json::array();
            for (const json& record : list_of(devices, "a user's devices"))
                if (truthy(get(record, "ip", nullptr, "a device record"))) kept.push_back(record);
            if (kept.empty()) continue;

            // A key seen for the first time holds null and is made a list here. The two references
            // point into separate maps, so adding the user's key cannot disturb the group's list.
            json& group_list = groups[key_text(group_id)];
            if (group_list.is_null()) group_list = json::array();
            json& user_list = users[key_text(user_id)];
            if (user_list.is_null()) user_list = json::array();
            // Nothing is deduplicated. A user listed in two groups with the same two devices puts
            // two records in each group, but four in the online list and four under the user's own
            // key.
            for (const json& record : kept) {
                group_list.push_back(record);
                online.push_back(record);
                user_list.push_back(record);
                if (user_type == "local") local.push_back(record);
                if (user_type == "guest") guest.push_back(record);
            }
        }
    }

    json grouping = json::object();
    grouping["users"] = users.take();
    grouping["groups"] = groups.take();
    grouping["online"] = std::move(online);
    grouping["local"] = std::move(local);
    grouping["guest"] = std::move(guest);
    return grouping;
}

}  // namespace library::firewall::helpers::common
