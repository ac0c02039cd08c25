// The remote-access VPN record on MariaDB: loading from the row or the
// caller's fields, the row written by update with the server of its type
// (recording stand-ins), the peer sync on a wireguard-go link, and the
// certificate set from the stand-in cloud handed to a recording server.

#include <gtest/gtest.h>

#include <filesystem>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "library/vpn/vpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/wireguard_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace ports = library::vpn::edge_openvpn;
using library::helper::settings::Paths;
using library::vpn::vpn::ClientVPN;
using json = nlohmann::ordered_json;
using vesk::testing::key_pair;
using vesk::testing::KeyPair;
using vesk::testing::CannedReply;
using vesk::testing::mysql;

constexpr const char* kErrorLog = "/var/log/VESK/worker/error.log";
constexpr const char* kName = "wgc0";

// Returns only the printed text, not the exit status, so a failing command shows up here only
// through what it wrote.
std::string sh(const std::string& command) {
    return vesk::testing::sh(command).output;
}


// What the recording remote-access OpenVPN server was asked.
struct OpenVpnLog {
    // In call order. An entry is either a bare name such as "start", or an object with one key
    // holding the arguments, so a test reads calls[0]["configure"].
    std::vector<json> calls;
    // What configure() returns. The other recorded calls ignore it and report success whatever it
    // says.
    bool answer = true;
};

class RecordingClient : public ports::ClientPort {
public:
    // Keeps a reference, so the log must outlive the client. The fixture's log does, since the
    // records made in a test body are destroyed before the fixture is.
    explicit RecordingClient(OpenVpnLog& log) : log_(log) {}
    // Copies the configuration into the log before answering. A refused configuration is therefore
    // counted as a call too, which the failure test relies on.
    bool configure(json& configuration) override {
        log_.calls.push_back({{"configure", configuration}});
        return log_.answer;
    }
    bool start() override { return note("start"); }
    bool stop() override { return note("stop"); }
    bool reload() override { return note("reload"); }
    bool restart() override { return note("restart"); }
    // The six arguments are kept as one array in parameter order, so a swapped certificate and key
    // would show in the comparison. The returned word is a marker: seeing it in a caller's result
    // proves that the server's answer was passed through.
    json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                  const json& server_key, const json& ta) override {
        log_.calls.push_back({{"renew_ca", {ca_crt, ca_key, dh, server_crt, server_key, ta}}});
        return "renewed";
    }
    json add_client(const json&, const json&, const json&) override { return note("add_client"); }
    json remove_client(const json&, const json&) override { return note("remove_client"); }

private:
    // Logs the bare name and answers true; where the port returns json, that becomes a JSON true.
    bool note(const char* what) {
        log_.calls.push_back(what);
        return true;
    }
    OpenVpnLog& log_;
};

class PrivateFolders : public ::testing::Environment {
public:
    // Runs once, before the first test of the program. The folders then stay for all tests, so
    // each test has to remove what it leaves in them, as the fixture's TearDown does for
    // /etc/wireguard.
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        vesk::testing::private_tmpfs("/run/wireguard");
        vesk::testing::private_tmpfs("/etc/wireguard");
        vesk::testing::install_templates("templates/vpn", std::string(Paths::Assets::vpn));
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

class ClientRecord : public vesk::testing::ServersTest {
protected:
    // The order matters at both ends: the base fixture is set up before anything else, and the
    // error lines are counted last, so that lines logged during the setup are not taken for the
    // test's own.
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        // A static hook, so the replacement holds for every WGServer of the process, the one built
        // directly in the sync test included.
        library::vpn::wireguard::WGServer::uplink_names = [] { return std::vector<std::string>{}; };
        library::helper::helper::ServiceSettings::config_service_url = cloud_.url();
        // The address given here must come back as "public_ip" in the configuration handed to the
        // OpenVPN server.
        cloud_.on("GET", "/get-ip", CannedReply{200, R"({"results": {"ip": "203.0.113.9"}})"});
        errors_before_ = vesk::testing::log_lines(kErrorLog).size();
    }
    void TearDown() override {
        // Only the sync test creates this link. For the other tests the command fails, and its
        // message is thrown away.
        sh(std::string("ip link del ") + kName + " 2>/dev/null");
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
        fs::remove("/etc/vesk/service_urls.json");
    }
    // The record with recording servers behind it.
    std::unique_ptr<ClientVPN> record(const std::string& type = "wireguard", const json& params = nullptr) {
        // The constructor loads the fields, and only then are the hooks replaced. A row the record
        // should start from must therefore be in the table before this is called.
        auto made = std::make_unique<ClientVPN>(type, params);
        // The answer is read when the hook is called, not when the record is made, so a test may
        // still change it afterwards.
        made->configure_wireguard = [this](const json& name, const json& map) {
            wireguard_calls_.push_back({{"name", name}, {"map", map}});
            return wireguard_answer_;
        };
        // Each call gives a new client, but all of them write to the fixture's one log. Calls of
        // several records thus add up: the certificate test finds its second record's call at
        // index 1.
        made->new_openvpn_client = [this] { return std::make_unique<RecordingClient>(openvpn_); };
        return made;
    }
    // Ordered by id, so a row updated in place keeps its position and a new one comes last.
    // Numbers arrive as text here, hence the comparison of a port with "51821" in quotes.
    static json rows() {
        return mysql(
            "SELECT purpose, vpn_type, interface_type, port, protocol, interface_name, ip, network, netmask, "
            "private_key, public_key, master_interface FROM vpn ORDER BY id");
    }
    // The lines added since the last count. The start is capped at the present length: with 5
    // lines before and 3 now, it begins at 3, the end, and gives an empty list instead of an
    // iterator out of range.
    std::vector<std::string> new_errors() const {
        const auto lines = vesk::testing::log_lines(kErrorLog);
        return {lines.begin() + static_cast<long>(std::min(errors_before_, lines.size())), lines.end()};
    }
    // Leaves the purpose, the types and the master interface as loaded, so it fits a record of any
    // type. The failure cases use it for OpenVPN and ipsec records as well.
    static void wireguard_fields(ClientVPN& vpn, const KeyPair& keys) {
        vpn.interface_name = kName;
        vpn.port = 51820;
        vpn.protocol = "udp";
        vpn.ip = "10.8.0.1";
        vpn.network = "10.8.0.0/24";
        vpn.netmask = "255.255.255.0";
        vpn.private_key = keys.private_key;
        vpn.public_key = keys.public_key;
    }

    vesk::testing::FakeCloud cloud_;
    std::vector<json> wireguard_calls_;
    bool wireguard_answer_ = true;
    OpenVpnLog openvpn_;
    std::size_t errors_before_ = 0;
};

TEST_F(ClientRecord, LoadsTheRowElseTheCallersFields) {
    // The type differs from the "wireguard" passed as the argument, so the loaded record shows
    // which of the two won.
    const json params = {{"vpn_type", "openvpn"}, {"port", 1194}, {"interface_name", "tun9"}};
    struct Case {
        const char* what;
        const char* rows;  // inserted first, or nullptr
        std::string type;
        json params;
        json expected;  // the twelve fields
    };
    // ordered_json compares objects in key order, so the order of the keys written here is part of
    // what is expected of configuration().
    const json defaults = {{"purpose", "client"},      {"vpn_type", "wireguard"}, {"interface_type", "tun"},
                           {"master_interface", nullptr}, {"port", nullptr},         {"protocol", nullptr},
                           {"interface_name", nullptr}, {"ip", nullptr},             {"network", nullptr},
                           {"netmask", nullptr},        {"private_key", nullptr},    {"public_key", nullptr}};
    // Assigning to a key that exists keeps its place, so these copies change values without
    // disturbing the order of the defaults.
    json from_params = defaults;
    from_params["vpn_type"] = "openvpn";
    from_params["port"] = 1194;
    from_params["interface_name"] = "tun9";
    json from_row = defaults;
    from_row["interface_type"] = nullptr;  // NULL column: empty, not the default
    from_row["port"] = 51000;
    from_row["interface_name"] = "wg0";
    from_row["master_interface"] = 4;
    json edge_ignored = defaults;
    const std::vector<Case> cases = {
        {"no row, no fields", nullptr, "wireguard", nullptr, defaults},
        {"no row: the fields win over the argument", nullptr, "wireguard", params, from_params},
        {"the row, the fields ignored",
         "INSERT INTO vpn (purpose, vpn_type, interface_name, port, master_interface) VALUES "
         "('client', 'wireguard', 'wg0', 51000, 4)",
         "wireguard", params, from_row},
        {"an edge row is no client row",
         "INSERT INTO vpn (purpose, vpn_type, interface_name, port, master_interface) VALUES "
         "('edge', 'wireguard', 'wg5', 51005, 5)",
         "wireguard", nullptr, edge_ignored},
    };
    for (const auto& c : cases) {
        // The constructor reads the table, so every case starts from an empty one. A case without
        // rows leaves it empty.
        mysql("DELETE FROM vpn");
        if (c.rows) mysql(c.rows);
        ClientVPN vpn(c.type, c.params);
        EXPECT_EQ(vpn.configuration(), c.expected) << c.what;
    }
}

TEST_F(ClientRecord, UpdateWritesOneRowPerTypeAndConfiguresItsServer) {
    const KeyPair keys = key_pair();
    // Only the first device has a key. Exactly one peer is expected below, so a NULL key must keep
    // a device out of the list.
    mysql(
        "INSERT INTO device (mac, ip, name, public_key) VALUES ('02:00:00:00:00:01', '10.8.0.2', 'phone', "
        "'" + keys.public_key + "'), ('02:00:00:00:00:02', '192.168.1.20', 'desk', NULL)");

    // WireGuard: every field and an added one, no logger, the keyed devices.
    auto wg = record();
    wireguard_fields(*wg, keys);
    // A field outside the fixed twelve; it has to reach the server's map next to them.
    wg->extra["mtu"] = 1400;
    ASSERT_TRUE(wg->update());
    ASSERT_EQ(wireguard_calls_.size(), 1u);
    EXPECT_EQ(wireguard_calls_[0]["name"], kName);
    json map = wireguard_calls_[0]["map"];
    EXPECT_FALSE(map.contains("log"));
    EXPECT_EQ(map["mtu"], 1400);
    EXPECT_EQ(map["private_key"], keys.private_key);
    ASSERT_EQ(map["peers"].size(), 1u);
    EXPECT_EQ(map["peers"][0]["mac"], "02:00:00:00:00:01");
    EXPECT_EQ(map["peers"][0]["public_key"], keys.public_key);

    // A second update of the same type changes its row; OpenVPN adds its own.
    auto again = record();
    EXPECT_EQ(again->port, 51820);
    again->port = 51821;
    ASSERT_TRUE(again->update());
    auto ovpn = record("openvpn");
    ovpn->interface_name = "tun0";
    ovpn->port = 1194;
    ovpn->protocol = "udp";
    ovpn->network = "10.9.0.0/24";
    ASSERT_TRUE(ovpn->update());
    const json stored = rows();
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[0]["vpn_type"], "wireguard");
    EXPECT_EQ(stored[0]["port"], "51821");
    EXPECT_EQ(stored[0]["private_key"], keys.private_key);
    EXPECT_EQ(stored[1]["vpn_type"], "openvpn");
    EXPECT_EQ(stored[1]["network"], "10.9.0.0/24");
    ASSERT_EQ(openvpn_.calls.size(), 1u);
    // A reference into the log's vector, valid only while no further OpenVPN call is recorded. The
    // update that follows is a WireGuard one and goes to the other list.
    const json& given = openvpn_.calls[0]["configure"];
    // The network's address without its prefix length, split off by the update itself; the record
    // has no such field.
    EXPECT_EQ(given["network_ip"], "10.9.0.0");
    EXPECT_EQ(given["public_ip"], "203.0.113.9");
    EXPECT_FALSE(given.contains("log"));
    EXPECT_FALSE(given.contains("peers"));
    EXPECT_TRUE(new_errors().empty());

    // With no keyed device the peer list is empty.
    mysql("UPDATE device SET public_key = NULL");
    ASSERT_TRUE(record()->update());
    EXPECT_EQ(wireguard_calls_.back()["map"]["peers"], json::array());
}

TEST_F(ClientRecord, UpdateFailuresAreOneLineAndFalse) {
    const KeyPair keys = key_pair();
    // A false row_written means refused before the table was touched. The configures count covers
    // both servers together.
    struct Case {
        const char* what;
        std::string type;
        bool server_answer;
        bool row_written;
        std::size_t configures;
        bool result;
    };
    // The table fixes the order within update: values are checked, then the row is written, then
    // the server is asked. A refused value leaves 0 rows and 0 calls, while a server answering
    // false leaves 1 row and 1 call, so the row is not taken back. A type without a server still
    // gets its row and succeeds.
    const std::vector<Case> cases = {
        {"OpenVPN without a network", "openvpn", true, false, 0, false},
        {"OpenVPN with an address and a word", "openvpn", true, false, 0, false},
        {"the WireGuard server answers false", "wireguard", false, true, 1, false},
        {"the OpenVPN server answers false", "openvpn", false, true, 1, false},
        {"a type without a server here", "ipsec", true, true, 0, true},
    };
    for (const auto& c : cases) {
        mysql("DELETE FROM vpn");
        wireguard_calls_.clear();
        openvpn_.calls.clear();
        // Both servers get the same answer, since a case involves at most the one of its type.
        wireguard_answer_ = openvpn_.answer = c.server_answer;
        errors_before_ = vesk::testing::log_lines(kErrorLog).size();
        auto vpn = record(c.type);
        wireguard_fields(*vpn, keys);
        // The label also selects the change made to the record, here and in the next line, so a
        // label and its comparison have to be edited together.
        if (std::string(c.what) == "OpenVPN without a network") vpn->network = nullptr;
        if (std::string(c.what) == "OpenVPN with an address and a word") vpn->ip = "10.32.0.1 x";
        EXPECT_EQ(vpn->update(), c.result) << c.what;
        EXPECT_EQ(rows().size(), c.row_written ? 1u : 0u) << c.what;
        EXPECT_EQ(wireguard_calls_.size() + openvpn_.calls.size(), c.configures) << c.what;
        const auto errors = new_errors();
        // Must stop the test on a mismatch, because the first line is read right after.
        ASSERT_EQ(errors.size(), c.result ? 0u : 1u) << c.what;
        if (!c.result) {
            EXPECT_NE(errors[0].find("VPN UPDATE"), std::string::npos) << errors[0];
            EXPECT_EQ(errors[0].find(keys.private_key), std::string::npos) << "no key in the log";
        }
    }

    // A row the firewall could not render is never written: no server
    // touched.
    const std::pair<json, json> refused[] = {
        {"not a port", "udp"}, {nullptr, "udp"}, {70000, "udp"}, {51820, "udp4"}, {51820, nullptr},
    };
    // Each pair breaks one value and keeps the other valid, so the refusal can be put down to that
    // value. For example, 70000 is over the highest port, 65535, while its "udp" is fine.
    for (const auto& [port, protocol] : refused) {
        SCOPED_TRACE(port.dump() + " " + protocol.dump());
        mysql("DELETE FROM vpn");
        wireguard_calls_.clear();
        errors_before_ = vesk::testing::log_lines(kErrorLog).size();
        auto vpn = record();
        wireguard_fields(*vpn, keys);
        vpn->port = port;
        vpn->protocol = protocol;
        EXPECT_FALSE(vpn->update());
        EXPECT_TRUE(rows().empty());
        EXPECT_TRUE(wireguard_calls_.empty());
        EXPECT_EQ(new_errors().size(), 1u);
    }
}

TEST_F(ClientRecord, SyncLoadsThePeersIntoTheRunningInterface) {
    const KeyPair server = key_pair();
    const KeyPair phone = key_pair();
    library::vpn::wireguard::WGServer wg(kName);
    // Brings up the real interface with no peers. sync only changes a running interface, so this
    // has to come first.
    ASSERT_TRUE(wg.configure({{"interface_name", kName},
                              {"network", "10.8.0.0/24"},
                              {"ip", "10.8.0.1"},
                              {"private_key", server.private_key},
                              {"public_key", server.public_key},
                              {"port", 51820},
                              {"peers", json::array()}}));
    // Written directly instead of through update, so the interface has been configured only once,
    // by the call above, when sync runs.
    mysql("INSERT INTO vpn (purpose, vpn_type, interface_name, port, ip, network) VALUES ('client', "
          "'wireguard', '" + std::string(kName) + "', 51820, '10.8.0.1', '10.8.0.0/24')");

    ClientVPN vpn("wireguard");
    const json peers = json::array({{{"public_key", phone.public_key},
                                     {"allowed_ips", json::array({"10.8.0.0/24", "10.8.0.1", "10.8.0.2"})}}});
    ASSERT_TRUE(vpn.sync({{"port", 51820}, {"private_key", server.private_key}, {"peers", peers}}));
    // wg prints one public key per line, so this text means exactly one peer and no other.
    EXPECT_EQ(sh(std::string("wg show ") + kName + " peers"), phone.public_key + "\n");
    // A false instead of a list stands for no peers: the one loaded before has to go.
    ASSERT_TRUE(vpn.sync({{"port", 51820}, {"private_key", server.private_key}, {"peers", false}}));
    EXPECT_EQ(sh(std::string("wg show ") + kName + " peers"), "");

    // OpenVPN: false, nothing rendered.
    const auto main_before = vesk::testing::read_file(wg.main_config_path);
    ClientVPN ovpn("openvpn", json{{"interface_name", kName}});
    EXPECT_FALSE(ovpn.sync({{"port", 1}, {"private_key", server.private_key}, {"peers", peers}}));
    EXPECT_EQ(vesk::testing::read_file(wg.main_config_path), main_before);
}

TEST_F(ClientRecord, CertificatesFromTheCloudReachTheOpenVpnServer) {
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "node-7", "client_secret": "s3cret"})");
    vesk::testing::write_file("/opt/control.setvesk/version", "3.1.0\n");
    vesk::testing::write_file("/etc/vesk/service_urls.json",
                              platform::json_text::compact(json{{"config", cloud_.url() + "/"}}));
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "t"}});
    // The seventh entry, "other", must not be handed on; the expected call below holds six values.
    cloud_.on("GET", "/keys/tunnel",
              CannedReply{200, R"({"ca.crt": "CA", "ca.key": "CAKEY", "dh.pem": "DH", "server.crt": "CRT",
                                   "server.key": "KEY", "ta.key": "TA", "other": 1})"});

    // For a WireGuard record the type is checked before the cloud is asked, so there is neither a
    // request for the keys nor a call to the OpenVPN server.
    auto wg = record("wireguard");
    EXPECT_EQ(wg->update_certificates(), false);
    EXPECT_EQ(wg->renew_ca("a", "b", "c", "d", "e", "f"), false);
    for (const auto& request : cloud_.requests()) EXPECT_NE(request.path, "/keys/tunnel");
    EXPECT_TRUE(openvpn_.calls.empty());

    auto ovpn = record("openvpn");
    EXPECT_EQ(ovpn->update_certificates(), "renewed");
    ASSERT_EQ(openvpn_.calls.size(), 1u);
    EXPECT_EQ(openvpn_.calls[0]["renew_ca"], json::array({"CA", "CAKEY", "DH", "CRT", "KEY", "TA"}));

    // An answer without some of the six hands nulls on; one that is no map fails first.
    cloud_.on("GET", "/keys/tunnel", CannedReply{200, R"({"ca.crt": "CA"})"});
    EXPECT_EQ(record("openvpn")->update_certificates(), "renewed");
    EXPECT_EQ(openvpn_.calls[1]["renew_ca"], json::array({"CA", nullptr, nullptr, nullptr, nullptr, nullptr}));
    cloud_.on("GET", "/keys/tunnel", CannedReply{200, R"([1, 2])"});
    // The answer is taken apart before the server is called, so the count of calls stays at 2.
    EXPECT_ANY_THROW(record("openvpn")->update_certificates());
    EXPECT_EQ(openvpn_.calls.size(), 2u);
}

}  // namespace
