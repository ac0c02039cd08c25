// Static reservations loaded from the device_tag rows of the sandbox's MariaDB.

#include <gtest/gtest.h>

#include "library/database/kvlink.hpp"
#include "library/network/leasesrv.hpp"
#include "tests/library/network/leasesrv_support.hpp"
#include "tests/support/servers.hpp"

using leasesrv_test::json;
using leasesrv_test::reservation;
using library::network::leasesrv::DhcpServer;
namespace vt = vesk::testing;

namespace {

// Each test starts with a stored credential for site 7, node 3, and fills device_tag itself
// through row(). The expected maps then show which rows set_static_device_map() takes for that
// pair.
class DeviceMap : public vt::ServersTest {
protected:
    void SetUp() override {
        vt::ServersTest::SetUp();
        // The path "." is the document's root, so the whole credential is replaced. site_id is
        // stored as a number and node_id as a string, while row() inserts both as numbers, so the
        // lookup has to match "3" with 3.
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", {{"site_id", 7}, {"node_id", "3"}});
    }

    // mac and data_sql go into the statement as raw SQL, so the caller brings the quotes. That is
    // how a test can pass NULL as well as ''. tag gets its quotes here. Nothing is escaped, so
    // values must hold no single quote.
    static void row(int site, int node, const std::string& mac, const std::string& tag,
                    const std::string& data_sql) {
        vt::mysql("INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (" +
                  std::to_string(site) + ", " + std::to_string(node) + ", " + mac + ", '" + tag + "', " +
                  data_sql + ")");
    }
    static std::string data(const std::string& address, const std::string& subnet) {
        return "'" + json{{"ip", address}, {"subnet", subnet}, {"name", "printer"}}.dump() + "'";
    }
};

}  // namespace

TEST_F(DeviceMap, RowsOfThisNodeBySubnet) {
    row(7, 3, "'aa:bb:cc:00:00:01'", "static", data("192.168.1.50", "192.168.1.0/24"));
    row(7, 3, "'AA-BB-CC-00-00-02'", "static", data("10.0.0.9", "10.0.0.0/8"));
    row(7, 3, "'aa:bb:cc:00:00:03'", "static", data("192.168.1.51", "192.168.1.0/24"));
    row(7, 3, "'aa:bb:cc:00:00:0d'", "static", data("192.168.1.51", "192.168.1.0/24"));  // one address twice
    row(7, 3, "'aa:bb:cc:00:00:04'", "static",
        data("192.168.1.60", "192.168.1.1/24"));  // text kept as stored
    row(7, 4, "'aa:bb:cc:00:00:05'", "static", data("192.168.1.70", "192.168.1.0/24"));  // other node
    row(8, 3, "'aa:bb:cc:00:00:06'", "static", data("192.168.1.71", "192.168.1.0/24"));  // other site
    row(7, 3, "'aa:bb:cc:00:00:07'", "guest", data("192.168.1.72", "192.168.1.0/24"));   // other tag
    // Rows lacking a value are passed over.
    row(7, 3, "''", "static", data("192.168.1.80", "192.168.1.0/24"));
    row(7, 3, "NULL", "static", data("192.168.1.81", "192.168.1.0/24"));
    row(7, 3, "'aa:bb:cc:00:00:08'", "static", "NULL");
    row(7, 3, "'aa:bb:cc:00:00:09'", "static", "''");
    // Valid objects that lack a key: this one has no subnet, the next no ip, and the last has an
    // ip that is present but empty.
    row(7, 3, "'aa:bb:cc:00:00:0a'", "static", "'{\"ip\": \"192.168.1.82\"}'");
    row(7, 3, "'aa:bb:cc:00:00:0b'", "static", "'{\"subnet\": \"192.168.1.0/24\"}'");
    row(7, 3, "'aa:bb:cc:00:00:0c'", "static", "'{\"ip\": \"\", \"subnet\": \"192.168.1.0/24\"}'");

    DhcpServer server;
    EXPECT_TRUE(server.set_static_device_map());
    const json expected = {
        {"192.168.1.0/24",
         {reservation("aa:bb:cc:00:00:01", "192.168.1.50"), reservation("aa:bb:cc:00:00:03", "192.168.1.51"),
          reservation("aa:bb:cc:00:00:0d", "192.168.1.51")}},
        {"10.0.0.0/8", {reservation("AA-BB-CC-00-00-02", "10.0.0.9")}},
        {"192.168.1.1/24", {reservation("aa:bb:cc:00:00:04", "192.168.1.60")}},
    };
    EXPECT_EQ(*server.reservations, expected) << server.reservations->dump(2);

    // A second call replaces the map with the rows as they are now.
    vt::mysql(
        "DELETE FROM device_tag WHERE mac IN ('aa:bb:cc:00:00:01', 'aa:bb:cc:00:00:03', "
        "'aa:bb:cc:00:00:0d')");
    EXPECT_TRUE(server.set_static_device_map());
    EXPECT_EQ(server.reservations->size(), 2u);
    EXPECT_FALSE(server.reservations->contains("192.168.1.0/24"));

    vt::mysql("DELETE FROM device_tag");
    // Finding no rows counts as success with an empty object, unlike the unknown node below, which
    // throws.
    EXPECT_TRUE(server.set_static_device_map());
    EXPECT_EQ(*server.reservations, json::object());
}

// One row whose data is no JSON object keeps no other reservation, and with
// it no LAN's DHCP, out: it is left out with an error line.
TEST_F(DeviceMap, DataThatIsNoJsonObjectIsLeftOutWithAnErrorLine) {
    // The first and last values do not parse; the array and the number parse but are no objects.
    // Both kinds must end in the same error line.
    for (const std::string bad : {"'{\"ip\": '", "'[1, 2]'", "'5'", "'not json'"}) {
        vt::mysql("DELETE FROM device_tag");
        row(7, 3, "'aa:bb:cc:00:00:01'", "static", data("192.168.1.50", "192.168.1.0/24"));
        // The bad row sits between two good ones, so a load that stopped at it would lose the
        // third.
        row(7, 3, "'aa:bb:cc:00:00:02'", "static", bad);
        row(7, 3, "'aa:bb:cc:00:00:03'", "static", data("192.168.1.51", "192.168.1.0/24"));
        DhcpServer server;
        const leasesrv_test::LogMark mark;
        ASSERT_NO_THROW(server.set_static_device_map()) << bad;
        ASSERT_TRUE(server.reservations) << bad;
        EXPECT_EQ(*server.reservations, (json{{"192.168.1.0/24",
                                               {reservation("aa:bb:cc:00:00:01", "192.168.1.50"),
                                                reservation("aa:bb:cc:00:00:03", "192.168.1.51")}}}))
            << bad;
        EXPECT_EQ(mark.lines(),
                  (std::vector<std::string>{"ERROR | DhcpServer.set_static_device_map: Static "
                                            "reservation of \"aa:bb:cc:00:00:02\" left out: its "
                                            "data is no JSON object"}))
            << bad;
    }
}

TEST_F(DeviceMap, UnknownNodeFailsWithAnEmptyMap) {
    // Writing the root again drops the node_id that SetUp stored.
    library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                           {{"site_id", 7}});
    // This row would match the usual node 3, so an empty map shows that no earlier or default node
    // was used.
    row(7, 3, "'aa:bb:cc:00:00:01'", "static", data("192.168.1.50", "192.168.1.0/24"));
    DhcpServer server;
    EXPECT_ANY_THROW(server.set_static_device_map());
    // The map must be set even though the call threw, so that it can be read as holding no
    // reservations.
    ASSERT_TRUE(server.reservations);
    EXPECT_EQ(*server.reservations, json::object());
}
