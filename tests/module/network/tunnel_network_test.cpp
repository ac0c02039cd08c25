// The network facade's site tunnels: a "tunnel" or "pf-tunnel" record stored
// and brought up through the tunnel record's save, removed through its
// destroy, and a save or destroy that reports failure failing the operation
// with the tunnel's name. `wg-quick` and `wg` are recorded by a shim; a real
// kea answers for the DHCP server, so the removal's regenerations succeed.

#include <gtest/gtest.h>

#include <filesystem>

#include "library/network/interface_config.hpp"
#include "module/network.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/library/network/site_tunnel_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = library::network::network;
namespace vt = vesk::testing;
using json = nlohmann::ordered_json;
using module::network::Network;
using module::network::StepFailed;
using vt::mysql;

class Folders : public ::testing::Environment {
public:
    void SetUp() override { vt::site_tunnel::private_folders(); }
};
::testing::Environment* const folders = ::testing::AddGlobalTestEnvironment(new Folders);

json event(const json& data) {
    return {{"id", "ev-1"}, {"event", "network.upsert_private_network"}, {"payload", {{"data", data}}}};
}

class TunnelNetwork : public vt::ServersTest {
protected:
    static void SetUpTestSuite() {
        server_ = new vt::site_tunnel::KeyPair(vt::site_tunnel::key_pair());
        edge_ = new vt::site_tunnel::KeyPair(vt::site_tunnel::key_pair());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete edge_;
    }
    void SetUp() override {
        ServersTest::SetUp();
        vt::reset_stubs();
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", {{"site_id", 7}, {"node_id", "3"}});
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
        shim_.on_path({"wg-quick", "wg"});
        for (const char* program : {"wg-quick", "wg"}) shim_.answer(program, "*", 0);
    }
    void TearDown() override {
        fs::remove_all("/etc/vesk/sites");
        for (int id = 50; id < 60; ++id) fs::remove(net::interface_config_path(id));
        vt::sh("for set in $(ipset list -n | grep site_); do ipset destroy $set; done");
    }
    json record(int id, const std::string& name, const std::string& type = "tunnel") const {
        return {{"id", id},
                {"type", type},
                {"name", name},
                {"ip", "10.50.0.1"},
                {"network", "10.50.0.0/30"},
                {"netmask", "255.255.255.252"},
                {"edge_node_id", "21"},
                {"public_key", server_->public_key},
                {"private_key", server_->private_key},
                {"data",
                 {{"port", 51850}, {"public_key", edge_->public_key}, {"edge_networks", {"192.168.50.0/24"}}}}};
    }
    json upsert(const json& data) {
        json kwargs = event(data);
        return network_.upsert_private_network(kwargs);
    }
    json remove(const json& data) {
        json kwargs = event(data);
        return network_.delete_private_network(kwargs);
    }

    static vt::site_tunnel::KeyPair* server_;
    static vt::site_tunnel::KeyPair* edge_;
    vt::Shim shim_;
    vt::site_tunnel::RecordedPauses pauses_;
    Network network_;
};

vt::site_tunnel::KeyPair* TunnelNetwork::server_ = nullptr;
vt::site_tunnel::KeyPair* TunnelNetwork::edge_ = nullptr;

TEST_F(TunnelNetwork, TunnelUpsertedAndDeleted) {
    const vt::site_tunnel::Kea kea;
    ASSERT_EQ(upsert(record(50, "wg50")), true);
    const json row = mysql("SELECT name, type, public_key, data FROM network_interfaces WHERE id = 50")[0];
    EXPECT_EQ(row["name"], "wg50");
    EXPECT_EQ(row["type"], "tunnel");
    EXPECT_EQ(row["public_key"], server_->public_key);
    const json data = json::parse(row["data"].get<std::string>());
    EXPECT_EQ(data["public_key"], edge_->public_key);  // the edge's key
    EXPECT_EQ(data["port"], 51850);
    EXPECT_EQ(data["edge_networks"], json::array({"192.168.50.0/24"}));
    EXPECT_EQ(mysql("SELECT interface_name FROM vpn")[0]["interface_name"], "wg50");
    EXPECT_EQ(shim_.lines().back(), "wg syncconf wg50 /etc/wireguard/wg50.main.conf");  // brought up
    EXPECT_TRUE(net::read_interface_config(50).has_value());
    // The tunnel's network reaches the node's site set.
    EXPECT_NE(vt::sh("ipset list site_7").output.find("10.50.0.0/30"), std::string::npos);

    // A pf-tunnel: stored and restarted, no per-kind step.
    shim_.clear_calls();
    ASSERT_EQ(upsert(record(51, "wg51", "pf-tunnel")), true);
    EXPECT_EQ(shim_.lines(), (std::vector<std::string>{"wg-quick down wg51", "wg-quick up wg51",
                                                        "wg syncconf wg51 /etc/wireguard/wg51.main.conf"}));

    for (const auto& [id, type] : std::vector<std::pair<int, std::string>>{{50, "tunnel"}, {51, "pf-tunnel"}}) {
        ASSERT_EQ(remove({{"id", id}, {"type", type}}), true) << id;
        EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE id = " + std::to_string(id)), json::array());
        EXPECT_FALSE(net::read_interface_config(id).has_value());
    }
    EXPECT_EQ(mysql("SELECT id FROM vpn"), json::array());
}

// While a LAN is left out of DHCP, a tunnel's removal answers for the
// tunnel alone: kea was reprogrammed, so it succeeds.
TEST_F(TunnelNetwork, ARemovalAnswersForItsOwnTunnel) {
    const vt::site_tunnel::Kea kea;
    const vt::site_tunnel::LanLeftOut left_out;
    ASSERT_EQ(upsert(record(55, "wg55")), true);
    json answer;
    EXPECT_NO_THROW(answer = remove({{"id", 55}, {"type", "tunnel"}}));
    EXPECT_EQ(answer, true);
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE id = 55"), json::array());
    EXPECT_FALSE(net::read_interface_config(55).has_value());
}

TEST_F(TunnelNetwork, FailedSaveOrDestroyFailsTheOperation) {
    vt::script_stub_call("service", "isc-kea-dhcp4-server start", {1, "", "no DHCP server here"});
    // The WireGuard server does not start: save reports false.
    shim_.clear_rules();
    shim_.answer("wg-quick", "up *", 1, "", "cannot start");
    shim_.answer("*", "*", 0);
    for (const char* program : {"wg-quick", "wg"}) shim_.answer(program, "*", 0);
    try {
        upsert(record(52, "wg52"));
        FAIL() << "no failure";
    } catch (const StepFailed& failed) {
        EXPECT_EQ(std::string(failed.what()), "saving the tunnel \"wg52\" failed");
    }
    // The row stays stored: a later upsert can finish the work.
    EXPECT_EQ(mysql("SELECT name FROM network_interfaces WHERE id = 52")[0]["name"], "wg52");

    // The refused upsert left no record file (it holds the tunnel's keys).
    EXPECT_FALSE(net::read_interface_config(52).has_value());

    // No DHCP server answers: the removal reports false after removing, and
    // the tunnel's file (as an earlier upsert left it) and the site set
    // follow all the same.
    net::write_interface_config(52, record(52, "wg52"));
    shim_.clear_rules();
    for (const char* program : {"wg-quick", "wg"}) shim_.answer(program, "*", 0);
    try {
        remove({{"id", 52}, {"type", "tunnel"}});
        FAIL() << "no failure";
    } catch (const StepFailed& failed) {
        EXPECT_EQ(std::string(failed.what()), "removing the tunnel \"wg52\" failed");
    }
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE id = 52"), json::array());
    EXPECT_FALSE(net::read_interface_config(52).has_value());
    const auto site_set = vt::sh("ipset list site_7");
    EXPECT_EQ(site_set.status, 0) << "the site set was refreshed";
    EXPECT_EQ(site_set.output.find("10.50.0.0/30"), std::string::npos) << site_set.output;

    // An id of no tunnel, or a hostile name: nothing runs.
    shim_.clear_calls();
    EXPECT_THROW(remove({{"id", 53}, {"type", "tunnel"}}), std::invalid_argument);
    EXPECT_THROW(upsert(record(54, "wg0/../../tmp/a")), std::invalid_argument);
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces WHERE id = 54"), json::array());
    EXPECT_EQ(shim_.lines(), std::vector<std::string>{});
}

}  // namespace
