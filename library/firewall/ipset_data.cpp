// The address sets' template data from the devices configuration.

#include "library/firewall/ipset.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/json_member.hpp"
#include "library/firewall/ipset_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::ipset {

using library::helper::settings::Paths;
using platform::json_text::truthy;
namespace fs = std::filesystem;
namespace ip = platform::ipaddr;

const json& member(const json& map, const char* key) {
    // The fallback is static because the function returns a reference to it; a local value would
    // be gone by the time the caller reads it.
    static const json absent = false;
    return helpers::member(map, key, absent);
}

namespace {

// The values of a MAC -> address map, or false for an empty one.
json values_or_false(const json& map) {
    if (!truthy(map)) return false;
    json values = json::array();
    if (map.is_object()) {
        for (const auto& [mac, address] : map.items()) values.push_back(address);
    } else {
        // A value that is not a map is walked as a list, so the addresses may also come without
        // their MACs.
        for (const auto& address : map) values.push_back(address);
    }
    return values;
}

}  // namespace

// Reads `configuration` and leaves it as it is. "networks", "Users" and "Groups" must be present
// or the call raises; "Devices", "Tags", "wan_networks" and "ha_links" may be missing. Addresses
// are not checked here but in checked_data, which must run before render.
json Ipset::template_data() {
    const json& devices = member(configuration, "Devices");
    // False stands for "nothing configured"; checked_data turns it into an empty list or map.
    json active = false, local = false, guest = false, bypass = false, full_bypass = false,
         no_inspection = false;
    if (truthy(devices)) {
        // The active devices stay a map, unlike the lists below, because the users' records are
        // resolved through its MAC keys.
        active = member(devices, "active");
        local = values_or_false(member(devices, "local"));
        guest = values_or_false(member(devices, "guest"));
        bypass = values_or_false(member(devices, "bypass"));
        full_bypass = values_or_false(member(devices, "full_bypass"));
        no_inspection = values_or_false(member(devices, "no_inspection"));
    }
    const json& tags = member(configuration, "Tags");
    // The test has to come before the operator[] below: `configuration` is not const here, so
    // reading a missing key that way would insert a null member instead of failing.
    if (!configuration.is_object() || !configuration.contains("networks"))
        throw std::out_of_range("the configuration has no networks");
    const json& networks = configuration["networks"];
    const json& vpn = member(networks, "vpn");
    json internal = false, edge = false, gateways = false, connect = false, lo = false;
    if (truthy(networks)) {
        internal = member(networks, "internal_networks");
        edge = member(networks, "edge_networks");
        gateways = member(networks, "internal_gateways");
        connect = member(networks, "connect_gateways");
        lo = member(networks, "lo_networks");
    }

    // The active devices by MAC: the map's own look-up is a linear search.
    std::unordered_map<std::string_view, const json*> by_mac;
    // The index holds views of the keys and pointers to the values inside `active`, so `active`
    // must not be changed or moved until the users are done. It is moved only in the return
    // statement.
    if (active.is_object())
        for (const auto& [mac, address] : active.get_ref<const json::object_t&>())
            by_mac.emplace(mac, &address);
    json users = json::object();
    for (const auto& [id, records] : configuration.at("Users").items()) {
        json addresses = json::array();
        for (const json& record : records) {
            // Raised only once a user has a record to look up, so users with empty lists pass even
            // when there is no map of active devices.
            if (!active.is_object())
                throw std::runtime_error("no active devices to look up user " + id + " in");
            const json* address = nullptr;
            if (record.is_object()) {
                const auto mac = record.find("mac");
                if (mac != record.end() && mac->is_string()) {
                    const auto found = by_mac.find(mac->get_ref<const std::string&>());
                    if (found != by_mac.end()) address = found->second;
                }
            }
            addresses.push_back(address ? *address : json(nullptr));
        }
        users[id] = std::move(addresses);
    }
    json groups = json::object();
    for (const auto& [id, records] : configuration.at("Groups").items()) {
        json addresses = json::array();
        for (const json& record : records) {
            // A group's record carries its own address, so no MAC look-up is needed, and a record
            // without one is dropped here rather than kept as null.
            const json address = record.is_object() ? record.value("ip", json(nullptr)) : json(nullptr);
            if (truthy(address)) addresses.push_back(address);
        }
        groups[id] = std::move(addresses);
    }

    json captive = get_captive_domain_ips();
    json services = get_service_domain_ips();
    json logo = get_logo_ips();
    json cloud = get_cloud_communication_ips();
    json connector = connector_helper.get_all_remote_networks();
    // A missing key is no error: the end iterator becomes an empty list in the result.
    const auto wan = configuration.find("wan_networks");

    // Each HA link's partner with the link it must come in by: the set is
    // made whole with every other set, so it holds the partners from the
    // first load after a boot on, and a link that went drops its partner.
    json ha_peers = json::array();
    if (const auto links = configuration.find("ha_links"); links != configuration.end() && links->is_array())
        for (const json& link : *links) {
            if (!link.is_object()) continue;
            const json& name = member(link, "name");
            const json& pair = member(link, "pair_ip");
            if (name.is_string() && pair.is_string())
                ha_peers.push_back(pair.get<std::string>() + "," + name.get<std::string>());
        }

    return json{
        {"devices",
         {{"active", std::move(active)},
          {"local", local},
          {"guest", guest},
          {"bypass", bypass},
          {"bypassall", full_bypass},
          {"noinspection", no_inspection}}},
        {"users", std::move(users)},
        {"groups", std::move(groups)},
        {"networks",
         {{"internalnet", internal},
          {"internal_gateways", gateways},
          {"connect_gateways", connect},
          {"vpn_networks", vpn},
          {"lo_networks", lo},
          {"edge_networks", edge},
          {"wan_networks", wan == configuration.end() ? json::array() : *wan},
          {"connector_remote_networks", std::move(connector)}}},
        {"captive_check", std::move(captive)},
        {"vesk_services", std::move(services)},
        {"tags", tags},
        {"logo_ips", std::move(logo)},
        {"cloud_communication_ips", std::move(cloud)},
        {"ha_peers", std::move(ha_peers)},
    };
}

}  // namespace library::firewall::ipset
