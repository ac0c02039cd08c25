// The device record on MariaDB: the MAC form, look-ups with and without
// site and node, stores, deletions of static devices, tags and the JSON form.

#include <gtest/gtest.h>

#include "library/database/sqllink.hpp"
#include "library/device/device.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::device::device::Device;
using library::device::device::MacAddressError;
using json = nlohmann::ordered_json;
using vesk::testing::mysql;

// Both constants are already in the lower-case colon form that format_mac returns, so they compare
// equal to record fields and stored columns unchanged. The SQL texts below spell the same two
// addresses out, so both places must change together.
constexpr const char* kMac = "02:00:00:00:00:01";
constexpr const char* kOther = "02:00:00:00:00:02";

// The records' error lines go to a log folder of this program's own.
class PrivateLogFolder : public ::testing::Environment {
public:
    // A global environment's SetUp runs once, before the first test, so the folder is in place
    // before a record can log an error. The tests of this program share it.
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

// The helpers read the tables through SQL of their own and not through Device, so a test compares
// what was really stored with what the record object claims.
class DeviceRecord : public vesk::testing::ServersTest {
protected:
    // Rows of a statement as the system reads them (numbers as numbers).
    static json query(const std::string& sql) {
        // The cursor belongs to the block, so the rows are turned into JSON while the block is
        // still in scope.
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(sql);
        return block.cursor().json();
    }
    // The default condition "1" holds for every row. The id sets the order but is not selected, so
    // expected arrays list rows by ascending id without naming generated values.
    static json rows(const std::string& where = "1") {
        return query("SELECT mac, ip, name, public_key, site_id, node_id FROM device WHERE " + where +
                     " ORDER BY id");
    }
    static json tag_rows() {
        return query("SELECT site_id, node_id, mac, tag, data FROM device_tag ORDER BY mac, node_id, tag");
    }
    // The keys stand in the order of the SELECT in rows(). An ordered_json object compares as a
    // sequence, so the same pairs in another order would count as unequal.
    static json row(const json& mac, const json& ip, const json& name, const json& key, const json& site,
                    const json& node) {
        return {{"mac", mac},        {"ip", ip},        {"name", name},
                {"public_key", key}, {"site_id", site}, {"node_id", node}};
    }
};

TEST(FormatMac, NormalisesSixPairsAndRefusesTheRest) {
    const std::vector<std::pair<json, std::string>> good = {
        {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"0A-1b-2C-3d-4E-5f", "0a:1b:2c:3d:4e:5f"},
    };
    for (const auto& [mac, normal] : good) EXPECT_EQ(Device::format_mac(mac), normal) << mac;
    // Several entries have the right length of 17 characters and fail on something else: a mixed
    // separator, the letter g, a leading blank, a trailing line feed, or groups of one and three
    // digits. A check of length or of digits alone would let some of them through. The last three
    // are not text at all and must raise the same error type.
    const std::vector<json> bad = {"",
                                   "aa:bb:cc:dd:ee",
                                   "aa:bb:cc:dd:ee:ff:00",
                                   "aabbccddeeff",
                                   "aa:bb-cc:dd:ee:ff",
                                   "aa.bb.cc.dd.ee.ff",
                                   "aa:bb:cc:dd:ee:fg",
                                   " aa:bb:cc:dd:ee:f",
                                   "aa:bb:cc:dd:ee:f\n",
                                   "a:bb:cc:dd:ee:fff",
                                   42,
                                   nullptr,
                                   json::array({"aa:bb:cc:dd:ee:ff"})};
    for (const auto& mac : bad) EXPECT_THROW(Device::format_mac(mac), MacAddressError) << mac.dump();
}

TEST_F(DeviceRecord, LooksUpByMacSiteAndNodeOrByMacAlone) {
    // Row 7 is inserted ahead of row 5, so the look-up by MAC alone cannot pass by taking the row
    // that was inserted first.
    mysql(
        "INSERT INTO device (id, mac, ip, name, site_id, node_id) VALUES "
        "(7, '02:00:00:00:00:01', '10.0.0.7', 'seven', 3, 4), (5, '02:00:00:00:00:01', '10.0.0.5', NULL, 1, "
        "2), "
        "(9, '02:00:00:00:00:02', '10.0.0.9', NULL, NULL, NULL)");
    // The "after" fields are the ids the record holds once it is constructed: those of the row
    // when one is found, otherwise the given ones unchanged. MAC alone finds row 5 and so takes
    // over site 1 and node 2.
    struct Case {
        const char* name;
        json mac, site, node;
        bool exists;
        json ip, site_after, node_after;
    };
    const std::vector<Case> cases = {
        {"its site and node", kMac, 3, 4, true, "10.0.0.7", 3, 4},
        {"the other site", kMac, 1, 2, true, "10.0.0.5", 1, 2},
        {"MAC alone: lowest id", kMac, nullptr, nullptr, true, "10.0.0.5", 1, 2},
        {"a site it is not at", kMac, 1, 4, false, nullptr, 1, 4},
        {"null ids stored, one given", kOther, 1, nullptr, false, nullptr, 1, nullptr},
        {"null ids stored, none given", kOther, nullptr, nullptr, true, "10.0.0.9", nullptr, nullptr},
        {"quotes are data", "' OR '1'='1", nullptr, nullptr, false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Device device(c.mac.get<std::string>(), c.site, c.node);
        EXPECT_EQ(device.exists, c.exists);
        // The MAC stays as given even for the text with quotes, which format_mac would refuse: the
        // constructor looks it up without checking its form.
        EXPECT_EQ(device.mac, c.mac);
        EXPECT_EQ(device.ip, c.ip);
        EXPECT_EQ(device.site_id, c.site_after);
        EXPECT_EQ(device.node_id, c.node_after);
    }
    EXPECT_EQ(Device(kMac, 3, 4).name, "seven");
    // Ids must be integers or null. The text "3" is refused although site 3 has a row, and so is a
    // fraction, instead of being converted or rounded.
    EXPECT_THROW(Device(kMac, "3", 4), std::invalid_argument);
    EXPECT_THROW(Device(kMac, 3, 4.5), std::invalid_argument);
}

TEST_F(DeviceRecord, UpsertInsertsThenUpdatesOneRowPerDevice) {
    Device added(kMac, 1, 2);
    ASSERT_FALSE(added.exists);
    added.ip = "10.0.0.1";
    added.name = "printer";
    added.public_key = "key=";
    ASSERT_TRUE(added.upsert());
    EXPECT_TRUE(added.exists);
    EXPECT_EQ(rows(), json::array({row(kMac, "10.0.0.1", "printer", "key=", 1, 2)}));

    // The same device at another site is another row; a null public key
    // clears the stored one.
    Device elsewhere(kMac, 1, 3);
    elsewhere.ip = "10.0.0.2";
    ASSERT_TRUE(elsewhere.upsert());
    // The constructor loads the stored row, so the name that is not set here survives the store:
    // the expected row still says "printer".
    Device again(kMac, 1, 2);
    ASSERT_TRUE(again.exists);
    again.ip = "10.0.0.9";
    again.public_key = nullptr;
    ASSERT_TRUE(again.upsert());
    // MariaDB normally counts only rows whose values change, so an update with equal values can
    // report zero rows. That must not be taken for a failed store.
    ASSERT_TRUE(again.upsert());  // nothing changed: still stored
    EXPECT_EQ(rows(), json::array({row(kMac, "10.0.0.9", "printer", nullptr, 1, 2),
                                   row(kMac, "10.0.0.2", nullptr, nullptr, 1, 3)}));

    // Two records built before either was stored, and records without ids:
    // each device keeps one row.
    Device first(kOther), second(kOther);
    first.ip = "10.0.0.3";
    second.ip = "10.0.0.4";
    ASSERT_TRUE(first.upsert());
    ASSERT_TRUE(second.upsert());
    EXPECT_EQ(rows("mac = '02:00:00:00:00:02'"),
              json::array({row(kOther, "10.0.0.4", nullptr, nullptr, nullptr, nullptr)}));

    // A row deleted meanwhile is written again.
    mysql("DELETE FROM device WHERE mac = '02:00:00:00:00:02'");
    ASSERT_TRUE(second.upsert());
    EXPECT_EQ(rows("mac = '02:00:00:00:00:02'").size(), 1u);
}

TEST_F(DeviceRecord, AStoreTheDatabaseRefusesIsFalse) {
    mysql(
        "INSERT INTO device (id, mac, ip, site_id, node_id) VALUES "
        "(1, '02:00:00:00:00:01', '10.0.0.1', 1, 2), (2, '02:00:00:00:00:01', '10.0.0.2', NULL, NULL)");
    // Found by MAC alone (the row of site 1), then moved onto the row
    // without ids: that device has a row already.
    Device moved(kMac);
    // Confirms that the look-up took the row with id 1; otherwise the move below would not collide
    // with row 2.
    ASSERT_EQ(moved.site_id, 1);
    moved.site_id = nullptr;
    moved.node_id = nullptr;
    EXPECT_FALSE(moved.upsert());
    Device long_name(kOther, 1, 2);
    // Longer than the name column takes, so the server answers with error 1406 and no row is
    // added.
    long_name.name = std::string(300, 'n');
    EXPECT_FALSE(long_name.upsert());
    EXPECT_EQ(rows().size(), 2u);
    // The log can hold lines of other origin, so only those that begin with the upsert prefix are
    // kept. A result of rfind(prefix, 0) other than 0 means the line does not start with it.
    auto errors = vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    std::erase_if(errors, [](const std::string& line) {
        return line.rfind("ERROR | library.device.device.Device.upsert: ", 0) != 0;
    });
    // One line for each refused store, in the order of the calls. A failed upsert elsewhere in
    // this program could add to the count.
    ASSERT_EQ(errors.size(), 2u);
    // Only the beginning is compared, since the server's own wording with the key or column name
    // follows.
    EXPECT_EQ(errors[0].rfind("ERROR | library.device.device.Device.upsert: Device 02:00:00:00:00:01 "
                              "could not be stored: 1062 (23000): Duplicate entry",
                              0),
              0u)
        << errors[0];
    EXPECT_EQ(errors[1].rfind("ERROR | library.device.device.Device.upsert: Device 02:00:00:00:00:02 "
                              "could not be stored: 1406 (22001): Data too long",
                              0),
              0u)
        << errors[1];
}

TEST_F(DeviceRecord, DeleteKeepsAStaticDeviceUnlessForced) {
    // Two rows share MAC and address and differ only in the node, so a deletion that ignored the
    // node would show in the counts and results below.
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:01', '10.0.0.1', 1, 2), "
        "('02:00:00:00:00:01', '10.0.0.1', 1, 3), ('02:00:00:00:00:02', '10.0.0.2', 1, 2)");
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
        "(1, 2, '02:00:00:00:00:01', 'static', '{\"ip\": \"10.0.0.1\"}'), "
        "(1, 2, '02:00:00:00:00:01', 'bypass', '{}'), (1, 2, '02:00:00:00:00:02', 'bypass', '{}')");
    Device tagged(kMac, 1, 2);
    // A refused deletion leaves both sides alone: the record still exists and all three rows
    // remain.
    EXPECT_FALSE(tagged.delete_());
    EXPECT_TRUE(tagged.exists);
    EXPECT_EQ(rows().size(), 3u);
    // The static tag is the device's at site 1, node 2 only.
    EXPECT_TRUE(Device(kMac, 1, 3).delete_());
    // Without a static tag the record and its other tags go.
    EXPECT_TRUE(Device(kOther, 1, 2).delete_());
    // Forcing removes the static tag along with the "bypass" tag, which the empty tag table below
    // confirms.
    EXPECT_TRUE(tagged.delete_(true));
    EXPECT_FALSE(tagged.exists);
    EXPECT_EQ(rows(), json::array());
    EXPECT_EQ(tag_rows(), json::array());
    // Force does not turn a missing row into a success: the answer is false for the record just
    // deleted and for a newly built one.
    EXPECT_FALSE(tagged.delete_(true));
    EXPECT_FALSE(Device(kMac, 1, 2).delete_(true));
}

TEST_F(DeviceRecord, AddTagReplacesTheDevicesRowOfThatTag) {
    // No device row is stored in this test, so tags can be written, read and removed without one.
    Device device(kMac, 1, 2);
    const json first = {{"ip", "10.0.0.1"}, {"subnet", "10.0.0.0/24"}};
    const json second = {{"ip", "10.0.0.2"}, {"subnet", "10.0.0.0/24"}};
    EXPECT_TRUE(device.add_tag("static", first, 1, 2, true));
    EXPECT_TRUE(device.add_tag("static", second, 1, 2, true));
    EXPECT_TRUE(device.add_tag("bypass", json::object(), 1, 2, true));
    EXPECT_TRUE(device.add_tag("static", first, 1, 9, false));  // the same MAC at another node
    Device unbound(kOther);
    // In SQL, NULL = NULL is not true. A replacement that matched the ids with a plain = would
    // miss the first row and leave two for this device.
    EXPECT_TRUE(unbound.add_tag("static", first, nullptr, nullptr, true));
    EXPECT_TRUE(unbound.add_tag("static", second, nullptr, nullptr, true));
    // The data column is compared as text, so key order and the blanks after colons and commas
    // count too.
    EXPECT_EQ(tag_rows(), json::parse(R"([
        {"site_id": 1, "node_id": 2, "mac": "02:00:00:00:00:01", "tag": "bypass", "data": "{}"},
        {"site_id": 1, "node_id": 2, "mac": "02:00:00:00:00:01", "tag": "static",
         "data": "{\"ip\": \"10.0.0.2\", \"subnet\": \"10.0.0.0/24\"}"},
        {"site_id": 1, "node_id": 9, "mac": "02:00:00:00:00:01", "tag": "static",
         "data": "{\"ip\": \"10.0.0.1\", \"subnet\": \"10.0.0.0/24\"}"},
        {"site_id": null, "node_id": null, "mac": "02:00:00:00:00:02", "tag": "static",
         "data": "{\"ip\": \"10.0.0.2\", \"subnet\": \"10.0.0.0/24\"}"}])"));
    // The answer maps each tag to its parsed data and leaves out the row at node 9. The key order
    // counts here as well: "static" comes ahead of "bypass".
    EXPECT_EQ(device.tags(), (json{{"static", second}, {"bypass", json::object()}}));
    EXPECT_FALSE(device.add_tag(std::string(100, 't'), first, 1, 2, true));  // longer than the column

    EXPECT_TRUE(device.remove_tag("static", true));
    // Nothing is left to remove the second time, and that is answered with false.
    EXPECT_FALSE(device.remove_tag("static", true));
    EXPECT_EQ(device.tags(), (json{{"bypass", json::object()}}));
    EXPECT_EQ(Device(kMac, 1, 9).tags(), (json{{"static", first}}));
}

TEST_F(DeviceRecord, JsonFormIsTheAttributeMap) {
    mysql(
        "INSERT INTO device (mac, ip, name, public_key, site_id, node_id) VALUES "
        "('02:00:00:00:00:01', '10.0.0.1', 'cam', 'k=', 1, 2)");
    // The second device has no row. It still has a JSON form, with the given ids and null for the
    // rest.
    const std::vector<Device> devices = {Device(kMac, 1, 2), Device(kOther, 1, 2)};
    const json form = devices;
    // Comparing the dumped texts fixes the key order as well as the values, and shows that the
    // exists flag is not part of the form.
    EXPECT_EQ(form.dump(), json::array({row(kMac, "10.0.0.1", "cam", "k=", 1, 2),
                                        row(kOther, nullptr, nullptr, nullptr, 1, 2)})
                               .dump());
}

}  // namespace
