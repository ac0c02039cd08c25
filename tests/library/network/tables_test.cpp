// The interface tables in MariaDB: listing, the writers' insert-or-update,
// and what the Interface and Bridge constructors make of stored rows.

#include <gtest/gtest.h>

#include "library/database/sqllink.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;

namespace {

// Puts rows into network_interfaces and network_slave_interfaces as plain SQL, then reads them
// back through the net:: listing and the Bridge and Interface constructors. Writing the rows by
// hand lets a test store shapes such as a NULL version, empty data or broken JSON and see what a
// constructor makes of them. Several tests use fixed ids or expect an empty table at the start, so
// they rely on no rows being left over from another test.
class Tables : public vesk::testing::ServersTest {};

// Two bridges, a VLAN and an uplink, so a type filter can match two rows, one row or none. The ids
// are written out because the upsert test addresses rows 1 and 3 directly. GROUP is a reserved
// word in SQL, hence the backquotes.
void insert_rows() {
    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, ip, network, `group`, data) "
        "VALUES "
        "(1, 'vbr1', 'v4', 'bridge', 'true', '10.1.0.1', '10.1.0.0/24', 'local', '{\"dhcp\": {\"mode\": "
        "\"server\"}}'), "
        "(2, 'vlan1.5', 'v4', 'vlan', 'true', '10.2.0.1', '10.2.0.0/24', 'guest', NULL), "
        "(3, 'vbr3', 'v4', 'bridge', 'true', '10.3.0.1', '10.3.0.0/24', 'local', NULL), "
        "(4, 'eth9', 'v4', 'wan', 'false', NULL, NULL, NULL, NULL)");
}

// Sorting takes the order of the listing out of the comparison, so expected names must be written
// in sorted order too. A row whose name is null makes get<std::string>() throw and fails the test.
std::vector<std::string> names_of(const json& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Tables, ListingByFilter) {
    // Asked before the insert: an empty table gives an empty array, not null.
    EXPECT_EQ(net::get_interfaces_info(nullptr), json::array());
    insert_rows();
    using Names = std::vector<std::string>;
    // Null, empty text, an empty list and false all mean no filter and give the four rows. A text
    // selects one type and a list selects the types it names, where a type without rows adds
    // nothing. The last filter is compared as a literal type: spliced into the SQL, its OR would
    // match every row.
    const std::vector<std::pair<json, Names>> cases = {
        {nullptr, {"eth9", "vbr1", "vbr3", "vlan1.5"}},
        {"", {"eth9", "vbr1", "vbr3", "vlan1.5"}},
        {json::array(), {"eth9", "vbr1", "vbr3", "vlan1.5"}},
        {false, {"eth9", "vbr1", "vbr3", "vlan1.5"}},
        {"bridge", {"vbr1", "vbr3"}},
        {json::array({"bridge"}), {"vbr1", "vbr3"}},
        {json::array({"bridge", "vlan"}), {"vbr1", "vbr3", "vlan1.5"}},
        {json::array({"vlan", "wan", "tunnel"}), {"eth9", "vlan1.5"}},
        {"tunnel", {}},
        {"bridge' OR '1'='1", {}},
    };
    for (const auto& [filter, names] : cases)
        EXPECT_EQ(names_of(net::get_interfaces_info(filter)), names) << filter;
    // A number is not taken as "no filter" the way false is; it is refused with an exception.
    EXPECT_THROW(net::get_interfaces_info(7), std::invalid_argument);

    const json rows = net::get_interfaces_info("bridge");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 17u) << rows[0];  // every column
    // The query's row order is not assumed, so the row is picked by its name.
    const json& first = rows[0]["name"] == "vbr1" ? rows[0] : rows[1];
    EXPECT_EQ(first["data"], "{\"dhcp\": {\"mode\": \"server\"}}");  // the stored text, not decoded
    // The column holds text, and the listing passes it on as text rather than as a boolean.
    EXPECT_EQ(first["static"], "true");
}

// `id` and `name` are both unique: an upsert whose id is one row's and whose
// name is another's updates the row with the id (its name unchanged) and
// leaves the named row alone.
TEST_F(Tables, UpsertMeetingTwoRowsUpdatesTheRowOfTheId) {
    insert_rows();
    net::Bridge bridge(1);
    bridge.name = "vbr3";  // the name of row 3
    bridge.ip = "10.1.0.9";
    bridge.save();
    // mysql() returns column values as text, so the ids compare as "1" and "3". Row 1 shows the
    // new ip beside its old name, and row 3 keeps its own ip.
    const json rows = mysql("SELECT id, name, ip FROM network_interfaces WHERE id IN (1, 3) ORDER BY id");
    EXPECT_EQ(rows, json::parse(R"([{"id": "1", "name": "vbr1", "ip": "10.1.0.9"},
                                    {"id": "3", "name": "vbr3", "ip": "10.3.0.1"}])"));
}

// These words are stored in the type and version columns, so a changed value would no longer match
// rows already written.
TEST_F(Tables, ValueSets) {
    EXPECT_EQ(net::InterfaceTypes::lo, "loopback");
    EXPECT_EQ(net::InterfaceTypes::virtual_, "virtual");
    EXPECT_EQ(net::InterfaceTypes::bond, "bond");
    EXPECT_EQ(net::Version::IPv4, "v4");
    EXPECT_EQ(net::Version::IPv6, "v6");
}

// Row 10 has its columns filled, row 11 is mostly NULL with empty data, row 12 has data without a
// dhcp key, and row 13 is a VLAN that a Bridge must not pick up.
TEST_F(Tables, BridgeFromRows) {
    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, `static`, mac, ip, network, gateway, "
        "`group`, "
        "data, netmask) VALUES "
        "(10, 'vbr10', 'v4', 'bridge', 'false', '02:00:00:00:00:10', '10.10.0.1', '10.10.0.0/24', "
        "'10.10.0.1', "
        "'guest', '{\"dhcp\": {\"mode\": \"relay\"}, \"wifi_cred\": [{\"ssid\": \"a\"}]}', '255.255.255.0'), "
        "(11, 'vbr11', NULL, 'bridge', NULL, '02:00:00:00:00:11', NULL, NULL, NULL, NULL, '', NULL), "
        "(12, 'vbr12', 'v4', 'bridge', 'true', '02:00:00:00:00:12', NULL, NULL, NULL, 'local', '{\"x\": 1}', "
        "NULL), "
        "(13, 'vbr13', 'v4', 'vlan', 'true', NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    mysql(
        "INSERT INTO network_slave_interfaces (master, slave) VALUES ('vbr10', 'vtap1'), ('vbr10', 'vtap2')");

    net::Bridge full(10);
    EXPECT_TRUE(full.exists);
    // Comparing dumped text makes the key order part of the check. The row stores static as
    // 'false', yet the loaded bridge reports true. The wifi_cred key inside data comes out as
    // wifi_credentials.
    EXPECT_EQ(
        full.attributes().dump(),
        json::parse(R"({"log_definer": "Bridge", "exists": true, "id": 10, "name": "vbr10", "static": true,
                "type": "bridge", "ip": "10.10.0.1", "mac": "02:00:00:00:00:10", "version": "v4",
                "netmask": "255.255.255.0", "network": "10.10.0.0/24", "gateway": "10.10.0.1", "group": "guest",
                "slaves": ["vtap1", "vtap2"], "dhcp": {"mode": "relay"}, "wifi_credentials": [{"ssid": "a"}]})")
            .dump());

    net::Bridge nulls(11);  // stored nulls stay, empty data keeps the defaults
    EXPECT_TRUE(nulls.exists);
    EXPECT_EQ(nulls.version, nullptr);
    EXPECT_EQ(nulls.group, nullptr);
    EXPECT_EQ(nulls.ip, nullptr);
    EXPECT_EQ(nulls.dhcp, json::object());
    EXPECT_EQ(nulls.wifi_credentials, json::array());

    net::Bridge no_dhcp("12");  // an id as text
    EXPECT_TRUE(no_dhcp.exists);
    // The data of row 12 is a valid object without a dhcp key, which gives the same empty object
    // as having no data.
    EXPECT_EQ(no_dhcp.dhcp, json::object());
    EXPECT_EQ(no_dhcp.slaves, std::vector<std::string>());

    // The lookup goes by id and type together, so the VLAN in row 13 looks just like the missing
    // row 99. The requested id stays on the object while the other fields take their defaults.
    for (const json& id : {json(13), json(99)}) {  // another type, or no row
        net::Bridge absent(id);
        EXPECT_FALSE(absent.exists) << id;
        EXPECT_EQ(absent.attributes().dump(), json({{"log_definer", "Bridge"},
                                                    {"exists", false},
                                                    {"id", id},
                                                    {"name", ""},
                                                    {"static", true},
                                                    {"type", "bridge"},
                                                    {"ip", ""},
                                                    {"mac", ""},
                                                    {"version", "v4"},
                                                    {"netmask", ""},
                                                    {"network", ""},
                                                    {"gateway", ""},
                                                    {"group", "local"},
                                                    {"slaves", json::array()},
                                                    {"dhcp", json::object()},
                                                    {"wifi_credentials", json::array()}})
                                                  .dump())
            << id;
    }

    // Callers holding a master's name find the bridge by it, whatever its id.
    EXPECT_EQ(net::Bridge::named("vbr10").id, 10);
    EXPECT_EQ(net::Bridge::named("vbr10").slaves.size(), 2u);
    EXPECT_FALSE(net::Bridge::named("vbr13").exists);  // a VLAN of that name is no bridge
    EXPECT_FALSE(net::Bridge::named("nothing").exists);

    // Valid JSON that is not an object is refused by the constructor's own check; the broken text
    // further down fails earlier, in the parser, and so raises a different exception type.
    mysql("UPDATE network_interfaces SET data = '[1]' WHERE id = 12");
    EXPECT_THROW(net::Bridge(12), std::invalid_argument);
    mysql("UPDATE network_interfaces SET data = '{bad' WHERE id = 12");
    EXPECT_THROW(net::Bridge(12), json::exception);
}

// An Interface is looked up by name, and a row in either table can make it exist.
TEST_F(Tables, InterfaceFromRows) {
    mysql(
        "INSERT INTO network_interfaces (id, name, version, type, mac, data) VALUES "
        "(20, 'veth20', 'v4', 'physical', '02:00:00:00:00:20', "
        "'{\"ssid\": \"office\", \"password\": \"s3cret\", \"hidden\": \"true\"}'), "
        "(21, 'veth21', NULL, 'virtual', '02:00:00:00:00:21', '{}'), "
        "(22, 'veth22', 'v4', 'vlan', '02:00:00:00:00:22', '{\"ssid\": \"guest\"}'), "
        "(23, 'vbr23', 'v4', 'bridge', '02:00:00:00:00:23', NULL)");
    mysql(
        "INSERT INTO network_slave_interfaces (master, slave) VALUES ('vbr23', 'veth20'), ('vbr23', "
        "'vfree1')");

    net::Interface wireless("veth20");
    EXPECT_TRUE(wireless.exists);
    EXPECT_EQ(wireless.type, "physical");
    EXPECT_EQ(wireless.mac, "02:00:00:00:00:20");
    // The master comes from the membership table, where veth20 is listed as a slave of vbr23; the
    // interface's own row does not hold it.
    EXPECT_EQ(wireless.master, "vbr23");
    EXPECT_EQ(wireless.ssid, "office");
    // Filled from the "password" key of the data.
    EXPECT_EQ(wireless.wpapass, "s3cret");
    EXPECT_EQ(wireless.hidden, true);  // the text true decoded

    net::Interface nulls("veth21");
    EXPECT_EQ(nulls.version, nullptr);  // a stored null, not "v4"
    EXPECT_EQ(nulls.ssid, "");
    EXPECT_EQ(nulls.hidden, false);
    EXPECT_EQ(nulls.master, "");

    net::Interface vlan("veth22");
    // A VLAN row is accepted as an interface and keeps its type, unlike the bridge row below.
    EXPECT_EQ(vlan.type, "vlan");
    EXPECT_EQ(vlan.wpapass, "");  // no password key

    net::Interface member_only("vfree1");  // no row, one membership row
    EXPECT_TRUE(member_only.exists);
    // With no row to read, type and version fall back to their defaults; the membership row
    // supplies just the master.
    EXPECT_EQ(member_only.type, "virtual");
    EXPECT_EQ(member_only.version, "v4");
    EXPECT_EQ(member_only.master, "vbr23");

    net::Interface bridge_row("vbr23");  // a bridge is no member port
    EXPECT_FALSE(bridge_row.exists);
    // The stored type "bridge" is not taken over: the object has the default type, as if there
    // were no row.
    EXPECT_EQ(bridge_row.type, "virtual");

    net::Interface nameless("");
    EXPECT_FALSE(nameless.exists);
    EXPECT_EQ(nameless.name, "");
    EXPECT_FALSE(nameless.save());  // refused, logged with the pass phrase masked

    net::Interface lo("lo");  // no row: the host's address
    EXPECT_FALSE(lo.exists);
    EXPECT_EQ(lo.mac, "");  // loopback has no Ethernet address
}

}  // namespace
