// IPv6 reaches none of the node's listeners and crosses none of its links
// once the static rules are in force, while IPv4 keeps the rules it had. The
// node is this test's own network namespace; a LAN client and a host on the
// uplink's side sit in namespaces of their own at the ends of veth pairs,
// each with a link-local and a global IPv6 address, and the node listens on
// the wildcard of both families, as its services do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/firewall/iptables.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using library::firewall::iptables::Iptables;
using vesk::testing::sh;

// What the node serves on each port: the two letters tell the ports apart.
const std::vector<std::pair<int, std::string>> kListeners = {{22, "ss"}, {443, "tl"}};

struct Side {
    std::string name;  // the namespace
    std::string ipv4;  // the node's address on that link and the side's own
    std::string peer4;
    std::string ipv6;  // the same in IPv6
    std::string peer6;
};

const Side kLan{"v6lan", "10.61.0.1", "10.61.0.2", "fd61::1", "fd61::2"};
const Side kUplink{"v6up", "10.62.0.1", "10.62.0.2", "2001:db8:62::1", "2001:db8:62::2"};

void must(const std::string& command) {
    const auto result = sh(command + " 2>&1");
    ASSERT_EQ(result.status, 0) << command << ": " << result.output;
}

// What a connection from `side` (empty: the node itself) to host:port reads,
// or "" when it is not answered.
std::string reply(const std::string& side, const std::string& host, int port) {
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const auto result =
        sh((side.empty() ? "" : "ip netns exec " + side + " ") + "timeout 5 socat -T 2 -u TCP:" + target +
           ":" + std::to_string(port) + ",connect-timeout=1 - 2>/dev/null");
    return result.output;
}

// The link-local address of `device` in `side` (empty: the node).
std::string link_local(const std::string& side, const std::string& device) {
    const auto result =
        sh((side.empty() ? "" : "ip netns exec " + side + " ") + "ip -6 -o address show dev " + device +
           " scope link | sed -E 's/.* inet6 ([^/]+)\\/.*/\\1/'");
    return result.output.substr(0, result.output.find('\n'));
}

class Ipv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        // No duplicate-address wait: the addresses are usable at once.
        must(
            "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 "
            "net.ipv6.conf.all.forwarding=1 net.ipv4.ip_forward=1");
        must("grep -E '^create [a-z_]+ ' " +
             (vesk::testing::source_dir() / "templates/firewall/ipset.template").string() +
             " | ipset restore -!");
        must("ipset add internalnet 10.61.0.0/24");
        for (const Side& side : {kLan, kUplink}) {
            const std::string in = "ip netns exec " + side.name + " ";
            sh("ip netns del " + side.name + " 2>/dev/null");
            must("ip netns add " + side.name);
            must(in + "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
            must("ip link add " + side.name + "0 type veth peer name " + side.name + "0p");
            must("ip link set " + side.name + "0p netns " + side.name);
            must("ip address add " + side.ipv4 + "/24 dev " + side.name + "0");
            must("ip address add " + side.ipv6 + "/64 dev " + side.name + "0");
            must("ip link set " + side.name + "0 up");
            must(in + "ip link set lo up");
            must(in + "ip address add " + side.peer4 + "/24 dev " + side.name + "0p");
            must(in + "ip address add " + side.peer6 + "/64 dev " + side.name + "0p");
            must(in + "ip link set " + side.name + "0p up");
            must(in + "ip route add default via " + side.ipv4);
            must(in + "ip -6 route add default via " + side.ipv6);
            // What the side itself serves, for the node's own connections
            // and for traffic across the node.
            must(in + "sh -c 'socat TCP6-LISTEN:80,ipv6only=0,fork,reuseaddr SYSTEM:\"echo " + side.name +
                 "\" >/dev/null 2>&1 & echo $! > /tmp/" + side.name + ".pid'");
        }
        for (const auto& [port, text] : kListeners)
            must("sh -c 'socat TCP6-LISTEN:" + std::to_string(port) +
                 ",ipv6only=0,fork,reuseaddr SYSTEM:\"echo " + text +
                 "\" >/dev/null 2>&1 & echo $! >> /tmp/v6node.pid'");
    }
    void TearDown() override {
        sh("kill $(cat /tmp/v6node.pid /tmp/v6lan.pid /tmp/v6up.pid) 2>/dev/null; "
           "rm -f /tmp/v6node.pid /tmp/v6lan.pid /tmp/v6up.pid");
        for (const Side& side : {kLan, kUplink}) sh("ip netns del " + side.name + " 2>/dev/null");
    }

    // Every IPv6 way in: each side to each of the node's addresses on its
    // link (global and link-local) and each port, and across the node to the
    // other side.
    struct Try {
        std::string what, side, host;
        int port;
    };
    std::vector<Try> ipv6_tries() const {
        std::vector<Try> tries;
        for (const Side& side : {kLan, kUplink}) {
            const std::string local_from_side = link_local("", side.name + "0") + "%" + side.name + "0p";
            for (const auto& [port, text] : kListeners) {
                tries.push_back({side.name + " to the node's global address", side.name, side.ipv6, port});
                tries.push_back(
                    {side.name + " to the node's link-local address", side.name, local_from_side, port});
            }
        }
        tries.push_back({"the LAN across the node to the uplink's side", kLan.name, kUplink.peer6, 80});
        tries.push_back({"the uplink's side across the node to the LAN", kUplink.name, kLan.peer6, 80});
        return tries;
    }
};

TEST_F(Ipv6Test, IPv6ReachesNoListenerAndCrossesNoLinkWhileIPv4KeepsItsRules) {
    // Without the rules, every IPv6 way in is open: the test's network works.
    for (const Try& t : ipv6_tries())
        ASSERT_NE(reply(t.side, t.host, t.port), "") << "before the rules: " << t.what << " port " << t.port;

    for (const auto& [ips, proxy] : {std::pair{true, true}, {false, false}, {false, true}, {true, false}}) {
        SCOPED_TRACE(std::string("ips ") + (ips ? "on" : "off") + ", proxy " + (proxy ? "on" : "off"));
        Iptables iptables;
        iptables.ips_active = ips;
        iptables.proxy_active = proxy;
        ASSERT_TRUE(iptables.set_static_ruleset());

        for (const Try& t : ipv6_tries())
            EXPECT_EQ(reply(t.side, t.host, t.port), "") << t.what << " port " << t.port;

        // IPv4 as before: the LAN reaches the node's SSH, not its other
        // listeners; the uplink's side reaches neither.
        EXPECT_EQ(reply(kLan.name, kLan.ipv4, 22), "ss\n");
        EXPECT_EQ(reply(kLan.name, kLan.ipv4, 443), "");
        EXPECT_EQ(reply(kUplink.name, kUplink.ipv4, 22), "");
        // The node's own connections and their replies still go out over
        // both families (which needs neighbour discovery on the link), and
        // loopback is open.
        EXPECT_EQ(reply("", kLan.peer6, 80), "v6lan\n");
        EXPECT_EQ(reply("", link_local(kUplink.name, "v6up0p") + "%v6up0", 80), "v6up\n");
        EXPECT_EQ(reply("", kUplink.peer4, 80), "v6up\n");
        EXPECT_EQ(reply("", "::1", 443), "tl\n");
    }
    // A second load leaves one rule set, not two.
    const auto saved = sh("ip6tables-save -t filter | grep -c '^-A INPUT -i lo -j ACCEPT'");
    EXPECT_EQ(saved.output, "1\n");
}

}  // namespace
