/*
 * Pins the address helpers with tables of input and expected result: conversion between netmask
 * and prefix length, tests of addresses and networks, membership, and ranges split into networks.
 * The checks that classify text answer false for bad input, whereas the conversions and membership
 * tests raise. Accepted spellings are pinned as well, such as a trailing newline, extra zeros or a
 * prefix given as text.
 */
#include "library/helper/ip.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/ipaddr.hpp"

namespace ip = library::helper::ip;

TEST(NetmaskToCidr, ValidMasks) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"255.255.255.0", 24},   {"0.0.0.0", 0},         {"255.255.255.255", 32}, {"255.255.254.0", 23},
        {"255.255.255.0\n", 24}, {"255.255.255.00", 24}, {"255.128.00.000", 9},   {"255.255.0.00", 16},
        {"0000.0.0.0", 0},       {"255.255.128.0", 17},  {"128.0.0.0", 1},        {"255.255.255.254", 31},
    };
    for (const auto& [mask, prefix] : cases) {
        EXPECT_TRUE(ip::is_netmask(mask)) << mask;
        EXPECT_EQ(ip::netmask_to_cidr(mask), prefix) << mask;
    }
}

TEST(NetmaskToCidr, InvalidMasks) {
    for (const std::string mask :
         {"255.255.255.0\n\n", " 255.255.255.0", "255.0.255.0", "255.255.255.1", "1.0.0.0", "255.255.128.00",
          "255.255.255", "", "255.255.255.0/24", "256.0.0.0"}) {
        EXPECT_FALSE(ip::is_netmask(mask)) << mask;
        try {
            ip::netmask_to_cidr(mask);
            ADD_FAILURE() << "accepted " << mask;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid netmask given") << mask;
        }
    }
}

TEST(CidrToNetmask, Table) {
    // 17 sets two full octets and the top bit of the third, 128. A prefix of -1 is taken as 0,
    // while 33 raises.
    const std::vector<std::pair<long long, std::string>> cases = {
        {24, "255.255.255.0"},   {0, "0.0.0.0"},  {1, "128.0.0.0"},
        {32, "255.255.255.255"}, {-1, "0.0.0.0"}, {17, "255.255.128.0"}};
    for (const auto& [cidr, mask] : cases) EXPECT_EQ(ip::cidr_to_netmask(cidr), mask) << cidr;
    EXPECT_EQ(ip::cidr_to_netmask(std::string("24")), "255.255.255.0");
    EXPECT_EQ(ip::cidr_to_netmask(std::string(" 8\n")), "255.0.0.0");
    EXPECT_THROW(ip::cidr_to_netmask(33), std::invalid_argument);
    EXPECT_THROW(ip::cidr_to_netmask(std::string("2x")), std::invalid_argument);
    EXPECT_THROW(ip::cidr_to_netmask(std::string("")), std::invalid_argument);
}

TEST(IsIpAndIsNetwork, Table) {
    struct Case {
        std::string text;
        bool ip, network;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", true, true},
        {"10.0.0.0/24", false, true},
        {"10.0.0.0/255.255.255.0", false, true},
        {"10.0.0.0/0.0.0.255", false, true},
        {"10.0.0.1/24", false, false},  // host bits
        {"10.0.0.0/33", false, false},
        {"10.0.0.0/24/8", false, false},
        {"10.0.0.0/", false, false},
        {"10.0.0.0/255.0.255.0", false, false},
        {"010.0.0.1", false, false},
        {"10.0.0", false, false},
        {"10.0.0.256", false, false},
        {"::1", true, true},
        {"fe80::/64", false, true},
        {"fe80::1/64", false, false},
        {"2001:db8::/129", false, false},
        {"::ffff:10.0.0.1", true, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1::2::3", false, false},
        {"fe80::1%eth0", false, false},
        {"", false, false},
        {"eth0", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ip::is_ip(c.text), c.ip) << c.text;
        EXPECT_EQ(ip::is_network(c.text), c.network) << c.text;
    }
}

TEST(IsIpaddressInNetwork, Table) {
    EXPECT_TRUE(ip::is_ipaddress_in_network("10.0.0.0", "10.0.0.0/24"));
    EXPECT_TRUE(ip::is_ipaddress_in_network("10.0.0.255", "10.0.0.0/24"));
    EXPECT_FALSE(ip::is_ipaddress_in_network("10.0.1.0", "10.0.0.0/24"));
    // An address of the other family is simply not inside, but a network with host bits set raises
    // and is not rounded down.
    EXPECT_FALSE(ip::is_ipaddress_in_network("::1", "10.0.0.0/24"));
    EXPECT_TRUE(ip::is_ipaddress_in_network("10.9.9.9", "0.0.0.0/0"));
    EXPECT_THROW(ip::is_ipaddress_in_network("10.0.0.1", "10.0.0.1/24"), std::invalid_argument);
    EXPECT_THROW(ip::is_ipaddress_in_network("nope", "10.0.0.0/24"), std::invalid_argument);
}

TEST(IsIpaddressInBetweenRange, Table) {
    // Both ends belong to the range, so equal ends form a range of one address. Reversed ends
    // raise and are not swapped.
    EXPECT_TRUE(ip::is_ipaddress_in_between_range("10.0.0.1", "10.0.0.1", "10.0.0.9"));
    EXPECT_TRUE(ip::is_ipaddress_in_between_range("10.0.0.9", "10.0.0.1", "10.0.0.9"));
    EXPECT_TRUE(ip::is_ipaddress_in_between_range("10.0.0.5", "10.0.0.5", "10.0.0.5"));
    EXPECT_FALSE(ip::is_ipaddress_in_between_range("10.0.0.10", "10.0.0.1", "10.0.0.9"));
    EXPECT_FALSE(ip::is_ipaddress_in_between_range("::1", "10.0.0.1", "10.0.0.9"));
    EXPECT_THROW(ip::is_ipaddress_in_between_range("10.0.0.5", "10.0.0.9", "10.0.0.1"),
                 platform::ipaddr::AddressValueError);
    EXPECT_THROW(ip::is_ipaddress_in_between_range("x", "10.0.0.1", "10.0.0.9"),
                 platform::ipaddr::AddressValueError);
}

TEST(IpAndNetmaskToNetworkAddress, Table) {
    EXPECT_EQ(ip::ip_and_netmask_to_network_address("192.168.1.77", "255.255.255.0"), "192.168.1.0");
    EXPECT_EQ(ip::ip_and_netmask_to_network_address("10.1.2.3", 16), "10.1.0.0");
    EXPECT_EQ(ip::ip_and_netmask_to_network_address("10.1.2.3", "16"), "10.1.0.0");
    EXPECT_EQ(ip::ip_and_netmask_to_network_address("10.1.2.3", "0.0.255.255"), "10.1.0.0");
    EXPECT_EQ(ip::ip_and_netmask_to_network_address("10.1.2.3", "0.0.0.0"), "0.0.0.0");
    EXPECT_THROW(ip::ip_and_netmask_to_network_address("10.1.2.3", "255.0.255.0"), std::invalid_argument);
    EXPECT_THROW(ip::ip_and_netmask_to_network_address("10.1.2.3", 33), std::invalid_argument);
}

TEST(Hex2Ip, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"ffff0000", "255.255.0.0"},
                                                                    {"0xffff0000", "255.255.0.0"},
                                                                    {"FF", "0.0.0.255"},
                                                                    {"0", "0.0.0.0"},
                                                                    {"ffffffff", "255.255.255.255"},
                                                                    {" 0Xc0a80101\n", "192.168.1.1"},
                                                                    {"00000000ffffffff", "255.255.255.255"}};
    for (const auto& [hex, dotted] : cases) EXPECT_EQ(ip::hex2ip(hex), dotted) << hex;
    // 100000000 is 2^32, one past the last address. A number out of range, even a negative one or
    // one beyond 64 bits, raises out_of_range; text that is no number raises invalid_argument.
    EXPECT_THROW(ip::hex2ip("100000000"), std::out_of_range);
    EXPECT_THROW(ip::hex2ip("ffffffffffffffffffffffff"), std::out_of_range);
    EXPECT_THROW(ip::hex2ip("-1"), std::out_of_range);
    for (const std::string bad : {"zz", "", "0x", "12 34"})
        EXPECT_THROW(ip::hex2ip(bad), std::invalid_argument) << bad;
}

TEST(RangeToCidr, Table) {
    using List = std::vector<std::string>;
    const std::vector<std::tuple<std::string, std::string, List>> cases = {
        {"10.0.0.1", "10.0.0.1", {"10.0.0.1/32"}},
        {"192.168.1.10",
         "192.168.1.20",
         {"192.168.1.10/31", "192.168.1.12/30", "192.168.1.16/30", "192.168.1.20/32"}},
        {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
        {"255.255.255.255", "255.255.255.255", {"255.255.255.255/32"}},
        {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
        {"10.0.0.0", "10.0.1.255", {"10.0.0.0/23"}},
    };
    for (const auto& [start, end, expected] : cases)
        EXPECT_EQ(ip::range_to_cidr(start, end), expected) << start << "-" << end;
    EXPECT_THROW(ip::range_to_cidr("10.0.0.2", "10.0.0.1"), std::invalid_argument);
    EXPECT_THROW(ip::range_to_cidr("::1", "::2"), std::invalid_argument);
}

TEST(AddressText, WrittenBackCanonically) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"}, {"0:0:0:0:0:0:0:0", "::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},     {"10.0.0.1", "10.0.0.1"}};
    for (const auto& [text, canonical] : cases)
        EXPECT_EQ(platform::ipaddr::to_string(platform::ipaddr::parse_address(text)), canonical) << text;
}
