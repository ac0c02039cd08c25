// Real ucarp run by the rendered start scripts of two nodes, each in a
// network namespace of its own with its HA link (a bridge-mode macvlan on a
// tap the test holds open) and its LAN bridge br0: one node becomes master
// and holds the shared gateway on br0, the other takes over when the
// master's ucarp stops, and a node whose link went down and came back takes
// part in the election again once its unit has started ucarp anew (here a
// loop that restarts the script as the unit's Restart=always does).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/network/hakeeper.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_tap.hpp"
#include "tests/support/servers.hpp"

namespace ha = library::network::hakeeper;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;

using vesk::testing::eventually;

namespace {

const std::string kGateway = "192.168.60.1";
const std::string kPassphrase = "'$(touch /tmp/hi);\"";

bool holds_gateway(const std::string& ns) {
    return sh("ip netns exec " + ns + " ip -4 -o address show dev br0").output.find(kGateway + "/32") !=
           std::string::npos;
}

int ucarp_count() {
    const auto found = sh("pgrep -c -x ucarp");
    return found.status == 0 ? std::stoi(found.output) : 0;
}

// One node: its namespace, its start script, and the loop that runs it.
struct Node {
    std::string ns;
    std::string address;
    fs::path script;
    pid_t group = -1;

    void start(int restart_seconds) {
        const auto started =
            sh("setsid sh -c 'while :; do ip netns exec " + ns + " sh " + script.string() + "; sleep " +
               std::to_string(restart_seconds) + "; done' >/tmp/" + ns + ".log 2>&1 & echo $!");
        group = std::stoi(started.output);
    }
    void stop() {
        if (group > 0) ::kill(-group, SIGTERM);
        group = -1;
    }
};

class HaFailover : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        cleanup();
        fs::remove_all("/etc/vesk/ha_config.json");
        fs::remove_all("/etc/ucarp");
        fs::remove("/tmp/hi");
        tap_ = vesk::testing::HeldTap("hautap");
        ASSERT_TRUE(tap_.held());
        std::string commands = "ip link set hautap up";
        for (const Node* node : {&a, &b}) {
            const std::string in = "ip netns exec " + node->ns + " ";
            commands += " && ip netns add " + node->ns + " && ip link add hau" + node->ns +
                        " link hautap type macvlan mode bridge && ip link set hau" + node->ns + " netns " +
                        node->ns + " && " + in + "ip link set hau" + node->ns + " name hal0 && " + in +
                        "ip link set lo up && " + in + "ip address add " + node->address +
                        "/24 dev hal0 && " + in + "ip link set hal0 up && " + in +
                        "ip link add br0 type bridge && " + in + "ip link set br0 up";
        }
        const auto made = sh(commands);
        ASSERT_EQ(made.status, 0) << made.output;

        mysql("INSERT INTO network_interfaces (id, name, type, gateway) VALUES (1, 'br0', 'bridge', '" +
              kGateway + "')");
        library::database::kvlink::RedisClient("ha").connection().json_set(
            "hal0", ".", {{"id", 5}, {"ip", "10.92.0.1"}, {"group_id", 7}});
        ha::HAConfiguration(json{{"primary_master", 1}, {"passphrase", kPassphrase}}).save();
        // Each node's script, rendered with its own node id: node 1 is the
        // primary master (skew 100), node 2 the other (skew 200).
        for (Node* node : {&a, &b}) {
            library::database::kvlink::RedisClient("config").connection().json_set(
                "credential", ".", {{"node_id", node == &a ? 1 : 2}});
            ha::UCARP instance("hal0");
            instance.configure_start_script();
            fs::copy_file(instance.start_script(), node->script, fs::copy_options::overwrite_existing);
        }
    }
    void TearDown() override {
        a.stop();
        b.stop();
        eventually([] { return ucarp_count() == 0; }, std::chrono::seconds(5));
        cleanup();
        tap_.close();
    }
    static void cleanup() {
        sh("ip netns del haA 2>/dev/null; ip netns del haB 2>/dev/null; ip link del hautap");
    }

    Node a{"haA", "10.92.0.1", "/tmp/ha-node-a.sh"};
    Node b{"haB", "10.92.0.2", "/tmp/ha-node-b.sh"};
    vesk::testing::HeldTap tap_;
};

TEST_F(HaFailover, OneMasterHoldsTheGatewayAndTheOtherTakesOver) {
    a.start(2);
    ASSERT_TRUE(eventually([] { return holds_gateway("haA"); }, std::chrono::seconds(15)))
        << read_file("/tmp/haA.log");
    b.start(2);
    ASSERT_TRUE(eventually([] { return ucarp_count() == 2; }, std::chrono::seconds(10)));
    // The other node stays backup while the master advertises.
    EXPECT_FALSE(eventually([] { return holds_gateway("haB"); }, std::chrono::seconds(5)))
        << read_file("/tmp/haB.log");
    EXPECT_TRUE(holds_gateway("haA"));

    // The passphrase reached ucarp through its file only: no command line
    // holds it, and nothing in it ran.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = read_file(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        EXPECT_EQ(cmdline.find("touch /tmp/hi"), std::string::npos) << name << ": " << cmdline;
    }
    EXPECT_FALSE(fs::exists("/tmp/hi"));
    EXPECT_EQ(read_file("/etc/ucarp/hal0.pass"), kPassphrase);

    // The master's ucarp stops: it gives the gateway up and the other node
    // takes it over.
    a.stop();
    EXPECT_TRUE(eventually([] { return !holds_gateway("haA"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([] { return holds_gateway("haB"); }, std::chrono::seconds(15)))
        << read_file("/tmp/haB.log");

    // The new master's link goes down: ucarp ends. Once the link is back the
    // restarted ucarp wins the election again.
    ASSERT_EQ(sh("ip netns exec haB ip link set hal0 down").status, 0);
    EXPECT_TRUE(eventually([] { return ucarp_count() == 0; }, std::chrono::seconds(10)))
        << read_file("/tmp/haB.log");
    ASSERT_EQ(sh("ip netns exec haB ip link set hal0 up").status, 0);
    EXPECT_TRUE(eventually([] { return ucarp_count() == 1; }, std::chrono::seconds(10)))
        << read_file("/tmp/haB.log");
    EXPECT_TRUE(eventually([] { return holds_gateway("haB"); }, std::chrono::seconds(15)))
        << read_file("/tmp/haB.log");
}

// With each node's static rule set in force (INPUT dropped by policy) and
// its partner in `ha_peers`, the pair still elects one master and fails over
// (ucarp takes the advertisements in by capture, ahead of the rules).
TEST_F(HaFailover, FailoverWorksWithTheStaticRuleSetInForce) {
    const std::string sets = (vesk::testing::source_dir() / "templates/firewall/ipset.template").string();
    const std::string rules =
        (vesk::testing::source_dir() / "scripts/basic_static_firewall_rules.rules").string();
    for (const auto& [ns, partner] : {std::pair{a.ns, b.address}, {b.ns, std::string("10.92.0.1")}}) {
        const auto fenced = sh("ip netns exec " + ns + " sh -c \"grep -E '^create [a-z_]+ ' " + sets +
                               " | ipset restore -! && ipset add ha_peers " + partner +
                               ",hal0 && iptables-restore -w < " + rules + "\" 2>&1");
        ASSERT_EQ(fenced.status, 0) << ns << ": " << fenced.output;
    }
    a.start(2);
    ASSERT_TRUE(eventually([] { return holds_gateway("haA"); }, std::chrono::seconds(15)))
        << read_file("/tmp/haA.log");
    b.start(2);
    ASSERT_TRUE(eventually([] { return ucarp_count() == 2; }, std::chrono::seconds(10)));
    EXPECT_FALSE(eventually([] { return holds_gateway("haB"); }, std::chrono::seconds(5)))
        << read_file("/tmp/haB.log");
    EXPECT_TRUE(holds_gateway("haA"));
    a.stop();
    EXPECT_TRUE(eventually([] { return holds_gateway("haB"); }, std::chrono::seconds(15)))
        << read_file("/tmp/haB.log");
}

}  // namespace
