// The network inventory from MariaDB rows, interface configuration files and
// the addresses of the test's own interfaces.

#include <gtest/gtest.h>

#include <string>

#include "library/database/kvlink.hpp"
#include "platform/process.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"

namespace firewall_test {
namespace {

using vesk::testing::mysql;

// Fills the tables, interface files and HA link records by hand, then compares parts or all of the
// record that _get_network_information() builds from them.
class InventoryTest : public FirewallTest {
protected:
    // Rows outlive a test in the database, so both tables are emptied first; otherwise ids would
    // clash and foreign rows would show up in the expected lists.
    void SetUp() override {
        FirewallTest::SetUp();
        mysql("DELETE FROM network_interfaces");
        mysql("DELETE FROM vpn");
    }
    // The values are pasted in as raw SQL in the column order given here, so the caller writes the
    // quotes and NULL. The gateway column is not covered and needs an UPDATE afterwards.
    static void row(const std::string& values) {
        mysql("INSERT INTO network_interfaces (id, name, type, ip, network, edge_network, data) VALUES (" +
              values + ")");
    }
    static void vpn(const std::string& values) {
        mysql(
            "INSERT INTO vpn (id, interface_name, protocol, port, vpn_type, purpose, network, "
            "master_interface) "
            "VALUES (" +
            values + ")");
    }
    // Compares as text, so the order of keys and list entries counts as well as the values.
    std::string inventory() {
        Firewall firewall;
        return platform::json_text::compact(firewall._get_network_information());
    }
};

// Each key is present even with nothing to report, so readers of the record need not test for
// missing ones.
TEST_F(InventoryTest, NothingGivesEmptyLists) {
    EXPECT_EQ(inventory(),
              R"({"networks": {"internal_networks": [], "ports": [], "internal_gateways": [], )"
              R"("connect_gateways": [], "vpn": {"servers": [], "client_vpns": []}, "lo_networks": [], )"
              R"("edge_networks": []}, "wan_networks": [], "ha_links": [], "local_addresses": []})");
}

TEST_F(InventoryTest, InterfacesWithTheirFilesGatewaysPortsAndVpns) {
    row(R"(1, 'tun1', 'tunnel', '10.20.0.1', '10.20.0.0/24', '172.16.5.0/24',
           '{"port": 1194, "local_net": "10.30.0.0/24", "remote_net": "10.40.0.0/24",
             "edge_networks": ["192.168.50.0/24", "192.168.60.7/32"]}')");
    // Port 1194 stands in this row and the one above but appears once in the expected ports.
    row(R"(2, 'br0', 'bridge', NULL, '10.0.0.0/24', NULL, '{"port": 1194}')");
    row(R"(3, 'vlan9', 'vlan', NULL, NULL, NULL, NULL)");
    row(R"(4, 'eth9', 'lan', '10.99.0.1', '10.99.0.0/24', NULL, NULL)");  // not an internal type
    interface_file(1, {{"data", R"({"ssl_inspection": true})"},
                       {"private_interfaces",
                        {{{"id", 11},
                          {"type", "lan"},
                          {"network", "172.16.5.64/26"},
                          {"data", {{"ssl_inspection", false}}}},
                         {{"id", 12},
                          {"type", "wifi"},
                          {"network", "172.16.5.128/26"},
                          {"data", {{"ssl_inspection", false}}}},
                         {{"id", 13},
                          {"type", "bridge"},
                          {"network", "172.16.5.192/26"},
                          {"data", R"({"ssl_inspection": true})"}}}}});
    interface_file(2, {{"data", {{"ssl_inspection", nullptr}}},
                       {"private_interfaces",
                        {{{"id", 21},
                          {"type", "bridge"},
                          {"network", "192.0.2.0/28"},
                          {"data", R"({"ssl_inspection": 0})"}},
                         {{"id", 22}, {"type", "lan"}, {"data", {{"ssl_inspection", ""}}}}}}});
    // The vlan9 row has no network, so null takes the network's place in the list instead of
    // raising.
    interface_file(
        3, {{"data", {{"ssl_inspection", false}}},
            {"private_interfaces", {{{"id", 31}, {"type", "lan"}, {"data", {{"ssl_inspection", false}}}}}}});
    // No interface row has id 41; the file is read only because the VPN tun0 names 41 as its
    // master, and it turns ssl_inspection on for that VPN's network.
    interface_file(41, {{"data", R"({"ssl_inspection": true})"}});
    // Each VPN row becomes a server entry, whatever its purpose. Only the purpose 'client' in
    // lower case also adds the network to client_vpns and internal_networks, so wg0 ('edge') and
    // tun5 ('Client') are listed as servers alone.
    vpn("1, 'tun0', 'udp', 1194, 'openvpn', 'client', '10.8.0.0/24', 41");
    vpn("2, 'wg0', 'udp', NULL, 'wireguard', 'edge', '10.9.0.0/24', NULL");
    // One remote-access row per server type: the other client rows differ
    // in their type.
    vpn("3, 'tun5', 'tcp', 443, 'wireguard', 'Client', '10.10.0.0/24', 2");
    // Master 77 has no file and the next row has no master at all; both give ssl_inspection false
    // and keep the master value, 77 or null, as the id.
    vpn("4, 'tun6', 'tcp', 444, 'l2tp', 'client', '10.11.0.0/24', 77");
    vpn("5, 'tun7', 'tcp', 445, NULL, 'client', '10.12.0.0/24', NULL");

    EXPECT_EQ(
        inventory(),
        R"({"networks": {"internal_networks": [)"
        R"({"network": "10.20.0.0/24", "id": 1, "private_interface_ids": [11, 12, 13], )"
        R"("no_inspection_networks": ["10.20.0.64/26"]}, )"
        R"({"network": "10.0.0.0/24", "id": 2, "private_interface_ids": [21, 22], )"
        R"("no_inspection_networks": ["10.0.0.0/24", "192.0.2.0/28", "10.0.0.0/24"]}, )"
        R"({"network": null, "id": 3, "private_interface_ids": [31], "no_inspection_networks": [null]}, )"
        R"({"network": "10.8.0.0/24", "id": 41, "private_interface_ids": [], "ssl_inspection": true}, )"
        R"({"network": "10.11.0.0/24", "id": 77, "private_interface_ids": [], "ssl_inspection": false}, )"
        R"({"network": "10.12.0.0/24", "id": null, "private_interface_ids": [], "ssl_inspection": false}], )"
        R"("ports": [1194], "internal_gateways": ["192.168.50.1", "10.20.0.1"], "connect_gateways": [], )"
        R"("vpn": {"servers": [)"
        R"({"interface_name": "tun0", "protocol": "udp", "port": 1194, "type": "openvpn"}, )"
        R"({"interface_name": "wg0", "protocol": "udp", "port": null, "type": "wireguard"}, )"
        R"({"interface_name": "tun5", "protocol": "tcp", "port": 443, "type": "wireguard"}, )"
        R"({"interface_name": "tun6", "protocol": "tcp", "port": 444, "type": "l2tp"}, )"
        R"({"interface_name": "tun7", "protocol": "tcp", "port": 445, "type": null}], )"
        R"("client_vpns": [{"network": "10.8.0.0/24", "master_interface": 41}, )"
        R"({"network": "10.11.0.0/24", "master_interface": 77}, )"
        R"({"network": "10.12.0.0/24", "master_interface": null}]}, )"
        R"("lo_networks": ["10.30.0.0/24", "10.40.0.0/24"], )"
        R"("edge_networks": ["192.168.50.0/24", "192.168.60.7/32"]}, "wan_networks": [], "ha_links": [], )"
        R"("local_addresses": ["10.20.0.1", "10.99.0.1"]})");
}

// The node's own addresses, whatever kind of record holds them (a LAN's
// gateway too, an uplink's upstream gateway not), and the HA links as their
// records name them; a value that is no address is left out.
TEST_F(InventoryTest, LocalAddressesAndHaLinksFromEveryRecord) {
    row(R"(1, 'br0', 'bridge', '10.0.0.1', '10.0.0.0/24', NULL, NULL)");
    row(R"(2, 'eth1', 'wan', '198.51.100.2', NULL, NULL, NULL)");
    row(R"(3, 'ha0', 'haport', '10.82.0.1', NULL, NULL, NULL)");
    row(R"(4, 'lo:dns', 'loopback', '10.255.254.254', NULL, NULL, NULL)");
    row(R"(5, 'wg7', 'tunnel', '10.20.0.1', '10.20.0.0/24', NULL, NULL)");
    row(R"(6, 'eth5', 'physical', 'not an address', NULL, NULL, NULL)");
    row(R"(7, 'eth6', 'physical', '10.0.0.1', NULL, NULL, NULL)");
    // The LAN gateway an HA pair shares (on bridges and VLANs only).
    row(R"(8, 'vlan5', 'vlan', '10.5.0.2', '10.5.0.0/24', NULL, NULL)");
    mysql("UPDATE network_interfaces SET gateway = '10.0.0.254' WHERE id = 1");
    mysql("UPDATE network_interfaces SET gateway = '10.5.0.1' WHERE id = 8");
    mysql("UPDATE network_interfaces SET gateway = '198.51.100.1' WHERE id = 2");
    mysql(
        "INSERT INTO vpn (id, interface_name, ip, purpose, vpn_type) VALUES "
        "(1, 'tun0', '10.8.0.1', 'client', 'openvpn'), (2, 'wg0', '', 'client', 'wireguard')");
    auto store = library::database::kvlink::RedisClient("ha").connection();
    // Four kinds of record: a complete link, one without a partner, one whose partner is no
    // address and becomes null, and one whose name holds a space, which is left out together with
    // its address 10.85.0.1.
    store.json_set("ha0", ".", json{{"ip", "10.82.0.1"}, {"pair_ip", "10.82.0.2"}});
    store.json_set("ha1", ".", json{{"ip", "10.83.0.1"}, {"pair_ip", nullptr}});
    store.json_set("ha2", ".", json{{"ip", "10.84.0.1"}, {"pair_ip", "10.84.0.2; reboot"}});
    store.json_set("ha 3", ".", json{{"ip", "10.85.0.1"}, {"pair_ip", "10.85.0.2"}});
    // The name ha9 has no record and still gives a link, with null for both addresses. A Redis set
    // has no order of its own, so the expected list runs by name.
    store.execute_command({"SADD", "s_links", "ha0", "ha1", "ha2", "ha 3", "ha9"});
    Firewall firewall;
    const json record = firewall._get_network_information();
    // The record is already complete, so the keys can go before the checks.
    store.del({"s_links", "ha0", "ha1", "ha2", "ha 3"});
    EXPECT_EQ(platform::json_text::compact(record["ha_links"]),
              R"([{"name": "ha0", "ip": "10.82.0.1", "pair_ip": "10.82.0.2"}, )"
              R"({"name": "ha1", "ip": "10.83.0.1", "pair_ip": null}, )"
              R"({"name": "ha2", "ip": "10.84.0.1", "pair_ip": null}, )"
              R"({"name": "ha9", "ip": null, "pair_ip": null}])");
    EXPECT_EQ(platform::json_text::compact(record["local_addresses"]),
              R"(["10.0.0.1", "198.51.100.2", "10.82.0.1", "10.255.254.254", "10.20.0.1", "10.5.0.2", )"
              R"("10.0.0.254", "10.5.0.1", "10.8.0.1", "10.83.0.1", "10.84.0.1"])");
}

// A link record the store answers with an error (a key of another kind at
// the link's name) is no link without a partner: the inventory raises, as
// for a set of links that cannot be read, and no rule set is made that
// leaves the partner out. A link without a record is one.
TEST_F(InventoryTest, ALinkRecordThatCannotBeReadRaises) {
    auto store = library::database::kvlink::RedisClient("ha").connection();
    store.json_set("ha0", ".", json{{"ip", "10.82.0.1"}, {"pair_ip", "10.82.0.2"}});
    // A plain string under a link's name: the key exists but holds no JSON, so the store answers
    // the read with an error instead of nothing.
    store.set("ha4", "plain");
    store.execute_command({"SADD", "s_links", "ha0", "ha4"});
    Firewall firewall;
    EXPECT_THROW(firewall._get_network_information(), library::database::kvlink::ResponseError);
    // A hash is refused in the same way, although it has a pair_ip field. ha4 leaves the set
    // first, so the second error can come only from ha5.
    store.execute_command({"HSET", "ha5", "pair_ip", "10.86.0.2"});
    store.execute_command({"SREM", "s_links", "ha4"});
    store.execute_command({"SADD", "s_links", "ha5"});
    EXPECT_THROW(firewall._get_network_information(), library::database::kvlink::ResponseError);
    // Only the keys go; ha5 stays in s_links and so turns from an unreadable link into one without
    // a record, which gives null addresses.
    store.del({"ha4", "ha5"});
    const json record = firewall._get_network_information();
    store.del({"s_links", "ha0"});
    EXPECT_EQ(platform::json_text::compact(record["ha_links"]),
              R"([{"name": "ha0", "ip": "10.82.0.1", "pair_ip": "10.82.0.2"}, )"
              R"({"name": "ha5", "ip": null, "pair_ip": null}])");
}

TEST_F(InventoryTest, UplinksWanBeforePppoeWithMarksAndSystemAddresses) {
    // An uplink without an address in its row takes the first IPv4 address
    // the system lists for it.
    platform::process::run_shell("ip link del fwtap0 2>/dev/null", 10);
    ASSERT_EQ(platform::process::run_shell(
                  "(ip tuntap add dev fwtap0 mode tap || ip link add fwtap0 type dummy) && "
                  "ip link set fwtap0 up && "
                  "ip -6 addr add 2001:db8::5/64 dev fwtap0 nodad && "
                  "ip addr add 10.77.0.5/24 dev fwtap0",
                  10)
                  .status,
              0);
    // Has the lowest id but comes last in the expected list, because wan rows go before pppoe
    // ones.
    row(R"(10, 'ppp0', 'pppoe', '100.64.0.9', NULL, NULL, '{"routing_mark": 9}')");
    // A mark given as text becomes the number 7. In the three rows that follow, data without a
    // mark, NULL and empty text all give a null mark.
    row(R"(11, 'eth1', 'wan', '198.51.100.2', NULL, NULL, '{"routing_mark": "7"}')");
    row(R"(12, 'eth2', 'wan', '198.51.100.3', NULL, NULL, '{"other": 1}')");
    row(R"(13, 'eth3', 'wan', '198.51.100.4', NULL, NULL, NULL)");
    row(R"(14, 'eth4', 'wan', '198.51.100.5', NULL, NULL, '')");
    row(R"(15, 'fwtap0', 'wan', NULL, NULL, NULL, '{"routing_mark": 3}')");
    // With no address in the row and no such interface on the system, the uplink is left out
    // altogether.
    row(R"(16, 'nosuch0', 'wan', '', NULL, NULL, '{"routing_mark": 4}')");
    const std::string expected =
        R"([{"ip": "198.51.100.2", "mark": 7, "name": "eth1"}, {"ip": "198.51.100.3", "mark": null, "name": "eth2"}, )"
        R"({"ip": "198.51.100.4", "mark": null, "name": "eth3"}, {"ip": "198.51.100.5", "mark": null, "name": "eth4"}, )"
        R"({"ip": "10.77.0.5", "mark": 3, "name": "fwtap0"}, {"ip": "100.64.0.9", "mark": 9, "name": "ppp0"}])";
    Firewall firewall;
    const json record = firewall._get_network_information();
    // The interface has to exist while the inventory is built, as its address is read from the
    // system; after that it can go.
    platform::process::run_shell("ip link del fwtap0", 10);
    EXPECT_EQ(platform::json_text::compact(record["wan_networks"]), expected);
}

TEST_F(InventoryTest, ClientVpnStepIsGuarded) {
    row(R"(1, 'br0', 'bridge', NULL, '10.0.0.0/24', NULL, NULL)");
    // For a VPN's master the data must be JSON text, as in the file for 41 in the earlier test;
    // the map given here makes the step fail.
    interface_file(41, {{"data", {{"ssl_inspection", true}}}});  // data not JSON text
    vpn("1, 'tun0', 'udp', 1194, 'openvpn', 'client', '10.8.0.0/24', 2");
    vpn("2, 'tun1', 'udp', 1195, 'wireguard', 'client', '10.9.0.0/24', 41");
    vpn("3, 'tun2', 'udp', 1196, NULL, 'client', '10.10.0.0/24', 1");
    Firewall firewall;
    const json networks = firewall._get_network_information()["networks"];
    EXPECT_EQ(
        platform::json_text::compact(networks["internal_networks"]),
        R"([{"network": "10.0.0.0/24", "id": 1, "private_interface_ids": [], "no_inspection_networks": []}, )"
        R"({"network": "10.8.0.0/24", "id": 2, "private_interface_ids": [], "ssl_inspection": false}])");
    const auto errors = new_errors();
    // The failure is logged once and not raised, so the caller still gets an inventory.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("libfirewall: Error occured while reading vpn interface informations. Err: "),
              std::string::npos)
        << errors[0];
}

// Unguarded steps: bad content fails the whole inventory.
TEST_F(InventoryTest, BadRowsAndFilesFailTheInventory) {
    struct Case {
        const char* name;
        std::string row;
        json file;  // of interface 1, when not null
    };
    const std::vector<Case> cases = {
        {"host bits in the network", R"(1, 'br0', 'bridge', NULL, '10.0.0.1/24', NULL, NULL)", nullptr},
        {"edge network not a network", R"(1, 'tun1', 'tunnel', NULL, NULL, NULL, '{"edge_networks": ["x"]}')",
         nullptr},
        {"data not JSON", R"(1, 'tun1', 'tunnel', NULL, NULL, NULL, '{nope')", nullptr},
        {"uplink mark not a number",
         R"(1, 'eth1', 'wan', '198.51.100.2', NULL, NULL, '{"routing_mark": "7x"}')", nullptr},
        {"entry outside the trunk",
         R"(1, 'tun1', 'tunnel', NULL, '10.20.0.0/24', '172.16.5.0/24', NULL)",
         {{"private_interfaces",
           {{{"id", 11},
             {"type", "lan"},
             {"network", "172.16.6.0/26"},
             {"data", {{"ssl_inspection", false}}}}}}}},
        {"offset beyond the network",
         R"(1, 'tun1', 'tunnel', NULL, '10.20.0.0/26', '172.16.0.0/16', NULL)",
         {{"private_interfaces",
           {{{"id", 11},
             {"type", "lan"},
             {"network", "172.16.5.0/26"},
             {"data", {{"ssl_inspection", false}}}}}}}},
        {"lan entry without data",
         R"(1, 'br0', 'bridge', NULL, '10.0.0.0/24', NULL, NULL)",
         {{"private_interfaces", {{{"id", 11}, {"type", "lan"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases all use id 1, so the row and the file of the previous case have to go first; a
        // leftover file could make the next case fail for the wrong reason.
        mysql("DELETE FROM network_interfaces");
        row(c.row);
        std::error_code ignored;
        fs::remove("/etc/vesk/1.config", ignored);
        if (!c.file.is_null()) interface_file(1, c.file);
        Firewall firewall;
        EXPECT_ANY_THROW(firewall._get_network_information());
    }
}

// Ids name configuration files only as whole numbers.
TEST_F(InventoryTest, HostileMasterInterfaceIdsNameNoFile) {
    // An INT column could not hold these ids, so the type is changed for this test and set back
    // below.
    mysql("ALTER TABLE vpn MODIFY master_interface VARCHAR(64) NULL");
    // Both files turn inspection on and lie where the ids would lead if pasted into a path:
    // /etc/vesk/../vesk/x.config and /etc/vesk/sub/2.config. A true in the result would show that
    // one was read.
    write_file("/etc/vesk/x.config", R"({"data": "{\"ssl_inspection\": true}"})");
    fs::create_directories("/etc/vesk/sub");
    write_file("/etc/vesk/sub/2.config", R"({"data": "{\"ssl_inspection\": true}"})");
    vpn("1, 'tun0', 'udp', 1, 'openvpn', 'client', '10.8.0.0/24', '../vesk/x'");
    vpn("2, 'tun1', 'udp', 2, 'wireguard', 'client', '10.9.0.0/24', 'sub/2'");
    Firewall firewall;
    const json record = firewall._get_network_information();
    // The rows go before the column turns back into INT, because their text values do not convert
    // to numbers.
    mysql("DELETE FROM vpn");
    mysql("ALTER TABLE vpn MODIFY master_interface INT NULL");
    fs::remove("/etc/vesk/x.config");
    fs::remove_all("/etc/vesk/sub");
    EXPECT_EQ(
        platform::json_text::compact(record["networks"]["internal_networks"]),
        R"([{"network": "10.8.0.0/24", "id": "../vesk/x", "private_interface_ids": [], "ssl_inspection": false}, )"
        R"({"network": "10.9.0.0/24", "id": "sub/2", "private_interface_ids": [], "ssl_inspection": false}])");
    // An id that is no whole number is treated like a master without a file, giving false with the
    // id passed through as it is, and not as a failure of the step.
    EXPECT_TRUE(new_errors().empty());
}

}  // namespace
}  // namespace firewall_test
