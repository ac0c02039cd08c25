// The checks of every id and member before the address-set file is written.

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
#include "library/firewall/helpers/set_names.hpp"
#include "library/firewall/ipset_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::ipset {

using library::helper::settings::Paths;
using platform::json_text::truthy;
namespace fs = std::filesystem;
namespace ip = platform::ipaddr;

namespace {

// An IPv4 address (or, when `networks`, also a network) in canonical form.
std::optional<std::string> checked_member(const json& value, bool networks) {
    if (!value.is_string()) return std::nullopt;
    if (value.get_ref<const std::string&>().find('/') == std::string::npos)
        return platform::checks::address(value, 4);
    if (!networks) return std::nullopt;
    return platform::checks::network(value, false, 4);
}

// "<IPv4 address>,<interface name>", the member of a hash:net,iface set.
std::optional<std::string> checked_peer(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    const auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto address = platform::checks::address(json(text.substr(0, comma)), 4);
    const auto name = platform::checks::interface_name(json(text.substr(comma + 1)));
    if (!address || !name) return std::nullopt;
    // The member is put together again from the two checked results, so the text that goes on to
    // the file is not the input itself.
    return *address + "," + *name;
}

// Turns raw lists into lists of checked texts. A refused value is logged and dropped instead of
// raising, so one bad entry costs only itself and the remaining sets are still written.
class Checker {
public:
    explicit Checker(helper::logger::Log& log) : log_(log) {}

    // The valid members of a list (false, null and an absent list are empty).
    json members(const json& list, const std::string& set, bool networks) {
        json out = json::array();
        if (!list.is_array()) return out;
        for (const json& value : list) {
            // A null is ordinary here and gets no error line: template_data stores one for each
            // user record whose MAC is not among the active devices.
            if (value.is_null()) continue;
            if (const auto text = checked_member(value, networks)) {
                // The text returned by the check is stored, not the input value, so the file gets
                // the canonical form.
                out.push_back(*text);
            } else {
                // dump() writes the value as JSON, which shows its type and escapes line breaks,
                // so a text with a break in it cannot split the log line.
                log_.error("left out of the address set " + set + ": " + value.dump(),
                           "ipset.write_configuration");
            }
        }
        return out;
    }

    // The `field` of every entry map of a list (entries may be texts too).
    json fields(const json& list, const char* field, const std::string& set, bool networks) {
        json texts = json::array();
        if (list.is_array()) {
            for (const json& entry : list) {
                if (entry.is_object()) {
                    // A missing field reads as false through member(), and the next line drops it
                    // together with null, without an error line. A field of another wrong type,
                    // such as a number, is passed on so that members() logs it.
                    const json value = member(entry, field);
                    if (!value.is_null() && value != json(false)) texts.push_back(value);
                } else {
                    texts.push_back(entry);
                }
            }
        }
        return members(texts, set, networks);
    }

    // The valid members of the HA partners' set.
    json peers(const json& list) {
        json out = json::array();
        if (!list.is_array()) return out;
        for (const json& value : list) {
            // Unlike members(), a null is not skipped quietly here: checked_peer refuses it and it
            // gets an error line.
            if (const auto text = checked_peer(value)) {
                out.push_back(*text);
            } else {
                log_.error("left out of the address set ha_peers: " + value.dump(),
                           "ipset.write_configuration");
            }
        }
        return out;
    }

    // id -> members for a map of the sets of a rule end's `type`.
    json keyed(const json& map, std::string_view type) {
        json out = json::object();
        if (!map.is_object()) return out;
        for (const auto& [id, list] : map.items()) {
            // The name serves as the test of the id and as the label in the log. The result stays
            // keyed by the bare id, because render puts the "u_", "g_" or "t_" prefix in front
            // itself.
            const auto name = helpers::sets::set_name(type, json(id));
            if (!name) {
                log_.error("left out an address set with the id " + json(id).dump(),
                           "ipset.write_configuration");
                // The id is dropped with its whole member list, and the loop goes on with the next
                // id.
                continue;
            }
            // Tags may hold networks, users and groups only single addresses. An id whose members
            // are all refused stays in the result with an empty list.
            out[id] = members(list, *name, type == "tag");
        }
        return out;
    }

private:
    helper::logger::Log& log_;
};

}  // namespace

// Every key but "ha_peers" is read with at(), so data that lacks one raises before anything is
// written. Values of the wrong shape do not raise; a false in place of a list or map comes out
// empty.
json Ipset::checked_data(const json& data, helper::logger::Log& log) {
    Checker check(log);
    const json& devices = data.at("devices");
    const json& networks = data.at("networks");

    json active = json::object();
    if (devices.at("active").is_object()) {
        // The MACs are the keys of a map, so each comes once: appended
        // without the map's look-up of an existing key, linear per insert.
        auto& entries = active.get_ref<json::object_t&>();
        for (const auto& [mac, address] : devices.at("active").get_ref<const json::object_t&>()) {
            if (address.is_null()) continue;
            if (const auto text = checked_member(address, false)) {
                // The MAC goes in as it came, since member_lines later writes this map's values
                // and not its keys.
                entries.json::object_t::Container::emplace_back(mac, *text);
            } else {
                log.error("left out of the address set active: " + address.dump(),
                          "ipset.write_configuration");
            }
        }
    }
    json vpn_entries = json::array();
    // "vpn_networks" may be false or a map without "client_vpns"; fields() below turns either into
    // an empty list.
    if (networks.at("vpn_networks").is_object())
        vpn_entries = member(networks.at("vpn_networks"), "client_vpns");

    // The connectors' remote networks may be selector keys rather than
    // networks; those are not addresses and are left out without a word.
    json connector = json::array();
    // This pass only filters, to keep selector keys out of the error log. The value is pushed as
    // it came, and members() below checks it a second time and stores the canonical form.
    if (networks.at("connector_remote_networks").is_array())
        for (const json& value : networks.at("connector_remote_networks"))
            if (checked_member(value, true)) connector.push_back(value);

    // Networks are let through only for the sets called with true. "wan_networks" takes the "ip"
    // of its entries and not their "network", so it holds single addresses.
    return json{
        {"devices",
         {{"active", std::move(active)},
          {"local", check.members(devices.at("local"), "local", false)},
          {"guest", check.members(devices.at("guest"), "guest", false)},
          {"bypass", check.members(devices.at("bypass"), "bypass", false)},
          {"bypassall", check.members(devices.at("bypassall"), "bypassall", false)},
          {"noinspection", check.members(devices.at("noinspection"), "noinspection", false)}}},
        {"users", check.keyed(data.at("users"), "user")},
        {"groups", check.keyed(data.at("groups"), "group")},
        {"networks",
         {{"internalnet", check.fields(networks.at("internalnet"), "network", "internalnet", true)},
          {"internal_gateways", check.members(networks.at("internal_gateways"), "internal_gateways", false)},
          {"connect_gateways", check.members(networks.at("connect_gateways"), "connect_gateways", false)},
          {"vpn_networks", check.fields(vpn_entries, "network", "vpn_networks", true)},
          {"lo_networks", check.members(networks.at("lo_networks"), "lo_networks", true)},
          {"edge_networks", check.members(networks.at("edge_networks"), "edge_networks", true)},
          {"wan_networks", check.fields(networks.at("wan_networks"), "ip", "wan_networks", false)},
          {"connector_remote_networks", check.members(connector, "connector_remote_networks", true)}}},
        {"captive_check", check.members(data.at("captive_check"), "captive_check", false)},
        {"vesk_services", check.members(data.at("vesk_services"), "vesk_services", false)},
        {"tags", check.keyed(data.at("tags"), "tag")},
        {"logo_ips", check.members(data.at("logo_ips"), "logo_ips", false)},
        {"cloud_communication_ips",
         check.members(data.at("cloud_communication_ips"), "cloud_communication_ips", false)},
        {"ha_peers", check.peers(data.contains("ha_peers") ? data.at("ha_peers") : json::array())},
    };
}

}  // namespace library::firewall::ipset
