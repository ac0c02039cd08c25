// The validating entry points for the cloud's VLAN descriptions.

#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/network/dhcp_document.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using library::helper::errors::ErrorText;
using library::helper::helper::Helper;
using platform::json_text::truthy;
namespace ipaddr = platform::ipaddr;
namespace checks = library::network::checks;

// A row id or a description's id as an integer: an integer, or its text;
// anything else fails without a code.
long long id_number(const json& id) {
    if (const auto value = checks::loose_integer(id)) return *value;
    throw std::invalid_argument("the interface id " + library::helper::logger::text_form(id) +
                                " is no integer");
}

}  // namespace

bool upsert_vlan(const json& interface_info) {
    Log(detail::worker_tag())
        .debug("Vlan Interface is being updated with " +
                   library::helper::logger::text_form(detail::loggable_description(interface_info)),
               "Network.upsert_vlan");

    const json name_value = detail::description_member(interface_info, "name", "");
    if (!name_value.is_string()) throw std::invalid_argument("the name of a VLAN description is no text");
    const std::string name = name_value.get<std::string>();
    const std::string parent(platform::json_text::trimmed(std::string_view(name).substr(0, name.find('.'))));
    const auto last_dot = name.rfind('.');
    const std::string raw_vlan_id(
        platform::json_text::trimmed(last_dot == std::string::npos ? name : name.substr(last_dot + 1)));
    const json network = detail::description_member(interface_info, "network");
    const json ip = detail::description_member(interface_info, "ip");
    const json netmask = detail::description_member(interface_info, "netmask");
    const json data_text = detail::description_member(interface_info, "data", "{}");
    if (!data_text.is_string()) throw std::invalid_argument("the data of a VLAN description is no JSON text");
    const json data = json::parse(data_text.get<std::string>());  // decoded, not used further
    (void)data;
    const json dhcp = detail::description_member(interface_info, "dhcp");
    const json id = detail::description_member(interface_info, "id");

    // The parent reaches ifconfig and ip as a name: it must be one.
    if (!platform::ipaddr::is_interface_name(parent))
        throw ErrorText("m_network037", "Invalid parent name provided");
    if (raw_vlan_id.empty()) throw ErrorText("m_network039", "Invalid vlan id provided");
    // The number is written back in canonical form ("eth1.010" is eth1.10)
    // and must be one a VLAN can have.
    const auto vlan_number = checks::loose_integer(raw_vlan_id);
    if (!vlan_number || *vlan_number < checks::kMinVlan || *vlan_number > checks::kMaxVlan)
        throw ErrorText("m_network040", "Vlan id must be a integer");
    const std::string vlan_name = parent + "." + std::to_string(*vlan_number);
    if (!platform::ipaddr::is_interface_name(vlan_name))
        throw ErrorText("m_network037", "Invalid parent name provided");
    if (!truthy(network)) throw ErrorText("m_network041", "Network must be provided for vlan interface");
    if (!network.is_string()) throw ErrorText("m_network018", "Invlaid network provided");
    if (truthy(ip) && !ip.is_string()) throw ErrorText("m_network019", "Invalid ip provided");
    if (truthy(netmask) && !netmask.is_string()) throw ErrorText("m_network020", "Invalid netmask provided");
    const json stored_dhcp = detail::checked_dhcp(dhcp);

    // The addressing is checked in full before the rename clean-up below, so
    // a refused description leaves the VLAN it would replace in place.
    const auto parsed = ipaddr::parse_network(network.get<std::string>(), true);
    std::string address;
    if (truthy(ip)) {
        if (!parsed.contains(ipaddr::parse_address(ip.get<std::string>())))
            throw ErrorText("m_network042", "Provided ip does not match provided network");
        address = ip.get<std::string>();
    } else {
        if (parsed.size_minus_one() == 0)
            throw std::out_of_range("the network " + network.get<std::string>() + " has no second address");
        address = ipaddr::to_string(ipaddr::Address{parsed.first.version, parsed.first.value + 1});
    }
    const std::string mask = detail::dotted_netmask(parsed);
    if (truthy(netmask) && netmask.get<std::string>() != mask)
        throw ErrorText("m_network043", "Provided netmask does not match vlan network");

    // An id or name of another kind of row is refused before anything changes.
    detail::check_row_kind(json(id_number(id)), vlan_name, InterfaceTypes::vlan);
    // The same id under another name: the old sub-interface goes first.
    for (const auto& row : get_interfaces_info(nullptr)) {
        const json row_id = detail::description_member(row, "id");
        if (!truthy(row_id) || id_number(row_id) != id_number(id)) continue;
        if (detail::description_member(row, "name") != json(vlan_name)) Vlan(row_id).destroy();
    }

    Vlan vlan(id);
    vlan.id = id;
    vlan.name = vlan_name;
    const auto mac = Helper::get_interface_mac_from_system(vlan_name);
    vlan.mac = mac ? json(*mac) : json(nullptr);
    if (vlan.network != network) vlan.network = network;
    vlan.ip = vlan.gateway = address;
    vlan.netmask = truthy(netmask) ? netmask : json(mask);
    vlan.set_dhcp_config(stored_dhcp);
    if (!vlan.exists) {
        vlan.parent = parent;
        vlan.vlan_id = *vlan_number;
        vlan.create();
    }
    vlan.save();
    vlan.down();
    vlan.up();
    return true;
}

bool delete_vlan(const json& interface_id) {
    // Converted as delete_bridge converts its id: "12abc" is no id.
    const long long id = detail::delete_request_id(interface_id, "Invalid id provided");
    Vlan vlan(id);
    if (vlan.exists) return vlan.destroy();
    throw detail::no_such_interface(id);
}

}  // namespace library::network::network
