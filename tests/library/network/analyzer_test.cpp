// configure_network_analyzer: netifyd's list of internal interfaces and
// networks from the interface and VPN tables in MariaDB, and the restart
// that follows (against a recording `service`).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "library/network/netifyd.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/servers.hpp"

using namespace lansvc_test;
namespace net = library::network::network;

namespace {

const fs::path kInterfaces = "/etc/netifyd/interfaces.conf";

// The entries of netifyd's list, in file order.
std::vector<std::string> listed() {
    const auto lines = vt::lines_of(vt::read_file(kInterfaces));
    const auto start = std::find(lines.begin(), lines.end(), "[internal]");
    if (start == lines.end()) return {};
    return {start + 1, lines.end()};
}

std::multiset<std::string> as_set(const std::vector<std::string>& entries) {
    return {entries.begin(), entries.end()};
}

void add_interface(int id, const std::string& name, const std::string& type, const std::string& data_sql) {
    vt::mysql("INSERT INTO network_interfaces (id, name, type, data) VALUES (" + std::to_string(id) + ", '" +
              name + "', '" + type + "', " + data_sql + ")");
}

void add_vpn(const std::string& name, const std::string& purpose) {
    vt::mysql("INSERT INTO vpn (interface_name, purpose) VALUES ('" + name + "', '" + purpose + "')");
}

class Analyzer : public vt::ServersTest {
protected:
    void SetUp() override {
        vt::ServersTest::SetUp();
        fs::create_directories(kInterfaces.parent_path());
        previous_ = library::network::netifyd::set_pause([this](std::chrono::seconds) { ++pauses; });
    }
    void TearDown() override { library::network::netifyd::set_pause(previous_); }

    int pauses = 0;
    Services services;
    LogMark mark;
    library::network::netifyd::Pause previous_;
};

TEST_F(Analyzer, NamesEdgeNetworksAndClientVpnsEachOnce) {
    add_interface(1, "wg0", "tunnel", R"('{"edge_networks": ["10.20.0.0/16", "10.30.0.0/24"]}')");
    add_interface(2, "wg1", "pf-tunnel", R"('{"edge_networks": ["10.30.0.0/24"]}')");
    add_interface(3, "br0", "bridge", R"('{"dhcp": {"mode": "server"}}')");
    add_interface(4, "eth0.20", "vlan", "NULL");
    add_interface(5, "eth0", "wan", R"('{"edge_networks": ["10.99.0.0/16"]}')");
    add_interface(6, "lo:dns", "loopback", "NULL");
    add_interface(7, "br1", "bridge", R"('{"edge_networks": []}')");
    add_vpn("tun0", "client");
    add_vpn("br0", "client");  // also an interface row: listed once
    add_vpn("tun9", "site");

    EXPECT_TRUE(net::configure_network_analyzer());
    const auto entries = listed();
    EXPECT_EQ(as_set(entries),
              as_set({"wg0", "10.20.0.0/16", "10.30.0.0/24", "wg1", "br0", "eth0.20", "br1", "tun0"}));
    EXPECT_EQ(services.lines(), (std::vector<std::string>{"service netifyd stop", "service netifyd start"}));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

TEST_F(Analyzer, NothingFoundStillConfiguresAndRestarts) {
    add_interface(5, "eth0", "wan", "NULL");
    add_vpn("tun9", "site");
    vt::write_file(kInterfaces, "# before\n");
    EXPECT_TRUE(net::configure_network_analyzer());
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_NE(vt::read_file(kInterfaces), "# before\n");
    EXPECT_EQ(services.lines().size(), 2u);

    services.script("service", "netifyd start", 1, "", "no netifyd\n");
    EXPECT_FALSE(net::configure_network_analyzer());
}

TEST_F(Analyzer, ABrokenDataDocumentIsRaised) {
    add_interface(1, "wg0", "tunnel", "'{not json'");
    EXPECT_ANY_THROW(net::configure_network_analyzer());
    EXPECT_EQ(services.lines(), std::vector<std::string>{});
}

// Names and networks reach netifyd's file: each that fails its check is left
// out with an error line.
TEST_F(Analyzer, HostileNamesAndNetworksAreLeftOut) {
    add_interface(
        1, "wg0", "tunnel",
        R"x('{"edge_networks": ["10.20.0.0/16", "10.1.0.0/16\\n[netifyd]", "$(reboot)", "-1", 7, null]}')x");
    add_interface(2, "br0\\n[netifyd]", "bridge", "NULL");
    add_interface(3, "-br1", "bridge", "NULL");
    add_interface(4, "br2 x", "vlan", "NULL");
    add_vpn("tun$(reboot)", "client");
    EXPECT_TRUE(net::configure_network_analyzer());
    EXPECT_EQ(listed(), (std::vector<std::string>{"wg0", "10.20.0.0/16"}));
    const auto lines = mark.lines();
    EXPECT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("ERROR | Network.configure_network_analyzer: ", 0), 0u) << line;
}

}  // namespace
