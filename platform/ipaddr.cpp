/*
 * Reads, checks and prints IPv4 and IPv6 addresses and networks, holding both families as an
 * integer beside a version number. The read_ functions report bad text as nullopt; the parse_
 * functions build on them and throw AddressValueError through refuse. The checks in the lower half
 * catch that error and give nullopt again, adding an optional demand on the version. Networks made
 * by parse_network have their host bits cleared, which last() and contains() count on. Host and
 * interface names are checked by character and length alone, without any lookup.
 */
#include "platform/ipaddr.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace platform::ipaddr {
namespace {

[[noreturn]] void refuse(std::string_view what, std::string_view text) {
    throw AddressValueError(std::string(what) + ": '" + std::string(text) + "'");
}

// Empty text is not a number here, which is what turns away "1..2.3" and a bare "/" suffix.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> read_ipv4(std::string_view text) {
    uint32_t value = 0;
    int fields = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The limit of three digits also keeps std::stoi from overflowing. A leading zero is
        // refused because some readers take "010" as octal.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        const int octet = std::stoi(std::string(part));
        if (octet > 255) return std::nullopt;
        value = (value << 8) | static_cast<uint32_t>(octet);
        ++fields;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (fields != 4) return std::nullopt;
    return value;
}

// Empty text gives an empty list, not a failure, since either side of "::" may be empty. An empty
// group inside other text, as in "1:" or ":1", is refused.
std::optional<std::vector<uint16_t>> read_hex_groups(std::string_view text) {
    std::vector<uint16_t> groups;
    if (text.empty()) return groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        const std::string_view part =
            text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (part.empty() || part.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            const int digit = hex_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<uint16_t>(value));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return groups;
}

std::optional<uint128> read_ipv6(std::string_view text) {
    // 45 is the longest form: six groups of four digits with their colons (30) and a dotted quad
    // of 15.
    if (text.size() < 2 || text.size() > 45) return std::nullopt;
    // A trailing dotted quad stands for the last two groups.
    std::optional<uint32_t> tail;
    const std::size_t last_colon = text.rfind(':');
    if (last_colon == std::string_view::npos) return std::nullopt;
    if (text.find('.', last_colon) != std::string_view::npos) {
        tail = read_ipv4(text.substr(last_colon + 1));
        if (!tail) return std::nullopt;
        text = text.substr(0, last_colon + 1);
        const bool ends_in_gap = text.size() >= 2 && text.substr(text.size() - 2) == "::";
        if (!ends_in_gap) text.remove_suffix(1);
    }
    const int wanted = tail ? 6 : 8;
    const std::size_t gap = text.find("::");
    std::vector<uint16_t> head, rest;
    if (gap == std::string_view::npos) {
        auto groups = read_hex_groups(text);
        if (!groups || static_cast<int>(groups->size()) != wanted) return std::nullopt;
        head = *groups;
    } else {
        // Searching from gap + 1 catches ":::" as well as a second "::" further on.
        if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        auto before = read_hex_groups(text.substr(0, gap));
        auto after = read_hex_groups(text.substr(gap + 2));
        if (!before || !after) return std::nullopt;
        // The gap has to stand for at least one group, so eight written groups plus "::" are
        // refused.
        if (static_cast<int>(before->size() + after->size()) > wanted - 1) return std::nullopt;
        head = *before;
        // Zeros fill the gap up to where the right side begins. For "1::2:3" the head {1} grows to
        // 6 groups, and {2, 3} completes the 8.
        head.resize(static_cast<std::size_t>(wanted) - after->size(), 0);
        head.insert(head.end(), after->begin(), after->end());
    }
    uint128 value = 0;
    for (uint16_t group : head) value = (value << 16) | group;
    if (tail) value = (value << 32) | *tail;
    return value;
}

std::optional<int> prefix_from_mask(uint32_t mask) {
    if (is_contiguous_netmask(mask)) return __builtin_popcount(mask);
    if (is_contiguous_netmask(~mask)) return 32 - __builtin_popcount(mask);
    return std::nullopt;
}

// Ones in the bits below the prefix: an IPv4 /24 gives 0xff. Only the width of `family` is used,
// and `prefix` must lie between 0 and that width.
uint128 host_mask(const Address& family, int prefix) {
    const int host_bits = family.width() - prefix;
    if (host_bits == 0) return 0;
    // Shifting a 128-bit value by 128 is undefined, so the IPv6 /0 needs its own answer.
    if (host_bits == 128) return ~uint128(0);
    return (uint128(1) << host_bits) - 1;
}

}  // namespace

bool is_contiguous_netmask(uint32_t mask) {
    const uint32_t inverted = ~mask;
    // A contiguous mask inverts to a solid run of low ones, and adding 1 then shares no bit with
    // it: 0xff & 0x100 is 0. A hole in the mask leaves a common bit.
    return (inverted & (inverted + 1)) == 0;
}

bool is_loopback(const Address& address) {
    if (address.version == 4) return (address.value >> 24) == 127;
    const uint128 mapped = uint128{0xffff} << 32;
    return address.value == 1 || (address.value >> 24) == ((mapped >> 24) | 127);
}

Address parse_ipv4(std::string_view text) {
    const auto value = read_ipv4(text);
    if (!value) refuse("not an IPv4 address", text);
    return Address{4, *value};
}

Address parse_address(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return parse_ipv4(text);
    const auto value = read_ipv6(text);
    if (!value) refuse("not an IPv6 address", text);
    return Address{6, *value};
}

Network parse_network(std::string_view text, bool strict) {
    const std::size_t slash = text.find('/');
    // Without a slash, substr takes the whole text and the prefix stays at full width, so a plain
    // address is a network of one.
    const Address address = parse_address(text.substr(0, slash));
    int prefix = address.width();
    if (slash != std::string_view::npos) {
        const std::string_view suffix = text.substr(slash + 1);
        if (all_digits(suffix) && suffix.size() <= 3) {
            prefix = std::stoi(std::string(suffix));
            if (prefix > address.width()) refuse("prefix length out of range", text);
        } else if (address.version == 4) {
            const auto mask = read_ipv4(suffix);
            const auto from_mask = mask ? prefix_from_mask(*mask) : std::nullopt;
            if (!from_mask) refuse("not a valid netmask", text);
            prefix = *from_mask;
        } else {
            refuse("not a valid prefix length", text);
        }
    }
    const uint128 hosts = host_mask(address, prefix);
    if (strict && (address.value & hosts) != 0) refuse("host bits set", text);
    return Network{Address{address.version, address.value & ~hosts}, prefix};
}

Address Network::last() const {
    return Address{first.version, first.value | host_mask(first, prefix)};
}

// One less than the number of addresses, because the full count of an IPv6 /0, 2^128, would not
// fit in uint128.
uint128 Network::size_minus_one() const {
    return host_mask(first, prefix);
}

bool Network::contains(const Address& address) const {
    return address.version == first.version && first.value <= address.value && address.value <= last().value;
}

bool Network::contains(const Network& other) const {
    return other.first.version == first.version && first.value <= other.first.value &&
           other.last().value <= last().value;
}

std::string to_string(const Address& address) {
    if (address.version == 4) {
        const auto v = static_cast<uint32_t>(address.value);
        return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
               std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
    }
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i)
        groups[static_cast<std::size_t>(i)] =
            static_cast<unsigned>((address.value >> (16 * (7 - i))) & 0xffff);
    // RFC 5952: the longest run (of two or more) of zero groups, the first
    // one on a tie, becomes "::".
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict ">" keeps the first of two equally long runs.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // "::" already ends in a colon, so the group after it gets no separator of its own.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[static_cast<std::size_t>(i)]);
        out += buffer;
    }
    return out;
}

std::string to_string(const Network& network) {
    return to_string(network.first) + "/" + std::to_string(network.prefix);
}

// ---------------------------------------------------------------------------
// Checks

namespace {

bool of_version(const Address& address, int version) {
    return version == 0 || address.version == version;
}

}  // namespace

// A `version` of 0 admits either family. An address of the wrong family falls through to the same
// nullopt as unreadable text.
std::optional<Address> address_of(std::string_view text, int version) {
    try {
        const Address address = version == 4 ? parse_ipv4(text) : parse_address(text);
        if (of_version(address, version)) return address;
    } catch (const AddressValueError&) {
    }
    return std::nullopt;
}

std::optional<Network> network_of(std::string_view text, bool strict, int version) {
    try {
        const Network network = parse_network(text, strict);
        if (of_version(network.first, version)) return network;
    } catch (const AddressValueError&) {
    }
    return std::nullopt;
}

// Parsing and printing again brings different spellings to one: "2001:DB8:0:0:0:0:0:1" becomes
// "2001:db8::1".
std::optional<std::string> canonical_address(std::string_view text, int version) {
    const auto address = address_of(text, version);
    if (!address) return std::nullopt;
    return to_string(*address);
}

std::optional<std::string> canonical_network(std::string_view text, bool strict, int version) {
    const auto network = network_of(text, strict, version);
    if (!network) return std::nullopt;
    return to_string(*network);
}

std::optional<PrefixedAddress> prefixed_address(std::string_view text, int version, bool prefix_required) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos && prefix_required) return std::nullopt;
    const auto address = address_of(text.substr(0, slash), version);
    if (!address) return std::nullopt;
    if (slash == std::string_view::npos) return PrefixedAddress{*address, address->width()};
    const std::string_view digits = text.substr(slash + 1);
    if (!all_digits(digits) || digits.size() > 3) return std::nullopt;
    const int prefix = std::stoi(std::string(digits));
    if (prefix > address->width()) return std::nullopt;
    return PrefixedAddress{*address, prefix};
}

bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        const std::size_t length = end - start;
        // The length test has to come first: after a trailing dot `start` equals the name's size,
        // and name[start] would read past the end. Such a name is refused for its empty last
        // label.
        if (length == 0 || length > 63 || name[start] == '-' || name[end - 1] == '-') return false;
        for (std::size_t i = start; i < end; ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_interface_name(std::string_view name) {
    // The kernel refuses "." and ".." too: a path would take them for folders.
    if (name.empty() || name.size() > 15 || name[0] == '-' || name == "." || name == "..") return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':'))
            return false;
    return true;
}

}  // namespace platform::ipaddr
