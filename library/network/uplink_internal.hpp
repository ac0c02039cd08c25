#pragma once
// What the Ethernet and PPPoE uplink sources share: the numbers of an uplink
// (routing mark, MTU) converted and checked, and small readers of row maps.

#include <optional>
#include <string>

#include "library/network/network.hpp"
#include "library/network/rows_and_commands.hpp"
#include "platform/template.hpp"

namespace library::network::network::detail {

// The largest mark whose table (100 + mark) is still a table number.
inline constexpr long long kLargestMark = 0xFFFFFFFFLL - 100;

std::string text_or_empty(const json& value);
// A routing mark as the number it names (1 to kLargestMark), if it is one.
std::optional<long long> routing_mark_number(const json& mark);
// Why a routing mark cannot name a table, or nothing when it can.
std::optional<std::string> mark_problem(const json& mark);
// An MTU as the number it is (68 to 65535), if it is one.
std::optional<long long> mtu_number(const json& mtu);
// Checks an uplink's VLAN id, MTU and routing mark, each when it is set (the
// MTU always when `mtu_required`), and converts them in place to the integers
// they are, so that they are stored and rendered only as numbers. False after
// an error line under `definer`; nothing is converted then.
bool convert_uplink_numbers(Log& log, const std::string& definer, json& vlan_id, json& mtu, json& mark,
                            bool mtu_required);
// Strict rendering with the filter "sh" (one shell word).
platform::templates::Options script_options();
// The key of an uplink's `wan` document.
std::string text_form_of_id(const json& id);
json decoded_static(const json& value);
// The dotted netmask of a netmask given dotted or as a prefix length, for an
// IPv4 address; nothing when it is neither or the address is none.
std::optional<std::string> dotted_mask(const json& address, const json& netmask);
// A lower-case word (a letter, then letters, digits, "_"; at most 32), as an
// MPTCP mode must be to reach the interfaces file.
bool plain_word(const json& value);
// The device a PPPoE uplink dials on: its carrier, or with a VLAN and a
// carrier without "." the sub-interface "<carrier>.<vlan_id>". Nothing for a
// carrier, VLAN id or sub-interface name that is not one.
std::optional<std::string> pppoe_device(const json& physical_interface, const json& vlan_id);

}  // namespace library::network::network::detail
