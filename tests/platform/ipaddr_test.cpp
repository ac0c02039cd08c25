/*
 * Table-driven tests of the text checks in platform::ipaddr: addresses, networks, addresses with a
 * prefix, host and interface names, and loopback. A row pairs an input with the canonical text,
 * prefix or verdict expected, where std::nullopt or false means the text is refused. A version of
 * 4 or 6 admits that family alone and 0 admits both. Many rows are near misses, such as a trailing
 * blank or newline, because a check must take the whole text or refuse it.
 */
#include "platform/ipaddr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace ipaddr = platform::ipaddr;

struct TextCase {
    const char* text;
    int version;
    std::optional<std::string> expected;
};

TEST(IpaddrChecks, Addresses) {
    const std::vector<TextCase> cases = {
        {"192.0.2.1", 0, "192.0.2.1"},
        {"192.0.2.1", 4, "192.0.2.1"},
        {"192.0.2.1", 6, std::nullopt},
        {"2001:DB8::1", 0, "2001:db8::1"},
        {"2001:db8::1", 4, std::nullopt},
        {"2001:db8::1", 6, "2001:db8::1"},
        {"192.0.2.01", 0, std::nullopt},
        {"192.0.2.256", 0, std::nullopt},
        {"192.0.2.1 ", 0, std::nullopt},
        {"192.0.2.1/32", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"host", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipaddr::canonical_address(c.text, c.version), c.expected) << c.text << " v" << c.version;
        EXPECT_EQ(ipaddr::address_of(c.text, c.version).has_value(), c.expected.has_value()) << c.text;
    }
}

struct NetworkCase {
    const char* text;
    bool strict;
    int version;
    std::optional<std::string> expected;
};

TEST(IpaddrChecks, Networks) {
    const std::vector<NetworkCase> cases = {
        {"10.0.0.0/24", true, 0, "10.0.0.0/24"},
        {"10.0.0.7/24", true, 0, std::nullopt},
        {"10.0.0.7/24", false, 0, "10.0.0.0/24"},
        {"10.0.0.0/255.255.255.0", false, 4, "10.0.0.0/24"},
        {"10.0.0.1", false, 0, "10.0.0.1/32"},
        {"0.0.0.0/0", false, 4, "0.0.0.0/0"},
        {"10.0.0.0/33", false, 0, std::nullopt},
        {"2001:db8::/32", false, 4, std::nullopt},
        {"2001:db8::/32", false, 6, "2001:db8::/32"},
        {"10.0.0.0/24\n", false, 0, std::nullopt},
        {"", false, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipaddr::canonical_network(c.text, c.strict, c.version), c.expected) << c.text;
}

// Stricter about the part after the slash than the network check: it must be plain digits within
// the family's range, so a dotted mask, "+8" and an empty prefix are refused.
TEST(IpaddrChecks, PrefixedAddresses) {
    struct Case {
        const char* text;
        int version;
        bool required;
        std::optional<int> prefix;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7/24", 4, false, 24},
        {"192.0.2.7", 4, false, 32},
        {"192.0.2.7", 4, true, std::nullopt},
        {"192.0.2.7/0", 4, false, 0},
        {"192.0.2.7/33", 4, false, std::nullopt},
        {"192.0.2.7/", 4, false, std::nullopt},
        {"192.0.2.7/+8", 4, false, std::nullopt},
        {"192.0.2.7/255.0.0.0", 4, false, std::nullopt},
        {"2001:db8::7/64", 4, false, std::nullopt},
        {"2001:db8::7/64", 0, true, 64},
        {"2001:db8::7/129", 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ipaddr::prefixed_address(c.text, c.version, c.required);
        // Comparing optionals keeps a valid /0 apart from refused text.
        EXPECT_EQ(parsed ? std::optional<int>(parsed->prefix) : std::nullopt, c.prefix) << c.text;
    }
    EXPECT_EQ(ipaddr::to_string(ipaddr::prefixed_address("192.0.2.7/24")->address), "192.0.2.7");
}

TEST(IpaddrChecks, Names) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters,
    // the longest host name allowed. One more "b" makes 254 while its label, at 62, is still
    // valid, so that row tests the total length alone.
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        std::string text;
        bool host;
        bool interface;
    };
    // The two checks overlap without one containing the other. Link names may hold underscores,
    // colons and empty labels but are short, so a label of 63 characters passes as a host alone;
    // "." and ".." are refused by both.
    const std::vector<Case> cases = {
        {"example.org", true, true},
        {"a-b.example", true, true},
        {"eth0", true, true},
        {"eth0.12", true, true},
        {"enp0s31f6:100.201", false, false},  // 17 characters: too long for a link name
        {"lo:dns", false, true},
        {"br_lan", false, true},
        {"-a.example", false, false},
        {"a-.example", false, true},
        {"a..b", false, true},
        {"example.", false, true},
        {".", false, false},
        {"..", false, false},
        {"", false, false},
        {label63, true, false},
        {label63 + "a", false, false},
        {long_name, true, false},
        {long_name + "b", false, false},
        {"a b", false, false},
        {"a/b", false, false},
        {"a\nb", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipaddr::is_host_name(c.text), c.host) << c.text;
        EXPECT_EQ(ipaddr::is_interface_name(c.text), c.interface) << c.text;
    }
}

TEST(Loopback, OnlyLoopbackAddressesOfEitherFamily) {
    for (const auto& [text, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                                   {"127.255.0.9", true},
                                                                                   {"::1", true},
                                                                                   {"::ffff:127.0.0.2", true},
                                                                                   {"128.0.0.1", false},
                                                                                   {"10.0.0.1", false},
                                                                                   {"::ffff:10.0.0.1", false},
                                                                                   {"::2", false},
                                                                                   {"fe80::1", false}})
        EXPECT_EQ(ipaddr::is_loopback(ipaddr::parse_address(text)), loopback) << text;
}

}  // namespace
