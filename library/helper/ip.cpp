/*
 * Converts between IPv4 netmasks, prefix lengths, hexadecimal values and address ranges, and tests
 * addresses against networks and ranges. Address and network texts are parsed by platform::ipaddr,
 * while netmask, decimal and hexadecimal texts are read by the code here. Results are computed as
 * integers and turned into dotted text at the end. The plain validity tests answer false for bad
 * text; the conversions and membership tests throw instead. No state is kept between calls apart
 * from the netmask pattern, which is built once.
 */
#include "library/helper/ip.hpp"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "platform/ipaddr.hpp"

namespace library::helper::ip {
namespace {

namespace addr = platform::ipaddr;

const std::regex& netmask_pattern() {
    static const std::regex pattern(
        "(((255\\.){3}(255|254|252|248|240|224|192|128|0+))|"
        "((255\\.){2}(255|254|252|248|240|224|192|128|0+)\\.0)|"
        "((255\\.)(255|254|252|248|240|224|192|128|0+)(\\.0+){2})|"
        "((255|254|252|248|240|224|192|128|0+)(\\.0+){3}))");
    return pattern;
}

// Returns a view into the caller's text, so it must not outlive that text. A text of blanks alone
// gives an empty view.
std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

// Reads a decimal integer the way settings write it: blanks around it and
// one sign allowed, nothing else.
long long decimal(std::string_view text) {
    const std::string_view body = strip(text);
    std::size_t i = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
    // Refuses an empty text or a lone sign. The limit of 18 digits, leading zeros included, keeps
    // the value below 10^18, so the sum cannot overflow a long long.
    if (i == body.size() || body.size() - i > 18)
        throw std::invalid_argument("invalid literal for int(): '" + std::string(text) + "'");
    long long value = 0;
    for (; i < body.size(); ++i) {
        if (body[i] < '0' || body[i] > '9')
            throw std::invalid_argument("invalid literal for int(): '" + std::string(text) + "'");
        value = value * 10 + (body[i] - '0');
    }
    return body[0] == '-' ? -value : value;
}

std::string dotted(uint32_t value) {
    return addr::to_string(addr::Address{4, value});
}

}  // namespace

bool is_netmask(const std::string& netmask) {
    std::string_view text = netmask;
    // "$" also matches before one final line end.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::regex_match(text.begin(), text.end(), netmask_pattern());
}

int netmask_to_cidr(const std::string& netmask) {
    if (!is_netmask(netmask)) throw std::invalid_argument("invalid netmask given");
    int ones = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = netmask.find('.', start);
        // Without a further dot the part runs to the end of the text. It may then include the line
        // end that is_netmask allows, which decimal strips.
        const auto part =
            std::string_view(netmask).substr(start, dot == std::string::npos ? dot : dot - start);
        ones += __builtin_popcountll(static_cast<unsigned long long>(decimal(part)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return ones;
}

std::string cidr_to_netmask(long long cidr) {
    if (cidr > 32) throw std::invalid_argument("negative shift count");
    const long long shift = 32 - cidr;
    // For 20 the shift is 12, which leaves 0xFFFFF000, or 255.255.240.0. The zero branch serves
    // length 0 and negative lengths, whose shift could otherwise reach the width of the type,
    // where shifting is undefined.
    const uint64_t mask = shift >= 32 ? 0 : ((uint64_t{0xFFFFFFFF} >> shift) << shift);
    return dotted(static_cast<uint32_t>(mask));
}

std::string cidr_to_netmask(const std::string& cidr) {
    return cidr_to_netmask(decimal(cidr));
}

// Only AddressValueError means "no"; any other exception passes through to the caller.
bool is_ip(const std::string& ip) {
    try {
        addr::parse_address(ip);
        return true;
    } catch (const addr::AddressValueError&) {
        return false;
    }
}

bool is_network(const std::string& network_addr) {
    try {
        addr::parse_network(network_addr, true);
        return true;
    } catch (const addr::AddressValueError&) {
        return false;
    }
}

// Unlike is_ip and is_network, this lets parse errors through, so false means a valid address
// outside a valid network.
bool is_ipaddress_in_network(const std::string& ip, const std::string& ip_net) {
    const auto address = addr::parse_address(ip);
    return addr::parse_network(ip_net, true).contains(address);
}

bool is_ipaddress_in_between_range(const std::string& ip, const std::string& range_start,
                                   const std::string& range_end) {
    const auto start = addr::parse_address(range_start);
    const auto end = addr::parse_address(range_end);
    if (start.version != end.version) throw addr::AddressValueError("range bounds of different families");
    if (start.value > end.value) throw addr::AddressValueError("range start above range end");
    const auto address = addr::parse_address(ip);
    return address.version == start.version && start.value <= address.value && address.value <= end.value;
}

std::string ip_and_netmask_to_network_address(const std::string& ip, const std::string& netmask) {
    return addr::to_string(addr::parse_network(ip + "/" + netmask, false).first);
}

std::string ip_and_netmask_to_network_address(const std::string& ip, long long prefix_length) {
    return ip_and_netmask_to_network_address(ip, std::to_string(prefix_length));
}

std::string hex2ip(const std::string& hex_ip) {
    std::string_view body = strip(hex_ip);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // A bare "0x" becomes empty here and fails on the next line, while a single "0" is kept as a
    // digit.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) body.remove_prefix(2);
    if (body.empty()) throw std::invalid_argument("invalid literal for int() with base 16: '" + hex_ip + "'");
    uint64_t value = 0;
    bool too_large = false;
    for (char c : body) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0)
            throw std::invalid_argument("invalid literal for int() with base 16: '" + hex_ip + "'");
        value = value * 16 + static_cast<uint64_t>(digit);
        // The loop goes on after the value is too large, so a bad digit further along is still
        // reported as invalid text and not as out of range.
        if (value > 0xFFFFFFFFull) {
            too_large = true;
            value = 0x100000000ull;  // keeps the sum from overflowing on long texts
        }
    }
    // A minus sign is tolerated only before zero, so "-0" gives 0.0.0.0.
    if (too_large || (negative && value != 0)) throw std::out_of_range("argument out of range");
    return dotted(static_cast<uint32_t>(value));
}

std::vector<std::string> range_to_cidr(const std::string& start_ip, const std::string& end_ip) {
    const uint64_t start = addr::parse_ipv4(start_ip).value;
    const uint64_t end = addr::parse_ipv4(end_ip).value;
    if (end < start) throw std::invalid_argument("last IP address must be greater than first");
    std::vector<std::string> networks;
    uint64_t current = start;
    while (current <= end) {
        const int trailing_zeros = current == 0 ? 32 : __builtin_ctzll(current);
        const int fits = 63 - __builtin_clzll(end - current + 1);
        const int bits = std::min(trailing_zeros, fits);
        networks.push_back(dotted(static_cast<uint32_t>(current)) + "/" + std::to_string(32 - bits));
        const uint64_t block = uint64_t{1} << bits;
        if (current + block - 1 == 0xFFFFFFFFull) break;
        current += block;
    }
    return networks;
}

}  // namespace library::helper::ip
