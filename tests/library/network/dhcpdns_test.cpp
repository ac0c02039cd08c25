// The DHCP and DNS configuration records assembled from a MariaDB fixture,
// and their application: kea (real, run by the test), the relay's file,
// dnsmasq's files (checked by dnsmasq itself) and arpwatch's list.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/network/network.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "tests/library/network/leasesrv_support.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using leasesrv_test::LogMark;
namespace vt = vesk::testing;

namespace {

const fs::path kHostsFile = "/etc/vesk/dhcp_settings.json";
const fs::path kDnsFile = "/etc/vesk/dns_settings.json";
const fs::path kGolden = vt::source_dir() / "tests/library/network/golden";

const char* kServerData =
    R"({"dhcp": {"mode": "server", "server": {"domain_name_servers": {"DNS1": "", "DNS2": ""}, )"
    R"("gateway": "%IP%", "netmask": "255.255.255.0", "pools": [{"pool": "%POOL%"}], "lease_time": 3600}}})";

std::string server_data(const std::string& ip, const std::string& pool) {
    std::string text = kServerData;
    text.replace(text.find("%IP%"), 4, ip);
    text.replace(text.find("%POOL%"), 6, pool);
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void insert_interface(int id, const std::string& name, const std::string& type, const std::string& ip,
                      const std::string& network, const std::string& data,
                      const std::string& extra = "NULL") {
    const auto value = [](const std::string& text) {
        return text.empty() ? std::string("NULL") : quoted(text);
    };
    vt::mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, mac, ip, network, netmask, "
        "`group`, data, `switch`) VALUES (" +
        std::to_string(id) + ", " + quoted(name) + ", 'v4', " + quoted(type) +
        ", 'true', '02:00:00:00:00:" + (id < 10 ? "0" : "") + std::to_string(id) + "', " + value(ip) + ", " +
        value(network) + ", '255.255.255.0', 'local', " + value(data) + ", " + extra + ")");
}

// Every kind of row the assembly reads.
void insert_fixture() {
    insert_interface(1, "br-srv", "bridge", "192.168.10.1", "192.168.10.0/24",
                     server_data("192.168.10.1", "192.168.10.100-192.168.10.200"));
    insert_interface(
        2, "br-rly", "bridge", "192.168.11.1", "192.168.11.0/24",
        R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "10.0.0.53", "server_interface": "eth0"}}})");
    insert_interface(3, "br-dis", "bridge", "192.168.12.1", "192.168.12.0/24",
                     R"({"dhcp": {"mode": "disable"}})");
    insert_interface(4, "br-bad", "bridge", "192.168.13.1", "192.168.13.0/24",
                     R"({"dhcp": {"mode": "disabled"}})");
    insert_interface(5, "br-none", "bridge", "", "", "");
    insert_interface(6, "gre1", "bridge", "10.20.0.1", "10.20.0.0/24",
                     R"({"first_assignable_ip": "10.20.0.10", "last_assignable_ip": "10.20.0.20", )"
                     R"("ssl_inspection": false, "lease_validity": 3600, "local_ip": "192.0.2.1", )"
                     R"("remote_ip": "198.51.100.2"})",
                     "'edge-1'");
    insert_interface(7, "eth1.10", "vlan", "192.168.20.1", "192.168.20.0/24",
                     server_data("192.168.20.1", "192.168.20.100-192.168.20.200"));
    insert_interface(8, "eth1.20", "vlan", "192.168.21.1", "192.168.21.0/24", "");
    insert_interface(9, "wg0", "tunnel", "10.8.0.1", "10.8.0.0/24",
                     R"({"secret": "S3CRET", "public_key": "EDGEPUB", "private_key": "EDGEPRIV"})");
    insert_interface(10, "tap1", "pf-tunnel", "10.9.0.1", "10.9.0.0/24", "");
    insert_interface(11, "gretap2", "tunnel", "10.7.0.1", "10.7.0.0/24", "");
    insert_interface(12, "wg3", "tunnel", "10.6.0.1", "", "");
    insert_interface(13, "eth0", "wan", "203.0.113.2", "203.0.113.0/24", "");
    insert_interface(14, "lo:dns", "loopback", "10.255.0.53", "10.255.0.53/32", "");
    vt::mysql(
        "INSERT INTO vpn (interface_name, ip, network, purpose) VALUES "
        "('tun0', '10.50.0.1', '10.50.0.0/24', 'client'), ('tun1', '10.60.0.1', '10.60.0.0/24', 'site')");
}

json golden(const std::string& name) {
    return json::parse(vt::read_file(kGolden / name));
}

class DhcpDns : public vt::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vt::reset_stubs();
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", {{"site_id", 7}, {"node_id", "3"}});
        fs::remove(kHostsFile);
        fs::remove(kDnsFile);
    }
    void TearDown() override {
        fs::remove(kHostsFile);
        fs::remove(kDnsFile);
        vt::sh("ip link del dflt0");
        vt::reset_stubs();
    }
};

TEST_F(DhcpDns, AssemblyMatchesTheGoldenRecords) {
    insert_fixture();
    vt::write_file(kHostsFile, R"([{"192.168.10.5": "printer.lan"}, {"192.168.10.6": "nas.lan"}])");
    const LogMark mark;
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    EXPECT_EQ(dhcp_config, golden("dhcp_config.json")) << platform::json_text::indented(dhcp_config, 2);
    EXPECT_EQ(dns_config, golden("dns_config.json")) << platform::json_text::indented(dns_config, 2);
    // One line, for the bridge in the mode "disabled".
    std::vector<std::string> unsupported;
    for (const auto& line : mark.lines())
        if (line.find("Dhcp mode is not supported") != std::string::npos) unsupported.push_back(line);
    ASSERT_EQ(unsupported.size(), 1u) << ::testing::PrintToString(mark.lines());
    EXPECT_EQ(unsupported[0].rfind("ERROR | Network.prepare_dhcp_dns_config: ", 0), 0u) << unsupported[0];
}

TEST_F(DhcpDns, SettingsFilesAndTheOutboundAddress) {
    // Nothing stored, no files, no route out: the loopback stands in.
    {
        const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
        EXPECT_EQ(dns_config["conf"]["loopback_dns"], "10.255.254.254");
        EXPECT_EQ(dns_config["conf"]["dns_servers"], json::array({"1.1.1.1", "1.0.0.1"}));
        EXPECT_EQ(dns_config["conf"]["domain"], false);
        EXPECT_EQ(dns_config["hosts"], json::parse(R"({"gateway_list": [], "hosts": false,
            "primary_ip": "10.255.254.254"})"));
        EXPECT_EQ(dhcp_config["server"]["tunnels"], json::array());
    }
    // A route out: its source address.
    vesk::testing::network::make_tap("dflt0");
    ASSERT_EQ(vt::sh("ip addr add 10.99.0.2/24 dev dflt0 && ip link set dflt0 up && "
                     "ip route add default via 10.99.0.1 dev dflt0 onlink")
                  .status,
              0);
    vt::write_file(kDnsFile, R"({"dns": "9.9.9.9,8.8.4.4", "dchp": "site.lan"})");
    vt::write_file(kHostsFile, "[]");
    {
        const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
        EXPECT_EQ(dns_config["hosts"]["primary_ip"], "10.99.0.2");
        EXPECT_EQ(dns_config["hosts"]["hosts"], false);
        EXPECT_EQ(dns_config["conf"]["dns_servers"], json::array({"9.9.9.9", "8.8.4.4"}));
        EXPECT_EQ(dns_config["conf"]["domain"], "site.lan");
    }
    // A hosts file that is no JSON (an empty one included) fails the assembly.
    for (const char* text : {"", "{bad"}) {
        vt::write_file(kHostsFile, text);
        EXPECT_ANY_THROW(net::prepare_dhcp_dns_config()) << "hosts file: " << text;
    }
}

// A stored DHCP document the assembly cannot use (written before documents
// were checked, or by hand) is left out with an error line: the other
// entries' DHCP and the DNS configuration are still made.
TEST_F(DhcpDns, UnusableDhcpSettingsAreLeftOutWithAnErrorLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no mode", R"({"dhcp": {"server": {}}})"},
        {"server without settings", R"({"dhcp": {"mode": "server"}})"},
        {"server without pools",
         R"({"dhcp": {"mode": "server", "server": {"domain_name_servers": {"DNS1": "", "DNS2": ""}, )"
         R"("gateway": "192.168.13.1", "netmask": "255.255.255.0"}}})"},
        {"pool that is no range", server_data("192.168.13.1", "192.168.13.100")},
        {"relay without a server", R"({"dhcp": {"mode": "relay", "relay": {"server_interface": "eth0"}}})"},
        {"map that is no object", R"({"dhcp": ["server"]})"},
        {"lease time under a minute",
         [] {
             std::string text = server_data("192.168.13.1", "192.168.13.100-192.168.13.200");
             text.replace(text.find("3600"), 4, "30");
             return text;
         }()},
    };
    for (const auto& [what, data] : cases) {
        vt::empty_tables();
        insert_interface(1, "br-srv", "bridge", "192.168.10.1", "192.168.10.0/24",
                         server_data("192.168.10.1", "192.168.10.100-192.168.10.200"));
        insert_interface(2, "br-bad", "bridge", "192.168.13.1", "192.168.13.0/24", data);
        insert_interface(3, "eth1.13", "vlan", "192.168.14.1", "192.168.14.0/24", data);
        const LogMark mark;
        json dhcp_config, dns_config;
        ASSERT_NO_THROW(std::tie(dhcp_config, dns_config) = net::prepare_dhcp_dns_config()) << what;
        ASSERT_EQ(dhcp_config["server"]["bridges"].size(), 1u) << what;
        EXPECT_EQ(dhcp_config["server"]["bridges"][0]["name"], "br-srv") << what;
        EXPECT_EQ(dhcp_config["server"]["vlans"], json::array()) << what;
        EXPECT_EQ(dhcp_config["relay"], json::parse(R"({"vlans": [], "bridges": []})")) << what;
        EXPECT_EQ(dns_config["conf"]["bridges"].size(), 2u) << what;
        // Named for the DHCP step, which then answers failure; a mode the
        // node does not know asks for no DHCP of it.
        const bool no_mode = what == "no mode" || what == "map that is no object";
        const json left_out = dhcp_config.value("left_out", json::array());
        ASSERT_EQ(left_out.size(), no_mode ? 0u : 2u) << what;
        if (!no_mode) {
            EXPECT_EQ(left_out[0].get<std::string>().rfind("DHCP of \"br-bad\": ", 0), 0u) << what;
        }
        std::size_t lines = 0;
        for (const auto& line : mark.lines())
            lines += line.rfind("ERROR | Network.prepare_dhcp_dns_config: ", 0) == 0;
        EXPECT_EQ(lines, 2u) << what << ::testing::PrintToString(mark.lines());
    }
}

TEST_F(DhcpDns, ArpWatchListsTunnelsBridgesAndVlansOnly) {
    insert_fixture();
    EXPECT_TRUE(net::configure_arp());
    const auto listed = vt::sh(". /etc/vesk/arpwatch.conf && echo \"$INTERFACES\"").output;
    for (const char* name : {"br-srv", "gre1", "eth1.10", "wg0", "tap1", "gretap2", "wg3"})
        EXPECT_NE(listed.find(name), std::string::npos) << name << " in " << listed;
    for (const char* name : {"eth0", "lo:dns"}) EXPECT_EQ(listed.find(name), std::string::npos) << name;
    EXPECT_EQ(vt::stub_calls(), std::vector<std::string>{"service arpwatch restart"});
}

TEST_F(DhcpDns, DnsOutputPassesDnsmasqsOwnCheck) {
    insert_fixture();
    vt::write_file(kHostsFile, R"([{"192.168.10.5": "printer.lan"}])");
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    EXPECT_TRUE(net::configure_dns(dns_config));
    const auto checked = vt::sh("dnsmasq --test -C /etc/dnsmasq.conf");
    EXPECT_EQ(checked.status, 0) << checked.output << vt::read_file("/etc/dnsmasq.conf");
    EXPECT_NE(vt::read_file("/etc/dnsmasq.hosts").find("printer.lan"), std::string::npos);
    // A failed restart is the result.
    vt::script_stub_call("service", "dnsmasq restart", {1, "", "failed"});
    EXPECT_FALSE(net::configure_dns(dns_config));
}

TEST_F(DhcpDns, FailedServerSaveIsFalseWithTheRelayStillSaved) {
    insert_fixture();
    fs::remove("/etc/default/isc-dhcp-relay");
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    // No kea control agent answers here: the server's save fails.
    EXPECT_FALSE(net::configure_dhcp(dhcp_config));
    const std::string relay = vt::read_file("/etc/default/isc-dhcp-relay");
    EXPECT_NE(relay.find("10.0.0.53"), std::string::npos) << relay;
    EXPECT_NE(relay.find("br-rly"), std::string::npos) << relay;
}

// --- against real kea, as the DHCP server's own tests run it

pid_t spawn(const std::string& folder, const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("KEA_PIDFILE_DIR", folder.c_str(), 1);
        setenv("KEA_LOCKFILE_DIR", folder.c_str(), 1);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

json status_get() {
    platform::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:8000/";
    request.headers = {{"Content-type", "application/json"}};
    request.body = R"({"command": "status-get", "service": ["dhcp4"]})";
    request.timeout = std::chrono::seconds(2);
    return json::parse(platform::http::send(request).body);
}

class DhcpWithKea : public DhcpDns {
protected:
    void SetUp() override {
        DhcpDns::SetUp();
        vt::script_stub_call("service", "* status", {0, "active (running)\n", ""});
        const auto links = vt::sh(
            "ip link add br-srv type bridge && ip addr add 192.168.10.1/24 dev br-srv && ip link set br-srv "
            "up && "
            "ip link add eth1.10 type bridge && ip addr add 192.168.20.1/24 dev eth1.10 && ip link set "
            "eth1.10 up");
        ASSERT_EQ(links.status, 0) << links.output;
        char name[] = "/tmp/kea-run-XXXXXX";
        folder = mkdtemp(name);
        const std::string socket = folder + "/kea4-ctrl-socket";
        const json dhcp4 = {{"Dhcp4",
                             {{"interfaces-config", {{"interfaces", json::array()}}},
                              {"control-socket", {{"socket-type", "unix"}, {"socket-name", socket}}},
                              {"lease-database", {{"type", "memfile"}, {"persist", false}}}}}};
        const json agent = {
            {"Control-agent",
             {{"http-host", "127.0.0.1"},
              {"http-port", 8000},
              {"control-sockets", {{"dhcp4", {{"socket-type", "unix"}, {"socket-name", socket}}}}}}}};
        vt::write_file(folder + "/dhcp4.conf", dhcp4.dump(2));
        vt::write_file(folder + "/agent.conf", agent.dump(2));
        server_pid = spawn(folder, {"kea-dhcp4", "-c", folder + "/dhcp4.conf"});
        agent_pid = spawn(folder, {"kea-ctrl-agent", "-c", folder + "/agent.conf"});
        for (int i = 0; i < 200; ++i) {
            try {
                if (status_get().at(0).at("result") == 0) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "kea did not come up";
    }
    void TearDown() override {
        end(agent_pid);
        end(server_pid);
        vt::sh("ip link del br-srv; ip link del eth1.10");
        fs::remove_all(folder);
        DhcpDns::TearDown();
    }
    std::string folder;
    pid_t server_pid = -1;
    pid_t agent_pid = -1;
};

TEST_F(DhcpWithKea, ConfigureDhcpProgramsKeaAndWritesACheckedFile) {
    insert_fixture();
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    EXPECT_TRUE(net::configure_dhcp(dhcp_config));
    const json written = json::parse(vt::read_file("/etc/kea/kea-dhcp4.conf"));
    EXPECT_EQ(written["Dhcp4"]["interfaces-config"]["interfaces"], json::array({"br-srv", "eth1.10"}));
    const auto checked = vt::sh(std::string("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=") + folder +
                                " kea-dhcp4 -t /etc/kea/kea-dhcp4.conf");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(vt::read_file("/etc/default/isc-dhcp-relay").find("br-rly"), std::string::npos);
}

json config_get() {
    platform::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:8000/";
    request.headers = {{"Content-type", "application/json"}};
    request.body = R"({"command": "config-get", "service": ["dhcp4"]})";
    request.timeout = std::chrono::seconds(5);
    return json::parse(platform::http::send(request).body).at(0).at("arguments").at("Dhcp4");
}

// A LAN left out of DHCP (by the assembly, by kea) is no success: the other
// LANs are in force, and the answer names what is not. One device_tag row
// that is no JSON, or a reservation made twice, is left out alone.
TEST_F(DhcpWithKea, ALanLeftOutIsAFailureNamingItWithTheRestInForce) {
    const struct {
        const char* what;
        std::string vlan_data;
        const char* named;
    } cases[] = {
        {"a pool outside its subnet", server_data("192.168.20.1", "192.168.99.100-192.168.99.200"),
         "DHCP of \"eth1.10\": pool "},
        {"an option kea refuses",
         [] {
             std::string text = server_data("192.168.20.1", "192.168.20.100-192.168.20.200");
             text.replace(text.find(R"("lease_time")"), 0,
                          R"("option_data": [{"code": 3, "data": "10.0.0.1; evil"}], )");
             return text;
         }(),
         "custom options of 192.168.20.0/24: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vt::empty_tables();
        insert_interface(1, "br-srv", "bridge", "192.168.10.1", "192.168.10.0/24",
                         server_data("192.168.10.1", "192.168.10.100-192.168.10.200"));
        insert_interface(7, "eth1.10", "vlan", "192.168.20.1", "192.168.20.0/24", c.vlan_data);
        const auto tag = [](const std::string& mac, const std::string& data) {
            vt::mysql("INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (7, 3, " +
                      quoted(mac) + ", 'static', " + quoted(data) + ")");
        };
        tag("02:00:00:00:01:01", R"({"ip": "192.168.10.150", "subnet": "192.168.10.0/24"})");
        tag("02:00:00:00:01:03", R"({"ip": "192.168.10.150", "subnet": "192.168.10.0/24"})");  // twice
        tag("02:00:00:00:01:02", "{not json");
        const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
        std::string not_applied;
        bool done = true;
        ASSERT_NO_THROW(done = net::configure_dhcp(dhcp_config, &not_applied));
        EXPECT_FALSE(done);
        EXPECT_NE(not_applied.find(c.named), std::string::npos) << not_applied;
        EXPECT_FALSE(net::configure_dhcp(dhcp_config));

        // The other LAN hands out its addresses, with its reservation.
        const json running = config_get();
        std::vector<std::string> subnets;
        for (const auto& subnet : running["subnet4"]) subnets.push_back(subnet["subnet"]);
        ASSERT_FALSE(subnets.empty());
        EXPECT_EQ(subnets[0], "192.168.10.0/24");
        EXPECT_EQ(running["subnet4"][0]["reservations"].size(), 1u);
        const auto checked = vt::sh(std::string("KEA_LOCKFILE_DIR=none KEA_PIDFILE_DIR=") + folder +
                                    " kea-dhcp4 -t /etc/kea/kea-dhcp4.conf");
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
}

// Two LANs with one subnet stop nothing else: kea would refuse the whole
// configuration, so the later LAN is left out before it goes to kea, named
// with the earlier one; the others are in force with their pools and
// reservations. Once the doubled subnet is gone every LAN is in force.
TEST_F(DhcpWithKea, TwoLansWithOneSubnetLeaveOutTheLaterOneAlone) {
    struct Link {
        ~Link() { vt::sh("ip link del br-dup"); }
    } link;
    const auto made = vt::sh(
        "ip link add br-dup type bridge && ip addr add 192.168.10.2/24 dev br-dup && "
        "ip link set br-dup up");
    ASSERT_EQ(made.status, 0) << made.output;
    insert_interface(1, "br-srv", "bridge", "192.168.10.1", "192.168.10.0/24",
                     server_data("192.168.10.1", "192.168.10.100-192.168.10.200"));
    insert_interface(2, "br-dup", "bridge", "192.168.10.2", "192.168.10.0/24",
                     server_data("192.168.10.2", "192.168.10.20-192.168.10.90"));
    insert_interface(7, "eth1.10", "vlan", "192.168.20.1", "192.168.20.0/24",
                     server_data("192.168.20.1", "192.168.20.100-192.168.20.200"));
    vt::mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (7, 3, '02:00:00:00:02:01', "
        "'static', '{\"ip\": \"192.168.20.150\", \"subnet\": \"192.168.20.0/24\"}')");
    const auto subnets_in_force = [] {
        const json running = config_get();
        std::vector<std::string> subnets;
        for (const auto& subnet : running["subnet4"]) subnets.push_back(subnet["subnet"]);
        return subnets;
    };

    LogMark mark;
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    std::string not_applied;
    EXPECT_FALSE(net::configure_dhcp(dhcp_config, &not_applied));
    EXPECT_EQ(not_applied, "DHCP of \"br-dup\": its subnet 192.168.10.0/24 is that of \"br-srv\" too");
    const auto lines = mark.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR | DhcpServer.configure_interfaces: DHCP of \"br-dup\" left out: its subnet "
                        "192.168.10.0/24 is that of \"br-srv\" too"),
              lines.end())
        << ::testing::PrintToString(lines);
    const json running = config_get();
    EXPECT_EQ(running["interfaces-config"]["interfaces"].get<std::set<std::string>>(),
              (std::set<std::string>{"br-srv", "eth1.10"}));
    ASSERT_EQ(subnets_in_force(), (std::vector<std::string>{"192.168.10.0/24", "192.168.20.0/24"}));
    const json& vlan = running["subnet4"][1];
    ASSERT_EQ(vlan["reservations"].size(), 1u) << vlan.dump();
    EXPECT_EQ(vlan["reservations"][0]["ip-address"], "192.168.20.150");
    const auto pools = [](const json& subnet) {
        std::vector<std::string> ranges;
        for (const auto& pool : subnet["pools"]) ranges.push_back(pool["pool"]);
        return ranges;
    };
    EXPECT_EQ(pools(vlan),
              (std::vector<std::string>{"192.168.20.100-192.168.20.149", "192.168.20.151-192.168.20.200"}));
    EXPECT_EQ(pools(running["subnet4"][0]), std::vector<std::string>{"192.168.10.100-192.168.10.200"});

    // The doubled subnet moved away: the next pass answers true with all.
    vt::sh("ip addr flush dev br-dup && ip addr add 192.168.30.1/24 dev br-dup");
    vt::mysql("UPDATE network_interfaces SET ip = '192.168.30.1', network = '192.168.30.0/24', data = " +
              quoted(server_data("192.168.30.1", "192.168.30.20-192.168.30.90")) + " WHERE id = 2");
    const auto [moved, moved_dns] = net::prepare_dhcp_dns_config();
    not_applied.clear();
    EXPECT_TRUE(net::configure_dhcp(moved, &not_applied)) << not_applied;
    const json served = config_get()["interfaces-config"]["interfaces"];
    EXPECT_EQ(served.get<std::set<std::string>>(), (std::set<std::string>{"br-srv", "br-dup", "eth1.10"}));
    EXPECT_EQ(subnets_in_force(),
              (std::vector<std::string>{"192.168.10.0/24", "192.168.30.0/24", "192.168.20.0/24"}));
    EXPECT_EQ(config_get()["subnet4"][2]["reservations"].size(), 1u);
}

// A relay that does not start hands the relayed LANs no address: the answer
// is failure naming them, while the server's LANs are in force.
TEST_F(DhcpWithKea, ARelayThatDoesNotStartIsAFailureNamingTheRelayedLans) {
    insert_fixture();
    insert_interface(
        15, "eth1.30", "vlan", "192.168.31.1", "192.168.31.0/24",
        R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "10.0.0.54", "server_interface": "eth0"}}})");
    vt::script_stub_call("service", "isc-dhcp-relay start", {1, "", "cannot start"});
    const auto [dhcp_config, dns_config] = net::prepare_dhcp_dns_config();
    std::string not_applied;
    EXPECT_FALSE(net::configure_dhcp(dhcp_config, &not_applied));
    EXPECT_EQ(not_applied, "DHCP relay of \"br-rly\", \"eth1.30\": the relay service failed");
    const json running = config_get();
    ASSERT_EQ(running["subnet4"].size(), 2u);
    EXPECT_EQ(running["subnet4"][0]["subnet"], "192.168.10.0/24");
    EXPECT_EQ(running["subnet4"][1]["subnet"], "192.168.20.0/24");

    // With nothing relayed, a relay that cannot start concerns no LAN.
    vt::mysql("DELETE FROM network_interfaces WHERE id IN (2, 15)");
    const auto [unrelayed, unrelayed_dns] = net::prepare_dhcp_dns_config();
    not_applied.clear();
    EXPECT_TRUE(net::configure_dhcp(unrelayed, &not_applied)) << not_applied;
}

}  // namespace
