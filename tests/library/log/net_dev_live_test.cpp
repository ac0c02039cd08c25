// The counters read from the kernel's /proc/net/dev equal what `ip -s link`
// shows, for the loopback and for two macvlans on a tap, one of them in a
// namespace of its own, after traffic between them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "library/log/interfaces.hpp"
#include "tests/support/held_tap.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using library::log::interfaces::json;
using library::log::interfaces::parse_net_dev;
using vesk::testing::sh;

using Totals = std::map<std::string, std::pair<long long, long long>>;

// rx and tx bytes by interface, from /proc/net/dev of the namespace `prefix` runs in.
Totals from_proc(const std::string& prefix) {
    const auto read = sh(prefix + "cat /proc/net/dev");
    EXPECT_EQ(read.status, 0) << read.output;
    Totals totals;
    for (const auto& [name, row] : parse_net_dev(read.output))
        totals[name] = {row["recv_bytes"].get<long long>(), row["trans_bytes"].get<long long>()};
    return totals;
}

Totals from_ip(const std::string& prefix) {
    const auto shown = sh(prefix + "ip -s -j link show 2>/dev/null");
    EXPECT_EQ(shown.status, 0) << shown.output;
    Totals totals;
    for (const auto& link : json::parse(shown.output))
        totals[link["ifname"].get<std::string>()] = {link["stats64"]["rx"]["bytes"].get<long long>(),
                                                     link["stats64"]["tx"]["bytes"].get<long long>()};
    return totals;
}

// Both readings, taken until two `ip` readings around the file read agree
// (a stray packet between them would otherwise fail the comparison).
void expect_same_totals(const std::string& prefix) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Totals before = from_ip(prefix);
        const Totals proc = from_proc(prefix);
        const Totals after = from_ip(prefix);
        if (before != after) continue;
        EXPECT_EQ(proc, before) << prefix;
        return;
    }
    ADD_FAILURE() << "the counters kept moving";
}

class NetDevLive : public ::testing::Test {
protected:
    void SetUp() override {
        tap_ = vesk::testing::HeldTap("ndtap0");
        ASSERT_TRUE(tap_.held());
        const auto made = sh(
            "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
            "ip link set lo up && ip link set ndtap0 up && "
            "ip link add ndmv0 link ndtap0 type macvlan mode bridge && "
            "ip link add ndmv1 link ndtap0 type macvlan mode bridge && "
            "ip netns add ndpeer && ip link set ndmv1 netns ndpeer && "
            "ip netns exec ndpeer sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
            "ip addr add 198.51.100.1/24 dev ndmv0 && ip link set ndmv0 up && "
            "ip netns exec ndpeer ip addr add 198.51.100.2/24 dev ndmv1 && "
            "ip netns exec ndpeer ip link set lo up && ip netns exec ndpeer ip link set ndmv1 up");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    void TearDown() override {
        sh("ip netns del ndpeer; ip link del ndmv0");
        tap_.close();
    }
    vesk::testing::HeldTap tap_;
};

TEST_F(NetDevLive, TotalsEqualThoseOfIpLink) {
    const auto ping = sh("ping -c 3 -i 0.2 -W 2 198.51.100.2 && ping -c 2 -i 0.2 127.0.0.1 && "
                         "ip netns exec ndpeer ping -c 2 -i 0.2 -s 1000 198.51.100.1");
    ASSERT_EQ(ping.status, 0) << ping.output;

    const Totals here = from_proc("");
    ASSERT_TRUE(here.count("lo") && here.count("ndmv0") && here.count("ndtap0"));
    EXPECT_GT(here.at("ndmv0").first, 3 * 84) << "the echo replies arrived";
    EXPECT_GT(here.at("lo").first, 0);
    expect_same_totals("");
    expect_same_totals("ip netns exec ndpeer ");
    EXPECT_GT(from_proc("ip netns exec ndpeer ").at("ndmv1").second, 2 * 1000);
}

}  // namespace
