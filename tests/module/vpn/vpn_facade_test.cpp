// The VPN facade the VPN tasks call, with nothing standing in for the
// maintenance object or the remote-access WireGuard record: the peers come
// from the stand-in cloud's device list and reach a running wireguard-go
// link; a refused list leaves the peers in force. The renewal reads the
// certificate set at "/keys/tunnel" and hands it to a recording OpenVPN
// server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "library/vpn/vpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "module/vpn.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/wireguard_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace ports = library::vpn::edge_openvpn;
using json = nlohmann::ordered_json;
using vesk::testing::key_pair;
using vesk::testing::KeyPair;
using library::helper::settings::Paths;
using library::vpn::vpn::ClientVPN;
using vesk::testing::CannedReply;
using vesk::testing::mysql;

// The link, the vpn row and the wg queries all have to use this one name, and TearDown deletes the
// link by it.
constexpr const char* kName = "wgv0";

// Drops the exit status, so a command that fails shows only through its text.
std::string sh(const std::string& command) {
    return vesk::testing::sh(command).output;
}


// The remote-access OpenVPN server, recording what it is handed.
class RecordingClient : public ports::ClientPort {
public:
    // Keeps a reference to the test's list, which therefore has to outlive every client made from
    // it.
    explicit RecordingClient(std::vector<json>& renewals) : renewals_(renewals) {}
    bool configure(json&) override { return true; }
    bool start() override { return true; }
    bool stop() override { return true; }
    bool reload() override { return true; }
    bool restart() override { return true; }
    // The six parts are stored in the order of the parameters, and the renewal test compares them
    // by position.
    json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                  const json& server_key, const json& ta) override {
        renewals_.push_back({ca_crt, ca_key, dh, server_crt, server_key, ta});
        // The call has already been added, so the size is 1 for the first renewal and 2 for the
        // second. The list is shared, so the count goes on even when each renewal makes a new
        // client.
        return renewals_.size() == 1;  // the first renewal succeeds, later ones do not
    }
    json add_client(const json&, const json&, const json&) override { return true; }
    json remove_client(const json&, const json&) override { return true; }

private:
    std::vector<json>& renewals_;
};

// Set up once, before the first test. The emptying of /etc/wireguard after each test then touches
// only files made in this private folder.
class PrivateFolders : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::private_tmpfs("/run/wireguard");
        vesk::testing::private_tmpfs("/etc/wireguard");
        vesk::testing::install_templates("templates/vpn", std::string(Paths::Assets::vpn));
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

class VpnFacade : public vesk::testing::ServersTest {
protected:
    // The cloud is a member and so already exists here, which lets its address be written into the
    // service file before a test makes a facade.
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        // A static hook, so the empty list stays in place for the rest of the process: no uplink
        // is reported to the WireGuard server.
        library::vpn::wireguard::WGServer::uplink_names = [] { return std::vector<std::string>{}; };
        vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                                  R"({"client_id": "node-7", "client_secret": "s3cret"})");
        vesk::testing::write_file("/opt/control.setvesk/version", "3.1.0\n");
        vesk::testing::write_file(
            "/etc/vesk/service_urls.json",
            platform::json_text::compact(json{{"device", cloud_.url() + "/"}, {"config", cloud_.url() + "/"}}));
        auto config = library::database::kvlink::RedisClient("config").connection();
        config.json_set("Cloud", ".", json{{"token", "t"}});
        config.json_set("credential", ".", json{{"site_id", 2}, {"node_id", "3"}});
    }
    void TearDown() override {
        // The renewal test makes no link, so the error for a missing one is discarded.
        sh(std::string("ip link del ") + kName + " 2>/dev/null");
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
        fs::remove("/etc/vesk/service_urls.json");
    }

    // New for each test, so the request counts below start from zero.
    vesk::testing::FakeCloud cloud_;
};

// Three syncs run against one live link: a list with two usable devices, a refused list, and a
// list without any key. Each result is read back from wg, not from the facade's answer alone.
TEST_F(VpnFacade, PeersFromTheCloudReachTheRunningServer) {
    const KeyPair server = key_pair();
    const KeyPair phone = key_pair();
    const KeyPair laptop = key_pair();
    library::vpn::wireguard::WGServer wg(kName);
    // The link has to be running with no peers first, so that any peer seen later came from the
    // cloud.
    ASSERT_TRUE(wg.configure({{"interface_name", kName},
                              {"network", "10.8.0.0/24"},
                              {"ip", "10.8.0.1"},
                              {"private_key", server.private_key},
                              {"public_key", server.public_key},
                              {"port", 51820},
                              {"peers", json::array()}}));
    // The facade is never given the server object above. The row repeats the same name, port and
    // keys, so that what is stored agrees with the link that is running.
    mysql("INSERT INTO vpn (purpose, vpn_type, interface_name, port, ip, network, private_key, public_key) "
          "VALUES ('client', 'wireguard', '" + std::string(kName) + "', 51820, '10.8.0.1', '10.8.0.0/24', '" +
          server.private_key + "', '" + server.public_key + "')");
    // wg lists the peers in an order of its own.
    const auto peers = [] { return sh(std::string("wg show ") + kName + " peers | sort"); };

    module::vpn::VPN vpn;
    cloud_.on("GET", "/devices",
              CannedReply{200, R"([{"ip": "10.8.0.2", "public_key": ")" + phone.public_key +
                                   R"("}, {"ip": "10.8.0.3"}, {"ip": "10.8.0.4", "public_key": ")" +
                                   laptop.public_key + R"("}])"});
    // Of the three devices the second has no public key. It has to be passed over without failing
    // the sync or holding back the device after it.
    EXPECT_EQ(vpn.sync_client_vpn(), true);
    const std::string both = peers();
    EXPECT_NE(both.find(phone.public_key), std::string::npos) << both;
    EXPECT_NE(both.find(laptop.public_key), std::string::npos) << both;
    // wg prints one key per line, so two line ends mean two peers and nothing for the device
    // without a key.
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    // Replacing the peers has to leave the server's own settings in force.
    EXPECT_EQ(sh(std::string("wg show ") + kName + " listen-port"), "51820\n");

    // A refused list raises: the peers in force stay.
    cloud_.on("GET", "/devices", CannedReply{503, R"({"error": "maintenance"})"});
    EXPECT_ANY_THROW(vpn.sync_client_vpn());
    // Comparing the whole text is possible because the list is sorted.
    EXPECT_EQ(peers(), both);

    // A list without WireGuard clients empties the peers.
    cloud_.on("GET", "/devices", CannedReply{200, R"([{"ip": "10.8.0.3"}])"});
    // Unlike a refusal, this is a valid answer that names no client, so the peers are really
    // removed.
    EXPECT_EQ(vpn.sync_client_vpn(), true);
    EXPECT_EQ(peers(), "");

    const auto requests = cloud_.requests();
    std::size_t device_lists = 0;
    for (const auto& request : requests) device_lists += request.path == "/devices";
    // One request for each sync: the refused one is not asked again.
    EXPECT_EQ(device_lists, 3u);
    // The server's private key reaches no log line.
    EXPECT_EQ(sh("grep -rl -F -- '" + server.private_key + "' /var/log/VESK 2>/dev/null"), "");
}

TEST_F(VpnFacade, RenewalInstallsTheCloudsCertificateSet) {
    cloud_.on("GET", "/keys/tunnel",
              CannedReply{200, R"({"ca.crt": "CA", "ca.key": "CAKEY", "dh.pem": "DH", "server.crt": "CRT",
                                   "server.key": "KEY", "ta.key": "TA"})"});
    std::vector<json> renewals;
    json types = json::array();
    module::vpn::VPN vpn;
    // Only the OpenVPN server is replaced, while the record around it is the real one. The lambdas
    // hold references to lists declared before the facade, so these outlive it.
    vpn.new_openvpn_record = [&renewals, &types] {
        auto record = std::make_unique<ClientVPN>("openvpn");
        types.push_back(record->vpn_type);
        record->new_openvpn_client = [&renewals] { return std::make_unique<RecordingClient>(renewals); };
        return record;
    };
    // The event brings a certificate of its own, which must not be used: the set handed on has to
    // be the one fetched from the cloud.
    json event = {{"id", "ev-9"}, {"event", "vpn.renew_ca"}, {"payload", {{"data", {{"ca.crt", "NOT THIS"}}}}}};
    EXPECT_EQ(vpn.renew_ca(event), true);
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(renewals[0], json::array({"CA", "CAKEY", "DH", "CRT", "KEY", "TA"})) << "the cloud's, not the event's";
    // One renewal makes exactly one record, and it is of this type.
    EXPECT_EQ(types, json::array({"openvpn"}));
    // The server's answer comes back as it is.
    EXPECT_EQ(vpn.renew_ca(event), false);
    std::size_t fetched = 0;
    for (const auto& request : cloud_.requests()) fetched += request.path == "/keys/tunnel";
    // The set is fetched anew for each renewal, including the one the server then turns down.
    EXPECT_EQ(fetched, 2u);
}

}  // namespace
