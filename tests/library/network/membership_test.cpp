// Member ports and bridge membership with the host programs answered by the
// recording shim: the tolerated brctl answers, refusals, releases from a
// bond, destroy paths, and what the log lines hide.

#include <gtest/gtest.h>

#include <algorithm>

#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::Shim;
using vesk::testing::write_file;
using vesk::testing::network::RegenerationRecorder;

namespace {

const std::vector<std::string> kPrograms = {"brctl", "ifup", "ifdown", "ifconfig"};

class Membership : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::network::lan_services_stand_in();
        shim.on_path(kPrograms);
        mysql(
            "INSERT INTO network_interfaces (id, name, version, type, `static`, network) VALUES "
            "(1, 'vbr-a', 'v4', 'bridge', 'true', '10.1.0.0/24'), (2, 'vbr-b', 'v4', 'bridge', 'true', "
            "'10.2.0.0/24'), (3, 'vbond0', 'v4', 'bond', NULL, NULL), "
            "(4, 'vport1', 'v4', 'physical', NULL, NULL), (5, 'vvirt1', 'v4', 'virtual', NULL, NULL), "
            "(6, 'vport2.7', 'v4', 'vlan', NULL, NULL)");
    }
    // Every later answer is `rc` unless an earlier rule matched.
    void answer_all(int rc) {
        for (const auto& program : kPrograms) shim.answer(program, "*", rc);
    }
    void record(const std::string& master, const std::string& slave) {
        mysql("INSERT INTO network_slave_interfaces (master, slave) VALUES ('" + master + "', '" + slave +
              "')");
    }
    bool ran(const std::string& line) const {
        const auto lines = shim.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The bridge vbr-a and the port vport1 on the host, as a case needs them.
    struct Links {
        void make(bool bridge, bool port) {
            clear();
            if (bridge) vesk::testing::sh("ip link add vbr-a type bridge");
            if (port) vesk::testing::network::make_tap("vport1");
        }
        void clear() {
            vesk::testing::network::delete_link("vbr-a");
            vesk::testing::network::delete_link("vport1");
        }
        ~Links() { clear(); }
    };

    Shim shim;
    RegenerationRecorder regenerations;
    Links links;
};

TEST_F(Membership, EnslaveToleratesTheToolsHarmlessRefusals) {
    for (const std::string error :
         {"device vport1 is already a member of a bridge; can't enslave it to bridge vbr-a.",
          "can't add vport1 to bridge vbr-a: Operation not supported"}) {
        vesk::testing::empty_tables();
        SetUp();
        shim.clear_rules();
        shim.answer("brctl", "addif *", 1, "", error);
        answer_all(0);
        EXPECT_TRUE(net::Bridge(1).enslave("vport1")) << error;
        EXPECT_EQ(mysql("SELECT master FROM network_slave_interfaces WHERE slave = 'vport1'"),
                  json::parse(R"([{"master": "vbr-a"}])"))
            << error;
        EXPECT_TRUE(ran("ifdown vport1") && ran("ifup vport1")) << error;
    }
}

TEST_F(Membership, EnslaveFailures) {
    shim.answer("brctl", "addif *", 1, "", "can't add vport1 to bridge vbr-b: No such device");
    answer_all(0);
    record("vbr-a", "vport1");
    // Already recorded here: nothing runs.
    EXPECT_TRUE(net::Bridge(1).enslave("vport1"));
    EXPECT_TRUE(shim.calls().empty());
    // Another failure: false, no row for this bridge; the port freed from its
    // previous bridge stays free.
    EXPECT_FALSE(net::Bridge(2).enslave("vport1"));
    EXPECT_TRUE(ran("brctl delif vbr-a vport1"));
    EXPECT_EQ(mysql("SELECT * FROM network_slave_interfaces"), json::array());
}

TEST_F(Membership, LiberateRefusals) {
    answer_all(0);
    record("vbr-a", "vport1");
    EXPECT_FALSE(net::Bridge(2).liberate("vport1"));  // not its member
    EXPECT_FALSE(net::Bridge(1).liberate("vfree9"));  // no record at all
    EXPECT_TRUE(shim.calls().empty());
    shim.clear_rules();
    answer_all(0);
    EXPECT_TRUE(net::Bridge(1).liberate("vport1"));
    EXPECT_EQ(mysql("SELECT * FROM network_slave_interfaces"), json::array());
}

// A refused `brctl delif` keeps the membership while the host has both the
// port and the bridge; when either is gone, nothing binds the port any more
// and the release counts, or the port could never join a bridge again.
TEST_F(Membership, ARefusedReleaseCountsWhenThePortOrBridgeIsGone) {
    struct Case {
        std::string what;
        bool bridge_on_host, port_on_host;
        bool released;
    };
    const std::vector<Case> cases = {
        {"both on the host", true, true, false},
        {"port gone", true, false, true},
        {"bridge gone", false, true, true},
        {"both gone", false, false, true},
    };
    for (const auto& c : cases) {
        links.make(c.bridge_on_host, c.port_on_host);
        record("vbr-a", "vport1");
        shim.clear_rules();
        shim.answer("brctl", "delif *", 1, "", "interface vport1 does not exist!");
        answer_all(0);
        EXPECT_EQ(net::Bridge(1).liberate("vport1"), c.released) << c.what;
        EXPECT_EQ(mysql("SELECT master FROM network_slave_interfaces").size(), c.released ? 0u : 1u)
            << c.what;
        mysql("DELETE FROM network_slave_interfaces");
    }
}

TEST_F(Membership, PortReleaseByMasterKind) {
    answer_all(0);
    // A bond master: the port is cycled, no bridge command, master cleared.
    record("vbond0", "vport1");
    net::Interface bonded("vport1");
    EXPECT_TRUE(bonded.liberate());
    EXPECT_EQ(bonded.master, "");
    EXPECT_TRUE(shim.calls("brctl").empty());
    EXPECT_TRUE(ran("ifdown vport1") && ran("ifup vport1"));
    EXPECT_GE(regenerations.count("configure_interfaces"), 1u);

    // A master nobody knows: refused, nothing runs, master kept.
    shim.clear_calls();
    net::Interface lost("vport1");
    lost.master = "vnowhere";
    EXPECT_FALSE(lost.liberate());
    EXPECT_EQ(lost.master, "vnowhere");
    EXPECT_TRUE(shim.calls().empty());

    // The port does not come up again: false, master kept.
    shim.clear_rules();
    shim.answer("ifup", "*", 1, "", "ifup: failed");
    answer_all(0);
    record("vbr-a", "vport3");
    net::Interface stuck("vport3");
    EXPECT_FALSE(stuck.liberate());
    EXPECT_EQ(stuck.master, "vbr-a");
}

TEST_F(Membership, DestroyAndCreateOfPorts) {
    answer_all(0);
    EXPECT_EQ(net::Interface("vport2.7").destroy(), false);  // a VLAN port is refused
    EXPECT_EQ(net::Interface("vport2.7").create(), false);
    EXPECT_TRUE(shim.calls().empty());

    EXPECT_EQ(net::Interface("vvirt1").destroy(), true);  // virtual: lowered and its row deleted
    EXPECT_TRUE(ran("ifdown vvirt1"));
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE name = 'vvirt1'"), json::array());

    record("vbr-a", "vport1");
    EXPECT_EQ(net::Interface("vport1").destroy(), std::nullopt);  // physical: only released
    EXPECT_TRUE(ran("brctl delif vbr-a vport1"));
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE name = 'vport1'").size(), 1u);

    shim.clear_calls();
    regenerations.clear();
    net::Interface port("vport1");
    port.master = "vbr-b";
    EXPECT_TRUE(port.create());  // saved under vbr-b, file regenerated, cycled
    EXPECT_TRUE(ran("brctl addif vbr-b vport1"));
    EXPECT_EQ(shim.lines().back(), "ifup vport1");
    EXPECT_GE(regenerations.count("configure_interfaces"), 2u);
}

TEST_F(Membership, ABridgeTheHostNoLongerHasCountsAsDeleted) {
    answer_all(0);
    record("vbr-a", "vport1");
    record("vbr-a", "vport3");
    shim.clear_rules();
    shim.answer("brctl", "delif vbr-a vport1", 1, "", "bridge vbr-a does not exist!");
    shim.answer("brctl", "delbr *", 1, "", "bridge vbr-a doesn't exist; can't delete it");
    answer_all(0);
    // Deleted; the stand-in DHCP server never starts, so the answer is failure.
    EXPECT_FALSE(net::delete_bridge(1));
    EXPECT_TRUE(ran("brctl delif vbr-a vport3"));
    EXPECT_EQ(mysql("SELECT slave FROM network_slave_interfaces"), json::array());
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE name = 'vbr-a'"), json::array());
    EXPECT_EQ(regenerations.count("configure_arp"), 1u);
}

// A member whose release the host refuses does not stop the delete, and its
// row goes with the bridge's: the port is free to join another bridge.
TEST_F(Membership, BridgeDestroyGoesOnPastAMemberThatStaysAndFreesIt) {
    links.make(true, true);
    answer_all(0);
    record("vbr-a", "vport1");
    record("vbr-a", "vport3");
    record("vbr-b", "vport4");
    shim.clear_rules();
    shim.answer("brctl", "delif vbr-a vport1", 1, "", "busy");  // both on the host: not released
    answer_all(0);
    EXPECT_FALSE(net::delete_bridge(1));  // deleted; the stand-in DHCP server never starts
    EXPECT_TRUE(ran("brctl delif vbr-a vport3"));
    EXPECT_EQ(mysql("SELECT master, slave FROM network_slave_interfaces"),
              json::parse(R"([{"master": "vbr-b", "slave": "vport4"}])"));
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE name = 'vbr-a'"), json::array());
    EXPECT_EQ(regenerations.count("configure_arp"), 1u);

    EXPECT_EQ(net::Interface("vport1").master, "");
    EXPECT_TRUE(net::Bridge(2).enslave("vport1"));
    EXPECT_EQ(mysql("SELECT master FROM network_slave_interfaces WHERE slave = 'vport1'"),
              json::parse(R"([{"master": "vbr-b"}])"));
}

TEST_F(Membership, SaveEnslavesListedMembersOnce) {
    answer_all(0);
    record("vbr-a", "vport1");
    net::Bridge bridge(1);
    bridge.slaves = {"vport1", "vport3", "vport3"};
    EXPECT_TRUE(bridge.save());
    EXPECT_EQ(shim.lines("brctl"), (std::vector<std::string>{"brctl addif vbr-a vport3"}));
}

TEST_F(Membership, LogLinesHidePassPhrases) {
    write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
    answer_all(0);
    net::Interface nameless("");
    nameless.wpapass = "wifi-pass-one";
    EXPECT_FALSE(nameless.save());
    net::upsert_bridge(
        {{"id", 9},
         {"name", "vbr-c"},
         {"network", "10.9.0.0/24"},
         {"data",
          R"({"dhcp": {"mode": "disable"}, "wifi_cred": [{"ssid": "x", "password": "wifi-pass-two"}]})"}});
    const std::string logs =
        read_file("/var/log/VESK/worker/info.log") + read_file("/var/log/VESK/worker/error.log");
    EXPECT_NE(logs.find("Save funtion called on interface instance with no name:: "), std::string::npos);
    EXPECT_NE(logs.find("Bridge Interface is being updated with "), std::string::npos);
    EXPECT_EQ(logs.find("wifi-pass-one"), std::string::npos);
    EXPECT_EQ(logs.find("wifi-pass-two"), std::string::npos);
    std::filesystem::remove("/etc/vesk/log_settings.json");
}

}  // namespace
