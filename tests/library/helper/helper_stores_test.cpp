// Node identity, uplink state and statistics (Redis) and the SQL look-ups
// (MariaDB), against the sandbox's servers.

#include <gtest/gtest.h>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

using library::database::kvlink::RedisClient;
using library::helper::helper::Helper;
using library::helper::helper::json;
using vesk::testing::mysql;
using vesk::testing::sh;

namespace {

// Writes at the root path, so an existing document under the key is replaced whole and members
// missing from the new one are gone.
void put(const std::string& pool, const std::string& key, const json& document) {
    RedisClient(pool).connection().json_set(key, ".", document);
}

// Three tests write wan key 3, and some start by expecting no data, so each test needs its stores
// empty at the start.
class Stores : public vesk::testing::ServersTest {
protected:
    Helper helper;
};

}  // namespace

TEST_F(Stores, NodeIdentityFromTheCredentialDocument) {
    EXPECT_EQ(helper.get_node_id(), std::nullopt);  // no document
    struct Case {
        json value;
        std::optional<long long> id;
    };
    // Whole numbers and digit texts are accepted. Zero, empty text and null count as no id, and so
    // do a fraction, an array and an object, without an exception.
    const std::vector<Case> cases = {
        {12, 12}, {"12", 12}, {0, std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt},
        {1.5, std::nullopt}, {json::array({1}), std::nullopt}, {json::object({{"a", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        put("config", "credential", {{"node_id", c.value}, {"site_id", 7}, {"sdn_id", "9"}});
        EXPECT_EQ(helper.get_node_id(), c.id) << c.value.dump();
    }
    EXPECT_EQ(helper.get_site_id(), 7);
    EXPECT_EQ(helper.get_sdn_id(), 9);
    // This replaces the whole document, so site_id is gone as well. A missing document gives
    // nullopt, but a missing member in an existing one raises ResponseError, and a text that is no
    // number raises invalid_argument.
    put("config", "credential", {{"node_id", "abc"}});
    EXPECT_THROW(helper.get_node_id(), std::invalid_argument);
    EXPECT_THROW(helper.get_site_id(), library::database::kvlink::ResponseError);  // no such member
}

TEST_F(Stores, UplinkNameMarkAndId) {
    put("wan", "3", {{"name", "eth1"}, {"mark", 3}});
    // Stored under 07 and not 7, so that the look-up has to try the text as given besides the
    // number. An id passed as the number 7 has no such second form and finds nothing.
    put("wan", "07", {{"name", "eth7"}, {"mark", 7}});
    put("wan", "4", {{"name", ""}, {"mark", 0}});
    put("wan", "5", {{"name", "eth5"}, {"mark", nullptr}});
    EXPECT_EQ(helper.get_wan_name_by_id(3), "eth1");
    EXPECT_EQ(helper.get_wan_name_by_id("3"), "eth1");
    EXPECT_EQ(helper.get_wan_name_by_id("07"), "eth7");  // found under the second key
    EXPECT_EQ(helper.get_wan_name_by_id(7), nullptr);
    EXPECT_EQ(helper.get_wan_name_by_id(4), nullptr);  // empty name
    EXPECT_EQ(helper.get_wan_name_by_id(99), nullptr);
    // 03 is read as the number 3 and so finds key 3. A mark of 0, like a null one, gives nullopt.
    EXPECT_EQ(helper.get_wan_mark_by_id("03"), 3);
    EXPECT_EQ(helper.get_wan_mark_by_id(4), std::nullopt);
    EXPECT_EQ(helper.get_wan_mark_by_id(5), std::nullopt);
    EXPECT_EQ(helper.get_wan_id_by_name("eth1"), "3");
    EXPECT_EQ(helper.get_wan_id_by_name("ETH1"), std::nullopt);
    // An id that is no number raises, unlike an unknown number such as 99, which gives null.
    for (const json& bad : {json("eth1"), json(nullptr), json::array()}) {
        EXPECT_THROW(helper.get_wan_name_by_id(bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(helper.get_wan_mark_by_id(bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(helper.get_wan_status_by_id(bad), std::invalid_argument) << bad.dump();
    }
}

TEST_F(Stores, UplinkNames) {
    EXPECT_EQ(helper.get_wan_names(), json::array());
    EXPECT_EQ(helper.get_wan_id_by_name("eth1"), std::nullopt);
    put("wan", "1", {{"name", "eth1"}, {"mark", 1}});
    put("wan", "2", {{"name", "eth1"}, {"mark", 2}});
    put("wan", "3", {{"name", "100"}, {"mark", 3}});
    put("wan", "4", {{"name", ""}, {"mark", 4}});
    json names = helper.get_wan_names();
    // The names are sorted so that the comparison does not depend on their order; json places
    // numbers before texts. The two eth1 uplinks give one entry, and the empty name of uplink 4 is
    // left out.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, json::parse(R"([100, "eth1"])"));  // a name of digits reads back as a number
    // A name read back as a number has to be searched as a number: the text 100 misses, the number
    // 100 finds uplink 3.
    EXPECT_EQ(helper.get_wan_id_by_name("100"), std::nullopt);
    EXPECT_EQ(helper.get_wan_id_by_name(100), "3");
    // One uplink without a name member makes the whole list fail, not just its own entry.
    put("wan", "5", {{"mark", 5}});
    EXPECT_THROW(helper.get_wan_names(), library::database::kvlink::ResponseError);
}

TEST_F(Stores, UplinkStatus) {
    EXPECT_FALSE(helper.get_wan_status(""));
    EXPECT_FALSE(helper.get_wan_status(nullptr));
    EXPECT_FALSE(helper.get_wan_status("eth1"));
    EXPECT_TRUE(helper.set_wan_status("eth1", true));
    EXPECT_EQ(RedisClient("route").connection().json_get("eth1"), json::parse(R"({"status": 1})"));
    EXPECT_TRUE(helper.get_wan_status("eth1"));
    // set_wan_status returns true for these as well: it tells that the value was stored, not that
    // the uplink is online.
    for (const json& offline : {json(0), json(nullptr), json(false)}) {
        EXPECT_TRUE(helper.set_wan_status("eth1", offline));
        EXPECT_FALSE(helper.get_wan_status("eth1")) << offline.dump();
    }
    // Both the number 1 and the text 1 mean online; 2 is offline though it is not zero.
    put("route", "eth2", {{"status", "1"}});
    EXPECT_TRUE(helper.get_wan_status("eth2"));
    put("route", "eth2", {{"status", 2}});
    EXPECT_FALSE(helper.get_wan_status("eth2"));

    put("wan", "3", {{"name", "eth1"}, {"mark", 3}});
    EXPECT_FALSE(helper.get_wan_status_by_id(8));
    // The loop above left eth1 offline, so it has to go online again. The id leads to the name in
    // wan, and the name to the status in route.
    helper.set_wan_status("eth1", 1);
    EXPECT_TRUE(helper.get_wan_status_by_id("3"));
}

TEST_F(Stores, NetworkStatisticsAreReturnedAndStored) {
    // Clears a bridge left by a run that stopped early; otherwise the add below would fail.
    sh("ip link del vkst0 2>/dev/null");
    ASSERT_EQ(sh("ip link add vkst0 type bridge && ip link set vkst0 up && ip addr add 1.1.1.1/32 dev vkst0 && "
                 "ip addr add 10.107.2.1/24 dev vkst0")
                  .status,
              0);
    const auto record = helper.get_network_statistics(std::nullopt, "");  // the default destination, 1.1.1.1
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 4u);
    EXPECT_EQ((*record)["name"], nullptr);
    EXPECT_TRUE((*record)["jitter"].is_number());
    EXPECT_TRUE((*record)["latency"].is_number());
    EXPECT_EQ((*record)["loss"], 0.0);
    const auto keys = RedisClient("wan_stats").connection().keys("*");
    // Exactly one record is expected, under a key of digits alone; the assertion guards the uses
    // of keys[0] below.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(RedisClient("wan_stats").connection().json_get(keys[0]), *record);

    const auto silent = helper.get_network_statistics("vkst0", "10.107.2.9");
    ASSERT_TRUE(silent);
    EXPECT_EQ((*silent)["name"], "vkst0");
    EXPECT_EQ((*silent)["jitter"], 0);
    EXPECT_EQ((*silent)["latency"], nullptr);
    EXPECT_EQ((*silent)["loss"], 100.0);
    sh("ip link del vkst0");
}

TEST_F(Stores, DeviceLookups) {
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES "
          "('02:00:00:00:00:05', '10.0.0.5', 1, 2), ('02:00:00:00:00:06', '10.0.0.6', 1, 3), "
          "(NULL, '10.0.0.7', 1, 2), ('', '10.0.0.8', 1, 2), ('02:00:00:00:00:09', '10.0.0.9', 1, 2), "
          "('02:00:00:00:00:09', '10.0.0.10', 1, 2)");
    struct Case {
        json ip, site_id, node_id, mac;
    };
    // false means no row, null means a row whose mac is NULL, and an empty mac comes back as it
    // is.
    const std::vector<Case> cases = {
        {"10.0.0.5", 1, 2, "02:00:00:00:00:05"}, {"10.0.0.5", "1", "2", "02:00:00:00:00:05"},
        {"10.0.0.6", 1, 2, false},               {"10.0.0.99", 1, 2, false},
        {"10.0.0.5", nullptr, 2, false},         {"10.0.0.5", 1, nullptr, false},
        {"10.0.0.7", 1, 2, nullptr},             {"10.0.0.8", 1, 2, ""},
        {"10.0.0.5' OR '1'='1", 1, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper.get_mac_by_ip_from_db(c.ip, c.site_id, c.node_id), c.mac) << c.ip << " " << c.node_id;
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:06", 1, 3), "10.0.0.6");
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:06", 1, 2), false);
    // Both rows of this MAC are on node 2, and one address comes back, that of the row inserted
    // first.
    EXPECT_EQ(helper.get_ip_by_mac_from_db("02:00:00:00:00:09", 1, 2), "10.0.0.9");
}

TEST_F(Stores, VpnAndInterfaceRows) {
    EXPECT_EQ(helper.get_local_network_routing_data(), json::array());
    EXPECT_EQ(helper.get_interface_by_id_from_db(1), json::array());
    mysql("INSERT INTO vpn (interface_name, ip, network, purpose) VALUES "
          "('tun0', '10.8.0.1', '10.8.0.0/24', 'client'), ('wg1', '10.9.0.1', '10.9.0.0/24', 'edge')");
    mysql("INSERT INTO network_interfaces (id, name, type, ip, network, data) VALUES "
          "(4, 'br0', 'bridge', '192.168.1.1', '192.168.1.0/24', '{\"stp\": false}')");
    EXPECT_EQ(helper.get_local_network_routing_data(),
              json::parse(R"([{"interface_name": "tun0", "ip": "10.8.0.1", "network": "10.8.0.0/24"},
                              {"interface_name": "wg1", "ip": "10.9.0.1", "network": "10.9.0.0/24"}])"));
    const json rows = helper.get_interface_by_id_from_db(4);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "br0");
    EXPECT_TRUE(rows[0].contains("data"));
    EXPECT_EQ(helper.get_interface_by_id_from_db("4 OR 1=1"), json::array());
}

TEST_F(Stores, InterfaceNameByAddress) {
    EXPECT_EQ(helper.get_interface_name_by_ip_from_db("10.8.0.5"), nullptr);  // no rows at all
    mysql("INSERT INTO network_interfaces (name, type, ip, network, data) VALUES "
          "('gre-nulled', 'tunnel', NULL, NULL, NULL), ('gre-empty', 'tunnel', NULL, '', NULL), "
          "('gre1', 'tunnel', '10.8.0.1', '10.8.0.0/16', NULL), ('pf1', 'pf-tunnel', NULL, '172.20.0.0/24', NULL), "
          "('br0', 'bridge', '192.168.1.1', '192.168.1.0/24', NULL)");
    mysql("INSERT INTO vpn (interface_name, ip, network, purpose) VALUES "
          "('tun0', '10.8.0.1', '10.8.0.0/24', 'client'), ('tun1', '10.30.0.1', '10.30.0.0/24', 'client'), "
          "('wg1', '10.40.0.1', '10.40.0.0/24', 'edge')");
    const std::vector<std::pair<std::string, json>> cases = {
        {"10.8.0.5", "gre1"},    // a tunnel before a client VPN holding it too
        {"172.20.0.9", "pf1"},   {"10.30.0.7", "tun1"}, {"10.40.0.7", nullptr},  // edge servers are not asked
        {"192.168.1.5", nullptr}, {"10.99.0.1", nullptr},
    };
    for (const auto& [ip, name] : cases) EXPECT_EQ(helper.get_interface_name_by_ip_from_db(ip), name) << ip;
    EXPECT_THROW(helper.get_interface_name_by_ip_from_db("10.8.0"), platform::ipaddr::AddressValueError);
}

TEST_F(Stores, InternalAddresses) {
    EXPECT_FALSE(helper.is_internal_ip("10.0.0.1"));  // no rows at all
    mysql("INSERT INTO network_interfaces (name, type, ip, network, data) VALUES "
          "('br0', 'bridge', '192.168.1.1', '192.168.1.0/24', ''), "
          "('vlan5', 'vlan', '172.16.5.1', NULL, NULL), "
          "('gre1', 'tunnel', '10.50.0.1', '10.50.0.0/30', "
          "'{\"edge_networks\": [\"10.60.0.0/16\", \"\", \"None\", \"null\", null]}'), "
          "('pf1', 'pf-tunnel', '10.70.0.1', '10.70.0.0/24', NULL), ('eth0', 'ethernet', '203.0.113.2', '203.0.113.0/24', NULL)");
    mysql("INSERT INTO vpn (interface_name, ip, network, purpose) VALUES ('tun0', '10.8.0.1', '10.8.0.0/24', 'client')");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.1.77", true}, {"172.16.5.1", true},  {"172.16.5.2", false}, {"10.60.3.4", true},
        {"10.50.0.2", true},    {"10.8.0.200", true},  {"10.70.0.5", false},  {"203.0.113.9", false},
        {"::1", false},
    };
    for (const auto& [ip, internal] : cases) EXPECT_EQ(helper.is_internal_ip(ip), internal) << ip;
    EXPECT_THROW(helper.is_internal_ip("nonsense"), platform::ipaddr::AddressValueError);
    mysql("INSERT INTO network_interfaces (name, type, ip, network, data) VALUES ('gre2', 'tunnel', NULL, 'bad', NULL)");
    // br0 still holds this address, yet one malformed network in the table makes the look-up
    // raise.
    EXPECT_THROW(helper.is_internal_ip("192.168.1.77"), platform::ipaddr::AddressValueError);
}
