#pragma once
// IPv4 netmask, prefix-length, range and network arithmetic, with validity
// and membership tests that also accept IPv6 text. Stateless functions.
//
// Errors: std::invalid_argument for text that cannot be read (the address
// reading raises platform::ipaddr::AddressValueError, one of its kind);
// std::out_of_range for a hexadecimal value above 32 bits.

#include <string>
#include <vector>

namespace library::helper::ip {

// Prefix length of a netmask text; fails with "invalid netmask given" when
// is_netmask refuses the text.
int netmask_to_cidr(const std::string& netmask);

// Dotted netmask of a prefix length (an integer, or its decimal text). Above
// 32 fails; a negative length gives 0.0.0.0.
std::string cidr_to_netmask(long long cidr);
std::string cidr_to_netmask(const std::string& cidr);

// Whether the text is a netmask as written in settings: contiguous ones, zero
// octets possibly written with several zeros, one final line end allowed.
bool is_netmask(const std::string& netmask);

bool is_ip(const std::string& ip);
// Whether the text is a network text with no host bits set (strict reading).
bool is_network(const std::string& network_addr);

// Membership in a network read strictly: host bits in `ip_net` fail.
bool is_ipaddress_in_network(const std::string& ip, const std::string& ip_net);

// Whether `ip` lies from `range_start` to `range_end`, both included. A range
// whose start lies above its end fails.
bool is_ipaddress_in_between_range(const std::string& ip, const std::string& range_start,
                                   const std::string& range_end);

// Network address (no prefix) of an address under a netmask, an inverted
// mask or a prefix length.
std::string ip_and_netmask_to_network_address(const std::string& ip, const std::string& netmask);
std::string ip_and_netmask_to_network_address(const std::string& ip, long long prefix_length);

// IPv4 address of a hexadecimal 32-bit value ("ffff0000", "0xff").
std::string hex2ip(const std::string& hex_ip);

// The fewest aligned networks, ascending, that cover exactly start..end.
std::vector<std::string> range_to_cidr(const std::string& start_ip, const std::string& end_ip);

}  // namespace library::helper::ip
