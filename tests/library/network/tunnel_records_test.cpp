// Site tunnel and GRE bridge records loaded from stored rows in MariaDB.

#include <gtest/gtest.h>

#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;

namespace {

// Stores tunnel and GRE bridge rows and checks what net::Tunnel and net::GREBridge make of them,
// by id. Much of a record lives in the JSON text of the data column, so the tests separate three
// states: no usable data, usable data with keys missing, and data that cannot be read. The GRE
// test also saves a record, looks at the raw row, and loads it again through a new object.
class TunnelRecords : public vesk::testing::ServersTest {};

// The text is appended unchanged, so it must be one or more parenthesised tuples with ten values
// in the column order given here. Columns left out, such as version and netmask, get the table's
// defaults.
void insert(const std::string& values) {
    mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network, gateway, `static`, mac, public_key, "
        "data) VALUES " +
        values);
}

// ordered_json keeps keys in insertion order, so comparing this list checks the order of the
// attributes as well as their presence.
json keys_of(const json& map) {
    json keys = json::array();
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(TunnelRecords, TunnelWithoutRowHasTheDefaults) {
    const net::Tunnel tunnel(77);
    const json got = tunnel.attributes();
    EXPECT_EQ(keys_of(got), json::parse(R"(["exists", "id", "name", "primary", "static", "type", "ip", "mac",
        "version", "netmask", "network", "gateway", "group", "edge_network", "edge_node_id", "public_key",
        "private_key", "private_interfaces", "branch_ip", "auth_type", "auth_method", "secret", "port", "key",
        "client_private_key", "client_public_key", "remote_net", "local_net", "edge_networks"])"));
    EXPECT_EQ(got["exists"], false);
    EXPECT_EQ(got["id"], 77);
    EXPECT_EQ(got["primary"], false);
    EXPECT_EQ(got["static"], true);
    EXPECT_EQ(got["type"], "tunnel");
    EXPECT_EQ(got["version"], "v4");
    EXPECT_EQ(got["group"], "local");
    // The system's answer for no name: an empty text.
    EXPECT_EQ(got["mac"], "");
    // Without a row these are null, not empty text. That differs from a row with usable data,
    // where a missing port or key becomes "".
    for (const char* key : {"name", "gateway", "port", "key", "client_private_key", "client_public_key",
                            "secret", "remote_net", "local_net"})
        EXPECT_TRUE(got[key].is_null()) << key;
    EXPECT_EQ(got["private_interfaces"], json::array());
    EXPECT_EQ(got["edge_networks"], json::array());
}

TEST_F(TunnelRecords, TunnelRowsAndTheirData) {
    // Each row covers one state of data: full, an empty object, a single key, NULL on a row of
    // another type, and empty text.
    insert(
        "(1, 'wg0', 'tunnel', '10.8.0.1', '10.8.0.0/24', NULL, 'false', '02:00:00:00:00:01', 'SERVERPUB', "
        "'{\"public_key\": \"EDGEPUB\", \"private_key\": \"EDGEPRIV\", \"port\": 51820, \"local_net\": "
        "\"10.1.0.0/24\", \"remote_net\": \"10.2.0.0/24\", \"edge_networks\": [\"192.168.5.0/24\"]}'), "
        "(2, 'tap2', 'pf-tunnel', '10.9.0.1', '10.9.0.0/24', '10.9.0.254', 'true', 'aa', NULL, '{}'), "
        "(3, 'ipsec3', 'tunnel', NULL, NULL, NULL, NULL, 'bb', NULL, '{\"secret\": \"S3CRET\"}'), "
        "(4, 'eth4', 'wan', '10.4.0.1', '10.4.0.0/24', NULL, NULL, 'cc', NULL, NULL), "
        "(5, 'wg5', 'tunnel', '10.5.0.1', '10.5.0.0/24', NULL, NULL, 'dd', NULL, '')");

    const net::Tunnel wg(1);
    EXPECT_TRUE(wg.exists);
    EXPECT_EQ(wg.name, "wg0");
    EXPECT_TRUE(wg.static_);                          // the stored false is not read
    EXPECT_TRUE(wg.gateway.is_null()) << wg.gateway;  // NULL column, no fallback to ip
    EXPECT_EQ(wg.public_key, "SERVERPUB");
    // Two values are called public_key: the column fills public_key, while the key inside data
    // fills client_public_key.
    EXPECT_EQ(wg.client_public_key, "EDGEPUB");
    EXPECT_EQ(wg.client_private_key, "EDGEPRIV");
    EXPECT_EQ(wg.port, 51820);
    // The data has no "key" member, but it is usable, so the default is empty text instead of
    // null.
    EXPECT_EQ(wg.key, "");
    EXPECT_EQ(wg.local_net, "10.1.0.0/24");
    EXPECT_EQ(wg.remote_net, "10.2.0.0/24");
    EXPECT_EQ(wg.edge_networks, json::array({"192.168.5.0/24"}));
    EXPECT_EQ(wg.mac, "02:00:00:00:00:01");

    // pf-tunnel loads alike, type kept; an empty object is unusable data.
    const net::Tunnel pf(2);
    EXPECT_TRUE(pf.exists);
    EXPECT_EQ(pf.type, "pf-tunnel");
    EXPECT_EQ(pf.gateway, "10.9.0.254");
    // An empty object leaves the same nulls as having no row, although the row itself was found.
    EXPECT_TRUE(pf.port.is_null());
    EXPECT_TRUE(pf.key.is_null());
    EXPECT_TRUE(pf.client_public_key.is_null());

    // Only the secret: the other keys take the usable-data defaults.
    const net::Tunnel ipsec(3);
    EXPECT_EQ(ipsec.secret, "S3CRET");
    EXPECT_EQ(ipsec.port, "");
    EXPECT_EQ(ipsec.key, "");
    EXPECT_EQ(ipsec.client_private_key, "");
    EXPECT_EQ(ipsec.client_public_key, "");
    EXPECT_EQ(ipsec.private_interfaces, json::array());
    EXPECT_EQ(ipsec.edge_networks, json::array());
    // The two networks differ from the other missing keys: they stay null even when the data is
    // usable.
    EXPECT_TRUE(ipsec.remote_net.is_null());
    EXPECT_TRUE(ipsec.local_net.is_null());

    // Another type with that id is not found; the id is the argument's.
    const net::Tunnel wan(4);
    EXPECT_FALSE(wan.exists);
    // The row is named eth4, so a null name shows that nothing was copied from it.
    EXPECT_TRUE(wan.name.is_null());
    EXPECT_EQ(wan.id, 4);

    // An empty data text: absent defaults.
    const net::Tunnel empty_data(5);
    EXPECT_TRUE(empty_data.port.is_null());
    EXPECT_EQ(empty_data.private_interfaces, json::array());
}

TEST_F(TunnelRecords, TunnelStoredGatewayIsKept) {
    insert("(6, 'wg6', 'tunnel', '10.6.0.1', '10.6.0.0/24', '10.6.0.9', NULL, 'ee', NULL, NULL)");
    EXPECT_EQ(net::Tunnel(6).gateway, "10.6.0.9");
}

TEST_F(TunnelRecords, TunnelDataThatIsNoObjectRaises) {
    insert(
        "(7, 'wg7', 'tunnel', NULL, NULL, NULL, NULL, 'ff', NULL, '[1]'), "
        "(8, 'wg8', 'tunnel', NULL, NULL, NULL, NULL, 'ff', NULL, '{bad')");
    // The first text parses but is a list, the second does not parse. Both raise from the
    // constructor, whereas '' and '{}' count as having no data.
    EXPECT_ANY_THROW(net::Tunnel{7});
    EXPECT_ANY_THROW(net::Tunnel{8});
}

TEST_F(TunnelRecords, GreBridgeWithoutRowOrData) {
    const net::GREBridge none(90);
    const json got = none.attributes();
    // This record names its flag "exist", where a tunnel has "exists", and it puts id first.
    EXPECT_EQ(keys_of(got),
              json::parse(R"(["id", "exist", "name", "ip", "type", "version", "static", "network",
        "gateway", "netmask", "edge", "first_assignable_ip", "last_assignable_ip", "ssl_inspection",
        "lease_validity", "local_ip", "remote_ip"])"));
    EXPECT_EQ(got, json::parse(R"({"id": 90, "exist": false, "name": null, "ip": null, "type": "bridge",
        "version": "v4", "static": true, "network": null, "gateway": null, "netmask": null, "edge": null,
        "first_assignable_ip": null, "last_assignable_ip": null, "ssl_inspection": null,
        "lease_validity": 43200, "local_ip": null, "remote_ip": null})"));

    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, ip, network, data) VALUES "
        "(91, 'gre9', 'v6', 'bridge', '10.20.0.1', '10.20.0.0/24', NULL)");
    const net::GREBridge stored(91);
    EXPECT_TRUE(stored.exist);
    EXPECT_EQ(stored.name, "gre9");
    // The row stores v6, yet the record reports v4: the version column is not taken over on
    // loading.
    EXPECT_EQ(stored.version, "v4");
    // NULL data leaves the default lease of 43200 seconds in place.
    EXPECT_EQ(stored.lease_validity, 43200);
    EXPECT_TRUE(stored.local_ip.is_null());
}

TEST_F(TunnelRecords, GreBridgeSaveKeepsStoredNameAndVersionAndReadsTheEdgeBack) {
    mysql("INSERT INTO network_interfaces (id, name, version, type) VALUES (92, 'gre-old', 'v6', 'bridge')");
    net::GREBridge bridge(92);
    bridge.name = "gre-new";
    bridge.ip = "10.30.0.1";
    bridge.network = "10.30.0.0/24";
    bridge.netmask = "255.255.255.0";
    bridge.edge = "edge-7";
    bridge.local_ip = "192.0.2.1";
    bridge.remote_ip = "192.0.2.2";
    bridge.lease_validity = 600;
    // A name of ten characters: stored, but nothing is built on the host.
    bridge.name = "gre-0123456";
    // The result speaks for the host, not the table: save() returns false although the row has
    // been written, as the query below shows.
    EXPECT_FALSE(bridge.save());
    const json row = mysql(
        "SELECT name, version, type, `static`, ip, network, netmask, data, `switch` FROM "
        "network_interfaces WHERE id = 92")[0];
    // Updating an existing id leaves the name and version columns alone, so neither the new name
    // nor the record's v4 reaches the row.
    EXPECT_EQ(row["name"], "gre-old");
    EXPECT_EQ(row["version"], "v6");
    EXPECT_EQ(row["static"], "true");
    EXPECT_EQ(row["ip"], "10.30.0.1");
    // The edge is stored in the switch column and returns from there as edge when the record is
    // loaded.
    EXPECT_EQ(row["switch"], "edge-7");
    // Compared as exact text: fields that were not set are written as null rather than left out,
    // the lease stays a number, and the key order is fixed.
    EXPECT_EQ(row["data"],
              R"({"first_assignable_ip": null, "last_assignable_ip": null, "ssl_inspection": null, )"
              R"("lease_validity": 600, "local_ip": "192.0.2.1", "remote_ip": "192.0.2.2"})");

    // A new object can take its values just from the table, not from what was assigned above.
    const net::GREBridge loaded(92);
    EXPECT_EQ(loaded.edge, "edge-7");
    EXPECT_EQ(loaded.lease_validity, 600);
    EXPECT_EQ(loaded.remote_ip, "192.0.2.2");
}

}  // namespace
