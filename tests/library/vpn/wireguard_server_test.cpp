// The WireGuard server on wireguard-go in the sandbox: the template data,
// the files and their modes, the boot unit in the stub record, the link
// with its address and peers, restart, removal, and configurations that are
// refused without touching a running instance.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "library/helper/settings.hpp"
#include "library/vpn/wireguard.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/wireguard_keys.hpp"

namespace {

namespace fs = std::filesystem;
using library::helper::settings::Paths;
using library::vpn::wireguard::ConfigurationError;
using library::vpn::wireguard::WGServer;
using json = nlohmann::ordered_json;
using vesk::testing::key_pair;
using vesk::testing::KeyPair;
using vesk::testing::mysql;
using vesk::testing::read_file;

// The commands and unit names expected below spell this name out as wgt0, so they have to change
// along with it.
constexpr const char* kName = "wgt0";

// Only the output is returned and the exit status is dropped, so callers judge a command by what
// it prints.
std::string sh(const std::string& command) {
    return vesk::testing::sh(command).output;
}


// A missing file gives 0, which matches none of the modes expected below, so it fails the
// comparison without a check of its own.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// wireguard-go keeps its sockets in /run/wireguard; the instance files go to
// a folder of this program's own; the templates are the project's.
class PrivateFolders : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        vesk::testing::private_tmpfs("/run/wireguard");
        vesk::testing::private_tmpfs("/etc/wireguard");
        vesk::testing::install_templates("templates/vpn", std::string(Paths::Assets::vpn));
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

class WireGuardServer : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        // The four rows cover the types that matter: wan and pppoe interfaces count as uplinks,
        // and the bridge lan0 has to stay out of the result.
        mysql(
            "INSERT INTO network_interfaces (id, name, type) VALUES (1, 'eth0', 'wan'), (2, 'lan0', "
            "'bridge'), "
            "(3, 'ppp0', 'pppoe'), (4, 'eth1', 'wan')");
        server_ = KeyPair(key_pair());
        device_ = key_pair();
        site_ = key_pair();
    }
    void TearDown() override {
        // The link may already be gone, since some tests take it down themselves, so the error
        // text is dropped. Without this a test that stops early would leave its interface to the
        // next one.
        sh(std::string("ip link del ") + kName + " 2>/dev/null");
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
    }
    // This is a complete and valid configuration. Tests change or remove single members, so that a
    // refusal can be put down to that one value.
    json map(const json& peers = json::array()) const {
        return {{"interface_name", kName},
                {"network", "10.8.0.0/24"},
                {"ip", "10.8.0.1"},
                {"private_key", server_.private_key},
                {"public_key", server_.public_key},
                {"port", 51820},
                {"peers", peers}};
    }
    KeyPair server_, device_, site_;
};

TEST_F(WireGuardServer, TemplateDataFromTheMapAndTheUplinks) {
    WGServer server(kName);
    const json wans = json::array({{{"name", "eth0"}}, {{"name", "eth1"}}, {{"name", "ppp0"}}});
    const json data = server.common_configuration(map());
    EXPECT_EQ(data, json({{"name", kName},
                          {"ip", "10.8.0.1"},
                          {"network", "10.8.0.0/24"},
                          {"address", "10.8.0.1/24"},
                          {"port", 51820},
                          {"private_key", server_.private_key},
                          {"public_key", server_.public_key},
                          {"peers", json::array()},
                          {"wans", wans}}));

    struct Case {
        json network;
        json ip;
        json address;  // null: refused
    };
    const std::vector<Case> cases = {
        {"10.8.0.0/24", "10.8.0.1", "10.8.0.1/24"},
        {"10.8.0.0/ 24 ", "10.8.0.1", "10.8.0.1/24"},
        {"10.77.0.0/30", "10.77.0.2", "10.77.0.2/30"},
        {"10.8.0.0/24", " 10.8.0.1", nullptr},  // blanks around ip stay and are no address
        {"10.8.0.0", "10.8.0.1", nullptr},
        {"10.8.0.0/33", "10.8.0.1", nullptr},
        {nullptr, "10.8.0.1", nullptr},
        {"10.8.0.0/24", nullptr, nullptr},
        {"10.8.0.0/24", 167772161, nullptr},
    };
    for (const auto& c : cases) {
        json given = map();
        given["network"] = c.network;
        given["ip"] = c.ip;
        if (c.address.is_null()) {
            EXPECT_THROW(server.common_configuration(given), ConfigurationError) << given.dump();
        } else {
            EXPECT_EQ(server.common_configuration(given)["address"], c.address) << given.dump();
        }
    }

    // A missing name becomes wg0 and missing peers an empty list. A missing port stays null at
    // this stage and is not filled in.
    json bare = map();
    bare.erase("interface_name");
    bare.erase("peers");
    bare.erase("port");
    const json defaults = server.common_configuration(bare);
    EXPECT_EQ(defaults["name"], "wg0");
    EXPECT_EQ(defaults["peers"], json::array());
    EXPECT_TRUE(defaults["port"].is_null());

    mysql("DELETE FROM network_interfaces");
    EXPECT_EQ(server.common_configuration(map())["wans"], json::array());
}

TEST_F(WireGuardServer, ConfigureBringsTheInstanceUpWithBothPeerShapes) {
    WGServer server(kName);
    // The first peer has a single address, which becomes a /32, and the second a list of networks.
    // The third has a key that is none, and the fourth an address with a line break that would add
    // a line of its own to the file. Both are left out while the others go in, so one bad peer
    // does not stop the whole configuration.
    const json peers = json::array({
        {{"mac", "02:00:00:00:00:01"}, {"ip", "10.8.0.2"}, {"public_key", device_.public_key}},
        {{"public_key", site_.public_key}, {"allowed_ips", "10.9.0.0/24, 10.10.0.0/24"}},
        {{"public_key", "not a key"}, {"ip", "10.8.0.3"}},
        {{"public_key", device_.public_key}, {"ip", "10.8.0.4\nEndpoint = 1.2.3.4:1"}},
    });
    ASSERT_TRUE(server.configure(map(peers)));

    const std::string quick = read_file(server.quick_config_path);
    EXPECT_NE(quick.find("Address = 10.8.0.1/24\n"), std::string::npos) << quick;
    EXPECT_NE(quick.find("ListenPort = 51820\n"), std::string::npos);
    EXPECT_NE(quick.find("PostUp = " + server.postup_path + "\n"), std::string::npos);
    EXPECT_NE(quick.find("PostDown = " + server.postdown_path + "\n"), std::string::npos);
    const std::string main = read_file(server.main_config_path);
    EXPECT_NE(main.find("PrivateKey = " + server_.private_key + "\n"), std::string::npos);
    EXPECT_NE(main.find("AllowedIPs = 10.8.0.2/32\n"), std::string::npos) << main;
    EXPECT_NE(main.find("AllowedIPs = 10.9.0.0/24, 10.10.0.0/24\n"), std::string::npos);
    EXPECT_EQ(main.find("10.8.0.3"), std::string::npos);
    EXPECT_EQ(main.find("Endpoint"), std::string::npos);
    EXPECT_EQ(read_file(server.private_key_path), server_.private_key);
    EXPECT_EQ(read_file(server.public_key_path), server_.public_key);
    const std::string postup = read_file(server.postup_path);
    // Each wan and pppoe interface gets its own call in the script, and the bridge is not
    // mentioned at all.
    for (const char* uplink : {"\"eth0\"", "\"eth1\"", "\"ppp0\""})
        EXPECT_NE(postup.find(std::string("uplink_ifb ") + uplink), std::string::npos) << postup;
    EXPECT_EQ(postup.find("lan0"), std::string::npos);

    // The hooks are programs and need the execute bit. The rest is readable by the owner alone,
    // the public key included.
    const std::vector<std::pair<std::string, mode_t>> modes = {
        {server.quick_config_path, 0600}, {server.main_config_path, 0600}, {server.private_key_path, 0600},
        {server.public_key_path, 0600},   {server.postup_path, 0700},      {server.postdown_path, 0700}};
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;

    // The boot unit is enabled but not started through systemctl. The checks that follow read the
    // running interface itself, so they show that it came up another way.
    EXPECT_EQ(vesk::testing::stub_calls(), std::vector<std::string>{"systemctl enable wg-quick@wgt0"});
    EXPECT_NE(sh("ip -4 -o addr show dev wgt0").find("inet 10.8.0.1/24"), std::string::npos);
    EXPECT_EQ(sh("wg show wgt0 listen-port"), "51820\n");
    const std::string allowed = sh("wg show wgt0 allowed-ips");
    EXPECT_NE(allowed.find(device_.public_key + "\t10.8.0.2/32"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find(site_.public_key + "\t10.9.0.0/24 10.10.0.0/24"), std::string::npos) << allowed;

    // The peer refresh: a new main configuration loaded without going down.
    json refreshed = server.common_configuration(map(
        json::array({{{"public_key", site_.public_key}, {"allowed_ips", json::array({"10.11.0.0/24"})}}})));
    server.generate_main_configuration(refreshed);
    ASSERT_TRUE(server.sync());
    // The whole output is compared, so this also shows that the device's peer is gone: sync makes
    // the running set equal to the file and does not just add to it.
    EXPECT_EQ(sh("wg show wgt0 allowed-ips"), site_.public_key + "\t10.11.0.0/24\n");
    json none = refreshed;
    // The value false stands for no peers and is not refused. The file is then written without
    // any, and sync removes the last one from the interface.
    none["peers"] = false;
    server.generate_main_configuration(none);
    ASSERT_TRUE(server.sync());
    EXPECT_EQ(sh("wg show wgt0 peers"), "");

    std::vector<std::chrono::seconds> pauses;
    // The replacement records the wait and does not spend it, so the test does not take three
    // seconds. It is also the one moment to see that the restart has the interface down before it
    // starts it again.
    server.pause = [&](std::chrono::seconds wait) {
        pauses.push_back(wait);
        EXPECT_EQ(sh("ip link show wgt0 2>/dev/null"), "") << "down during the pause";
    };
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(3)});
    EXPECT_NE(sh("ip -4 -o addr show dev wgt0").find("inet 10.8.0.1/24"), std::string::npos);

    vesk::testing::clear_stub_calls();
    EXPECT_TRUE(server.self_destruct());
    EXPECT_EQ(vesk::testing::stub_calls(), std::vector<std::string>{"systemctl disable wg-quick@wgt0"});
    EXPECT_EQ(sh("ip link show wgt0 2>/dev/null"), "");
    EXPECT_TRUE(fs::is_empty("/etc/wireguard"));
    // A second removal succeeds with nothing left to remove, so a caller can repeat it after a run
    // that was cut short.
    EXPECT_TRUE(server.self_destruct()) << "files already gone";
}

TEST_F(WireGuardServer, RefusedValuesLeaveTheRunningInstanceAndItsFiles) {
    WGServer server(kName);
    ASSERT_TRUE(server.configure(map()));
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator("/etc/wireguard"))
        before[entry.path().string()] = read_file(entry.path());
    vesk::testing::clear_stub_calls();

    // Each entry breaks one member of a valid configuration. Ports have to lie from 1 to 65535.
    // The name wg0123456789abcd has 16 characters, one more than Linux allows for an interface.
    // Values with a line break could add a PostUp line, which wg-quick would run as a command.
    const std::vector<std::pair<std::string, json>> hostile = {
        {"private_key", server_.private_key + "\nPostUp = touch /tmp/owned"},
        {"private_key", "PostUp = touch /tmp/owned"},
        {"public_key", nullptr},
        {"network", "10.8.0.0/99"},
        {"ip", "10.8.0.1\nPostUp = id"},
        {"interface_name", "../x"},
        {"interface_name", "wg0;id"},
        {"interface_name", "a:b"},
        {"interface_name", "wg0123456789abcd"},
        {"port", 0},
        {"port", 65536},
        {"port", "51820 x"},
        {"peers", "10.8.0.2"},
    };
    for (const auto& [key, value] : hostile) {
        json given = map();
        given[key] = value;
        EXPECT_THROW(server.configure(given), ConfigurationError) << key << " " << value.dump();
        // The value is also put into finished template data, past the checks of
        // common_configuration. The writer has to refuse it by itself, before it touches a file.
        // In that data the interface is called name and not interface_name.
        json data = server.common_configuration(map());
        data[key == "interface_name" ? "name" : key] = value;
        EXPECT_THROW(server.generate_quick_configuration(data), ConfigurationError) << key;
    }
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator("/etc/wireguard"))
        after[entry.path().string()] = read_file(entry.path());
    // The maps hold paths and contents, so a file that was added, removed or rewritten on the way
    // to a refusal would show.
    EXPECT_EQ(after, before);
    EXPECT_EQ(vesk::testing::stub_calls(), std::vector<std::string>{});
    EXPECT_NE(sh("ip -4 -o addr show dev wgt0").find("inet 10.8.0.1/24"), std::string::npos);
    EXPECT_FALSE(fs::exists("/tmp/owned"));

    // The constructor checks the name as well, so no object exists for a name it cannot use. An
    // empty name is refused, and so is one with a leading dash, which a command would read as an
    // option.
    for (const std::string name : {"../x", "wg0;id", "a:b", "wg0123456789abcd", "", "-wg"})
        EXPECT_THROW(WGServer{name}, ConfigurationError) << name;
}

TEST_F(WireGuardServer, StartStopsAtAFailedUpAndReportsTheSyncResult) {
    vesk::testing::Shim shim;
    shim.on_path({"wg-quick", "wg"});
    // When wg-quick fails, start ends there and wg is not called, because there is no interface to
    // load the peers into.
    shim.answer("wg-quick", "up *", 1);
    WGServer server(kName);
    EXPECT_FALSE(server.start());
    EXPECT_EQ(shim.lines("wg"), std::vector<std::string>{});

    shim.clear_rules();
    shim.answer("wg-quick", "*", 0);
    shim.answer("wg", "syncconf *", 1);
    EXPECT_FALSE(server.start());
    // Clearing the rules does not clear the recorded calls, so the first line is from the failed
    // start above. The second start gets past wg-quick and then fails on syncconf, and its result
    // is false although the interface came up.
    EXPECT_EQ(shim.lines(), (std::vector<std::string>{"wg-quick up " + server.quick_config_path,
                                                      "wg-quick up " + server.quick_config_path,
                                                      "wg syncconf wgt0 " + server.main_config_path}));
    shim.clear_rules();
    shim.answer("wg-quick", "*", 0);
    shim.answer("wg", "*", 0);
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.stop());
}

}  // namespace
