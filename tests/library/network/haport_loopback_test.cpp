// HA link ports against real Redis (pool "ha", database 15) and tap links,
// and the DNS loopback's address on `lo`.

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::kRedisPort;
using vesk::testing::mysql;
using vesk::testing::redis;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::host_membership;
using vesk::testing::network::interfaces_from_tables;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;
using vesk::testing::network::stored_membership;

namespace {

const std::vector<std::string> kTaps = {"hatap0", "hatap1"};

json record_of(const std::string& port) {
    return library::database::kvlink::RedisClient("ha").connection().execute_command({"JSON.GET", port});
}

std::string members(const std::string& set) {
    return redis({"SORT", set, "ALPHA"}, kRedisPort, 15);
}

class HaHost : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        delete_link("vbr-ha");
        for (const auto& tap : kTaps) {
            delete_link(tap);
            make_tap(tap);
        }
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/run/network", ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        PrivateHost::write(interfaces_from_tables(kTaps));
        shim.on_path({"brctl", "ifup", "ifdown", "ip"});
    }
    void TearDown() override {
        delete_link("vbr-ha");
        for (const auto& tap : kTaps) delete_link(tap);
    }

    std::vector<std::string> port_commands() const {
        std::vector<std::string> picked;
        for (const auto& line : shim.lines())
            if (line.rfind("ifup", 0) == 0 || line.rfind("ifdown", 0) == 0 || line.rfind("brctl", 0) == 0)
                picked.push_back(line);
        return picked;
    }

    PrivateHost host;
    Shim shim;
    RegenerationRecorder regenerations{[](const std::string& name) {
        if (name == "configure_interfaces") PrivateHost::write(interfaces_from_tables(kTaps));
    }};
};

TEST_F(HaHost, SaveWritesTheRowTheLinkRecordAndTheSets) {
    net::HAPort port;
    EXPECT_FALSE(port.exists);
    EXPECT_EQ(port.master, nullptr);
    port.name = "hatap0";
    port.id = 61;
    port.ip = "10.80.0.1";
    port.pair_ip = "10.80.0.2";
    port.priority = 100;
    port.group_id = 3;
    ASSERT_TRUE(port.save());
    EXPECT_EQ(record_of("hatap0"), json::parse(R"({"id": 61, "ip": "10.80.0.1", "pair_ip": "10.80.0.2",
        "group_id": 3, "conntrack_id": 3783, "multicast_ip": "225.0.0.53", "priority": 100, "heartbeat": 1,
        "keepalive": 1, "hb_fail_count": 0, "ka_fail_count": 0})"));
    EXPECT_EQ(record_of("hatap0").dump(), json::parse(R"({"id": 61, "ip": "10.80.0.1", "pair_ip": "10.80.0.2",
        "group_id": 3, "conntrack_id": 3783, "multicast_ip": "225.0.0.53", "priority": 100, "heartbeat": 1,
        "keepalive": 1, "hb_fail_count": 0, "ka_fail_count": 0})")
                                              .dump());  // member order
    EXPECT_EQ(mysql("SELECT data FROM network_interfaces WHERE name = 'hatap0'")[0]["data"],
              R"({"pair_ip": "10.80.0.2", "priority": 100, "group_id": 3})");
    EXPECT_EQ(port_commands(), (std::vector<std::string>{"ifdown hatap0", "ifup hatap0"}));
    EXPECT_EQ(regenerations.count("configure_netplug"), 1u);

    // The watcher's counters, then a second save without a partner and with
    // priority 0: the counters start again and the group stays with the row.
    library::database::kvlink::RedisClient("ha").connection().execute_command(
        {"JSON.SET", "hatap0", ".ka_fail_count", "4"});
    net::HAPort again("hatap0");
    EXPECT_TRUE(again.exists);
    again.priority = 0;
    again.pair_ip = nullptr;
    ASSERT_TRUE(again.save());
    EXPECT_EQ(record_of("hatap0")["ka_fail_count"], 0);
    EXPECT_EQ(record_of("hatap0")["keepalive"], 1);
    EXPECT_EQ(regenerations.count("configure_netplug"), 2u);
    net::HAPort reloaded(nullptr, 61);
    EXPECT_EQ(reloaded.group_id, 3);
    EXPECT_EQ(reloaded.priority, 0);
    EXPECT_EQ(reloaded.pair_ip, nullptr);
    EXPECT_EQ(record_of("hatap0")["conntrack_id"], 3783);

    net::HAPort second;
    second.name = "hatap1";
    second.id = "62";
    second.group_id = "0";
    ASSERT_TRUE(second.save());
    EXPECT_EQ(record_of("hatap1")["multicast_ip"], "225.0.0.50");
    // Stored as the number it is, not as the text it came as.
    EXPECT_EQ(record_of("hatap1")["group_id"], 0);
    EXPECT_EQ(members("s_links"), "hatap0\nhatap1");
    EXPECT_EQ(members("s_link_ids"), "61\n62");
    EXPECT_EQ(mysql("SELECT COUNT(*) AS n FROM network_interfaces")[0]["n"], "2");

    // A new port without an id gets the table's: the record and the id set
    // name it, not "null".
    net::HAPort third;
    third.name = "hatap2";
    third.group_id = "12";
    ASSERT_TRUE(third.save());
    const json stored_id = mysql("SELECT id FROM network_interfaces WHERE name = 'hatap2'")[0]["id"];
    EXPECT_EQ(third.id.is_string() ? third.id.get<std::string>() : third.id.dump(),
              stored_id.get<std::string>());
    EXPECT_EQ(record_of("hatap2")["id"].dump(), third.id.dump());
    EXPECT_EQ(members("s_link_ids"), "61\n62\n" + stored_id.get<std::string>());
    EXPECT_EQ(record_of("hatap2")["group_id"], 12);

    EXPECT_THROW(net::HAPort("nosuch"), std::out_of_range);
    EXPECT_THROW(net::HAPort(nullptr, 99), std::out_of_range);
}

// A port saved again under another name (its row's id the same) takes the
// old name's record, its place in the link set and its partner's way in
// with it; another port's stay.
TEST_F(HaHost, ASaveUnderAnotherNameLeavesNothingOfTheOldName) {
    net::HAPort port;
    port.name = "hatap0";
    port.id = 74;
    port.ip = "10.80.0.1";
    port.pair_ip = "10.80.0.2";
    port.group_id = 3;
    ASSERT_TRUE(port.save());
    net::HAPort other;
    other.name = "hatap2";
    other.id = 75;
    other.ip = "10.81.0.1";
    other.pair_ip = "10.81.0.2";
    other.group_id = 4;
    ASSERT_TRUE(other.save());
    const std::string peers = "ipset list ha_peers | sed -n '/^Members:/,$p' | tail -n +2 | sort";
    ASSERT_EQ(sh(peers).output, "10.80.0.2,hatap0\n10.81.0.2,hatap2\n");

    net::HAPort renamed(nullptr, 74);
    renamed.name = "hatap1";
    ASSERT_TRUE(renamed.save());
    EXPECT_EQ(record_of("hatap0"), nullptr);
    EXPECT_EQ(record_of("hatap1")["pair_ip"], "10.80.0.2");
    EXPECT_EQ(record_of("hatap2")["pair_ip"], "10.81.0.2");
    EXPECT_EQ(members("s_links"), "hatap1\nhatap2");
    EXPECT_EQ(members("s_link_ids"), "74\n75");
    EXPECT_EQ(sh(peers).output, "10.80.0.2,hatap1\n10.81.0.2,hatap2\n");

    // Saved again under the same name: nothing else changes.
    ASSERT_TRUE(renamed.save());
    EXPECT_EQ(members("s_links"), "hatap1\nhatap2");
    EXPECT_EQ(sh(peers).output, "10.80.0.2,hatap1\n10.81.0.2,hatap2\n");
}

TEST_F(HaHost, LiberateFromARealBridgeAndFromABond) {
    json bridge = {{"id", 71},
                   {"name", "vbr-ha"},
                   {"network", "10.81.0.0/24"},
                   {"virtual_interfaces", json::array({{{"name", "hatap0"}}})}};
    ASSERT_TRUE(net::upsert_bridge(bridge));
    ASSERT_EQ(host_membership().count("hatap0"), 1u);

    net::HAPort port;
    port.name = "hatap0";
    port.id = 63;
    port.master = "vbr-ha";
    ASSERT_TRUE(port.save());  // recorded under the same master: stays
    EXPECT_EQ(stored_membership().at("hatap0"), "vbr-ha");

    shim.clear_calls();
    ASSERT_TRUE(port.liberate());
    EXPECT_EQ(port.master, nullptr);
    EXPECT_EQ(stored_membership().count("hatap0"), 0u);
    EXPECT_EQ(host_membership().count("hatap0"), 0u);
    const auto lines = port_commands();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "brctl delif vbr-ha hatap0"), lines.end())
        << testing::PrintToString(lines);

    // A bond master: lowered and raised, no bridge release, then saved.
    mysql("INSERT INTO network_interfaces (id, name, type) VALUES (72, 'bond0', 'bond')");
    net::HAPort bonded("hatap0");
    bonded.master = "bond0";
    shim.clear_calls();
    regenerations.clear();
    ASSERT_TRUE(bonded.liberate());
    EXPECT_EQ(bonded.master, nullptr);
    for (const auto& line : port_commands()) EXPECT_EQ(line.rfind("brctl", 0), std::string::npos) << line;
    EXPECT_GE(regenerations.count("configure_netplug"), 1u);

    // Saved under another master while the bridge still records it: it is
    // released from the bridge it is recorded under.
    ASSERT_TRUE(net::upsert_bridge(
        {{"id", 71}, {"name", "vbr-ha"}, {"virtual_interfaces", json::array({{{"name", "hatap0"}}})}}));
    ASSERT_EQ(stored_membership().at("hatap0"), "vbr-ha");
    net::HAPort moved("hatap0");
    moved.master = "bond0";
    ASSERT_TRUE(moved.save());
    EXPECT_EQ(stored_membership().count("hatap0"), 0u);
    EXPECT_EQ(host_membership().count("hatap0"), 0u);
    EXPECT_EQ(moved.master, nullptr);

    // A master nobody knows: refused, nothing run.
    bonded.master = "nobody";
    shim.clear_calls();
    EXPECT_FALSE(bonded.liberate());
    EXPECT_EQ(bonded.master, "nobody");
    EXPECT_TRUE(port_commands().empty());
}

// Names, group ids: refused before anything is written or run.
TEST_F(HaHost, HostileValuesAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::pair<json, json>> cases = {
        {"-hatap0", 1}, {"hatap0\nup reboot", 1}, {"abcdefghijklmnop", 1}, {"ha tap", 1},   {"hatap0", 206},
        {"hatap0", -1}, {"hatap0", "x"},          {"hatap0", "1.5"},       {"hatap0", 2.5},
    };
    for (const auto& [name, group] : cases) {
        net::HAPort port;
        port.name = name;
        port.id = 64;
        port.group_id = group;
        shim.clear_calls();
        try {
            EXPECT_FALSE(port.save()) << name << " " << group;
        } catch (const std::invalid_argument&) {
        }
        EXPECT_TRUE(port_commands().empty()) << name << " " << group;
        EXPECT_EQ(mysql("SELECT COUNT(*) AS n FROM network_interfaces")[0]["n"], "0") << name << " " << group;
        EXPECT_EQ(members("s_links"), "") << name << " " << group;
        if (group == 1) {
            EXPECT_FALSE(port.up()) << name;
        }
    }
    EXPECT_EQ(net::HAPort::multicast_ip(205), "225.0.0.255");
}

class LoopbackHost : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        sh("ip addr del 10.255.254.254/32 dev lo");
        shim.on_path({"ip"});
    }
    void TearDown() override { sh("ip addr del 10.255.254.254/32 dev lo"); }

    static bool on_lo() {
        return sh("ip -4 -o addr show dev lo").output.find("10.255.254.254/32") != std::string::npos;
    }
    std::vector<std::string> address_commands() const {
        std::vector<std::string> picked;
        for (const auto& line : shim.lines("ip"))
            if (line.rfind("ip addr", 0) == 0) picked.push_back(line);
        return picked;
    }

    PrivateHost host;
    Shim shim;
    RegenerationRecorder regenerations;
};

TEST_F(LoopbackHost, AliasAddedAndRemovedWithTheToleratedErrors) {
    net::Loopback fresh;
    EXPECT_FALSE(fresh.exists);
    EXPECT_EQ(fresh.name, "lo:dns");
    EXPECT_EQ(fresh.mac, "00:00:00:00:00:00");
    EXPECT_EQ(fresh.ip, nullptr);

    fresh.id = 81;
    fresh.ip = "10.255.254.254";
    fresh.network = "10.255.254.254/32";
    fresh.netmask = "255.255.255.255";
    ASSERT_TRUE(fresh.create());
    EXPECT_TRUE(on_lo());
    EXPECT_NE(sh("ip -4 -o addr show dev lo").output.find("lo:dns"), std::string::npos);
    EXPECT_EQ(address_commands(),
              (std::vector<std::string>{"ip addr del 10.255.254.254/32 dev lo label lo:dns",
                                        "ip addr add 10.255.254.254/32 dev lo label lo:dns"}));
    EXPECT_EQ(regenerations.count("configure_interfaces"), 1u);

    net::Loopback loaded;
    EXPECT_TRUE(loaded.exists);
    EXPECT_EQ(loaded.id, 81);
    EXPECT_EQ(loaded.network, "10.255.254.254/32");
    EXPECT_TRUE(loaded.up());  // already there: "exists"
    EXPECT_TRUE(loaded.restart());
    EXPECT_TRUE(on_lo());
    EXPECT_TRUE(loaded.down());
    EXPECT_FALSE(on_lo());
    EXPECT_TRUE(loaded.down());  // not there: "Cannot assign"

    // destroy with the address already gone still deletes the row.
    EXPECT_TRUE(loaded.destroy());
    EXPECT_EQ(mysql("SELECT COUNT(*) AS n FROM network_interfaces")[0]["n"], "0");
    EXPECT_FALSE(net::Loopback().exists);

    // The older wording of the same two reports, and another failure.
    const std::vector<std::tuple<std::string, std::string, bool>> replies = {
        {"addr add *", "RTNETLINK answers: File exists", true},
        {"addr del *", "RTNETLINK answers: Cannot assign requested address", true},
        {"addr add *", "RTNETLINK answers: Operation not permitted", false},
        {"addr del *", "RTNETLINK answers: Operation not permitted", false},
    };
    for (const auto& [pattern, error, accepted] : replies) {
        shim.clear_rules();
        shim.answer("ip", pattern, 2, "", error);
        const bool adding = pattern == "addr add *";
        EXPECT_EQ(adding ? loaded.up() : loaded.down(), accepted) << error;
    }
}

TEST_F(LoopbackHost, HostileNetworksAndNamesRunNothing) {
    for (const json& network :
         {json("-x"), json("1.2.3.4/99"), json("10.0.0.1"), json("10.0.0.1/32\nx"), json(nullptr), json(5)}) {
        net::Loopback loopback;
        loopback.network = network;
        shim.clear_calls();
        EXPECT_FALSE(loopback.up()) << network;
        EXPECT_FALSE(loopback.down()) << network;
        EXPECT_TRUE(address_commands().empty()) << network;
    }
    for (const char* name : {"-lo", "lo:dns\nx", "lo:abcdefghijklm"}) {
        net::Loopback loopback;
        loopback.name = name;
        loopback.network = "10.255.254.254/32";
        shim.clear_calls();
        EXPECT_FALSE(loopback.up()) << name;
        EXPECT_TRUE(address_commands().empty()) << name;
    }
    net::Loopback nameless;
    nameless.name = "";
    EXPECT_FALSE(nameless.create());
    EXPECT_EQ(regenerations.count("configure_interfaces"), 0u);
    EXPECT_EQ(mysql("SELECT COUNT(*) AS n FROM network_interfaces")[0]["n"], "0");
}

}  // namespace

// The static rule sets drop what nothing accepts: an HA link port's partner,
// on that link and from its address only, reaches the heartbeat service on
// port 8082 and sends its conntrackd sync datagrams, with each
// of the four static sets in force (loaded as a rebuild loads them, over the
// address sets of the ipset template). The partner lives in a namespace of
// its own at the other end of a veth pair.
class HaFirewall : public HaHost {
protected:
    void SetUp() override {
        HaHost::SetUp();
        clean();
        const auto made =
            sh("ip netns add hafwp && ip link add hafw0 type veth peer name hafw0p && "
               "ip link set hafw0p netns hafwp && ip link set hafw0 up && "
               "ip netns exec hafwp sh -c 'ip link set lo up && ip link set hafw0p up && "
               "ip addr add 10.82.0.2/24 dev hafw0p && ip addr add 10.82.0.9/24 dev hafw0p'");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    void TearDown() override {
        clean();
        HaHost::TearDown();
    }
    static void clean() {
        for (const char* table : {"filter", "nat", "mangle"})
            sh(std::string("iptables -t ") + table + " -F; iptables -t " + table + " -X");
        sh("iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; ipset destroy 2>/dev/null");
        sh("ip netns del hafwp 2>/dev/null; ip link del hafw0 2>/dev/null");
    }
};

// What one attempt from the partner's namespace got: the heartbeat's answer
// status ("000" for none), and whether a sync datagram arrived.
std::string heartbeat_from(const std::string& source) {
    return sh("ip netns exec hafwp curl -s -o /dev/null -w '%{http_code}' -m 2 --interface " + source +
              " http://10.82.0.1:8082/heartbeat")
        .output;
}

bool sync_arrives_from(const std::string& source) {
    const std::string receive =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.bind(('225.0.0.53',3783))\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
        "socket.inet_aton('225.0.0.53')+socket.inet_aton('10.82.0.1'))\n"
        "s.settimeout(3)\n"
        "try:\n print(s.recv(100).decode())\n"
        "except socket.timeout:\n print('none')\n";
    const std::string send =
        "import socket,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('" +
        source +
        "'))\n"
        "s.bind(('" +
        source +
        "',0))\n"
        "for i in range(10):\n s.sendto(b'sync',('225.0.0.53',3783)); time.sleep(0.2)\n";
    vesk::testing::write_file("/tmp/hafw-receive.py", receive);
    vesk::testing::write_file("/tmp/hafw-send.py", send);
    const auto got =
        sh("python3 /tmp/hafw-receive.py & sleep 0.3; ip netns exec hafwp python3 /tmp/hafw-send.py; wait");
    return got.output.find("sync") != std::string::npos;
}

TEST_F(HaFirewall, OnlyThePartnerOnItsLinkGetsHaTrafficIn) {
    net::HAPort port;
    port.name = "hafw0";
    port.id = 71;
    port.ip = "10.82.0.1";
    port.pair_ip = "10.82.0.2";
    port.priority = 100;
    port.group_id = 3;
    ASSERT_TRUE(port.save());
    ASSERT_EQ(sh("ip addr replace 10.82.0.1/24 dev hafw0 && ip link set hafw0 up").status, 0);
    EXPECT_EQ(sh("ipset list ha_peers | sed -n '/^Members:/,$p' | tail -n +2").output, "10.82.0.2,hafw0\n");

    // The address sets as the ipset template makes them (all but the
    // per-user, per-group and per-tag ones), then a static set.
    const std::string sets = "grep -E '^create [a-z_]+ ' " +
                             (vesk::testing::source_dir() / "templates/firewall/ipset.template").string() +
                             " | ipset restore -!";
    ASSERT_EQ(sh(sets).status, 0);
    EXPECT_EQ(sh("ipset list ha_peers | sed -n '/^Members:/,$p' | tail -n +2").output, "10.82.0.2,hafw0\n")
        << "the template's load keeps the partners";

    // The heartbeat's stand-in answers 200 and keeps the connection, so the
    // client closes first and the closed connections wait out their time in
    // the partner's namespace: connections the stand-in closed would hold
    // the port in this shared network for a minute after the test, and
    // the heartbeat service of the next test could not bind it.
    vesk::testing::write_file("/tmp/hafw-www/heartbeat", "{}");
    const auto server =
        sh("(python3 -m http.server 8082 --bind 10.82.0.1 --protocol HTTP/1.1 --directory /tmp/hafw-www "
           ">/dev/null 2>&1 & echo $!)");
    const std::string server_pid = server.output.substr(0, server.output.find('\n'));
    sh("sleep 1");
    for (const char* file : {"all", "basic", "noips", "no_proxy"}) {
        const std::string path =
            (vesk::testing::source_dir() / "scripts" / (std::string(file) + "_static_firewall_rules.rules"))
                .string();
        const auto loaded = sh("iptables-restore -w < " + path + " 2>&1");
        ASSERT_EQ(loaded.status, 0) << file << ": " << loaded.output;
        EXPECT_EQ(heartbeat_from("10.82.0.2"), "200") << file;
        EXPECT_EQ(heartbeat_from("10.82.0.9"), "000") << file << ": another address on the link";
        EXPECT_TRUE(sync_arrives_from("10.82.0.2")) << file;
        EXPECT_FALSE(sync_arrives_from("10.82.0.9")) << file << ": another address on the link";
    }

    // The partner listed on another link is no partner on this one.
    ASSERT_EQ(sh("ipset flush ha_peers && ipset add ha_peers 10.82.0.2,hatap0").status, 0);
    EXPECT_EQ(heartbeat_from("10.82.0.2"), "000");
    EXPECT_FALSE(sync_arrives_from("10.82.0.2"));
    sh("kill " + server_pid);
}

// After a boot the kernel holds no set and no rule: the address sets made by
// the first recreation (as the start-up rebuild makes them) already let the
// partner's heartbeat polls and state sync in, from its own address on its
// own link only, and a link that went takes its partner with it.
TEST_F(HaFirewall, TheFirstLoadAfterABootLetsThePartnerIn) {
    net::HAPort port;
    port.name = "hafw0";
    port.id = 72;
    port.ip = "10.82.0.1";
    port.pair_ip = "10.82.0.2";
    port.priority = 100;
    port.group_id = 3;
    ASSERT_TRUE(port.save());
    ASSERT_EQ(sh("ip addr replace 10.82.0.1/24 dev hafw0 && ip link set hafw0 up").status, 0);

    // The boot: the kernel's sets and rules are gone, and so is the record
    // of the last load; the devices configuration is on disk.
    for (const char* table : {"filter", "nat", "mangle"})
        sh(std::string("iptables -t ") + table + " -F; iptables -t " + table + " -X");
    sh("iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT; ipset destroy 2>/dev/null");
    ASSERT_EQ(sh("ipset list -n").output, "");
    for (const char* file :
         {"/etc/vesk/ipset.rules", "/etc/vesk/ipset.rules.loaded", "/etc/vesk/ipset.rules.backup"})
        std::filesystem::remove(file);
    ASSERT_EQ(sh("mkdir -p /tmp/VESK_CONFIG && chmod 0755 /tmp/VESK_CONFIG").status, 0);
    vesk::testing::write_file("/tmp/VESK_CONFIG/devices",
                              R"({"Devices": {"active": {}}, "Users": {}, "Groups": {}, "Tags": {}})");
    ASSERT_TRUE(library::firewall::firewall::Firewall().recreate_ipset());
    EXPECT_EQ(sh("ipset list ha_peers | sed -n '/^Members:/,$p' | tail -n +2").output, "10.82.0.2,hafw0\n");

    vesk::testing::write_file("/tmp/hafw-www/heartbeat", "{}");
    const auto server =
        sh("(python3 -m http.server 8082 --bind 10.82.0.1 --protocol HTTP/1.1 --directory /tmp/hafw-www "
           ">/dev/null 2>&1 & echo $!)");
    const std::string server_pid = server.output.substr(0, server.output.find('\n'));
    sh("sleep 1");
    const std::string rules =
        (vesk::testing::source_dir() / "scripts/all_static_firewall_rules.rules").string();
    const auto loaded = sh("iptables-restore -w < " + rules + " 2>&1");
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    EXPECT_EQ(heartbeat_from("10.82.0.2"), "200");
    EXPECT_EQ(heartbeat_from("10.82.0.9"), "000") << "another address on the link";
    EXPECT_TRUE(sync_arrives_from("10.82.0.2"));
    EXPECT_FALSE(sync_arrives_from("10.82.0.9")) << "another address on the link";

    // A second recreation keeps the partner (the set's lines are unchanged).
    ASSERT_TRUE(library::firewall::firewall::Firewall().recreate_ipset());
    EXPECT_EQ(heartbeat_from("10.82.0.2"), "200");

    // The link's record goes: the next recreation drops its partner.
    redis({"SREM", "s_links", "hafw0"}, kRedisPort, 15);
    redis({"DEL", "hafw0"}, kRedisPort, 15);
    ASSERT_TRUE(library::firewall::firewall::Firewall().recreate_ipset());
    EXPECT_EQ(sh("ipset list ha_peers | sed -n '/^Members:/,$p' | tail -n +2").output, "");
    EXPECT_EQ(heartbeat_from("10.82.0.2"), "000");
    sh("kill " + server_pid);
}
