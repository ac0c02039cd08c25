// Site tunnels against MariaDB, Redis and the stand-in cloud, with
// `wg-quick`, `wg` and `ipsec` recorded by a shim (answering success unless a
// test says otherwise), `service` and `systemctl` in the sandbox's stub
// record, and recording OpenVPN servers: the commands of each kind, their log
// lines, hostile names, the WireGuard template data, the stored row, what
// save and destroy run, and the edge tasks through a recording transport.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/communication.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/library/network/site_tunnel_support.hpp"
#include "tests/library/network/sitetunnel_fixture.hpp"
#include "tests/support/edge_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = library::network::network;
namespace vt = vesk::testing;
using json = nlohmann::ordered_json;
using library::helper::settings::Paths;
using vt::mysql;
using vt::network::RegenerationRecorder;
using vt::site_tunnel::insert_tunnel;
using vt::site_tunnel::KeyPair;
using vt::site_tunnel::LogMark;
using vt::site_tunnel::openvpn_record;
using vt::site_tunnel::RecordedPauses;
using vt::site_tunnel::TunnelRow;

// The follow-up steps in the order they are expected after each save and each destroy, failed ones
// included.
const std::vector<std::string> kRegenerations = {"prepare_dhcp_dns_config", "configure_dhcp", "configure_dns",
                                                  "configure_arp"};

// googletest runs an environment's SetUp once, before the first suite's own set-up, so the folders
// exist before any key or certificate is made. The registration below happens while globals are
// initialized, and googletest then owns and deletes the object.
class Folders : public ::testing::Environment {
public:
    void SetUp() override {
        vt::site_tunnel::private_folders();
        vt::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    }
};
::testing::Environment* const folders = ::testing::AddGlobalTestEnvironment(new Folders);

// Programs whose calls a test reads: the shim's, then the stub record's.
std::vector<std::string> commands_of(const vt::Shim& shim) {
    // The shim and the stub keep separate records, so the result shows the order within each but
    // not between them.
    std::vector<std::string> lines = shim.lines();
    // Only tunnel units are wanted: "service tap3-tunnel start" is kept, while "service
    // isc-kea-dhcp4-server start" from the follow-up steps is passed over.
    for (const auto& line : vt::stub_calls())
        if (line.rfind("service ", 0) == 0 && line.find("-tunnel ") != std::string::npos) lines.push_back(line);
    return lines;
}

class SiteTunnel : public vt::ServersTest {
protected:
    // The keys and the certificate set are made once for the suite and only read by the tests, so
    // sharing them ties no test to another.
    static void SetUpTestSuite() {
        server_keys_ = new KeyPair(vt::site_tunnel::key_pair());
        edge_keys_ = new KeyPair(vt::site_tunnel::key_pair());
        pki_ = new vt::sitetunnel::Pki(
            vt::sitetunnel::make_pki("/tmp/site-tunnel-test-pki", "Site Tunnel CA", {"server", "branch"}));
    }
    static void TearDownTestSuite() {
        delete server_keys_;
        delete edge_keys_;
        delete pki_;
    }
    void SetUp() override {
        ServersTest::SetUp();
        // Has to come before the start rule below, as a reset would remove that rule again.
        vt::reset_stubs();
        cloud_ = std::make_unique<vt::sitetunnel::CloudNode>();  // site 3, node 9
        // The DHCP unit refuses to start by default, so the DHCP step of save and destroy reports
        // failure. A test that needs it to succeed resets the stubs and brings its own Kea.
        vt::script_stub_call("service", "isc-kea-dhcp4-server start", {1, "", "no DHCP server here"});
        vt::site_tunnel::use_recording_openvpn();
        // The private folders last for the whole process, so files of the previous test are
        // removed here. Several tests end by checking that /etc/wireguard is empty.
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
        fs::remove_all("/etc/vesk/extra_routes");
        shim_.on_path({"wg-quick", "wg", "ipsec"});
        // Without further rules every call of these three programs succeeds without running the
        // real one.
        for (const char* program : {"wg-quick", "wg", "ipsec"}) shim_.answer(program, "*", 0);
    }
    void TearDown() override {
        cloud_.reset();
        // Only the test with the real programs makes this link. In the others the command fails,
        // and its message is discarded.
        vt::sh("ip link del wg0 2>/dev/null");
    }

    // One row of each kind, and rows without a marker and without a name.
    void insert_kinds() {
        // The key in data is the edge's, while the row's own two key columns hold the server's
        // pair.
        const json wg_data = {{"port", 51820}, {"public_key", edge_keys_->public_key}};
        insert_tunnel({1, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/30", wg_data, "21", server_keys_->public_key,
                       server_keys_->private_key});
        insert_tunnel({2, "gretap1", "tunnel", "10.8.1.1", "10.8.1.0/30", ipsec_data(), "22"});
        insert_tunnel({3, "ipsec2", "tunnel", "10.8.2.1", "10.8.2.0/30", ipsec_data(), "23"});
        insert_tunnel({4, "tap3", "tunnel", "10.8.3.1", "10.8.3.0/30", json{{"port", 1194}}, "24"});
        insert_tunnel({5, "wgtap", "tunnel", "10.8.4.1", "10.8.4.0/30", wg_data, "25", server_keys_->public_key,
                       server_keys_->private_key});
        insert_tunnel({6, "tun6", "tunnel", "10.8.5.1", "10.8.5.0/30", ipsec_data(), "26"});
        // The certificate answers are prepared by row id; only row 1 gets none, as its set-up does
        // not ask for any.
        for (int id = 2; id <= 6; ++id)
            cloud_->certificates(id, vt::sitetunnel::certificates_answer(*pki_, "server", "branch"));
    }
    static json ipsec_data() {
        return {{"branch_ip", "203.0.113.9"},
                {"auth_type", "ikev2"},
                {"auth_method", "secret"},
                {"secret", "S3CRET"},
                {"remote_net", "10.20.0.0/24"},
                {"local_net", "10.10.0.0/24"},
                {"edge_networks", {"192.168.5.0/24"}}};
    }
    // Every value comes back as text, so port 51820 is expected as "51820". Sorting by id gives
    // the order in which the records were stored.
    static json vpn_rows() {
        return mysql("SELECT vpn_type, interface_type, interface_name, port, master_interface FROM vpn ORDER BY id");
    }
    static bool row_exists(int id) {
        return !mysql("SELECT id FROM network_interfaces WHERE id = " + std::to_string(id)).empty();
    }

    static KeyPair* server_keys_;
    static KeyPair* edge_keys_;
    static vt::sitetunnel::Pki* pki_;
    std::unique_ptr<vt::sitetunnel::CloudNode> cloud_;
    vt::Shim shim_;
    // As a member it is in force for the whole test, so no tunnel call in this suite really
    // sleeps, and the old hook returns when the fixture is destroyed.
    RecordedPauses pauses_;
};

KeyPair* SiteTunnel::server_keys_ = nullptr;
KeyPair* SiteTunnel::edge_keys_ = nullptr;
vt::sitetunnel::Pki* SiteTunnel::pki_ = nullptr;

// --- up, down, restart by kind

struct KindCase {
    // id and name must match the rows of insert_kinds. A result of false next to an empty command
    // list means that the kind has nothing to run, not that a command failed.
    int id;
    const char* name;
    std::vector<std::string> up;  // commands; empty: nothing runs
    bool up_result;
    std::vector<std::string> down;
    bool down_result;
};

// The kind is read from the name, as the type is "tunnel" in every row. wgtap contains two markers
// and counts as WireGuard. The number in the stroke commands is the row id, so gretap1 is
// connection 2.
std::vector<KindCase> kind_cases() {
    return {
        {1, "wg0", {"wg-quick up wg0", "wg syncconf wg0 /etc/wireguard/wg0.main.conf"}, true,
         {"wg-quick down wg0"}, true},
        {2, "gretap1", {"ipsec update", "ipsec rereadall", "ipsec stroke up-nb 2"}, true,
         {"ipsec stroke down-nb 2"}, true},
        // down leaves an IPsec tunnel alone: the reload of up would not
        // bring a stopped connection back.
        {3, "ipsec2", {"ipsec reload"}, true, {}, false},
        {4, "tap3", {"service tap3-tunnel start"}, true, {"service tap3-tunnel stop"}, true},
        {5, "wgtap", {"wg-quick up wgtap", "wg syncconf wgtap /etc/wireguard/wgtap.main.conf"}, true,
         {"wg-quick down wgtap"}, true},
        {6, "tun6", {}, false, {}, false},
    };
}

TEST_F(SiteTunnel, UpDownAndRestartRunTheCommandsOfTheKind) {
    insert_kinds();
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(c.name);
        net::Tunnel tunnel(c.id);
        // Made once for each kind, so the check at the end of the round covers up, down and
        // restart together.
        const LogMark mark;

        // Both records are emptied before each call, so that each list belongs to one method only.
        shim_.clear_calls();
        vt::clear_stub_calls();
        EXPECT_EQ(tunnel.up(), c.up_result);
        EXPECT_EQ(commands_of(shim_), c.up);

        shim_.clear_calls();
        vt::clear_stub_calls();
        EXPECT_EQ(tunnel.down(), c.down_result);
        EXPECT_EQ(commands_of(shim_), c.down);

        shim_.clear_calls();
        vt::clear_stub_calls();
        pauses_.clear();
        // restart gives the result of up alone. For ipsec2 down answers false, yet restart is true
        // because the reload succeeds.
        EXPECT_EQ(tunnel.restart(), c.up_result);
        std::vector<std::string> both = c.down;
        both.insert(both.end(), c.up.begin(), c.up.end());
        EXPECT_EQ(commands_of(shim_), both);
        // The pause of one second follows only a down that succeeded: wg0 gives one pause, ipsec2
        // and tun6 give none.
        EXPECT_EQ(pauses_.seconds(), c.down_result ? std::vector<long long>{1} : std::vector<long long>{});
        // A kind that runs nothing is no error worth a line: down on ipsec2 and both calls on tun6
        // answer false in silence.
        EXPECT_EQ(mark.lines(), std::vector<std::string>{});
    }

    // Without a name there is no kind: an error before any command. (The
    // table takes no row without a name: a record of no row has none.)
    net::Tunnel unnamed(7);
    shim_.clear_calls();
    vt::clear_stub_calls();
    EXPECT_THROW(unnamed.up(), std::invalid_argument);
    EXPECT_THROW(unnamed.down(), std::invalid_argument);
    EXPECT_THROW(unnamed.restart(), std::invalid_argument);
    EXPECT_THROW(unnamed.destroy(), std::invalid_argument);
    // The checks above make four calls, and this one list shows that none of them got as far as a
    // command.
    EXPECT_EQ(commands_of(shim_), std::vector<std::string>{});
}

TEST_F(SiteTunnel, FailedCommandsAndTheirLines) {
    insert_kinds();
    // SetUp's general success rules are dropped first and added again below, so the specific
    // failures stand in front of them.
    shim_.clear_rules();
    shim_.answer("ipsec", "update", 1, "", "update failed");
    // Output and error carry different texts, so the log line shows which of the two was taken.
    shim_.answer("ipsec", "stroke down-nb 2", 1, "no such connection 2", "stroke error");
    shim_.answer("ipsec", "stroke up-nb 2", 1, "stroke output", "establishing failed");
    shim_.answer("wg-quick", "up wg0", 1, "", "wg0 already exists");
    shim_.answer("*", "*", 0);
    for (const char* program : {"wg-quick", "wg", "ipsec"}) shim_.answer(program, "*", 0);

    // A failed down logs the command's output, a failed up its error; a
    // failed "ipsec update" is passed over.
    net::Tunnel gre(2);
    LogMark mark;
    EXPECT_FALSE(gre.down());
    // The label in the log is stop or start, not the name of the method that was called.
    EXPECT_EQ(mark.lines(), std::vector<std::string>{"ERROR | gretap1.stop: no such connection 2"});
    shim_.clear_calls();
    // A new mark leaves the line of the first down behind, so the next check sees the restart's
    // lines only.
    mark = LogMark();
    // A failed down does not keep restart from going on to up. It is false here because up fails
    // as well.
    EXPECT_FALSE(gre.restart());  // no pause after the failed down
    EXPECT_EQ(pauses_.seconds(), std::vector<long long>{});
    EXPECT_EQ(shim_.lines(), (std::vector<std::string>{"ipsec stroke down-nb 2", "ipsec update",
                                                       "ipsec rereadall", "ipsec stroke up-nb 2"}));
    EXPECT_EQ(mark.lines(), (std::vector<std::string>{"ERROR | gretap1.stop: no such connection 2",
                                                      "ERROR | gretap1.start: establishing failed"}));

    // wg-quick up of a link already up: false, no sync, no line.
    net::Tunnel wg(1);
    shim_.clear_calls();
    mark = LogMark();
    // The link could belong to someone else, so a failed "wg-quick up" ends the call before
    // syncconf can change it.
    EXPECT_FALSE(wg.up());
    EXPECT_EQ(shim_.lines(), std::vector<std::string>{"wg-quick up wg0"});
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});

    // A failing service unit.
    vt::script_stub_call("service", "tap3-tunnel start", {1, "start output", "unit failed"});
    mark = LogMark();
    // Here too the error text is logged rather than the output, under the tunnel's own name.
    EXPECT_FALSE(net::Tunnel(4).up());
    EXPECT_EQ(mark.lines(), std::vector<std::string>{"ERROR | tap3.start: unit failed"});
}

TEST_F(SiteTunnel, HostileNamesAreRefusedBeforeAnythingRuns) {
    // Each name breaks one rule for interface names or paths: path parts, a blank, a leading dash,
    // a line break, a colon. "wg0123456789abcd" has 16 characters, one more than the 15 Linux
    // allows.
    const std::vector<std::string> names = {"../x", "wg0/../../tmp/a", "tap 1", "wg0123456789abcd", "-wg0",
                                            "wg0\nup", "wg:0"};
    // The seven names use rows 40 to 46, and the unsaved records 140 to 146, ids that have no row.
    int id = 40;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        insert_tunnel({id, name, "tunnel", "10.9.0.1", "10.9.0.0/30",
                       json{{"port", 51820}, {"public_key", edge_keys_->public_key}}, "30",
                       server_keys_->public_key, server_keys_->private_key});
        net::Tunnel stored(id);
        // Loading a row does not refuse the name, so each method has to check it for itself. The
        // assertion proves that the calls below really see the unsuitable name.
        ASSERT_EQ(stored.name, name);
        shim_.clear_calls();
        vt::clear_stub_calls();
        EXPECT_THROW(stored.up(), std::invalid_argument);
        EXPECT_THROW(stored.down(), std::invalid_argument);
        EXPECT_THROW(stored.restart(), std::invalid_argument);
        EXPECT_THROW(stored.upsert_tunnel_files(), std::invalid_argument);
        EXPECT_THROW(stored.upsert_ovpn_tunnel(), std::invalid_argument);
        EXPECT_THROW(stored.upsert_ipsec_tunnel(), std::invalid_argument);
        EXPECT_THROW(stored.config_dict(), std::invalid_argument);
        EXPECT_THROW(stored.destroy(), std::invalid_argument);
        // destroy checks the name before it deletes, so the refused tunnel stays in the table.
        EXPECT_TRUE(row_exists(id));

        // A new record with that name stores nothing.
        net::Tunnel fresh(id + 100);
        fresh.name = name;
        EXPECT_THROW(fresh.save(), std::invalid_argument);
        EXPECT_FALSE(row_exists(id + 100));

        // These four checks cover all the calls of the round: no program, no service, no VPN
        // record and no OpenVPN server was reached.
        EXPECT_EQ(shim_.lines(), std::vector<std::string>{});
        EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{});
        EXPECT_EQ(vpn_rows(), json::array());
        EXPECT_EQ(openvpn_record().calls, std::vector<json>{});
        ++id;
    }
    EXPECT_FALSE(fs::exists("/tmp/a.conf"));
    // None of the refused calls got as far as writing a WireGuard file.
    EXPECT_TRUE(fs::is_empty("/etc/wireguard"));
}

// --- the WireGuard template data

TEST_F(SiteTunnel, ConfigDictIsTheRecordWithAddressPeersAndMtu) {
    // The two key pairs must not be mixed up: the keys in data become client_public_key and
    // client_private_key, while the row's own columns stay public_key and private_key.
    insert_tunnel({1, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/30",
                   json{{"port", 51820}, {"public_key", "EDGEPUB"}, {"private_key", "EDGEPRIV"}}, "21", "SERVERPUB",
                   "SERVERPRIV"});
    const json expected = json::parse(R"({"exists": true, "id": 1, "name": "wg0", "primary": false,
        "static": true, "type": "tunnel", "ip": "10.8.0.1", "mac": "02:00:00:00:00:01", "version": "v4",
        "netmask": "255.255.255.252", "network": "10.8.0.0/30", "gateway": null, "group": "local",
        "edge_network": null, "edge_node_id": "21", "public_key": "SERVERPUB", "private_key": "SERVERPRIV",
        "private_interfaces": [], "branch_ip": null, "auth_type": null, "auth_method": null, "secret": null,
        "port": 51820, "key": "", "client_private_key": "EDGEPRIV", "client_public_key": "EDGEPUB",
        "remote_net": null, "local_net": null, "edge_networks": [], "address": "10.8.0.1/30",
        "peers": [{"public_key": "EDGEPUB", "allowed_ips": ["10.8.0.0/30", "10.8.0.1", "10.8.0.2"]}],
        "mtu": 1420})");
    // Comparing the texts checks the order of the keys as well as the values.
    EXPECT_EQ(net::Tunnel(1).config_dict().dump(), expected.dump());

    // The stored MTU; an empty value counts as none.
    auto config = library::database::kvlink::RedisClient("config").connection();
    config.set("tunnel_mtu", "1380");
    // The store holds text, but the template data carry a number.
    EXPECT_EQ(net::Tunnel(1).config_dict()["mtu"], 1380);
    config.set("tunnel_mtu", "");
    EXPECT_EQ(net::Tunnel(1).config_dict()["mtu"], 1420);

    // A /24 with two extra routes of the name, in their stored order.
    insert_tunnel({8, "wg8", "tunnel", "10.9.0.1", "10.9.0.0/24", json{{"public_key", "EDGEPUB"}}});
    vt::write_file("/etc/vesk/extra_routes/wg8.json", R"(["172.16.9.0/24", "172.16.1.0/24"])");
    EXPECT_EQ(net::Tunnel(8).config_dict()["peers"],
              json::parse(R"([{"public_key": "EDGEPUB", "allowed_ips": ["10.9.0.0/24", "10.9.0.1", "10.9.0.2",
                  "172.16.9.0/24", "172.16.1.0/24"]}])"));
    EXPECT_EQ(net::Tunnel(8).config_dict()["address"], "10.9.0.1/24");

    // Fewer than three addresses, no network, no address: errors.
    for (const auto& [network, ip] : std::vector<std::pair<json, json>>{{"10.9.0.0/31", "10.9.0.1"},
                                                                        {"10.9.0.0/32", "10.9.0.0"},
                                                                        {"10.9.0.1/24", "10.9.0.1"},
                                                                        {nullptr, "10.9.0.1"},
                                                                        {"10.9.0.0/24", nullptr}}) {
        net::Tunnel tunnel(8);
        tunnel.network = network;
        tunnel.ip = ip;
        EXPECT_THROW(tunnel.config_dict(), std::invalid_argument) << network << " " << ip;
    }
}

TEST_F(SiteTunnel, WireGuardFilesFailAfterTheVpnRecordWasStored) {
    const json data = {{"port", 51820}, {"public_key", edge_keys_->public_key}};
    // A /31 has two addresses, one fewer than the peer list needs. That is noticed only when the
    // template data are built, and by then the VPN record is in its table.
    insert_tunnel({1, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/31", data, "21", server_keys_->public_key,
                   server_keys_->private_key});
    // The throw does not take the stored record back, which the next check makes visible.
    EXPECT_THROW(net::Tunnel(1).upsert_tunnel_files(), std::invalid_argument);
    EXPECT_EQ(vpn_rows(), json::parse(R"([{"vpn_type": "wireguard", "interface_type": "tun",
        "interface_name": "wg0", "port": "51820", "master_interface": "1"}])"));

    // Without an address the VPN record itself refuses, before it is stored.
    mysql("DELETE FROM vpn");
    net::Tunnel no_ip(1);
    // The network is put right in the record, so that the missing address is the only thing left
    // to refuse.
    no_ip.network = "10.8.0.0/30";
    no_ip.ip = nullptr;
    // The exception comes from the VPN record rather than from the tunnel, so its type is left
    // open.
    EXPECT_ANY_THROW(no_ip.upsert_tunnel_files());
    EXPECT_EQ(vpn_rows(), json::array());
}

TEST_F(SiteTunnel, AWireGuardTunnelWhosePeerKeyIsUnusableIsNotMade) {
    // A WireGuard key is 32 bytes written as 44 base64 characters, which this text is not.
    const json data = {{"port", 51820}, {"public_key", "EDGEPUB"}};
    insert_tunnel({1, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/30", data, "21", server_keys_->public_key,
                   server_keys_->private_key});
    // Unlike the network that is too small, an unusable peer key gives false instead of an
    // exception, and it is noticed before anything is stored or run.
    EXPECT_FALSE(net::Tunnel(1).upsert_tunnel_files());
    EXPECT_EQ(vpn_rows(), json::array());
    EXPECT_EQ(shim_.lines(), std::vector<std::string>{});
}

// --- save

TEST_F(SiteTunnel, SaveStoresTheRowWithItsDataObject) {
    // Collects the names of the follow-up steps from here on, so it has to exist before the save
    // it watches.
    RegenerationRecorder regenerations;
    // A record of no row: inserted with its id.
    net::Tunnel fresh(31);
    fresh.name = "pf31";
    fresh.type = "pf-tunnel";
    fresh.ip = "10.31.0.1";
    fresh.network = "10.31.0.0/30";
    fresh.netmask = "255.255.255.252";
    fresh.edge_network = "192.168.31.0/24";
    fresh.edge_node_id = "31,32";
    fresh.public_key = "SERVERPUB";
    fresh.private_key = "SERVERPRIV";
    fresh.port = 51831;
    fresh.client_public_key = "EDGEPUB";
    fresh.client_private_key = "EDGEPRIV";
    fresh.secret = "p\u00e4ss\"word";
    fresh.private_interfaces = json::array({{{"id", 4}, {"network", "10.4.0.0/24"}}});
    fresh.edge_networks = json::array({"192.168.5.0/24", "192.168.6.0/24"});
    // The false turns off the restart only. The row is written and the four follow-up steps run
    // all the same.
    EXPECT_TRUE(fresh.save(false));
    // Reads the columns directly instead of loading a Tunnel, so a mistake made both in storing
    // and in loading cannot hide itself.
    const json row = mysql(
        "SELECT id, name, version, type, `static`, mac, ip, network, gateway, `group`, data, netmask, "
        "edge_network, edge_node_id, public_key, private_key FROM network_interfaces WHERE id = 31")[0];
    // In data, public_key and private_key hold the client pair, while the server's pair goes to
    // the columns of the same names. Values that were never set are stored as null inside data,
    // not left out.
    EXPECT_EQ(row, json::parse(R"({"id": "31", "name": "pf31", "version": "v4", "type": "pf-tunnel",
        "static": "true", "mac": "", "ip": "10.31.0.1", "network": "10.31.0.0/30", "gateway": null,
        "group": "local", "data": "{\"port\": 51831, \"public_key\": \"EDGEPUB\", \"private_key\": \"EDGEPRIV\", \"key\": null, \"private_interfaces\": [{\"id\": 4, \"network\": \"10.4.0.0/24\"}], \"branch_ip\": null, \"auth_type\": null, \"auth_method\": null, \"secret\": \"p\\u00e4ss\\\"word\", \"local_net\": null, \"remote_net\": null, \"edge_networks\": [\"192.168.5.0/24\", \"192.168.6.0/24\"]}",
        "netmask": "255.255.255.252", "edge_network": "192.168.31.0/24", "edge_node_id": "31,32",
        "public_key": "SERVERPUB", "private_key": "SERVERPRIV"})"));
    EXPECT_EQ(regenerations.names(), kRegenerations);

    // Loaded again: the same values; a changed name is not stored.
    net::Tunnel again(31);
    EXPECT_EQ(again.secret, "p\u00e4ss\"word");
    EXPECT_EQ(again.edge_networks, fresh.edge_networks);
    again.name = "pf99";
    again.ip = "10.31.0.2";
    // The row exists now, so this save updates it. The address is among the updated columns, the
    // name is not.
    again.save(false);
    EXPECT_EQ(mysql("SELECT name, ip FROM network_interfaces WHERE id = 31")[0],
              json::parse(R"({"name": "pf31", "ip": "10.31.0.2"})"));
    // Without a list of the caller's the record's own is kept; a given one is stored.
    EXPECT_EQ(net::Tunnel(31).edge_networks, fresh.edge_networks);
    // The list passed here replaces the record's own, and the next load proves that it was stored
    // and not just used for this call.
    net::Tunnel(31).save(false, json::array({"192.168.7.0/24"}));
    EXPECT_EQ(net::Tunnel(31).edge_networks, json::array({"192.168.7.0/24"}));
    EXPECT_EQ(shim_.lines(), std::vector<std::string>{});  // pf-tunnel: no per-kind step
    EXPECT_EQ(vpn_rows(), json::array());
    EXPECT_EQ(pauses_.seconds(), std::vector<long long>{});
}

TEST_F(SiteTunnel, SaveOfEachKind) {
    insert_kinds();
    struct Case {
        // Each row of insert_kinds is saved once with the restart on, which is the default of
        // save.
        int id;
        std::vector<std::string> commands;  // the shim's and the tunnel units'
        std::vector<long long> pauses;
        bool result;
    };
    // Down, up and sync run three times in all. The first two rounds come from the VPN server and
    // name the configuration file by its path, the last is the tunnel's own and uses the plain
    // name.
    const auto wireguard = [](const std::string& name) {
        const std::string quick = "/etc/wireguard/" + name + ".conf";
        const std::string main = "/etc/wireguard/" + name + ".main.conf";
        return std::vector<std::string>{
            "wg-quick down " + quick, "wg-quick up " + quick, "wg syncconf " + name + " " + main,  // the VPN record
            "wg-quick down " + quick, "wg-quick up " + quick, "wg syncconf " + name + " " + main,  // its restart
            "wg-quick down " + name,  "wg-quick up " + name,  "wg syncconf " + name + " " + main};
    };
    // The pause of 2 is common to all kinds and belongs to save's own down and up. It does not
    // depend on the result of down: ipsec2 has it although its down runs nothing. The WireGuard
    // kinds add a pause of 3 during their set-up. For gretap1 the first four commands are the
    // IPsec set-up, then come one for down and three for up.
    const std::vector<Case> cases = {
        {1, wireguard("wg0"), {3, 2}, true},
        {5, wireguard("wgtap"), {3, 2}, true},
        {2,
         {"ipsec update", "ipsec rereadall", "ipsec update", "ipsec rereadall", "ipsec stroke down-nb 2",
          "ipsec update", "ipsec rereadall", "ipsec stroke up-nb 2"},
         {2},
         true},
        {3,
         {"ipsec update", "ipsec rereadall", "ipsec update", "ipsec rereadall", "ipsec reload"},
         {2},
         true},
        {4, {"service tap3-tunnel stop", "service tap3-tunnel start"}, {2}, true},
        // No marker: the IPsec set-up, and no up to end with.
        {6, {"ipsec update", "ipsec rereadall", "ipsec update", "ipsec rereadall"}, {2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        RegenerationRecorder regenerations;
        shim_.clear_calls();
        vt::clear_stub_calls();
        pauses_.clear();
        // The result includes the final up, so tun6 is false even though its IPsec set-up went
        // through.
        EXPECT_EQ(net::Tunnel(c.id).save(), c.result);
        EXPECT_EQ(commands_of(shim_), c.commands);
        EXPECT_EQ(pauses_.seconds(), c.pauses);
        EXPECT_EQ(regenerations.names(),
                  kRegenerations);
    }
    // The VPN records of the WireGuard and the OpenVPN tunnel.
    EXPECT_EQ(vpn_rows(), json::parse(R"([{"vpn_type": "wireguard", "interface_type": "tun",
        "interface_name": "wg0", "port": "51820", "master_interface": "1"}, {"vpn_type": "wireguard",
        "interface_type": "tun", "interface_name": "wgtap", "port": "51820", "master_interface": "5"},
        {"vpn_type": "openvpn", "interface_type": "tap", "interface_name": "tap3", "port": "1194",
        "master_interface": "4"}])"));
    // tap3 alone uses OpenVPN, with one call for the certificates and one for the configuration.
    // The size is asserted because the lines below read both entries.
    ASSERT_EQ(openvpn_record().calls.size(), 2u);
    EXPECT_EQ(openvpn_record().calls[0], json::parse(R"({"update_certificates": "tap3", "id": 4})"));
    const json map = openvpn_record().calls[1]["map"];
    EXPECT_EQ(openvpn_record().calls[1]["configure"], "tap3");
    // Checked key by key, so the map may hold more than these. The port is a number here, though
    // the vpn table gives it back as text.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"vpn_type", "openvpn"},
                                                                               {"purpose", "edge"},
                                                                               {"interface_type", "tap"},
                                                                               {"interface_name", "tap3"},
                                                                               {"port", 1194},
                                                                               {"network", "10.8.3.0/30"},
                                                                               {"ip", "10.8.3.1"},
                                                                               {"protocol", "udp"},
                                                                               {"name", "tap3"},
                                                                               {"id", 4}})
        EXPECT_EQ(map[key], value) << key;
    // The IPsec tunnels' files, and the server certificates from the cloud.
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{{2, "gretap1"}, {3, "ipsec2"}, {6, "tun6"}}) {
        // The configuration is named after the tunnel and the certificate after the row id, so
        // looking for both by one of the two would miss a file.
        EXPECT_TRUE(fs::exists(library::helper::settings::fill(Paths::System::ipsec_config, name))) << name;
        EXPECT_TRUE(fs::exists("/etc/ipsec.d/certs/" + std::to_string(id) + "-server-cert.pem")) << name;
    }

    // Without a name: the table refuses the row, and nothing runs.
    shim_.clear_calls();
    vt::clear_stub_calls();
    net::Tunnel unnamed(7);
    // The record has an address but no name, so the missing name is what the table refuses.
    unnamed.ip = "10.8.6.2";
    EXPECT_ANY_THROW(unnamed.save());
    EXPECT_FALSE(row_exists(7));
    EXPECT_EQ(commands_of(shim_), std::vector<std::string>{});
}

TEST_F(SiteTunnel, SaveRunsEveryStepButReportsAFailedOne) {
    insert_kinds();
    struct Case {
        const char* what;
        int id;
        // Sets up the one failure of the case. It runs after the common reset of each round and
        // before the records are emptied.
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"the WireGuard server does not start", 1,
         [&] {
             shim_.clear_rules();
             // The pattern matches only the calls that name the file by its path, so the VPN
             // server fails to start while the tunnel's final "wg-quick up wg0" still succeeds.
             shim_.answer("wg-quick", "up /etc/wireguard/*", 1, "", "cannot start");
             for (const char* program : {"wg-quick", "wg", "ipsec"}) shim_.answer(program, "*", 0);
         }},
        {"the OpenVPN server does not take its configuration", 4, [] { openvpn_record().configure_result = false; }},
        {"the OpenVPN tunnel has no certificates", 4, [] { openvpn_record().certificates_answer = json::object(); }},
        {"the final up fails", 3,
         [&] {
             shim_.clear_rules();
             // reload is used only by the up of ipsec2, so its set-up commands succeed and the
             // last step alone fails.
             shim_.answer("ipsec", "reload", 1, "", "reload failed");
             for (const char* program : {"wg-quick", "wg", "ipsec"}) shim_.answer(program, "*", 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before arrange, as it sets the OpenVPN answers back to success and would
        // undo the failure just arranged.
        vt::site_tunnel::use_recording_openvpn();
        c.arrange();
        RegenerationRecorder regenerations;
        shim_.clear_calls();
        vt::clear_stub_calls();
        pauses_.clear();
        // A failure in the middle is remembered and not thrown, so the caller learns of it only
        // from this result.
        EXPECT_FALSE(net::Tunnel(c.id).save());
        // Every later step ran: the regenerations and the restart.
        EXPECT_EQ(regenerations.names(),
                  kRegenerations);
        // Looks at the last pause only, since a WireGuard tunnel may have paused for its set-up
        // before. The 2 shows that save reached its final down and up.
        EXPECT_EQ(pauses_.seconds().back(), 2);
        const auto lines = commands_of(shim_);
        // Two is the lower bound that fits every kind: tap3 has just its stop and its start.
        EXPECT_GE(lines.size(), 2u);
    }

    // With restart false: no down, no pause, no up, and the per-kind result.
    shim_.clear_rules();
    for (const char* program : {"wg-quick", "wg", "ipsec"}) shim_.answer(program, "*", 0);
    vt::site_tunnel::use_recording_openvpn();
    shim_.clear_calls();
    vt::clear_stub_calls();
    pauses_.clear();
    // Without the final up the result rests on the set-up of the OpenVPN server alone.
    EXPECT_TRUE(net::Tunnel(4).save(false));
    EXPECT_EQ(commands_of(shim_), std::vector<std::string>{});
    EXPECT_EQ(pauses_.seconds(), std::vector<long long>{});
}

TEST_F(SiteTunnel, PerKindStepsTakeTheRecordsValues) {
    insert_kinds();
    // An OpenVPN tunnel without a port of its own keeps the stored one.
    mysql("INSERT INTO vpn (purpose, vpn_type, interface_type, interface_name, port, master_interface) VALUES "
          "('edge', 'openvpn', 'tap', 'tap3', 1195, 4)");
    // An empty port counts as none, so the stored 1195 is used, while 1196 wins over it. Either
    // way the server gets a number.
    for (const auto& [port, expected] : std::vector<std::pair<json, json>>{{"", 1195}, {1196, 1196}}) {
        vt::site_tunnel::use_recording_openvpn();
        net::Tunnel tap(4);
        tap.port = port;
        EXPECT_TRUE(tap.upsert_ovpn_tunnel());
        // The certificate call comes first, so the configuration with the port is the second
        // entry.
        ASSERT_EQ(openvpn_record().calls.size(), 2u);
        EXPECT_EQ(openvpn_record().calls[1]["map"]["port"], expected) << port;
    }
    // Without certificates nothing is stored or configured.
    vt::site_tunnel::use_recording_openvpn();
    openvpn_record().certificates_answer = false;
    mysql("DELETE FROM vpn");
    EXPECT_FALSE(net::Tunnel(4).upsert_ovpn_tunnel());
    // The certificate call is the only one: with an answer of false the server is never
    // configured.
    EXPECT_EQ(openvpn_record().calls.size(), 1u);
    EXPECT_EQ(vpn_rows(), json::array());

    // The IPsec tunnel takes the record's values, an absent one included.
    const auto conf = library::helper::settings::fill(Paths::System::ipsec_config, "gretap1");
    net::Tunnel gre(2);
    // Changes the loaded record only; the row keeps ikev2. The file then shows whether the record
    // or the row was used.
    gre.auth_type = "ikev1";
    EXPECT_TRUE(gre.upsert_ipsec_tunnel());
    EXPECT_NE(vt::read_file(conf).find("keyexchange=ikev1"), std::string::npos) << vt::read_file(conf);
    // An absent value drops the whole line from the file and does not fall back to the ikev2
    // stored in the row.
    gre.auth_type = nullptr;
    EXPECT_TRUE(gre.upsert_ipsec_tunnel(json::array({"192.168.9.0/24"})));
    EXPECT_EQ(vt::read_file(conf).find("keyexchange"), std::string::npos) << vt::read_file(conf);
}

// --- destroy

TEST_F(SiteTunnel, DestroyRemovesTheRowAndTheServerOfEachKind) {
    insert_kinds();
    // Saving stores the VPN records and writes the files of the WireGuard server, so destroy has
    // something to remove. Restart is off, as the commands of these saves are of no interest.
    for (int id : {1, 4}) net::Tunnel(id).save(false);  // the VPN records
    // Forgets the calls of the saves above, so that only those made by destroy are counted at the
    // end.
    vt::site_tunnel::use_recording_openvpn();
    struct Case {
        int id;
        std::vector<std::string> commands;
    };
    // For wg0 the first command is the tunnel's own down by name, the second the removal of the
    // VPN server by its file. ipsec2 is closed by its number here, although its down() runs
    // nothing. Row 5 is left out on purpose, as the end of the test needs one tunnel that remains.
    const std::vector<Case> cases = {
        {1, {"wg-quick down wg0", "wg-quick down /etc/wireguard/wg0.conf"}},
        {2, {"ipsec stroke down-nb 2", "ipsec stroke down-nb 2", "ipsec update", "ipsec rereadall"}},
        {3, {"ipsec stroke down-nb 3", "ipsec stroke down-nb 3", "ipsec update", "ipsec rereadall"}},
        {4, {"service tap3-tunnel stop"}},
        // No marker: no down, and the VPN record's removal of a server of
        // that name.
        {6, {"wg-quick down /etc/wireguard/tun6.conf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        RegenerationRecorder regenerations;
        shim_.clear_calls();
        vt::clear_stub_calls();
        // No DHCP server answers here: the DHCP step reports false, and DNS and
        // ARP watch still run.
        EXPECT_FALSE(net::Tunnel(c.id).destroy());
        // The row is gone even though destroy answered false: that result speaks of the follow-up
        // steps, so it does not mean that the tunnel is still there.
        EXPECT_FALSE(row_exists(c.id));
        EXPECT_EQ(commands_of(shim_), c.commands);
        EXPECT_EQ(regenerations.names(),
                  kRegenerations);
    }
    // Both records made by the saves at the top are gone, the WireGuard one and the OpenVPN one.
    EXPECT_EQ(vpn_rows(), json::array());
    ASSERT_EQ(openvpn_record().calls.size(), 1u);
    // Of all the rows destroyed, only tap3 has an OpenVPN server to take down.
    EXPECT_EQ(openvpn_record().calls[0], json({{"self_destruct", "tap3"}}));
    EXPECT_TRUE(fs::is_empty("/etc/wireguard"));
    // ARP watch no longer lists them.
    const auto listed = vt::sh(". /etc/vesk/arpwatch.conf && echo \"$INTERFACES\"").output;
    // The file is sourced by a shell to read the variable, so the check sees the list just as a
    // script would.
    for (const char* name : {"wg0", "gretap1", "ipsec2", "tap3", "tun6"})
        EXPECT_EQ(listed.find(name), std::string::npos) << name << " in " << listed;
    // The tunnel that was not destroyed is still listed, which shows that the list was written
    // anew and not simply emptied.
    EXPECT_NE(listed.find("wgtap"), std::string::npos) << listed;
}

TEST_F(SiteTunnel, DestroyIsTrueOnceDhcpDnsAndArpWatchAreConfigured) {
    insert_kinds();
    vt::reset_stubs();  // the DHCP server's unit starts
    // Created after the reset, because its constructor scripts the unit's status answer, which a
    // reset would remove.
    const vt::site_tunnel::Kea kea;
    // The same call gave false in the test before. A DHCP server that answers is what makes the
    // difference.
    EXPECT_TRUE(net::Tunnel(2).destroy());
    EXPECT_FALSE(row_exists(2));
    // Kea and dnsmasq each check the file written for them, so a true result also stands for
    // configurations the programs accept.
    const auto kea_check = kea.check();
    EXPECT_EQ(kea_check.status, 0) << kea_check.output;
    const auto dnsmasq_check = vt::sh("dnsmasq --test -C /etc/dnsmasq.conf");
    EXPECT_EQ(dnsmasq_check.status, 0) << dnsmasq_check.output;
    const auto listed = vt::sh(". /etc/vesk/arpwatch.conf && echo \"$INTERFACES\"").output;
    EXPECT_EQ(listed.find("gretap1"), std::string::npos) << listed;
    // Only the destroyed tunnel left the list; the others of insert_kinds are still watched.
    EXPECT_NE(listed.find("wg0"), std::string::npos) << listed;
}

// --- WireGuard for real: wg-quick falls back to wireguard-go here.

TEST_F(SiteTunnel, WireGuardTunnelComesUpWithItsPeer) {
    shim_.clear_rules();  // the real programs, recorded
    // Raises the log level for the check at the end, where even the most detailed lines must not
    // contain the private key.
    vt::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
    insert_tunnel({1, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/30",
                   json{{"port", 51820}, {"public_key", edge_keys_->public_key}}, "21", server_keys_->public_key,
                   server_keys_->private_key});
    // The route and the MTU are set before the save, because they enter the configuration only
    // when it is written. Both are then looked for in the running link.
    vt::write_file("/etc/vesk/extra_routes/wg0.json", R"(["172.16.9.0/24"])");
    library::database::kvlink::RedisClient("config").connection().set("tunnel_mtu", "1380");
    // Everything checked below is read from the running system with wg and ip, not from the files
    // save wrote.
    EXPECT_TRUE(net::Tunnel(1).save());
    const auto peers = vt::sh("wg show wg0 allowed-ips").output;
    EXPECT_NE(peers.find(edge_keys_->public_key), std::string::npos) << peers;
    for (const char* allowed : {"10.8.0.0/30", "172.16.9.0/24"})
        EXPECT_NE(peers.find(allowed), std::string::npos) << peers;
    const auto link = vt::sh("ip addr show dev wg0").output;
    EXPECT_NE(link.find("inet 10.8.0.1/30"), std::string::npos) << link;
    EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
    // Compared whole, with the line break, so that a port which merely begins with these digits
    // does not pass.
    EXPECT_EQ(vt::sh("wg show wg0 listen-port").output, "51820\n");

    // Up again: wg-quick finds the link there, and nothing is synced.
    shim_.clear_calls();
    EXPECT_FALSE(net::Tunnel(1).up());
    EXPECT_EQ(shim_.lines(), std::vector<std::string>{"wg-quick up wg0"});

    // Removed: the link, the server's files and its VPN record go.
    net::Tunnel(1).destroy();
    // ip fails for a link that does not exist, so a status other than 0 means that the link is
    // gone.
    EXPECT_NE(vt::sh("ip link show dev wg0").status, 0);
    EXPECT_TRUE(fs::is_empty("/etc/wireguard"));
    EXPECT_EQ(vpn_rows(), json::array());
    EXPECT_FALSE(row_exists(1));

    // Even with debug lines on, no private key reaches a log.
    vt::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    // -l prints only the names of files that match and -F takes the key as plain text, so empty
    // output means that no log file contains it.
    EXPECT_EQ(vt::sh("grep -rl -F -e '" + server_keys_->private_key + "' /var/log/VESK").output, "");
}

// --- edge tasks

TEST_F(SiteTunnel, EdgeTasksWaitForTheEdgesAnswer) {
    auto transport = std::make_shared<vt::RecordingEdgeTransport>();
    // The transport is set for the whole handler class, not for one object. It is therefore taken
    // out again below, while the test's own pointer keeps the records readable.
    library::helper::communication::CommunicationHandler::set_edge_transport(transport);
    // The edge's id is given as text here and as a number below; the task carries the number 21
    // either way.
    const auto answer = net::send_edge_private_interface_upsert("21", 5, 9);
    // The refusal comes from the recording transport and reaches the caller unchanged, as a status
    // with its text and not as an exception.
    EXPECT_EQ(answer, (net::EdgeAnswer{library::helper::communication::TaskStatus::fail, "edge said no"}));
    // An empty object is allowed: the task still has all its keys, with null for the missing
    // values, "-" as the title and "wireguard" as the type.
    net::upsert_edge_vpn(21, json::object());
    // Some keys change their names on the way: internal becomes localip, remote becomes remoteip
    // and description becomes title. A key that is not known, such as unsent, is left out.
    net::upsert_edge_vpn(22, {{"cloud_id", 7},
                              {"private_key", "EDGEPRIV"},
                              {"internal", "10.8.0.2"},
                              {"remote", "10.8.0.1"},
                              {"description", "branch 22"},
                              {"host", "203.0.113.9"},
                              {"port", 51820},
                              {"public_key", "SERVERPUB"},
                              {"key", "k"},
                              {"vpn_type", "openvpn"},
                              {"unsent", true}});
    // Anything but an object is refused before a task is made, which is why only three records are
    // expected after four calls.
    EXPECT_THROW(net::upsert_edge_vpn(21, json::array()), std::invalid_argument);
    library::helper::communication::CommunicationHandler::set_edge_transport(nullptr);

    const auto records = transport->records();
    // Asserted, since the checks below read the records by position.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        // Each task was sent by a call that waits for the edge, so the caller goes on only once
        // there is an answer.
        EXPECT_TRUE(record.waited);
        EXPECT_EQ(record.task["sender_id"], 9);
    }
    EXPECT_EQ(records[0].task["receiver_id"], 21);
    EXPECT_EQ(records[0].task["method"], "network.upsert_private_interface");
    // The text is compared, so the names and the order of the keys are part of what the edge can
    // rely on.
    EXPECT_EQ(records[0].task["data"].dump(),
              R"({"controller_private_interface_id":5,"edge_private_interface_id":9})");
    EXPECT_EQ(records[1].task["method"], "vpn.configure_vpn");
    EXPECT_EQ(records[1].task["data"].dump(),
              R"({"host":null,"localip":null,"remoteip":null,"key":null,"port":null,"public_key":null,)"
              R"("private_key":null,"title":"-","vpn_type":"wireguard","cloud_id":null})");
    EXPECT_EQ(records[2].task["receiver_id"], 22);
    EXPECT_EQ(records[2].task["data"].dump(),
              R"({"host":"203.0.113.9","localip":"10.8.0.2","remoteip":"10.8.0.1","key":"k","port":51820,)"
              R"("public_key":"SERVERPUB","private_key":"EDGEPRIV","title":"branch 22","vpn_type":"openvpn",)"
              R"("cloud_id":7})");
    // The edge's private key travels in the task only.
    EXPECT_EQ(vt::sh("grep -rl -F -e EDGEPRIV /var/log/VESK").output, "");
}

}  // namespace
