#pragma once
// The DHCP document of a bridge or VLAN (the `dhcp` member of its `data`):
// checked before it is stored and again before the DHCP assembly uses it.
//
//   {"mode": "disable"}
//   {"mode": "relay", "relay": {"server_ip": <IPv4>, "server_interface": <interface>}}
//   {"mode": "server", "server": {"gateway": <IPv4>, "netmask": <dotted netmask>,
//     "domain_name_servers": {"DNS1": <IPv4 or "">, "DNS2": <IPv4 or "">},
//     "pools": [{"pool": "<first IPv4>-<last IPv4>"}, ...],
//     "lease_time": <seconds, 60 to 2^32-1, 0 for the default; optional>, "option_data": [{"code", "data"}, ...]}}
//
// An empty or null document is no DHCP at all and always passes.

#include <optional>
#include <string>

#include "library/network/network.hpp"

namespace library::network::network::detail {

// Why the document cannot be used, or nothing when it can.
std::optional<std::string> dhcp_problem(const json& dhcp);

// The document as it is stored: the lease time and option codes as integers.
// ErrorText m_network021 "Invalid dhcp provided" when it cannot be used.
json checked_dhcp(const json& dhcp);

}  // namespace library::network::network::detail
