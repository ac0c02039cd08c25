// The checks of a bridge's or VLAN's DHCP document.

#include "library/network/dhcp_document.hpp"

#include <cstdint>

#include "library/helper/errors.hpp"
#include "library/network/value_checks.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace library::network::network::detail {
namespace {

using platform::json_text::truthy;

// The server refuses a lease shorter than a minute, and with it the whole
// configuration of every LAN.
constexpr long long kMinLeaseTime = 60;
// The largest unsigned 32-bit number, 2^32 - 1, held as a long long because a signed 32-bit
// integer could not represent it.
constexpr long long kMaxLeaseTime = 4294967295LL;

// An absent key and an explicit null both come back as null, so the checks need one test for
// either. On a value that is no object, find gives end(), so that reads as null too.
json member(const json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? json(nullptr) : *found;
}

// Stops at the first problem found and returns its text. The order matters: the gateway and the
// netmask are checked first because the subnet worked out further down dereferences both without
// testing them again.
std::optional<std::string> server_problem(const json& server) {
    if (!server.is_object()) return "the server settings are no map";
    if (!checks::is_address(member(server, "gateway"), 4)) return "the gateway is no IPv4 address";
    const auto mask = checks::address(member(server, "netmask"), 4);
    if (!mask || !platform::ipaddr::is_contiguous_netmask(
                     static_cast<std::uint32_t>(platform::ipaddr::parse_ipv4(*mask).value)))
        return "the netmask is no dotted netmask";
    const json servers = member(server, "domain_name_servers");
    if (!servers.is_object()) return "the DNS servers are no map";
    for (const char* key : {"DNS1", "DNS2"}) {
        // The key itself is required, but an empty value under it is accepted as no server.
        if (!servers.contains(key)) return std::string(key) + " is missing";
        const json address = member(servers, key);
        if (truthy(address) && !checks::is_address(address, 4))
            return std::string(key) + " is no IPv4 address";
    }
    // The subnet the server makes of the gateway and the netmask: a pool
    // outside it the server refuses, and that LAN would hand out nothing.
    const auto mask_value = static_cast<std::uint32_t>(platform::ipaddr::parse_ipv4(*mask).value);
    const auto subnet_value =
        static_cast<std::uint32_t>(
            platform::ipaddr::parse_ipv4(*checks::address(member(server, "gateway"), 4)).value) &
        mask_value;
    const auto in_subnet = [&](const platform::ipaddr::Address& address) {
        return (static_cast<std::uint32_t>(address.value) & mask_value) == subnet_value;
    };
    const json pools = member(server, "pools");
    if (!pools.is_array()) return "the pools are no list";
    for (const auto& pool : pools) {
        const json range = pool.is_object() ? member(pool, "pool") : json(nullptr);
        const auto text = checks::text(range);
        const auto dash = text ? text->find('-') : std::string::npos;
        if (dash == std::string::npos) return "pool " + checks::shown(range) + " is no range first-last";
        const auto first =
            platform::ipaddr::address_of(platform::json_text::trimmed(text->substr(0, dash)), 4);
        const auto last =
            platform::ipaddr::address_of(platform::json_text::trimmed(text->substr(dash + 1)), 4);
        // Equal ends pass, which makes a pool of a single address.
        if (!first || !last || first->value > last->value)
            return "pool " + checks::shown(range) + " is no range first-last";
        if (!in_subnet(*first) || !in_subnet(*last))
            return "pool " + checks::shown(range) + " lies outside the subnet of the gateway and netmask";
    }
    const json lease_time = member(server, "lease_time");
    // A missing, null or zero lease time skips the range check and stands for the server's
    // default.
    if (truthy(lease_time) && !checks::whole_number(lease_time, kMinLeaseTime, kMaxLeaseTime))
        return "the lease time " + checks::shown(lease_time) + " is no number of seconds";
    const json options = member(server, "option_data");
    if (!options.is_null()) {
        if (!options.is_array()) return "the options are no list";
        for (const auto& option : options) {
            if (!option.is_object()) return "option " + checks::shown(option) + " is no map";
            const json code = member(option, "code");
            // Codes 0 and 255 are the pad and end markers of a DHCP packet and carry no option,
            // hence the range. An option without a code is let through.
            if (truthy(code) && !checks::whole_number(code, 1, 254))
                return "option code " + checks::shown(code) + " is no number from 1 to 254";
        }
    }
    return std::nullopt;
}

std::optional<std::string> relay_problem(const json& relay) {
    if (!relay.is_object()) return "the relay settings are no map";
    if (!checks::is_address(member(relay, "server_ip"), 4)) return "the relay server is no IPv4 address";
    if (!checks::is_interface_name(member(relay, "server_interface")))
        return "the relay's interface is no interface name";
    return std::nullopt;
}

}  // namespace

// Judges just the part that the mode names, so a `server` map left behind under mode "relay" or
// "disable" is not looked at.
std::optional<std::string> dhcp_problem(const json& dhcp) {
    if (!truthy(dhcp)) return std::nullopt;
    if (!dhcp.is_object()) return "the DHCP settings are no map";
    const json mode = member(dhcp, "mode");
    if (mode == "disable") return std::nullopt;
    if (mode == "server") return server_problem(member(dhcp, "server"));
    if (mode == "relay") return relay_problem(member(dhcp, "relay"));
    return "the DHCP mode " + checks::shown(mode) + " is not known";
}

// The check comes first because the conversions below dereference whole_number without testing it;
// they rely on dhcp_problem having accepted the same values.
json checked_dhcp(const json& dhcp) {
    if (dhcp_problem(dhcp)) throw library::helper::errors::ErrorText("m_network021", "Invalid dhcp provided");
    if (!truthy(dhcp) || dhcp.value("mode", json()) != "server") return dhcp;
    json stored = dhcp;
    json& server = stored["server"];
    // Looked up through member, since indexing a missing key with [] would insert a null lease
    // time into the stored document.
    if (truthy(member(server, "lease_time")))
        server["lease_time"] = *checks::whole_number(server["lease_time"]);
    if (server.contains("option_data") && server["option_data"].is_array())
        for (auto& option : server["option_data"])
            if (truthy(member(option, "code"))) option["code"] = *checks::whole_number(option["code"]);
    return stored;
}

}  // namespace library::network::network::detail
