// GRE bridges on the host. This kernel has no gretap links, so the shim in
// front of `ip` records the gretap command exactly and makes a tap of that
// name instead; the bridge, both MTUs, the membership and the loopback alias
// are real.

#include <gtest/gtest.h>

#include <regex>

#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::host_membership;
using vesk::testing::network::link_exists;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

namespace {

// The LAN regenerations every bridge and VLAN change ends in, then the analyser's list.
const std::vector<std::string> kRegenerationOrder = {"configure_interfaces", "prepare_dhcp_dns_config",
                                                     "configure_dhcp",       "configure_dns",
                                                     "configure_arp",        "configure_network_analyzer"};

class GreHost : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        vesk::testing::network::lan_services_stand_in();
        std::filesystem::remove_all("/etc/netifyd");  // a node without netifyd
        // Clears links and addresses that an earlier run may have left. It comes before the shim
        // is put on the path, so the shim is set up on a clean host.
        TearDown();
        shim.on_path({"ip", "brctl", "ifconfig"});
        // In "ip link add gre1gretap type gretap ..." the third argument is the link's name, so
        // the tap gets the very name the code under test goes on to use for the MTU and the bridge
        // membership.
        shim.run_instead("ip", "link add *gretap type gretap local * remote *",
                         R"(exec "$SHIM_REAL" tuntap add dev "$3" mode tap)");
    }
    void TearDown() override {
        for (const char* link : {"gre1gretap", "gre1", "gre2gretap", "gre2"}) delete_link(link);
        // Deleting a bridge leaves its address on lo, so the fixture has to remove it. An address
        // is matched together with its prefix length, hence both /32 and /0; the semicolons let
        // the rest run when one is absent.
        sh("ip addr del 203.0.113.77/32 dev lo; ip addr del 203.0.113.77/0 dev lo");
        sh("ip addr del 203.0.113.177/32 dev lo; ip addr del 203.0.113.178/32 dev lo");
    }

    // Only an object in memory; nothing is stored or built until a test calls save or create. The
    // id 50 is the row the database checks look for.
    static net::GREBridge gre1() {
        net::GREBridge bridge(50);
        bridge.name = "gre1";
        bridge.ip = "10.20.0.1";
        bridge.network = "10.20.0.0/24";
        bridge.netmask = "255.255.255.0";
        bridge.local_ip = "203.0.113.77";
        bridge.remote_ip = "198.51.100.2";
        return bridge;
    }
    // -d adds the link type, which is how the test sees that gre1 is a bridge, and -o puts it all
    // on one line.
    static std::string link_of(const std::string& name) {
        return sh("ip -d -o link show dev " + name).output;
    }

    PrivateHost host;
    Shim shim;
    RegenerationRecorder regenerations;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(GreHost, SaveBuildsTheBridgeAndDeleteRemovesIt) {
    auto bridge = gre1();
    ASSERT_TRUE(bridge.save());
    EXPECT_EQ(mysql("SELECT name FROM network_interfaces WHERE id = 50").size(), 1u);
    EXPECT_TRUE(has_line(shim.lines("ip"),
                         "ip link add gre1gretap type gretap local 203.0.113.77 remote 198.51.100.2"))
        << ::testing::PrintToString(shim.lines());

    const std::string bridge_link = link_of("gre1");
    // UP has to be a flag of its own, between a comma or angle bracket on each side. LOWER_UP does
    // not match, nor does "state UP".
    EXPECT_TRUE(std::regex_search(bridge_link, std::regex("[<,]UP[,>]"))) << bridge_link;
    EXPECT_NE(bridge_link.find("mtu 1350"), std::string::npos) << bridge_link;
    EXPECT_NE(bridge_link.find("bridge "), std::string::npos) << bridge_link;
    EXPECT_NE(sh("ip -4 -o addr show dev gre1").output.find("10.20.0.1/24"), std::string::npos);
    const std::string tap = link_of("gre1gretap");
    EXPECT_NE(tap.find("mtu 1350"), std::string::npos) << tap;
    EXPECT_EQ(host_membership()["gre1gretap"], "gre1");
    const std::string loopback = sh("ip -4 -o addr show dev lo").output;
    EXPECT_NE(loopback.find("203.0.113.77/32"), std::string::npos) << loopback;
    EXPECT_NE(loopback.find("lo:203.0.113.77"), std::string::npos) << loopback;
    EXPECT_TRUE(
        has_line(shim.lines("ifconfig"), "ifconfig lo:203.0.113.77 203.0.113.77 netmask 255.255.255.255 up"))
        << ::testing::PrintToString(shim.lines("ifconfig"));
    EXPECT_EQ(regenerations.names(), kRegenerationOrder);
    // SetUp removed /etc/netifyd, so this file, and its directory, can only come from the save
    // above.
    EXPECT_NE(vesk::testing::read_file("/etc/netifyd/interfaces.conf").find("[internal]"), std::string::npos);

    // Emptied so that the comparison after the delete sees only what the delete caused.
    regenerations.clear();
    ASSERT_TRUE(bridge.delete_());
    EXPECT_TRUE(mysql("SELECT name FROM network_interfaces WHERE id = 50").empty());
    EXPECT_FALSE(link_exists("gre1gretap"));
    EXPECT_FALSE(link_exists("gre1"));
    // The alias stays.
    EXPECT_NE(sh("ip -4 -o addr show dev lo").output.find("203.0.113.77/32"), std::string::npos);
    EXPECT_EQ(regenerations.names(), kRegenerationOrder);
}

// Two GRE bridges whose local addresses' labels would agree in their first
// 15 characters ("lo:203.0.113.177", "lo:203.0.113.178"): each address stays
// on lo, without a label.
TEST_F(GreHost, LocalAddressesWithLongLabelsAreBothKept) {
    // Both start from the same bridge, so the second needs its own id, name, address and network.
    // Each label would have 16 characters, one more than the limit.
    auto first = gre1();
    first.local_ip = "203.0.113.177";
    auto second = gre1();
    second.id = 51;
    second.name = "gre2";
    second.ip = "10.21.0.1";
    second.network = "10.21.0.0/24";
    second.local_ip = "203.0.113.178";
    ASSERT_TRUE(first.save());
    ASSERT_TRUE(second.save());
    const std::string loopback = sh("ip -4 -o addr show dev lo").output;
    EXPECT_NE(loopback.find("inet 203.0.113.177/32"), std::string::npos) << loopback;
    EXPECT_NE(loopback.find("inet 203.0.113.178/32"), std::string::npos) << loopback;
    EXPECT_TRUE(has_line(shim.lines("ip"), "ip addr add 203.0.113.178/32 dev lo"))
        << ::testing::PrintToString(shim.lines("ip"));
    // The labelled form goes through ifconfig; none of its calls may name an alias on lo here.
    for (const auto& line : shim.lines("ifconfig")) EXPECT_EQ(line.find("lo:"), std::string::npos) << line;
    EXPECT_TRUE(second.delete_());
    EXPECT_TRUE(first.delete_());
}

TEST_F(GreHost, DeleteWithTheLinkGoneKeepsTheBridge) {
    auto bridge = gre1();
    ASSERT_TRUE(bridge.save());
    // Takes the port away behind the object's back. The row is still deleted, but delete_ then
    // reports false, leaves gre1 in place and runs no regeneration.
    delete_link("gre1gretap");
    regenerations.clear();
    EXPECT_FALSE(bridge.delete_());
    EXPECT_TRUE(mysql("SELECT name FROM network_interfaces WHERE id = 50").empty());
    EXPECT_TRUE(link_exists("gre1"));
    EXPECT_TRUE(regenerations.names().empty());
}

TEST_F(GreHost, UnfitNamesAndAddressesAreRefusedWithNothingRun) {
    struct Case {
        // The fields are json and not strings so that a case can pass null.
        const char* what;
        json name, local_ip, ip, network;
    };
    // The port's name is the bridge's name plus "gretap": gre0123456 has 10 characters and would
    // give 16, one over the limit of 15. Each other case also has one unfit value among valid
    // ones.
    const std::vector<Case> cases = {
        {"ten characters", "gre0123456", "203.0.113.77", "10.20.0.1", "10.20.0.0/24"},
        {"blank in name", "gre 1", "203.0.113.77", "10.20.0.1", "10.20.0.0/24"},
        {"null name", nullptr, "203.0.113.77", "10.20.0.1", "10.20.0.0/24"},
        {"local not an address", "gre1", "203.0.113.77;reboot", "10.20.0.1", "10.20.0.0/24"},
        {"null ip", "gre1", "203.0.113.77", nullptr, "10.20.0.0/24"},
        {"network without prefix", "gre1", "203.0.113.77", "10.20.0.1", "10.20.0.0/abc"},
    };
    for (const auto& c : cases) {
        auto bridge = gre1();
        bridge.name = c.name;
        bridge.local_ip = c.local_ip;
        bridge.ip = c.ip;
        bridge.network = c.network;
        shim.clear_calls();
        EXPECT_FALSE(bridge.create()) << c.what;
        EXPECT_TRUE(shim.lines().empty()) << c.what << ": " << ::testing::PrintToString(shim.lines());
    }
    // These four operations must refuse an unfit name as well, before any command is run.
    auto bridge = gre1();
    bridge.name = "gre0123456";
    shim.clear_calls();
    EXPECT_FALSE(bridge.delete_());
    EXPECT_FALSE(bridge.up());
    EXPECT_FALSE(bridge.down());
    EXPECT_FALSE(bridge.restart());
    EXPECT_TRUE(shim.lines().empty()) << ::testing::PrintToString(shim.lines());
    // Checked once at the end, so it covers the refused create calls too.
    EXPECT_TRUE(regenerations.names().empty());
}

}  // namespace
