// The branch tunnel's IPsec layer against MariaDB, the stand-in cloud and an
// /etc/ipsec.d of the test's own: the tunnel row, the configuration map, the
// certificates, the rendered strongSwan files, hostile values and removal.
// `systemctl` and `ipsec` are scripted (the daemon is down unless a test says
// otherwise); a real daemon is in sitetunnel_strongswan_test.

#include "library/network/sitetunnel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "library/helper/settings.hpp"
#include "tests/library/network/sitetunnel_fixture.hpp"

namespace {

using library::network::sitetunnel::EdgeTunnel;
using library::network::sitetunnel::TunnelValueError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace vesk::testing;
using namespace vesk::testing::sitetunnel;

const fs::path kPrivateIpsecDir = "/tmp/sitetunnel-test-ipsec.d";
const fs::path kTemplates = "/opt/control.setvesk/templates/network";

std::string base64(const std::string& text) {
    return sh("printf '%s' '" + text + "' | base64 -w0").output;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every file under /etc but /etc/ipsec.d, with its size, time and mode.
std::map<std::string, std::tuple<std::uintmax_t, long long, unsigned>> etc_outside_ipsec() {
    std::map<std::string, std::tuple<std::uintmax_t, long long, unsigned>> seen;
    for (auto it = fs::recursive_directory_iterator("/etc", fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == kIpsecDir) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code error;
        const auto status = it->symlink_status(error);
        if (error || !fs::is_regular_file(status)) continue;
        seen[it->path()] = {it->file_size(error),
                            fs::last_write_time(it->path(), error).time_since_epoch().count(),
                            static_cast<unsigned>(status.permissions())};
    }
    return seen;
}

std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class BranchTunnel : public ServersTest {
protected:
    static void SetUpTestSuite() {
        fs::create_directories(kPrivateIpsecDir);
        bind_privately_over(kPrivateIpsecDir, kIpsecDir);
        pki_ = new Pki(make_pki("/tmp/sitetunnel-test-pki", "Branch Test CA", {"server7", "branch7"}));
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ServersTest::SetUp();
        for (const auto& entry : fs::directory_iterator(kIpsecDir)) fs::remove_all(entry.path());
        for (const char* sub : {"cacerts", "certs", "crls", "reqs"}) fs::create_directories(kIpsecDir / sub);
        fs::create_directories(kIpsecDir / "private");
        fs::permissions(kIpsecDir / "private", fs::perms::owner_all);
        shim_.on_path({"systemctl", "ipsec"});
        shim_.answer("systemctl", "is-active *", 3);
        shim_.answer("systemctl", "*", 0);
        shim_.answer("ipsec", "*", 0);
    }

    // A full row: certificates, networks, an edge node.
    static json full_data() {
        return {{"branch_ip", "203.0.113.9"},      {"auth_type", "ikev2"},
                {"auth_method", "branch"},         {"secret", "pa'ss\"word"},
                {"private_interfaces", {{{"id", 4}, {"network", "10.4.0.0/24"}}}},
                {"remote_net", "10.20.0.0/24"},    {"local_net", "10.10.0.0/24"},
                {"port", 4789},                    {"public_key", "PUB"}};
    }

    static Pki* pki_;
    Shim shim_;
};

Pki* BranchTunnel::pki_ = nullptr;

// --- the tunnel row

TEST_F(BranchTunnel, RowsBecomeAttributes) {
    struct Case {
        const char* what;
        std::string name_sql;
        std::string data_sql;
        std::string edge_node_sql;
        json expected;  // attributes checked (all others as the defaults say)
    };
    const Case cases[] = {
        {"empty data: secret tunnel, no private interfaces, no edge node", "'gre7'", "''", "'12'",
         {{"exists", true}, {"branch_ip", nullptr}, {"auth_type", "ikev2"}, {"auth_method", "secret"},
          {"secret", nullptr}, {"remote_net", nullptr}, {"local_net", nullptr}, {"edge_node_id", nullptr}}},
        {"null data: as empty data", "'gre7'", "NULL", "'12'",
         {{"auth_method", "secret"}, {"edge_node_id", nullptr}}},
        {"data without auth_method: certificates", "'gre7'", "'{\"branch_ip\": \"203.0.113.9\"}'", "'12'",
         {{"branch_ip", "203.0.113.9"}, {"auth_type", "ikev2"}, {"auth_method", "branch"},
          {"private_interfaces", json::array()}, {"edge_node_id", "12"}}},
        {"data with every key", "'gre7'", sql_text(full_data()), "NULL",
         {{"auth_method", "branch"}, {"secret", "pa'ss\"word"}, {"remote_net", "10.20.0.0/24"},
          {"local_net", "10.10.0.0/24"}, {"private_interfaces", {{{"id", 4}, {"network", "10.4.0.0/24"}}}}}},
        {"empty name: no tunnel on the host, no strongSwan paths", "''", "''", "NULL", {{"exists", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_tables();
        insert_tunnel(7, c.name_sql, c.data_sql, c.edge_node_sql);
        const EdgeTunnel tunnel(7);
        const json got = tunnel.attributes();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << key;
        EXPECT_EQ(got.contains("private_interfaces"), c.data_sql != "''" && c.data_sql != "NULL");
        EXPECT_EQ(got.contains("config_path"), got["exists"] == true);
        EXPECT_EQ(tunnel.exists, got["exists"] == true);
        EXPECT_FALSE(got.contains("edge_networks"));
    }
}

TEST_F(BranchTunnel, ANullNameGivesNoTunnelOnTheHost) {
    mysql("ALTER TABLE network_interfaces MODIFY name VARCHAR(64) NULL");
    struct Restore {
        ~Restore() {
            mysql("DELETE FROM network_interfaces WHERE name IS NULL");
            mysql("ALTER TABLE network_interfaces MODIFY name VARCHAR(64) NOT NULL");
        }
    } restore;
    insert_tunnel(7, "NULL", "'{}'");
    EdgeTunnel tunnel(7);
    EXPECT_TRUE(tunnel.name.is_null());
    EXPECT_FALSE(tunnel.exists);
    EXPECT_FALSE(tunnel.config_path);
    EXPECT_FALSE(tunnel.secrets_config_path);
    EXPECT_THROW(tunnel.configure(), TunnelValueError);
    EXPECT_TRUE(files_under(kIpsecDir).empty());
}

TEST_F(BranchTunnel, ConstructionFails) {
    struct Case {
        const char* what;
        json id;
        std::string name_sql;
        std::string data_sql;
        std::string type;
    };
    const Case cases[] = {
        {"no row", 8, "'gre7'", "''", "tunnel"},
        {"a row of another type", 7, "'eth7'", "''", "wan"},
        {"data that is no JSON", 7, "'gre7'", "'{not json'", "tunnel"},
        {"data that is no JSON object", 7, "'gre7'", "'[1, 2]'", "tunnel"},
        {"data that is JSON null", 7, "'gre7'", "'null'", "tunnel"},
        {"a name with a path in it", 7, "'../x'", "''", "tunnel"},
        {"a name with a blank", 7, "'gre 1'", "''", "tunnel"},
        {"a name of 16 characters", 7, "'gre4567890123456'", "''", "tunnel"},
        {"an id that is no integer", "7 ", "'gre7'", "''", "tunnel"},
        {"an id that is a path", "../7", "'gre7'", "''", "tunnel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_tables();
        insert_tunnel(7, c.name_sql, c.data_sql, "NULL", c.type);
        EXPECT_ANY_THROW(EdgeTunnel{c.id});
    }
}

// --- the configuration map

TEST_F(BranchTunnel, ConfigurationMapInItsOrder) {
    CloudNode node;
    insert_tunnel(7, "'gre7'", sql_text(full_data()), "'12'");
    EdgeTunnel tunnel(7);
    tunnel.edge_networks = json::array({"192.168.5.0/24"});
    sh("ip addr add 198.51.100.7/32 dev lo && ip route add 8.8.8.8/32 dev lo src 198.51.100.7");
    struct Route {
        ~Route() { sh("ip route del 8.8.8.8/32 dev lo; ip addr del 198.51.100.7/32 dev lo"); }
    } route;

    const json map = tunnel.configuration(json::array({"192.168.6.0/24", "192.168.7.0/24"}));
    const json golden = json::parse(R"J({
        "id": 7, "name": "gre7", "exists": true, "branch_ip": "203.0.113.9", "auth_type": "ikev2",
        "auth_method": "branch", "secret": "pa'ss\"word",
        "private_interfaces": [{"id": 4, "network": "10.4.0.0/24"}],
        "remote_net": "10.20.0.0/24", "local_net": "10.10.0.0/24", "edge_node_id": "12",
        "config_path": "/etc/ipsec.d/branch-gre7.ipsec.conf",
        "secrets_config_path": "/etc/ipsec.d/branch-gre7.ipsec.secrets",
        "ca_crt_path": "/etc/ipsec.d/cacerts/7-ca-cert.pem",
        "server_cert_path": "/etc/ipsec.d/certs/7-server-cert.pem",
        "client_cert_path": "/etc/ipsec.d/certs/7-branch-cert.pem",
        "crl_path": "/etc/ipsec.d/crls/7-crl",
        "server_key_path": "/etc/ipsec.d/private/7-server.pem",
        "client_key_path": "/etc/ipsec.d/private/7-branch.pem",
        "ca_key_path": "/etc/ipsec.d/private/7-ca-key.pem",
        "reqs_path": "/etc/ipsec.d/reqs/7-reqs",
        "edge_networks": ["192.168.5.0/24"],
        "wan_ip": "198.51.100.7",
        "local_networks": ["192.168.6.0/24", "192.168.7.0/24"],
        "sdn_id": 5})J");
    EXPECT_EQ(platform::json_text::compact(map), platform::json_text::compact(golden));
    // Built from the attributes, which stay as they were.
    EXPECT_EQ(tunnel.edge_networks, json::array({"192.168.5.0/24"}));
    EXPECT_TRUE(node.paths().empty());
}

TEST_F(BranchTunnel, LocalNetworksAndTheWanAddress) {
    CloudNode node;
    node.cloud.on("GET", "/get-ip", CannedReply{200, R"({"results": {"ip": "192.0.2.44"}})"});
    insert_tunnel(7, "'gre7'", "''");
    const EdgeTunnel tunnel(7);

    // No route to the probe address: the probe prints nothing, which is the
    // answer; the public address is not asked.
    for (const json& networks : {json(nullptr), json::array()}) {
        const json map = tunnel.configuration(networks);
        EXPECT_EQ(map["local_networks"], false) << networks;
        EXPECT_EQ(map["wan_ip"], "");
        EXPECT_FALSE(map.contains("private_interfaces"));
    }
    EXPECT_TRUE(node.paths().empty());

    // A probe that fails: the cloud's answer, then nothing when it has none.
    Shim probe;
    probe.on_path({"sed"});
    probe.answer("sed", "*", 1);
    EXPECT_EQ(tunnel.configuration()["wan_ip"], "192.0.2.44");
    EXPECT_EQ(node.paths(), std::vector<std::string>{"GET /get-ip"});
    node.cloud.on("GET", "/get-ip", CannedReply{500, "{}"});
    EXPECT_TRUE(tunnel.configuration()["wan_ip"].is_null());
}

TEST_F(BranchTunnel, TheTraceLineLeavesTheSecretOut) {
    CloudNode node;
    node.certificates(7, json::object());
    insert_tunnel(7, "'gre7'", sql_text({{"branch_ip", "203.0.113.9"}, {"auth_method", "secret"},
                                         {"secret", "TOP-SECRET-VALUE"}}));
    EdgeTunnel tunnel(7);
    ::testing::internal::CaptureStdout();
    const bool synced = tunnel.configure();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(synced);  // the stopped daemon was restarted
    EXPECT_EQ(out.find("TOP-SECRET-VALUE"), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    // One line of its own (the logging facility may write lines of its own).
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        if (line.starts_with("{\"id\"")) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << out;
    const json traced = json::parse(lines[0]);
    EXPECT_FALSE(traced.contains("secret"));
    EXPECT_EQ(traced["id"], 7);
    EXPECT_EQ(traced["sdn_id"], 5);
    EXPECT_EQ(shim_.lines(), (std::vector<std::string>{"systemctl is-active --quiet strongswan-starter",
                                                        "systemctl restart strongswan-starter"}));
}

// --- certificates

TEST_F(BranchTunnel, CertificatesFromTheCloud) {
    CloudNode node;
    insert_tunnel(7, "'gre7'", "''");
    EdgeTunnel tunnel(7);
    const json full = certificates_answer(*pki_, "server7", "branch7");

    // An empty answer touches nothing.
    node.certificates(7, json::object());
    EXPECT_FALSE(tunnel.update_certificates());
    EXPECT_TRUE(files_under(kIpsecDir).empty());
    EXPECT_EQ(node.paths(), std::vector<std::string>{"GET /interfaces/private/7/certificates"});

    // Only the CA.
    node.certificates(7, {{"ipsec_ca", pki_->ca}});
    EXPECT_TRUE(tunnel.update_certificates());
    EXPECT_EQ(files_under(kIpsecDir), std::vector<std::string>{"/etc/ipsec.d/cacerts/7-ca-cert.pem"});
    EXPECT_EQ(read_file("/etc/ipsec.d/cacerts/7-ca-cert.pem"), pki_->ca);

    // Every file; keys readable by their owner only.
    write_file(tunnel.server_key_path, "OLD KEY");
    fs::permissions(tunnel.server_key_path, fs::perms(0644));
    node.certificates(7, full);
    EXPECT_TRUE(tunnel.update_certificates());
    const std::map<std::string, std::string> written = {
        {tunnel.ca_crt_path, full["ipsec_ca"]},           {tunnel.ca_key_path, full["ipsec_key"]},
        {tunnel.server_cert_path, full["ipsec_server_cert"]}, {tunnel.server_key_path, full["ipsec_server_key"]},
        {tunnel.client_cert_path, full["ipsec_client_cert"]}, {tunnel.client_key_path, full["ipsec_client_key"]}};
    for (const auto& [path, text] : written) EXPECT_EQ(read_file(path), text) << path;
    for (const auto& path : {tunnel.ca_key_path, tunnel.server_key_path, tunnel.client_key_path})
        EXPECT_EQ(mode_of(path), 0600u) << path;
    for (const auto& path : {tunnel.ca_crt_path, tunnel.server_cert_path, tunnel.client_cert_path}) {
        EXPECT_EQ(mode_of(path), 0644u) << path;
        EXPECT_EQ(sh("openssl x509 -noout -in " + path).status, 0) << path;
    }
    for (const auto& path : {tunnel.server_key_path, tunnel.client_key_path})
        EXPECT_EQ(sh("openssl pkey -noout -in " + path).status, 0) << path;
    EXPECT_FALSE(fs::exists(tunnel.crl_path));
    EXPECT_FALSE(fs::exists(tunnel.reqs_path));

    // An empty server key keeps its file; the others are replaced whole.
    json renewed = full;
    renewed["ipsec_server_key"] = "";
    renewed["ipsec_ca"] = "NEW CA";
    node.certificates(7, renewed);
    EXPECT_TRUE(tunnel.update_certificates());
    EXPECT_EQ(read_file(tunnel.ca_crt_path), "NEW CA");
    EXPECT_EQ(read_file(tunnel.server_key_path), full["ipsec_server_key"].get<std::string>());
}

TEST_F(BranchTunnel, CertificateAnswersThatWriteNothing) {
    CloudNode node;
    insert_tunnel(7, "'gre7'", "''");
    EdgeTunnel tunnel(7);
    struct Case {
        const char* what;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a list", 200, R"(["-----BEGIN CERTIFICATE-----"])"},
        {"a text", 200, R"("-----BEGIN CERTIFICATE-----")"},
        {"a field that is no text", 200, R"({"ipsec_ca": "CA", "ipsec_key": {"pem": "x"}})"},
        {"an error of the cloud", 500, R"({"error": "down"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        node.cloud.on("GET", "/interfaces/private/7/certificates", CannedReply{c.status, c.body});
        EXPECT_ANY_THROW(tunnel.update_certificates());
        EXPECT_TRUE(files_under(kIpsecDir).empty());
    }
}

// --- the strongSwan files

TEST_F(BranchTunnel, FilesOfACertificateAndASecretTunnel) {
    CloudNode node;
    node.certificates(7, certificates_answer(*pki_, "server7", "branch7"));
    node.certificates(8, json::object());
    insert_tunnel(7, "'gre7'", sql_text({{"branch_ip", "203.0.113.9"}}));
    insert_tunnel(8, "'gre8'", sql_text({{"auth_method", "secret"}, {"secret", "pa'ss\"word"}}));
    EdgeTunnel certificates(7);
    EdgeTunnel secret(8);
    ::testing::internal::CaptureStdout();
    certificates.configure();
    secret.configure();
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(read_file("/etc/ipsec.d/branch-gre7.ipsec.conf"),
              "# Branch tunnel gre7 (interface 7): the GRE traffic between\n"
              "# this node and the branch, carried by IPsec. Written whole by the agent.\n"
              "\n"
              "conn 7\n"
              "\tkeyexchange=ikev2\n"
              "\ttype=tunnel\n"
              "\tleft=%defaultroute\n"
              "\tleftprotoport=gre\n"
              "\tright=203.0.113.9\n"
              "\trightprotoport=gre\n"
              "\tleftauth=pubkey\n"
              "\tleftcert=/etc/ipsec.d/certs/7-server-cert.pem\n"
              "\tleftsendcert=always\n"
              "\trightauth=pubkey\n"
              "\trightcert=/etc/ipsec.d/certs/7-branch-cert.pem\n"
              "\tauto=add\n");
    EXPECT_EQ(read_file("/etc/ipsec.d/branch-gre7.ipsec.secrets"),
              "# Branch tunnel gre7 (interface 7). Written whole by the agent.\n"
              ": RSA /etc/ipsec.d/private/7-server.pem\n");
    EXPECT_EQ(read_file("/etc/ipsec.d/branch-gre8.ipsec.conf"),
              "# Branch tunnel gre8 (interface 8): the GRE traffic between\n"
              "# this node and the branch, carried by IPsec. Written whole by the agent.\n"
              "\n"
              "conn 8\n"
              "\tkeyexchange=ikev2\n"
              "\ttype=tunnel\n"
              "\tleft=%defaultroute\n"
              "\tleftprotoport=gre\n"
              "\tright=%any\n"
              "\trightprotoport=gre\n"
              "\tleftauth=psk\n"
              "\trightauth=psk\n"
              "\tauto=add\n");
    // The secret in base64, so its quotes cannot end anything.
    EXPECT_EQ(read_file("/etc/ipsec.d/branch-gre8.ipsec.secrets"),
              "# Branch tunnel gre8 (interface 8). Written whole by the agent.\n"
              "%any %any : PSK 0s" + base64("pa'\\''ss\"word") + "\n");
    EXPECT_EQ(mode_of("/etc/ipsec.d/branch-gre8.ipsec.secrets"), 0600u);
    EXPECT_EQ(mode_of("/etc/ipsec.d/branch-gre8.ipsec.conf"), 0644u);
}

TEST_F(BranchTunnel, ConfiguringTwiceLeavesTheSecondRendering) {
    CloudNode node;
    node.certificates(8, json::object());
    insert_tunnel(8, "'gre8'", sql_text({{"auth_method", "secret"}, {"secret", "first"}, {"branch_ip", "203.0.113.1"}}));
    ::testing::internal::CaptureStdout();
    EdgeTunnel(8).configure();
    mysql("UPDATE network_interfaces SET data = " +
          sql_text({{"auth_method", "secret"}, {"secret", "second"}, {"branch_ip", "203.0.113.2"}}) + " WHERE id = 8");
    EdgeTunnel(8).configure();
    ::testing::internal::GetCapturedStdout();
    const std::string connection = read_file("/etc/ipsec.d/branch-gre8.ipsec.conf");
    const std::string secrets = read_file("/etc/ipsec.d/branch-gre8.ipsec.secrets");
    EXPECT_EQ(connection.find("203.0.113.1"), std::string::npos);
    EXPECT_EQ(std::count(connection.begin(), connection.end(), '\n'), 13) << connection;
    EXPECT_NE(connection.find("right=203.0.113.2\n"), std::string::npos);
    EXPECT_EQ(secrets, "# Branch tunnel gre8 (interface 8). Written whole by the agent.\n"
                       "%any 203.0.113.2 : PSK 0s" + base64("second") + "\n");
}

TEST_F(BranchTunnel, AMissingSecretsTemplateStopsBeforeTheSync) {
    CloudNode node;
    node.certificates(8, json::object());
    insert_tunnel(8, "'gre8'", sql_text({{"auth_method", "secret"}, {"secret", "new"}}));
    write_file("/etc/ipsec.d/branch-gre8.ipsec.conf", "OLD CONNECTION");
    write_file("/etc/ipsec.d/branch-gre8.ipsec.secrets", "OLD SECRETS");
    const fs::path templ = kTemplates / "branch-ipsec.secrets.template";
    const fs::path aside = kTemplates / "branch-ipsec.secrets.template.aside";
    fs::rename(templ, aside);
    struct Restore {
        fs::path from, to;
        ~Restore() { fs::rename(from, to); }
    } restore{aside, templ};

    EdgeTunnel tunnel(8);
    ::testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(tunnel.configure());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(read_file("/etc/ipsec.d/branch-gre8.ipsec.conf").find("conn 8\n"), std::string::npos);
    EXPECT_EQ(read_file("/etc/ipsec.d/branch-gre8.ipsec.secrets"), "OLD SECRETS");
    EXPECT_TRUE(shim_.lines().empty());
}

// Values from the row or the site tunnel that would change what the
// strongSwan files say are refused before anything is fetched or written.
TEST_F(BranchTunnel, HostileValuesAreRefusedBeforeAnyWrite) {
    CloudNode node;
    node.certificates(7, certificates_answer(*pki_, "server7", "branch7"));
    struct Case {
        const char* what;
        json data;
        json edge_networks;
    };
    const json base = {{"branch_ip", "203.0.113.9"}, {"auth_method", "secret"}, {"secret", "s"}};
    auto with = [&](const char* key, const json& value) {
        json data = base;
        data[key] = value;
        return data;
    };
    const Case cases[] = {
        {"a secret with a newline and a quote", with("secret", "a\"b\nleft=%any"), nullptr},
        {"a secret with a tab", with("secret", "a\tb"), nullptr},
        {"a branch address with a second line", with("branch_ip", "1.2.3.4\nleftupdown=/x"), nullptr},
        {"a branch address that is a name", with("branch_ip", "branch.example"), nullptr},
        {"a network with a second setting", with("remote_net", "10.0.0.0/24 rightsubnet=0.0.0.0/0"), nullptr},
        {"a local network with a newline", with("local_net", "10.0.0.0/24\n"), nullptr},
        {"an auth type with a blank", with("auth_type", "ikev2 aggressive=yes"), nullptr},
        {"an auth method with a ';'", with("auth_method", "branch;x"), nullptr},
        {"an auth method that is a number", with("auth_method", 1), nullptr},
        {"an edge network with a second setting", base, json::array({"10.9.0.0/24 rightsubnet=0.0.0.0/0"})},
        {"an edge network that is a map", base, json::array({{{"network", "10.9.0.0/24"}}})},
        {"a control character in a private interface", with("private_interfaces", json::array({"eth1\r"})),
         nullptr},
    };
    const auto before = etc_outside_ipsec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        empty_tables();
        insert_tunnel(7, "'gre7'", sql_text(c.data));
        EdgeTunnel tunnel(7);
        node.cloud.clear();
        node.certificates(7, certificates_answer(*pki_, "server7", "branch7"));
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(tunnel.configure(c.edge_networks), TunnelValueError);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(files_under(kIpsecDir).empty());
        EXPECT_TRUE(node.paths().empty());
        EXPECT_TRUE(shim_.lines().empty());
    }
    EXPECT_EQ(etc_outside_ipsec(), before);
}

// --- removal

TEST_F(BranchTunnel, DeleteRemovesTheRowAndEightFiles) {
    insert_tunnel(7, "'gre7'", "''");
    insert_tunnel(9, "'gre9'", "''");
    EdgeTunnel tunnel(7);
    std::vector<std::string> eight = {*tunnel.config_path,     *tunnel.secrets_config_path, tunnel.ca_crt_path,
                                      tunnel.server_cert_path, tunnel.client_cert_path,     tunnel.server_key_path,
                                      tunnel.client_key_path,  tunnel.ca_key_path};
    for (const auto& path : eight) write_file(path, "x");
    write_file(tunnel.crl_path, "crl");
    write_file(tunnel.reqs_path, "reqs");
    write_file("/etc/ipsec.d/branch-gre9.ipsec.conf", "other tunnel");

    EXPECT_TRUE(tunnel.delete_());
    EXPECT_EQ(mysql("SELECT id FROM network_interfaces"), json::parse(R"([{"id": "9"}])"));
    for (const auto& path : eight) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(files_under(kIpsecDir),
              (std::vector<std::string>{"/etc/ipsec.d/branch-gre9.ipsec.conf", "/etc/ipsec.d/crls/7-crl",
                                        "/etc/ipsec.d/reqs/7-reqs"}));
    // The daemon is down: nothing to take down, and the sync restarts it.
    EXPECT_EQ(shim_.lines(), (std::vector<std::string>{"systemctl is-active --quiet strongswan-starter",
                                                        "systemctl is-active --quiet strongswan-starter",
                                                        "systemctl restart strongswan-starter"}));

    // Nothing there any more: still true. The row is gone, so a new object
    // cannot be built, and nothing is removed.
    insert_tunnel(7, "'gre7'", "''");
    EXPECT_TRUE(EdgeTunnel(7).delete_());
    EXPECT_THROW(EdgeTunnel{7}, std::runtime_error);
}

TEST_F(BranchTunnel, DeleteWithTheDaemonRunning) {
    shim_.clear_rules();
    shim_.answer("systemctl", "*", 0);
    shim_.answer("ipsec", "*", 0);
    insert_tunnel(7, "'gre7'", "''");
    EXPECT_TRUE(EdgeTunnel(7).delete_());
    EXPECT_EQ(shim_.lines(), (std::vector<std::string>{"systemctl is-active --quiet strongswan-starter",
                                                        "ipsec stroke down-nb 7",
                                                        "systemctl is-active --quiet strongswan-starter",
                                                        "ipsec update", "ipsec rereadall"}));
}

TEST_F(BranchTunnel, DeleteWithoutANameRemovesOnlyTheIdFiles) {
    insert_tunnel(7, "''", "''");
    EdgeTunnel tunnel(7);
    write_file("/etc/ipsec.d/branch-.ipsec.conf", "not ours");
    write_file(tunnel.ca_crt_path, "x");
    write_file(tunnel.client_key_path, "x");
    EXPECT_TRUE(tunnel.delete_());
    EXPECT_EQ(files_under(kIpsecDir), std::vector<std::string>{"/etc/ipsec.d/branch-.ipsec.conf"});
}

}  // namespace
