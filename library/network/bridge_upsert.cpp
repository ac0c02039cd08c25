// The validating entry points for the cloud's bridge descriptions.

#include <algorithm>
#include <set>

#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/network/dhcp_document.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using library::helper::errors::ErrorText;
using library::helper::helper::Helper;
using platform::json_text::truthy;
namespace ipaddr = platform::ipaddr;
namespace checks = library::network::checks;

using detail::filled;

// A list in the notation the logs use: ['a', 'b'].
std::string list_text(const std::vector<std::string>& names) {
    std::string text = "[";
    // The separator is added from the second name on: eth0 and eth1 give ['eth0', 'eth1'], and no
    // names give [].
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
    return text + "]";
}

using detail::dotted_netmask;

// A value that is not text, such as a null network, raises the address error with the value shown
// in its message.
ipaddr::Network strict_network(const json& text) {
    if (!text.is_string())
        throw ipaddr::AddressValueError(library::helper::logger::text_form(text) +
                                        " does not appear to be an IPv4 or IPv6 network");
    return ipaddr::parse_network(text.get<std::string>(), true);
}

// The given ip inside the network, else m_network025.
std::string checked_ip(const json& ip, const ipaddr::Network& network) {
    // An ip that does not parse raises from here, before the range check. The caller gets back the
    // text as given, not a rewritten form.
    const auto address = ipaddr::parse_address(ip.get<std::string>());
    if (!network.contains(address))
        throw ErrorText("m_network025", "Provided ip does not match with the bridge network");
    return ip.get<std::string>();
}

// The id of a description: an integer, or a text holding one.
long long checked_id(const json& id) {
    // Tested before the type, so null or empty text gives m_network010, while a value such as 3.5
    // or [1] goes on to m_network011.
    if (!truthy(id)) throw ErrorText("m_network010", "Invalid id provided");
    if (!id.is_string() && !id.is_number_integer())
        throw ErrorText("m_network011", "Bridge id must be string or integer");
    const auto value = checks::loose_integer(id);
    if (!value) throw ErrorText("m_network010", "Invalid id provided");
    return *value;
}

}  // namespace

// Works in two halves. Everything up to the choice of addresses only reads and checks, so a
// refused description leaves host and database as they were; from create() on, both are changed.
// Refusals are raised, and the only value returned is true.
bool upsert_bridge(const json& interface_info) {
    Log(detail::worker_tag())
        .debug("Bridge Interface is being updated with " +
                   library::helper::logger::text_form(detail::loggable_description(interface_info)),
               "Network.upsert_bridge");

    const json name = detail::description_member(interface_info, "name");
    std::vector<json> members;
    const json wanted = detail::description_member(interface_info, "virtual_interfaces");
    // Each entry is a description of its own, of which only the name is used. Null counts as no
    // list, and any other type is refused.
    if (wanted.is_array())
        for (const auto& entry : wanted) members.push_back(detail::description_member(entry, "name"));
    else if (!wanted.is_null())
        throw std::invalid_argument("virtual_interfaces is no list");
    const json ip = detail::description_member(interface_info, "ip");
    const json netmask = detail::description_member(interface_info, "netmask");
    const json network = detail::description_member(interface_info, "network");
    // The data member is JSON text inside the description, so it is parsed separately. A missing
    // member counts as the text {}, but an explicit null is refused.
    const json data_text =
        interface_info.is_object() && interface_info.contains("data") ? interface_info["data"] : json("{}");
    if (!data_text.is_string())
        throw std::invalid_argument("the data of a bridge description is no JSON text");
    const json data = json::parse(data_text.get<std::string>());
    if (!data.is_object()) throw std::invalid_argument("the data of a bridge description is no JSON object");
    const json dhcp = detail::description_member(data, "dhcp");

    const long long id = checked_id(detail::description_member(interface_info, "id"));
    if (!checks::is_interface_name(name)) throw ErrorText("m_network012", "Invalid name provided");
    const std::string bridge_name = name.get<std::string>();
    // Null or empty values pass these three checks and count as not given; the branches below
    // decide what takes their place.
    if (truthy(network) && !network.is_string()) throw ErrorText("m_network018", "Invlaid network provided");
    if (truthy(ip) && !ip.is_string()) throw ErrorText("m_network019", "Invalid ip provided");
    if (truthy(netmask) && !netmask.is_string()) throw ErrorText("m_network020", "Invalid netmask provided");
    const json stored_dhcp = detail::checked_dhcp(dhcp);
    // Member names reach brctl, ifup and ifdown: refuse a bad one before
    // anything changes.
    std::vector<std::string> member_names;
    for (const auto& entry : members) {
        if (!checks::is_interface_name(entry))
            throw ErrorText("m_network009", filled("Failed to enslave %s to %s",
                                                   {library::helper::logger::text_form(entry), bridge_name}));
        member_names.push_back(entry.get<std::string>());
    }

    Bridge bridge(id);
    // The constructor prefers the stored address; here the host's current one replaces it, or null
    // if the host has no such interface. create() reads it again for a new bridge.
    const auto mac = Helper::get_interface_mac_from_system(bridge_name);
    bridge.mac = mac ? json(*mac) : json(nullptr);
    bridge.id = id;
    // A new bridge has no stored network to fall back on, and the branch without a network needs
    // one.
    if (!bridge.exists && !truthy(network))
        throw ErrorText("m_network029", "Network must be provided to create a new bridge");

    if (truthy(network)) {
        if (bridge.network != network) bridge.network = network;
        bridge.name = bridge_name;
        const auto parsed = strict_network(bridge.network);
        if (truthy(ip)) {
            // The bridge is the gateway of its own LAN, so both fields take the same address.
            bridge.ip = bridge.gateway = checked_ip(ip, parsed);
        } else {
            if (parsed.size_minus_one() == 0)
                throw std::out_of_range("the network " + network.get<std::string>() +
                                        " has no first host address");
            const std::string first_host =
                ipaddr::to_string(ipaddr::Address{parsed.first.version, parsed.first.value + 1});
            bridge.ip = bridge.gateway = first_host;
        }
        const std::string mask = dotted_netmask(parsed);
        if (truthy(netmask)) {
            if (mask != netmask.get<std::string>())
                throw ErrorText("m_network026", "Provided netmask does not match bridge network");
            bridge.netmask = netmask;
        } else {
            bridge.netmask = mask;
        }
        bridge.set_dhcp_config(stored_dhcp);
    } else {
        // Only an existing bridge gets here. Its stored name, network and netmask stay, a given ip
        // must lie inside the stored network, and without one the stored ip and gateway stay too.
        const auto parsed = strict_network(bridge.network);
        if (truthy(ip)) bridge.ip = bridge.gateway = checked_ip(ip, parsed);
        bridge.set_dhcp_config(stored_dhcp);
    }

    // The host bridge must be there before brctl can add ports to it; its row follows in save().
    if (!bridge.exists) bridge.create();

    // An empty or missing member list leaves the present membership alone; it does not empty the
    // bridge.
    if (!member_names.empty()) {
        const std::set<std::string> kept(member_names.begin(), member_names.end());
        // Names the bridge has but the description lacks. With members eth1 and eth2 and a wanted
        // list of eth2 and eth3, eth1 leaves, eth2 is untouched and eth3 joins. They are collected
        // first because the loop below erases from `slaves`, which would invalidate an iteration
        // over it.
        const std::set<std::string> leaving = [&] {
            std::set<std::string> names;
            for (const auto& slave : bridge.slaves)
                if (!kept.count(slave)) names.insert(slave);
            return names;
        }();
        for (const auto& slave : leaving) {
            bridge.log.info("Trying to liberate " + slave, "Network.update_bridge");
            bridge.liberate(slave);
            // save() enslaves every name in `slaves` that has another master, so a released port
            // left in the list would be bound again.
            bridge.slaves.erase(std::remove(bridge.slaves.begin(), bridge.slaves.end(), slave),
                                bridge.slaves.end());
        }
        for (const auto& wanted_member : member_names) {
            if (std::find(bridge.slaves.begin(), bridge.slaves.end(), wanted_member) != bridge.slaves.end())
                continue;
            bridge.log.info("Trying to enslave " + wanted_member + " to " + bridge.name,
                            "Network.update_bridge");
            // A failure is raised before save() and restart(); member changes already made stay in
            // place.
            if (!bridge.enslave(wanted_member))
                throw ErrorText("m_network009",
                                filled("Failed to enslave %s to %s", {wanted_member, bridge_name}));
        }
    }
    bridge.log.info("SLAVES LIST FOR BRIDGE " + list_text(bridge.slaves), "Network.update_bridge");
    // Saved before the restart, so the bridge row is already stored when the link is restarted.
    bridge.save();
    bridge.restart();
    return true;
}

// An unknown id is raised as an error, so a false result comes from destroy() alone.
bool delete_bridge(const json& bridge_id) {
    const long long id = detail::delete_request_id(bridge_id, "Invalid bridge_id provided");
    Bridge bridge(id);
    if (bridge.exists) return bridge.destroy();
    throw detail::no_such_interface(id);
}

}  // namespace library::network::network
