#pragma once
// What the Ethernet and PPPoE uplink sources share: checks of the values that
// reach paths and command lines, and small readers of row maps.

#include <optional>
#include <string>

#include "library/network/network.hpp"
#include "platform/template.hpp"

namespace library::network::network::detail {

// The value under `key`, or `fallback` when the map has no such key.
json field(const json& record, const char* key, const json& fallback);
std::string text_or_empty(const json& value);
// An integer as stored (a number without a fraction, or its decimal text).
std::optional<long long> integer_of(const json& value);
// Why a routing mark cannot name a table, or nothing when it can.
std::optional<std::string> mark_problem(const json& mark);
bool is_address(const json& value);
bool is_network(const json& value);
// Strict rendering with the filter "sh" (one shell word).
platform::templates::Options script_options();
// The key of an uplink's `wan` document.
std::string text_form_of_id(const json& id);
json decoded_static(const json& value);
// The device a PPPoE uplink dials on: its carrier, or with a VLAN and a
// carrier without "." the sub-interface "<carrier>.<vlan_id>". Nothing for a
// carrier, VLAN id or sub-interface name that is not one.
std::optional<std::string> pppoe_device(const json& physical_interface, const json& vlan_id);

}  // namespace library::network::network::detail
