/*
 * Drives the address arithmetic of Helper with tables of literal inputs, then checks the look-up
 * of the host's own outgoing address against routes it installs itself. The tables need nothing
 * from the host. The route test changes the routing table through sh(), so its steps depend on
 * their order: bridge, route, look-up, removal.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::Helper;
using vesk::testing::sh;

TEST(MapIp, Table) {
    struct Case {
        std::string ip, mapping_network, ip_network;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases = {
        {"10.0.0.7", "172.16.0.0/24", "10.0.0.0/24", "172.16.0.7"},
        {"10.0.0.0", "172.16.0.0/24", "10.0.0.0/24", "172.16.0.0"},
        {"10.0.0.255", "172.16.0.0/24", "10.0.0.0/24", "172.16.0.255"},
        {"10.0.0.7", "172.16.0.9/24", "10.0.0.5/24", "172.16.0.7"},    // host bits ignored
        {"172.16.0.9", "172.16.0.0/24", "10.0.0.0/24", "172.16.0.9"},  // already in the target
        {"10.0.0.9", "10.0.0.0/24", "10.0.0.0/24", "10.0.0.9"},        // both hold it: mapped
        {"10.0.0.100", "172.16.0.0/25", "10.0.0.0/24", "172.16.0.100"},
        {"10.0.0.200", "172.16.0.0/25", "10.0.0.0/24", std::nullopt},  // beyond the smaller target
        {"10.0.1.1", "172.16.0.0/24", "10.0.0.0/24", std::nullopt},
        {"10.0.0.300", "172.16.0.0/24", "10.0.0.0/24", std::nullopt},
        {"10.0.0.7", "nonsense", "10.0.0.0/24", std::nullopt},
        {"10.0.0.7", "172.16.0.0/24", "10.0.0.0/33", std::nullopt},
        {"10.1.2.3", "172.16.0.0/16", "10.1.0.0/16", "172.16.2.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::map_ip(c.ip, c.mapping_network, c.ip_network), c.result)
            << c.ip << " " << c.ip_network;
}

TEST(IpBelongsToNetwork, Table) {
    struct Case {
        std::optional<std::string> ip, network;
        bool result;
    };
    // An empty or missing value on either side settles the answer as false before the other side
    // is parsed, which is why "nonsense" beside it does not throw.
    const std::vector<Case> cases = {
        {"10.0.0.255", "10.0.0.0/24", true},
        {"10.0.0.9", "10.0.0.5/24", true},
        {"10.0.0.0", "10.0.0.0/24", true},
        {"10.0.1.0", "10.0.0.0/24", false},
        {"::1", "10.0.0.0/24", false},
        {"", "10.0.0.0/24", false},
        {"10.0.0.1", "", false},
        {std::nullopt, "nonsense", false},
        {"", "nonsense", false},
        {"10.0.0.1", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::ip_belongs_to_network(c.ip, c.network), c.result)
            << c.ip.value_or("-") << " " << c.network.value_or("-");
    // Text that is present but unreadable throws, on either side, instead of counting as "not in
    // the network".
    EXPECT_THROW(Helper::ip_belongs_to_network("nonsense", "10.0.0.0/24"),
                 platform::ipaddr::AddressValueError);
    EXPECT_THROW(Helper::ip_belongs_to_network("10.0.0.1", "nonsense"), platform::ipaddr::AddressValueError);
}

TEST(IsSubnetwork, Table) {
    // A bare address counts as a network of one address, host bits of the outer network are
    // ignored, and mixed IPv4 and IPv6 give false.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"10.0.0.0/25", "10.0.0.0/24", true},  {"10.0.0.0/24", "10.0.0.0/24", true},
        {"10.0.0.0/23", "10.0.0.0/24", false}, {"10.0.0.128/25", "10.0.0.1/24", true},
        {"fd00::/64", "10.0.0.0/8", false},    {"10.0.0.7", "10.0.0.0/24", true},
        {"10.0.1.0/24", "10.0.0.0/24", false},
    };
    for (const auto& [subnet, network, result] : cases)
        EXPECT_EQ(Helper::is_subnetwork(subnet, network), result) << subnet << " in " << network;
    // Unlike in ip_belongs_to_network, an empty string is an error here.
    EXPECT_THROW(Helper::is_subnetwork("", "10.0.0.0/24"), platform::ipaddr::AddressValueError);
}

TEST(GetAppUsableIp, FollowsTheRouteTowardsTheInternet) {
    sh("ip link del vkad0 2>/dev/null");
    ASSERT_EQ(
        sh("ip link add vkad0 type bridge && ip link set vkad0 up && ip addr add 192.168.105.10/24 dev vkad0")
            .status,
        0);
    // A /32 route is the most specific one possible, so it wins over a default route the sandbox
    // may have.
    ASSERT_EQ(sh("ip route replace 8.8.8.8/32 via 192.168.105.1 dev vkad0").status, 0);
    EXPECT_EQ(Helper::get_app_usable_ip(), "192.168.105.10");
    // The route now yields a loopback source address, which is reported as nullopt, not as an
    // address.
    ASSERT_EQ(sh("ip route replace 8.8.8.8/32 dev lo src 127.0.0.1").status, 0);
    EXPECT_EQ(Helper::get_app_usable_ip(), std::nullopt);
    sh("ip route del 8.8.8.8/32");
    sh("ip link del vkad0");
    // With the /32 gone a default route may still match, and then no failure can be expected; the
    // clean-up above has already run by this point.
    if (sh("ip route get 8.8.8.8").status == 0) GTEST_SKIP() << "another route leads towards 8.8.8.8";
    EXPECT_THROW(Helper::get_app_usable_ip(), std::system_error);
}
