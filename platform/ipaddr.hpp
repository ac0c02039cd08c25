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
#include <optional>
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

// Whether the address is one of loopback: 127/8, ::1, or 127/8 mapped into
// IPv6 (::ffff:127.x.y.z).
bool is_loopback(const Address& address);

// ---------------------------------------------------------------------------
// Checks of outside text: the value when the text is one, else nothing. A
// `version` of 4 or 6 asks for that family only; 0 takes either.

std::optional<Address> address_of(std::string_view text, int version = 0);
std::optional<Network> network_of(std::string_view text, bool strict = false, int version = 0);
// The same, written back in canonical form.
std::optional<std::string> canonical_address(std::string_view text, int version = 0);
std::optional<std::string> canonical_network(std::string_view text, bool strict = false, int version = 0);

// An address with the prefix length of its network: "192.0.2.7/24" (host
// bits kept). Without a "/" the full width, unless `prefix_required`. The
// prefix is digits only, at most the family's width.
struct PrefixedAddress {
    Address address;
    int prefix = 32;
};
std::optional<PrefixedAddress> prefixed_address(std::string_view text, int version = 0,
                                                bool prefix_required = false);

// A host or domain name (RFC 1123): dot-separated labels of 1 to 63
// letters, digits and "-", none starting or ending with "-"; 253 at most.
bool is_host_name(std::string_view name);

// A name the kernel takes for a network interface and that is safe as a
// path part and a command word: 1 to 15 letters, digits and ".-_:", not
// starting with "-", neither "." nor "..".
bool is_interface_name(std::string_view name);

}  // namespace platform::ipaddr
