// The SQL look-ups against the sandbox's MariaDB.

#include <gtest/gtest.h>

#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"
#include "tests/support/servers.hpp"

using library::helper::helper::Helper;
using library::helper::helper::json;
using vesk::testing::mysql;

namespace {

// Three of the tests check the answer for empty tables before inserting, so each test has to start
// with no rows left by another.
class Sql : public vesk::testing::ServersTest {
protected:
    Helper helper;
};

}  // namespace

TEST_F(Sql, DeviceLookups) {
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES "
        "('02:00:00:00:00:05', '10.0.0.5', 1, 2), ('02:00:00:00:00:06', '10.0.0.6', 1, 3), "
        "(NULL, '10.0.0.7', 1, 2), ('', '10.0.0.8', 1, 2), ('02:00:00:00:00:09', '10.0.0.9', 1, 2), "
        "('02:00:00:00:00:09', '10.0.0.10', 1, 3)");
    // Held as json because an answer has three forms: a text, null for a row whose mac is NULL,
    // and false for no row at all.
    struct Case {
        json ip, site_id, node_id, mac;
    };
    // Numbers and their texts find the same row, and a null site or node finds none. The last
    // address is compared as one whole text, so its quotes and OR match nothing.
    const std::vector<Case> cases = {
        {"10.0.0.5", 1, 2, "02:00:00:00:00:05"},
        {"10.0.0.5", "1", "2", "02:00:00:00:00:05"},
        {"10.0.0.6", 1, 2, false},
        {"10.0.0.99", 1, 2, false},
        {"10.0.0.5", nullptr, 2, false},
        {"10.0.0.5", 1, nullptr, false},
        {"10.0.0.7", 1, 2, nullptr},
        {"10.0.0.8", 1, 2, ""},
        {"10.0.0.5' OR '1'='1", 1, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper.get_mac_by_ip_from_db(c.ip, c.site_id, c.node_id), c.mac)
            << c.ip << " " << c.node_id;
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:06", 1, 3), "10.0.0.6");
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:06", 1, 2), false);
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:09", 1, 2), "10.0.0.9");
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:09", 1, 3), "10.0.0.10");
}

TEST_F(Sql, VpnAndInterfaceRows) {
    EXPECT_EQ(helper.get_local_network_routing_data(), json::array());
    EXPECT_EQ(helper.get_interface_by_id_from_db(1), json::array());
    mysql(
        "INSERT INTO vpn (interface_name, ip, network, purpose) VALUES "
        "('tun0', '10.8.0.1', '10.8.0.0/24', 'client'), ('wg1', '10.9.0.1', '10.9.0.0/24', 'edge')");
    // Two rows, so that an id condition widened by OR 1=1 would return both and not the single row
    // expected below.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network, data) VALUES "
        "(4, 'br0', 'bridge', '192.168.1.1', '192.168.1.0/24', '{\"stp\": false}'), "
        "(5, 'br1', 'bridge', '192.168.2.1', '192.168.2.0/24', NULL)");
    // The purpose column does not filter here: client and edge rows are both returned, with three
    // of their columns.
    EXPECT_EQ(helper.get_local_network_routing_data(),
              json::parse(R"([{"interface_name": "tun0", "ip": "10.8.0.1", "network": "10.8.0.0/24"},
                              {"interface_name": "wg1", "ip": "10.9.0.1", "network": "10.9.0.0/24"}])"));
    const json rows = helper.get_interface_by_id_from_db(4);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "br0");
    EXPECT_TRUE(rows[0].contains("data"));
    // Bound, not spliced: the server compares the text with the id as it
    // compares a text with a number, and "OR" never joins the statement.
    EXPECT_EQ(helper.get_interface_by_id_from_db("4 OR 1=1").size(), 1u);
    // MariaDB reads a text without leading digits as 0 when comparing it with a number, and no row
    // has id 0.
    EXPECT_EQ(helper.get_interface_by_id_from_db("x' OR '1'='1"), json::array());
}

TEST_F(Sql, InterfaceNameByAddress) {
    EXPECT_EQ(helper.get_interface_name_by_ip_from_db("10.8.0.5"), nullptr);  // no rows at all
    mysql(
        "INSERT INTO network_interfaces (name, type, ip, network, data) VALUES "
        "('gre-nulled', 'tunnel', NULL, NULL, NULL), ('gre-empty', 'tunnel', NULL, '', NULL), "
        "('gre1', 'tunnel', '10.8.0.1', '10.8.0.0/16', NULL), ('pf1', 'pf-tunnel', NULL, '172.20.0.0/24', "
        "NULL), "
        "('br0', 'bridge', '192.168.1.1', '192.168.1.0/24', NULL)");
    mysql(
        "INSERT INTO vpn (interface_name, ip, network, purpose) VALUES "
        "('tun0', '10.8.0.1', '10.8.0.0/24', 'client'), ('tun1', '10.30.0.1', '10.30.0.0/24', 'client'), "
        "('wg1', '10.40.0.1', '10.40.0.0/24', 'edge')");
    const std::vector<std::pair<std::string, json>> cases = {
        {"10.8.0.5", "gre1"},  // a tunnel before a client VPN holding it too
        {"172.20.0.9", "pf1"},    {"10.30.0.7", "tun1"},
        {"10.40.0.7", nullptr},  // edge servers are not asked
        {"192.168.1.5", nullptr}, {"10.99.0.1", nullptr},
    };
    for (const auto& [ip, name] : cases) EXPECT_EQ(helper.get_interface_name_by_ip_from_db(ip), name) << ip;
    EXPECT_THROW(helper.get_interface_name_by_ip_from_db("10.8.0"), platform::ipaddr::AddressValueError);
}

TEST_F(Sql, InternalAddresses) {
    EXPECT_FALSE(helper.is_internal_ip("10.0.0.1"));  // no rows at all
    mysql(
        "INSERT INTO network_interfaces (name, type, ip, network, data) VALUES "
        "('br0', 'bridge', '192.168.1.1', '192.168.1.0/24', ''), "
        "('vlan5', 'vlan', '172.16.5.1', NULL, NULL), "
        "('gre1', 'tunnel', '10.50.0.1', '10.50.0.0/30', "
        "'{\"edge_networks\": [\"10.60.0.0/16\", \"\", \"None\", \"null\", null]}'), "
        "('pf1', 'pf-tunnel', '10.70.0.1', '10.70.0.0/24', NULL), ('eth0', 'ethernet', '203.0.113.2', "
        "'203.0.113.0/24', NULL)");
    mysql(
        "INSERT INTO vpn (interface_name, ip, network, purpose) VALUES ('tun0', '10.8.0.1', '10.8.0.0/24', "
        "'client')");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.1.77", true}, {"172.16.5.1", true},   {"172.16.5.2", false},
        {"10.60.3.4", true},    {"10.50.0.2", true},    {"10.8.0.200", true},
        {"10.70.0.5", false},   {"203.0.113.9", false}, {"::1", false},
    };
    for (const auto& [ip, internal] : cases) EXPECT_EQ(helper.is_internal_ip(ip), internal) << ip;
    EXPECT_THROW(helper.is_internal_ip("nonsense"), platform::ipaddr::AddressValueError);
    mysql(
        "INSERT INTO network_interfaces (name, type, ip, network, data) VALUES ('gre2', 'tunnel', NULL, "
        "'bad', NULL)");
    // The same address was internal above; one unreadable network now fails the whole look-up,
    // even though br0 still holds the address.
    EXPECT_THROW(helper.is_internal_ip("192.168.1.77"), platform::ipaddr::AddressValueError);
}
