// The VPN table and the branch VPN record on MariaDB: loading, the one row
// per server, upsert and delete with the WireGuard server behind recording
// wg-quick and wg, and the OpenVPN servers through recording doubles
// registered as the OpenVPN module's makers.

#include <gtest/gtest.h>

#include <filesystem>

#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "library/vpn/vpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/module_loader.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
namespace ports = library::vpn::edge_openvpn;
using library::helper::errors::ErrorText;
using library::helper::settings::Paths;
using library::vpn::vpn::EdgeVPN;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;

const std::string kPrivate = "eA8SjfUWzfgS/vwo6tUz7zAsYUjD+o0qEr7mO8VxAFY=";
const std::string kPublic = "z9ZxW4RnH6oLcHyKAvKJ/dkf3v1N2u0W2vZQvW0t9Ho=";

// What the OpenVPN doubles were asked, in order.
std::vector<json>& openvpn_calls() {
    // One list shared by both kinds of double, so their calls are recorded in a single order. It
    // lives as long as the process, which is why tests clear it before counting.
    static std::vector<json> calls;
    return calls;
}

// Answers true to both operations, so a false result from the record could not come from here.
class RecordingTunnel : public ports::EdgeServerTunnelPort {
public:
    explicit RecordingTunnel(std::string name) : name_(std::move(name)) {}
    bool configure(const json& configuration) override {
        openvpn_calls().push_back({{"tunnel", name_}, {"configure", configuration}});
        return true;
    }
    bool self_destruct() override {
        openvpn_calls().push_back({{"tunnel", name_}, {"self_destruct", true}});
        return true;
    }

private:
    std::string name_;
};

// Records the id and name it was made with next to each operation, so a test can see which
// certificate set the record asked for.
class RecordingCertificates : public ports::EdgeTunnelCertificatePort {
public:
    RecordingCertificates(json id, std::string name) : set_({{"id", id}, {"name", name}}) {}
    json update_certificates() override { return note("update_certificates", json::array()); }
    json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                  const json& server_key, const json& ta, const json& crl, const json& index,
                  const json& server_req) override {
        // This is the port's argument order, which differs from that of EdgeVPN::renew_ca; the
        // recorded array shows whether the record reordered them correctly.
        return note("renew_ca", {ca_crt, ca_key, dh, server_crt, server_key, ta, crl, index, server_req});
    }
    json add_client(const json& user_id, const json& crt, const json& key) override {
        return note("add_client", {user_id, crt, key});
    }
    json remove_client(const json& user_id, const json& crl) override {
        return note("remove_client", {user_id, crl});
    }

private:
    // The returned text names the operation, so a test can tell that the answer reaches the caller
    // unchanged and from the right call.
    json note(const std::string& operation, const json& args) {
        openvpn_calls().push_back({{"set", set_}, {operation, args}});
        return "answer of " + operation;
    }
    json set_;
};

// Registered below as an untyped pointer, so the compiler cannot check the signature at the point
// of use; it has to match what the module's callers expect. The same holds for make_certificates.
std::unique_ptr<ports::EdgeServerTunnelPort> make_tunnel(const std::string& name) {
    return std::make_unique<RecordingTunnel>(name);
}
std::unique_ptr<ports::EdgeTunnelCertificatePort> make_certificates(const json& id, const std::string& name) {
    return std::make_unique<RecordingCertificates>(id, name);
}

class PrivateFolders : public ::testing::Environment {
public:
    void SetUp() override {
        vesk::testing::private_tmpfs("/var/log/VESK");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        // Mounted once for the whole run, so files written by one test are still there for the
        // next unless the fixture removes them.
        vesk::testing::private_tmpfs("/etc/wireguard");
        vesk::testing::install_templates("templates/vpn", std::string(Paths::Assets::vpn));
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

// Starts each test with no recorded calls, an empty /etc/wireguard and commands that succeed. The
// database rows are real, while wg-quick, wg and systemctl are only recorded.
class VpnTable : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        openvpn_calls().clear();
        // RefusedRecordsWriteNothing expects this folder to be empty, so configuration files of
        // earlier tests must go first.
        for (const auto& entry : fs::directory_iterator("/etc/wireguard")) fs::remove(entry.path());
        shim_.on_path({"wg-quick", "wg"});
        // Any arguments succeed by default; a test that needs a failure replaces these rules.
        shim_.answer("wg-quick", "*", 0);
        shim_.answer("wg", "*", 0);
    }
    // Leaves out the generated id but sorts by it, so the rows can be compared with literals in
    // insertion order.
    static json rows() {
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT purpose, vpn_type, interface_type, port, protocol, interface_name, ip, network, netmask, "
            "private_key, public_key, master_interface FROM vpn ORDER BY id");
        return block.cursor().json();
    }
    static void wireguard_fields(EdgeVPN& record, int port) {
        record.vpn_type = "wireguard";
        record.public_key = kPublic;
        record.private_key = kPrivate;
        record.port = port;
        record.network = "10.77.0.0/30";
        record.netmask = "255.255.255.252";
        record.ip = "10.77.0.1";
        record.interface_type = "tun";
        record.protocol = "udp";
    }
    // ordered_json compares keys in order, so the id is taken out and appended again to give it a
    // fixed place at the end.
    static json fields(const EdgeVPN& record) {
        json map = record.configuration();
        map.erase("id");
        map["id"] = record.id;
        return map;
    }
    vesk::testing::Shim shim_;
};

TEST_F(VpnTable, LoadFindsTheEdgeRowByNameOrMasterInterface) {
    // No row exists yet, so these are the defaults: a WireGuard edge record over udp that takes
    // its name from the constructor and leaves the addresses, port and keys null.
    EdgeVPN fresh(7, "tun7");
    EXPECT_EQ(fields(fresh), json({{"purpose", "edge"},
                                   {"vpn_type", "wireguard"},
                                   {"interface_type", "tun"},
                                   {"port", nullptr},
                                   {"protocol", "udp"},
                                   {"interface_name", "tun7"},
                                   {"ip", nullptr},
                                   {"network", nullptr},
                                   {"netmask", nullptr},
                                   {"private_key", nullptr},
                                   {"public_key", nullptr},
                                   {"id", 7}}));

    mysql(
        "INSERT INTO vpn (purpose, vpn_type, interface_name, port, protocol, master_interface) VALUES "
        "('edge', 'openvpn', 'tunA', 1194, NULL, 8), ('edge', 'wireguard', 'tunB', 51820, 'udp', 9), "
        "('client', 'wireguard', 'tunC', 51000, 'udp', 10)");
    struct Case {
        json id;
        std::string name;
        json interface_name;
        json vpn_type;
        json protocol;
    };
    const std::vector<Case> cases = {
        {8, "other", "tunA", "openvpn", nullptr},  // by master interface; NULL protocol stays empty
        {99, "tunB", "tunB", "wireguard", "udp"},  // by name
        {8, "tunB", "tunA", "openvpn", nullptr},   // two matches: the first the database gives
        {10, "tunC", "tunC", "wireguard", "udp"},  // a client row is no edge row: defaults
    };
    for (const auto& c : cases) {
        EdgeVPN record(c.id, c.name);
        // The id stays the one passed in, even where the row has another: the lookup with 99 finds
        // tunB, whose master interface is 9.
        EXPECT_EQ(record.id, c.id);
        // The name, by contrast, is taken from the row: asking for "other" with id 8 gives a
        // record named tunA.
        EXPECT_EQ(record.interface_name, c.name == "tunC" ? json("tunC") : c.interface_name) << c.name;
        EXPECT_EQ(record.vpn_type, c.vpn_type) << c.name;
        EXPECT_EQ(record.protocol, c.protocol) << c.name;
    }
    // The client row has port 51000; a null here shows that nothing of it leaked into the edge
    // record.
    EXPECT_TRUE(EdgeVPN(10, "tunC").port.is_null());
}

TEST_F(VpnTable, OneRowPerServer) {
    EdgeVPN first(7, "tun7");
    wireguard_fields(first, 51820);
    EXPECT_TRUE(first.upsert());
    // Built anew to prove that the first upsert can be loaded back. Its own upsert then changes
    // port 51820 to 51821 in the same row instead of adding a second.
    EdgeVPN second(7, "tun7");
    EXPECT_EQ(second.port, 51820);
    wireguard_fields(second, 51821);
    EXPECT_TRUE(second.upsert());
    EXPECT_EQ(rows(), json::array({{{"purpose", "edge"},
                                    {"vpn_type", "wireguard"},
                                    {"interface_type", "tun"},
                                    {"port", 51821},
                                    {"protocol", "udp"},
                                    {"interface_name", "tun7"},
                                    {"ip", "10.77.0.1"},
                                    {"network", "10.77.0.0/30"},
                                    {"netmask", "255.255.255.252"},
                                    {"private_key", kPrivate},
                                    {"public_key", kPublic},
                                    {"master_interface", 7}}}));

    // Client rows: one per server type, NULL master interface or not.
    mysql(
        "INSERT INTO vpn (purpose, vpn_type, interface_name) VALUES ('client', 'wireguard', 'wg0'), "
        "('client', 'openvpn', 'tun0')");
    // These rules are kept by the table itself, not by EdgeVPN: a second client row of one type
    // and a second edge row for master interface 7 both fail as plain SQL.
    EXPECT_ANY_THROW(
        mysql("INSERT INTO vpn (purpose, vpn_type, interface_name) VALUES ('client', 'wireguard', 'wg1')"));
    EXPECT_ANY_THROW(mysql("INSERT INTO vpn (purpose, master_interface) VALUES ('edge', 7)"));
    // One edge row and two client rows; neither refused insert left anything.
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(VpnTable, UpsertConfiguresTheServerAndReturnsItsTruth) {
    EdgeVPN record(7, "tun7");
    wireguard_fields(record, 51820);
    EXPECT_TRUE(record.upsert());
    // The link is taken down before it is brought up, so an already running server picks up the
    // new file.
    EXPECT_EQ(shim_.lines("wg-quick"), (std::vector<std::string>{"wg-quick down /etc/wireguard/tun7.conf",
                                                                 "wg-quick up /etc/wireguard/tun7.conf"}));
    EXPECT_EQ(vesk::testing::stub_calls(), std::vector<std::string>{"systemctl enable wg-quick@tun7"});
    // The address is written with the prefix length of the network, 30, and not as the bare ip of
    // the record.
    EXPECT_NE(vesk::testing::read_file("/etc/wireguard/tun7.conf").find("Address = 10.77.0.1/30"),
              std::string::npos);

    shim_.clear_rules();
    // Only "up" fails now while "down" still succeeds, so the false result below comes from
    // bringing the link up.
    shim_.answer("wg-quick", "up *", 1);
    shim_.answer("wg-quick", "*", 0);
    // No fields are set here: the record is complete because the constructor loads the row stored
    // by the first upsert.
    EXPECT_FALSE(EdgeVPN(7, "tun7").upsert());
}

TEST_F(VpnTable, RefusedRecordsWriteNothing) {
    // The type is matched exactly, so a different case is as unknown as an unsupported or empty
    // one.
    for (const std::string type : {"WireGuard", "ipsec", ""}) {
        EdgeVPN record(7, "tun7");
        wireguard_fields(record, 51820);
        record.vpn_type = type;
        try {
            record.upsert();
            ADD_FAILURE() << type;
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), "libvpn001");
            EXPECT_EQ(error.text(), "UNKNOWN VPN TYPE PROVIDED");
        }
        // Deletion checks the type too, so a record of unknown type cannot remove a row.
        EXPECT_THROW(record.delete_(), ErrorText);
    }
    const auto lines = vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    // One line for each of the three types, from upsert and from delete_ alike.
    EXPECT_EQ(count("ERROR | LIBVPN.upsert: UNKNOWN VPN TYPE"), 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(count("ERROR | LIBVPN.delete: UNKNOWN VPN TYPE"), 3);

    // Each pair spoils one field of a valid record. The line break in the key would start a new
    // setting in the configuration file, a /40 prefix exceeds the 32 bits of an IPv4 address, and
    // the interface name becomes part of a path and of commands.
    const std::vector<std::pair<std::string, json>> hostile = {
        {"private_key", kPrivate + "\nPostUp = id"},
        {"network", "10.77.0.0/40"},
        {"port", 0},
        {"port", "51820 x"},
        {"interface_name", "wg0;id"},
        {"interface_name", "../x"},
        {"interface_name", "a:b"},
        {"interface_name", nullptr},
        // The firewall opens the server's port from the row.
        {"port", nullptr},
        {"protocol", nullptr},
        {"protocol", "udp4"},
    };
    for (const auto& [key, value] : hostile) {
        EdgeVPN record(7, "tun7");
        wireguard_fields(record, 51820);
        // Going through a map lets a pair name its field as text; the five fields the list can
        // touch are then copied back, four of them unchanged.
        json map = record.configuration();
        map[key] = value;
        record.private_key = map["private_key"];
        record.network = map["network"];
        record.port = map["port"];
        record.protocol = map["protocol"];
        record.interface_name = map["interface_name"];
        EXPECT_THROW(record.upsert(), std::invalid_argument) << key << " " << value.dump();
    }
    // Checked after both loops: validation comes before the row, the commands and the file, so a
    // refusal leaves no half-made server.
    EXPECT_EQ(rows(), json::array());
    EXPECT_TRUE(shim_.lines().empty());
    EXPECT_TRUE(vesk::testing::stub_calls().empty());
    EXPECT_TRUE(fs::is_empty("/etc/wireguard"));
}

TEST_F(VpnTable, DeleteRemovesItsOwnRowAndServer) {
    // The other rows are near misses: tun8 has the same address, and the client row has the same
    // address and the same master interface. A delete that matched on either alone would take too
    // much.
    mysql(
        "INSERT INTO vpn (purpose, vpn_type, interface_name, ip, port, master_interface) VALUES "
        "('edge', 'wireguard', 'tun7', '10.77.0.1', NULL, 7), ('edge', 'wireguard', 'tun8', '10.77.0.1', "
        "NULL, 8), "
        "('client', 'wireguard', 'wg0', '10.77.0.1', NULL, 7)");
    EdgeVPN record(7, "tun7");
    record.delete_();
    EXPECT_EQ(mysql("SELECT interface_name FROM vpn ORDER BY id"),
              json::array({{{"interface_name", "tun8"}}, {{"interface_name", "wg0"}}}));
    // Stopping and disabling are both needed; a server that was only stopped would return at the
    // next boot.
    EXPECT_EQ(shim_.lines("wg-quick"), std::vector<std::string>{"wg-quick down /etc/wireguard/tun7.conf"});
    EXPECT_EQ(vesk::testing::stub_calls(), std::vector<std::string>{"systemctl disable wg-quick@tun7"});
}

TEST_F(VpnTable, OpenVpnWithoutItsModuleIsAClearErrorAndWritesNothing) {
    const std::string outcome = vesk::testing::run_in_child([] {
        // The module's library made unloadable, as on a node without it.
        for (const auto& folder : platform::module_loader::search_path()) {
            // Done in the child, so that the parent process can still load the library afterwards.
            // An empty device in place of the file cannot be loaded as a shared library.
            const auto library = folder / (std::string(ports::module_name) + ".so");
            if (fs::exists(library)) vesk::testing::bind_privately_over("/dev/null", library);
        }
        EdgeVPN record(7, "tun7");
        record.vpn_type = "openvpn";
        record.network = "10.9.0.0/24";
        record.port = 1194;
        try {
            record.upsert();
            return std::string("no error");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    // Tests that the message starts with this text; what follows it may vary.
    EXPECT_EQ(outcome.rfind("OpenVPN servers are not available", 0), 0u) << outcome;
    // The child works on the same database, so a row it had stored would show up here.
    EXPECT_EQ(rows(), json::array());
}

TEST_F(VpnTable, OpenVpnThroughTheModulesMakers) {
    // The static initialiser runs the registration once per process, even if the test is repeated.
    // The makers then stay registered for later tests.
    static const bool registered = [] {
        platform::module_loader::register_entry(ports::module_name, ports::tunnel_entry,
                                                reinterpret_cast<void*>(&make_tunnel));
        platform::module_loader::register_entry(ports::module_name, ports::certificate_entry,
                                                reinterpret_cast<void*>(&make_certificates));
        return true;
    }();
    ASSERT_TRUE(registered);

    // The network may come with or without a prefix length; both forms must give the server the
    // bare address 10.9.0.0.
    for (const auto& [network, network_ip] : std::vector<std::pair<std::string, std::string>>{
             {"10.9.0.0/24", "10.9.0.0"}, {"10.9.0.0", "10.9.0.0"}}) {
        openvpn_calls().clear();
        EdgeVPN record(7, "tun7");
        record.vpn_type = "openvpn";
        record.interface_type = "tap";
        record.network = network;
        record.port = 1194;
        // Values in extra are passed on to the server beside the record's own fields, as the check
        // on "name" shows.
        record.extra["name"] = "branch-7";
        EXPECT_TRUE(record.upsert());
        ASSERT_EQ(openvpn_calls().size(), 1u);
        // Copied out of the shared list, which the next round clears.
        const json map = openvpn_calls()[0]["configure"];
        EXPECT_EQ(openvpn_calls()[0]["tunnel"], "tun7");
        EXPECT_EQ(map["network_ip"], network_ip);
        EXPECT_TRUE(map.contains("public_ip"));
        EXPECT_EQ(map["name"], "branch-7");
        EXPECT_EQ(map["id"], 7);
        EXPECT_FALSE(map.contains("log"));
    }
    // Both rounds were for server 7, so the second updated the row of the first.
    EXPECT_EQ(rows().size(), 1u);

    // A row the firewall could not render is refused before it is stored
    // and before the server hears of it.
    const std::pair<json, json> refused[] = {
        {nullptr, "udp"}, {0, "udp"},     {65536, "tcp"},  {"1194x", "udp"},
        {1194.0, "udp"},  {1194, "udp4"}, {1194, nullptr},
    };
    for (const auto& [port, protocol] : refused) {
        SCOPED_TRACE(port.dump() + " " + protocol.dump());
        openvpn_calls().clear();
        // Server 8 has no row, so a record stored by mistake would raise the count from 1 to 2.
        // The type is openvpn, which shows that the port and protocol rules are not peculiar to
        // WireGuard.
        EdgeVPN bad(8, "tun8");
        bad.vpn_type = "openvpn";
        bad.network = "10.8.0.0/24";
        bad.port = port;
        bad.protocol = protocol;
        // The port has to be a whole number from 1 to 65535: 65536 is one too many, and 1194.0 is
        // refused for being a floating-point value although it equals 1194.
        EXPECT_THROW(bad.upsert(), std::invalid_argument);
        EXPECT_EQ(rows().size(), 1u);
        EXPECT_TRUE(openvpn_calls().empty());
    }
    // So is one whose addresses the server's files could not carry.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, json>>{{"ip", "10.32.0.1 x"},
                                                   {"ip", 167772161},
                                                   {"netmask", "255.255.255.0; id"},
                                                   {"network", "lan"}}) {
        SCOPED_TRACE(key + " " + value.dump());
        openvpn_calls().clear();
        EdgeVPN bad(8, "tun8");
        bad.vpn_type = "openvpn";
        bad.network = "10.8.0.0/24";
        bad.port = 1194;
        (key == "ip" ? bad.ip : key == "netmask" ? bad.netmask : bad.network) = value;
        // The other fields are valid, so the one replaced above is the cause. Text after an
        // address is refused, and so is an address given as a number.
        EXPECT_THROW(bad.upsert(), std::invalid_argument);
        EXPECT_EQ(rows().size(), 1u);
        EXPECT_TRUE(openvpn_calls().empty());
    }

    openvpn_calls().clear();
    // Nothing is set by hand: the constructor finds the stored row and with it the type openvpn,
    // which decides that the calls below reach the certificate double.
    EdgeVPN record(7, "tun7");
    EXPECT_EQ(
        record.renew_ca("ca.crt", "ca.key", "crl", "dh", "server.crt", "server.key", "ta", "index", "req"),
        "answer of renew_ca");
    EXPECT_EQ(record.add_client("u1", "crt", "key"), "answer of add_client");
    EXPECT_EQ(record.remove_client("u1", "crl2"), "answer of remove_client");
    EXPECT_EQ(record.update_certificates(), "answer of update_certificates");
    const json set = {{"id", 7}, {"name", "tun7"}};
    // The record takes crl third and index before req, while the port wants crl seventh, after ta.
    // The distinct strings make a swapped pair visible.
    EXPECT_EQ(openvpn_calls()[0],
              json({{"set", set},
                    {"renew_ca",
                     {"ca.crt", "ca.key", "dh", "server.crt", "server.key", "ta", "crl", "index", "req"}}}));
    // Index 2 is the third call, after renew_ca and add_client.
    EXPECT_EQ(openvpn_calls()[2], json({{"set", set}, {"remove_client", {"u1", "crl2"}}}));

    record.delete_();
    // Deleting goes through the tunnel double, not the certificate one, and takes the row with it.
    EXPECT_EQ(openvpn_calls().back(), json({{"tunnel", "tun7"}, {"self_destruct", true}}));
    EXPECT_EQ(rows(), json::array());

    openvpn_calls().clear();
    // Without a row for server 8 the type falls back to wireguard, which has no certificates: the
    // four operations answer false and no double is called.
    EdgeVPN wireguard(8, "tun8");
    EXPECT_EQ(wireguard.renew_ca("a", "b", "c", "d", "e", "f", "g", "h", "i"), false);
    EXPECT_EQ(wireguard.add_client("u", "c", "k"), false);
    EXPECT_EQ(wireguard.remove_client("u", "c"), false);
    EXPECT_EQ(wireguard.update_certificates(), false);
    EXPECT_TRUE(openvpn_calls().empty());
}

}  // namespace
