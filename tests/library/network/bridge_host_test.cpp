// Bridges on the host: upserts, member moves and deletes run against real
// bridges and tap links (ifupdown and bridge-utils with a stand-in
// interfaces file), and after each step the host's `bridge link` must agree
// with network_slave_interfaces.

#include <gtest/gtest.h>

#include <filesystem>

#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;
using vesk::testing::Shim;
using vesk::testing::network::delete_link;
using vesk::testing::network::host_membership;
using vesk::testing::network::interfaces_from_tables;
using vesk::testing::network::link_exists;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;
using vesk::testing::network::stored_membership;

namespace {

const std::vector<std::string> kTaps = {"vtap0", "vtap1", "vtap2", "vtap3"};
const std::vector<std::string> kBridges = {"vbr-a", "vbr-b"};

class BridgeHost : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::network::lan_services_stand_in();
        for (const auto& link : kBridges) delete_link(link);
        for (const auto& tap : kTaps) {
            delete_link(tap);
            make_tap(tap);
        }
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/run/network", ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        PrivateHost::write(interfaces_from_tables(kTaps));
        shim.on_path({"brctl", "ifup", "ifdown", "ifconfig"});
    }
    void TearDown() override {
        for (const auto& link : kBridges) delete_link(link);
        for (const auto& tap : kTaps) delete_link(tap);
    }

    void expect_host_agrees(const std::string& step) {
        EXPECT_EQ(host_membership(), stored_membership()) << step;
    }

    PrivateHost host;
    Shim shim;
    RegenerationRecorder regenerations{[](const std::string& name) {
        if (name == "configure_interfaces") PrivateHost::write(interfaces_from_tables(kTaps));
    }};
};

json description(int id, const std::string& name, const std::vector<std::string>& members) {
    json entries = json::array();
    for (const auto& member : members) entries.push_back({{"name", member}, {"type", "virtual"}});
    return {{"id", id}, {"name", name}, {"virtual_interfaces", entries}};
}

json row(int id) {
    const json rows = mysql(
        "SELECT name, version, type, `static`, ip, network, gateway, `group`, data, netmask FROM "
        "network_interfaces WHERE id = " +
        std::to_string(id));
    return rows.empty() ? json() : rows[0];
}

TEST_F(BridgeHost, MembersEnslavedMovedAndLiberated) {
    json a = description(101, "vbr-a", {"vtap0", "vtap1"});
    a["network"] = "10.61.0.0/24";
    ASSERT_TRUE(net::upsert_bridge(a));
    EXPECT_TRUE(link_exists("vbr-a"));
    EXPECT_EQ(stored_membership(),
              (std::map<std::string, std::string>{{"vtap0", "vbr-a"}, {"vtap1", "vbr-a"}}));
    expect_host_agrees("two taps enslaved to a new bridge");
    EXPECT_EQ(row(101), json::parse(R"({"name": "vbr-a", "version": "v4", "type": "bridge", "static": "true",
        "ip": "10.61.0.1", "network": "10.61.0.0/24", "gateway": "10.61.0.1", "group": "local", "data": null,
        "netmask": "255.255.255.0"})"));

    json b = description(102, "vbr-b", {"vtap2"});
    b["network"] = "10.62.0.0/24";
    b["ip"] = "10.62.0.254";
    b["data"] =
        R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "10.0.0.53", "server_interface": "eth0"}, )"
        R"("password": "kept"}})";
    ASSERT_TRUE(net::upsert_bridge(b));
    expect_host_agrees("a second bridge");
    EXPECT_EQ(
        row(102)["data"],
        R"({"dhcp": {"mode": "relay", "relay": {"server_ip": "10.0.0.53", "server_interface": "eth0"}, )"
        R"("password": "kept"}, "wifi_cred": []})");
    EXPECT_EQ(row(102)["gateway"], "10.62.0.254");

    // vtap1 moves from vbr-a to vbr-b: an update without a network.
    ASSERT_TRUE(net::upsert_bridge(description(102, "vbr-b", {"vtap2", "vtap1"})));
    EXPECT_EQ(stored_membership(), (std::map<std::string, std::string>{
                                       {"vtap0", "vbr-a"}, {"vtap1", "vbr-b"}, {"vtap2", "vbr-b"}}));
    expect_host_agrees("a member moved between bridges");

    // vbr-a now wants only vtap3: vtap0 is liberated.
    ASSERT_TRUE(net::upsert_bridge(description(101, "vbr-a", {"vtap3"})));
    EXPECT_EQ(stored_membership(), (std::map<std::string, std::string>{
                                       {"vtap1", "vbr-b"}, {"vtap2", "vbr-b"}, {"vtap3", "vbr-a"}}));
    expect_host_agrees("a member liberated, another enslaved");
    EXPECT_EQ(row(101)["data"], nullptr);

    // A port whose master is set to another bridge is released from its
    // recorded bridge and enslaved to the new one.
    net::Interface port("vtap2");
    ASSERT_EQ(port.master, "vbr-b");
    port.master = "vbr-a";
    EXPECT_TRUE(port.save());
    EXPECT_EQ(stored_membership().at("vtap2"), "vbr-a");
    expect_host_agrees("a port saved under another master");

    // An update with no member list leaves the members as they are.
    ASSERT_TRUE(net::upsert_bridge(description(101, "vbr-a", {})));
    EXPECT_EQ(stored_membership().at("vtap3"), "vbr-a");
    expect_host_agrees("an update without members");

    regenerations.clear();
    // Deleted; the stand-in DHCP server never starts, so the answer is failure.
    EXPECT_FALSE(net::delete_bridge("102"));
    EXPECT_FALSE(link_exists("vbr-b"));
    EXPECT_EQ(row(102), nullptr);
    EXPECT_EQ(stored_membership(),
              (std::map<std::string, std::string>{{"vtap2", "vbr-a"}, {"vtap3", "vbr-a"}}));
    expect_host_agrees("a bridge deleted");
    for (const char* name : {"prepare_dhcp_dns_config", "configure_dhcp", "configure_dns", "configure_arp"})
        EXPECT_EQ(regenerations.count(name), 1u) << name;
}

TEST_F(BridgeHost, FailedDelbrKeepsTheRowAndARetryWorks) {
    json a = description(101, "vbr-a", {"vtap0"});
    a["network"] = "10.61.0.0/24";
    ASSERT_TRUE(net::upsert_bridge(a));

    // Lowering the bridge leaves it on the host, and brctl cannot delete it.
    shim.answer("ifdown", "vbr-a", 0);
    shim.answer("brctl", "delbr *", 1, "", "bridge vbr-a is still up; can't delete it");
    shim.clear_calls();
    regenerations.clear();
    EXPECT_FALSE(net::delete_bridge(101));
    EXPECT_TRUE(link_exists("vbr-a"));
    EXPECT_EQ(row(101)["name"], "vbr-a");
    EXPECT_EQ(regenerations.count("configure_arp"), 0u);
    const auto calls = shim.lines();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "brctl delif vbr-a vtap0"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "brctl delbr vbr-a"), calls.end());
    expect_host_agrees("after the failed delete");

    // The retry finds the row and completes.
    shim.clear_rules();
    EXPECT_FALSE(net::delete_bridge(101));  // the stand-in DHCP server never starts
    EXPECT_FALSE(link_exists("vbr-a"));
    EXPECT_EQ(row(101), nullptr);
}

TEST_F(BridgeHost, AliasAddressesOnAPort) {
    net::Interface port("vtap3");
    ASSERT_TRUE(port.upsert_virtual_ip("192.168.10.25/24"));
    const std::string shown = vesk::testing::sh("ip -4 addr show dev vtap3").output;
    EXPECT_NE(shown.find("inet 192.168.10.25/24"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vtap3:10.25"), std::string::npos) << shown;
    // A second address with the same last two parts takes over the label.
    ASSERT_TRUE(port.upsert_virtual_ip("10.1.10.25/16"));
    EXPECT_NE(vesk::testing::sh("ip -4 addr show dev vtap3").output.find("inet 10.1.10.25/16"),
              std::string::npos);
    ASSERT_TRUE(port.upsert_virtual_ip("10.1.10.25", true));
    EXPECT_EQ(vesk::testing::sh("ip -4 addr show dev vtap3").output.find("10.25"), std::string::npos);
}

// ifconfig cuts an alias label to 15 characters: on a port with a long name
// the labels of 10.1.100.201 and 10.2.100.202 ("enp0s31f6:100.201", ".202") would
// be one, and the second address would replace the first. Such addresses go
// on the port without a label; short labels keep their alias.
TEST_F(BridgeHost, AliasAddressesNeverReplaceOneAnother) {
    struct Case {
        std::string port;
        std::vector<std::string> addresses;  // added in turn, then the first removed
        std::string first_added;             // as `ip -4 addr` shows it
        std::string first_command;
    };
    // Each address in a subnet of its own: removing the first address of a
    // subnet takes the subnet's later ones with it.
    const std::vector<Case> cases = {
        {"vtap3",
         {"10.1.100.201/24", "10.2.100.202/24"},
         "inet 10.1.100.201/24",
         "ifconfig vtap3:100.201 10.1.100.201/24"},
        {"enp0s31f6",
         {"10.1.100.201/24", "10.2.100.202/24"},
         "inet 10.1.100.201/24",
         "ip addr add 10.1.100.201/24 dev enp0s31f6"},
        // Without a length the address gets its class's, as ifconfig gives it.
        {"enp0s31f6",
         {"10.7.100.201", "11.7.100.202"},
         "inet 10.7.100.201/8",
         "ip addr add 10.7.100.201/8 dev enp0s31f6"},
    };
    shim.on_path({"ip"});
    for (const auto& c : cases) {
        delete_link("enp0s31f6");
        make_tap("enp0s31f6");
        const auto shown = [&] { return vesk::testing::sh("ip -4 addr show dev " + c.port).output; };
        net::Interface port(c.port);
        shim.clear_calls();
        for (const auto& address : c.addresses) ASSERT_TRUE(port.upsert_virtual_ip(address)) << address;
        for (const auto& address : c.addresses)
            EXPECT_NE(shown().find("inet " + address.substr(0, address.find('/')) + "/"), std::string::npos)
                << c.port << " " << address << "\n"
                << shown();
        EXPECT_NE(shown().find(c.first_added), std::string::npos) << shown();
        ASSERT_FALSE(shim.lines().empty());
        EXPECT_EQ(shim.lines().front(), c.first_command);

        const std::string first = c.addresses.front().substr(0, c.addresses.front().find('/'));
        ASSERT_TRUE(port.upsert_virtual_ip(first, true)) << c.port;
        EXPECT_EQ(shown().find("inet " + first + "/"), std::string::npos) << c.port << "\n" << shown();
        const std::string second = c.addresses.back().substr(0, c.addresses.back().find('/'));
        EXPECT_NE(shown().find("inet " + second + "/"), std::string::npos) << c.port << "\n" << shown();
        ASSERT_TRUE(port.upsert_virtual_ip(second, true)) << c.port;
    }
    delete_link("enp0s31f6");
}

}  // namespace
