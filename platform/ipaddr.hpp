#pragma once
// IPv4 and IPv6 address and network arithmetic on plain integers.
//
// Address text: the dotted quad (four decimal fields 0..255, no leading
// zeros) or RFC 4291 text (no zone suffix). Written back as a dotted quad or
// in RFC 5952 compressed lower-case form.
//
// Network text: an address, optionally "/" and a suffix. Digits only: the
// prefix length. For IPv4 a dotted quad also serves: a netmask (ones then
// zeros) gives its number of ones, otherwise an inverted mask (zeros then
// ones) gives its number of zeros. No suffix: the full width. Strict reading
// refuses host bits below the prefix; lenient reading clears them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::ipaddr {

using uint128 = unsigned __int128;

// Text that is no valid address (or network) of the family asked for.
class AddressValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct Address {
    int version = 4;  // 4 or 6
    uint128 value = 0;

    int width() const { return version == 4 ? 32 : 128; }
    friend bool operator==(const Address&, const Address&) = default;
};

struct Network {
    Address first;  // the network address: host bits are always clear
    int prefix = 32;

    Address last() const;
    uint128 size_minus_one() const;  // number of addresses, less one
    bool contains(const Address& address) const;
    bool contains(const Network& other) const;  // `other` lies within this network
};

Address parse_address(std::string_view text);
Address parse_ipv4(std::string_view text);
Network parse_network(std::string_view text, bool strict);

std::string to_string(const Address& address);
std::string to_string(const Network& network);

// Whether the 32 bits are a run of ones followed by a run of zeros.
bool is_contiguous_netmask(uint32_t mask);

}  // namespace platform::ipaddr
