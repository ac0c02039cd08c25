// The device registry without a firewall rebuild: the branch-network check,
// the repeated-address clean-up, device upsert (addresses given, looked up
// in the neighbour table, or refused) and removal with its edge hand-off,
// against MariaDB, Redis, the stand-in cloud and a recording edge transport.

#include <gtest/gtest.h>

#include <algorithm>

#include "library/device/device.hpp"
#include "library/helper/errors.hpp"
#include "tests/module/device/device_fixture.hpp"

namespace device_test {
namespace {

using library::device::device::MacAddressError;
using library::helper::errors::ErrorText;
using vesk::testing::sh;

// An answer that may be nothing, as JSON (null for nothing).
json as_json(const std::optional<std::string>& value) {
    // Turning an absent answer into JSON null lets a case table hold both outcomes in one json
    // field, and gtest can print either side when they differ.
    return value ? json(*value) : json(nullptr);
}

// The four MACs are in the lower-case, colon-separated form the registry stores. The SQL texts
// below spell the same addresses out by hand, so changing a constant means changing those rows
// too.
constexpr const char* kA = "02:00:00:00:00:0a";
constexpr const char* kB = "02:00:00:00:00:0b";
constexpr const char* kC = "02:00:00:00:00:0c";
constexpr const char* kD = "02:00:00:00:00:0d";

// The statement is built by plain concatenation, so no argument may contain a single quote.
// `network`, `edge_network` and `data` must each be JSON null or a string; for any other kind
// get<std::string>() throws.
void add_interface(const std::string& name, const json& network, const json& edge_network, const json& data) {
    const auto text = [](const json& value) {
        // JSON null becomes an unquoted SQL NULL while "" becomes an empty text. The cases need
        // both: br1 has no `data` at all, br3 has an empty one.
        return value.is_null() ? std::string("NULL") : "'" + value.get<std::string>() + "'";
    };
    mysql("INSERT INTO network_interfaces (name, type, network, edge_network, data) VALUES ('" + name +
          "', 'bridge', " + text(network) + ", " + text(edge_network) + ", " + text(data) + ")");
}

// --- branch-network check

class NetworkCheck : public DeviceTest {};

// One set of rows serves all cases, so an address expected to match a late row also proves that
// the rows before it are passed over without an error.
TEST_F(NetworkCheck, AddressesAgainstTheInterfaceRowsInTableOrder) {
    add_interface("br1", "10.1.0.0/24", nullptr, nullptr);
    add_interface("tun2", "10.2.0.0/24", "172.16.2.0/24", R"({"edge_networks": ["192.168.2.0/24"]})");
    add_interface("br3", "172.16.2.0/24", nullptr, "");  // the earlier row's edge network
    // `data` is the JSON text null here, not SQL NULL. The lookups for br5 to br9 have to get past
    // this row, so neither that text nor the missing network may raise an error.
    add_interface("tun4", nullptr, "172.16.4.0/24", "null");
    add_interface("br5", "10.5.0.0/24", nullptr, "{}");
    add_interface("br6", "10.6.0.0/24", nullptr, R"({"edge_networks": []})");
    add_interface("br7", "10.7.0.0/24", nullptr, R"({"stp": true})");
    add_interface("br8", "fd00:8::/64", nullptr, R"({"edge_networks": ["fd00:88::/64"]})");
    add_interface("br9", "10.9.0.0/24", nullptr,
                  R"({"edge_networks": ["192.168.9.0/24", "192.168.99.0/24"]})");
    module::device::Device registry;
    struct Case {
        json ip;
        json result;
    };
    const std::vector<Case> cases = {
        {"10.1.0.0", "10.1.0.0"},        // first address
        {"10.1.0.255", "10.1.0.255"},    // last address
        {"10.1.1.0", nullptr},           // one past
        {"192.168.2.4", "192.168.2.4"},  // an edge network in `data`
        {"172.16.2.9", "10.2.0.9"},      // edge mapping wins over the later row's network
        {"172.16.4.9", nullptr},         // edge network without `network`: a dead end
        {"10.5.0.1", "10.5.0.1"},        // rows with empty or member-less `data`
        {"10.6.0.1", "10.6.0.1"},
        {"10.7.0.1", "10.7.0.1"},
        {"fd00:8::1", "fd00:8::1"},
        {"FD00:88:0::0001", "fd00:88::1"},  // canonical text
        {"::ffff:10.1.0.1", nullptr},       // IPv6 against IPv4 networks
        {"192.168.99.200", "192.168.99.200"},
        {"203.0.113.1", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(as_json(registry._check_ip_to_networks(c.ip)), c.result) << c.ip;
    for (const json& bad : {json("10.1.0.256"), json(""), json("10.1.0.1/32"), json(nullptr), json(7)})
        EXPECT_THROW(registry._check_ip_to_networks(bad), std::invalid_argument) << bad;
}

// Rows are interpreted one at a time during the search, so a broken row harms only the lookups
// that get as far as it. Each deletion below takes away the first broken row and exposes the next.
TEST_F(NetworkCheck, AnUnreadableRowFailsOnlyWhenReachedBeforeAMatch) {
    add_interface("br1", "10.1.0.0/24", nullptr, nullptr);
    add_interface("br2", "10.2.0.0/24", nullptr, "not json");
    add_interface("br3", "10.3.0.0/24", nullptr, R"(["10.99.0.0/24"])");
    add_interface("br4", "10.4.0.0/24", nullptr, R"({"edge_networks": ["10.44.0.0/33"]})");
    add_interface("br5", "no network", nullptr, nullptr);
    module::device::Device registry;
    // br1 matches at once, so none of the four broken rows behind it is interpreted.
    EXPECT_EQ(registry._check_ip_to_networks("10.1.0.1"), "10.1.0.1");
    EXPECT_EQ(registry._check_ip_to_networks("10.2.0.1"), "10.2.0.1");  // its network before its data
    EXPECT_THROW(registry._check_ip_to_networks("10.99.0.1"), json::parse_error);
    mysql("DELETE FROM network_interfaces WHERE name = 'br2'");
    EXPECT_THROW(registry._check_ip_to_networks("10.99.0.1"), std::invalid_argument);  // data that is no map
    mysql("DELETE FROM network_interfaces WHERE name = 'br3'");
    EXPECT_EQ(registry._check_ip_to_networks("10.4.0.1"), "10.4.0.1");
    // An IPv4 prefix length ends at 32, so the /33 in br4's list throws once the search needs that
    // list. The line above matched br4 by its own network and never got that far.
    EXPECT_THROW(registry._check_ip_to_networks("10.99.0.1"), std::invalid_argument);  // no network entry
    mysql("DELETE FROM network_interfaces WHERE name = 'br4'");
    // br5 is the only broken row left. Text that is no network throws, unlike the NULL network of
    // tun4 in the test above, which is passed over.
    EXPECT_THROW(registry._check_ip_to_networks("10.99.0.1"), std::invalid_argument);  // no network
}

// --- repeated-address clean-up

class CleanUp : public DeviceTest {};

// The clean-up goes by address across all sites. A holder is spared if it has the caller's MAC or
// if a static tag reserves the address for it.
TEST_F(CleanUp, DeletesOtherHoldersOfTheAddressAndReportsEachDeletion) {
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES "
        "('02:00:00:00:00:0a', '10.0.0.5', 2, 3), "  // own MAC
        "('02:00:00:00:00:0a', '10.0.0.5', 7, 8), "  // own MAC at another site
        "('02:00:00:00:00:0b', '10.0.0.5', 2, 3), "
        "('02:00:00:00:00:0c', '10.0.0.5', 7, 8), "  // another site
        "('02:00:00:00:00:0c', '10.0.0.5', 7, 9), "  // the same MAC on a second row
        "('02:00:00:00:00:0d', '10.0.0.5', 2, 3), "  // static: stays
        "('02:00:00:00:00:0e', '10.0.0.6', 2, 3)");
    // The tag matches device D's row in site, node and MAC, and its `data` names the contested
    // address. That is what keeps D's row through both clean-ups.
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (2, 3, '02:00:00:00:00:0d', "
        "'static', "
        "'{\"ip\": \"10.0.0.5\"}')");
    module::device::Device registry;
    registry._check_for_repeated_ips("10.0.0.5", kA);
    // Both rows of A survive although they belong to different sites, because the exemption goes
    // by MAC alone. The last row survives because it holds another address.
    EXPECT_EQ(devices(),
              json::array({device(kA, "10.0.0.5", 2, 3), device(kA, "10.0.0.5", 7, 8),
                           device(kD, "10.0.0.5", 2, 3), device("02:00:00:00:00:0e", "10.0.0.6", 2, 3)}));
    // One event for each deletion, with the deleted row's own site and node.
    std::vector<std::string> removed;
    // Each event is flattened to "word mac site/node user", for example "remove 02:00:00:00:00:0b
    // 2/3 null", so one comparison covers all its fields. dump() shows ids as bare numbers, so an
    // id sent as text would appear in quotes and fail.
    for (const auto& body : events())
        removed.push_back(body["event"].get<std::string>() + " " + body["mac"].get<std::string>() + " " +
                          body["site_id"].dump() + "/" + body["node_id"].dump() + " " +
                          body["user_id"].dump());
    // Sorting keeps the check independent of the order in which the holders are deleted.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"remove 02:00:00:00:00:0b 2/3 null",
                                                 "remove 02:00:00:00:00:0c 7/8 null",
                                                 "remove 02:00:00:00:00:0c 7/9 null"}));
    const auto lines = info_lines();
    const std::string deleted =
        "INFO | module.device._check_for_repeated_ips: Device deleted in database. Mac address: ";
    // Two lines are expected because C held the address on two rows, 7/8 and 7/9, and each row is
    // deleted and logged separately.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), deleted + kC), 2);
    EXPECT_TRUE(logged(deleted + kB));
    EXPECT_FALSE(logged(deleted + kD));
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "INFO | module.Device.upsert: the event related to a device removing to the network has "
                   "been sent to the cloud."),
        3);

    // Without a MAC every holder goes, the caller's own included; the static one stays.
    registry._check_for_repeated_ips("10.0.0.5");
    // Without a MAC to exempt, both rows of A are deleted as well. Only the static holder and the
    // row with the other address remain.
    EXPECT_EQ(devices(),
              json::array({device(kD, "10.0.0.5", 2, 3), device("02:00:00:00:00:0e", "10.0.0.6", 2, 3)}));
    // The earlier calls have sent events already. Dropping them makes the check below speak only
    // for the last call, where nobody holds 10.0.0.99.
    cloud_.clear();
    registry._check_for_repeated_ips("10.0.0.99", kA);
    EXPECT_TRUE(events().empty());
}

// A holder stored without site and node is deleted by its own row, not as
// the first stored device of its MAC, which may be another site's.
TEST_F(CleanUp, AHolderWithoutSiteAndNodeIsDeletedByItsRow) {
    // Both rows share one MAC. The 7/8 row holds a different address and must survive, so a
    // deletion that searched by MAC alone could hit the wrong one.
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0c', '10.0.0.9', 7, 8), "
        "('02:00:00:00:00:0c', '10.0.0.5', NULL, NULL)");
    module::device::Device registry;
    registry._check_for_repeated_ips("10.0.0.5", kA);
    EXPECT_EQ(devices(), json::array({device(kC, "10.0.0.9", 7, 8)}));
}

TEST_F(CleanUp, AFailedEventIsLoggedAndTheCleanUpGoesOn) {
    // Every event posted from here on is answered with status 500, so the clean-up has to carry on
    // without the cloud.
    cloud_.on("POST", "/event", CannedReply{500, "{}"});
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.0.0.5', 2, 3), "
        "('02:00:00:00:00:0c', '10.0.0.5', NULL, NULL)");
    module::device::Device registry;
    registry._check_for_repeated_ips("10.0.0.5", kA);
    // Both rows are gone although neither event got through: deletion does not depend on
    // reporting.
    EXPECT_EQ(devices(), json::array());
    // The posted event failed; the one without ids could not be built.
    EXPECT_EQ(event_words(), (std::vector<std::string>{"remove " + std::string(kB)}));
    const auto errors = error_lines();
    // This has to be an ASSERT, since errors[0] and errors[1] are read below and would be out of
    // range with fewer lines.
    ASSERT_EQ(errors.size(), 2u);
    const std::string failed = "ERROR | module.Device.upsert: The \"remove\" event of device ";
    // rfind(start, 0) == 0 is a prefix test. It leaves the end of each message open, and searching
    // all lines leaves their order open too.
    const auto has = [&](const std::string& start) {
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has(failed + kB + " could not be sent to the cloud: cloud request failed")) << errors[0];
    // The prefix stops before the reason, so only the fact of the failure is pinned here, not the
    // wording for an event that could not be built.
    EXPECT_TRUE(has(failed + kC + " could not be sent to the cloud: ")) << errors[1];
}

// --- upsert

class Upsert : public DeviceTest {
protected:
    void TearDown() override {
        // Network links are kernel state and would outlive the test, making the next "ip link add"
        // fail. The commands are joined by semicolons and their errors discarded, because most
        // tests here create no links and a failed deletion must not stop the others.
        sh("ip link del dvbr0 2>/dev/null; ip link del dvtap0 2>/dev/null; ip link del dvbr1 2>/dev/null");
        DeviceTest::TearDown();
    }
    // Bridges dvbr0 (with the tap port dvtap0) and dvbr1 whose neighbour
    // tables know device A at 10.30.0.10 and device B at 10.31.0.11.
    static void neighbours() {
        // The order matters: a link must exist before it can be attached, brought up or given an
        // address. The permanent entries need no real neighbour to answer and do not expire during
        // the test. Creating links needs network administration rights.
        for (const char* command :
             {"ip link add dvbr0 type bridge", "ip tuntap add dvtap0 mode tap",
              "ip link set dvtap0 master dvbr0", "ip link set dvtap0 up", "ip link set dvbr0 up",
              "ip addr add 10.30.0.1/24 dev dvbr0", "ip link add dvbr1 type bridge", "ip link set dvbr1 up",
              "ip addr add 10.31.0.1/24 dev dvbr1",
              "ip neigh replace 10.30.0.10 lladdr 02:00:00:00:00:0a dev dvbr0 nud permanent",
              "ip neigh replace 10.31.0.11 lladdr 02:00:00:00:00:0b dev dvbr1 nud permanent"}) {
            const auto result = sh(command);
            // The first failed command ends the set-up and prints its output, so later commands do
            // not bury the cause under follow-up errors.
            ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
        }
    }
};

TEST_F(Upsert, StoresNewAndExistingDevices) {
    mysql(
        "INSERT INTO device (mac, ip, name, public_key, site_id, node_id) VALUES "
        "('02:00:00:00:00:0b', '10.0.0.2', 'laptop', 'key-b=', 2, 3)");
    struct Case {
        const char* name;
        json kwargs;
        json result;
        json rows;  // of the device's MAC
        json active;
    };
    // The cases run in order on one database: the third finds B as the second left it. An existing
    // device gets no active document, hence the empty objects. Ids may come as text, even with a
    // leading space, so " 12" is stored as 12.
    const std::vector<Case> cases = {
        {"new, address given",
         {{"mac", "02:00:00:00:00:0A"},
          {"ip", "10.0.0.1"},
          {"site_id", 2},
          {"node_id", 3},
          {"name", "cam"},
          {"public_key", "key-a="},
          {"user_id", 12}},
         true,
         {device(kA, "10.0.0.1", 2, 3, "cam", "key-a=")},
         {{"10.0.0.1", {{"mac", kA}, {"user_id", nullptr}, {"group_id", nullptr}}}}},
        {"existing: no name keeps the name, no key clears the key",
         {{"mac", kB}, {"ip", "10.0.0.22"}, {"site_id", 2}, {"node_id", 3}},
         true,
         {device(kB, "10.0.0.22", 2, 3, "laptop")},
         json::object()},
        {"existing: a name is written",
         {{"mac", kB}, {"ip", "10.0.0.22"}, {"site_id", "2"}, {"node_id", "3"}, {"name", "work laptop"}},
         true,
         {device(kB, "10.0.0.22", 2, 3, "work laptop")},
         json::object()},
        {"ids as text, IPv6 in canonical form",
         {{"mac", kC}, {"ip", "2001:DB8:0::0001"}, {"site_id", " 12"}, {"node_id", "13"}},
         true,
         {device(kC, "2001:db8::1", 12, 13)},
         {{"2001:db8::1", {{"mac", kC}, {"user_id", nullptr}, {"group_id", nullptr}}}}},
    };
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Documents are keyed by address and would pile up over the cases. Flushing first makes
        // active_documents() show only what this case wrote.
        kv("active_device").execute_command({"FLUSHDB"});
        json kwargs = c.kwargs;
        EXPECT_EQ(registry.upsert(kwargs), c.result);
        // The first case passes its MAC in upper case, so the query has to use the normalised form
        // under which the row is stored.
        const std::string mac = library::device::device::Device::format_mac(c.kwargs["mac"]);
        EXPECT_EQ(
            query("SELECT mac, ip, name, public_key, site_id, node_id FROM device WHERE mac = '" + mac + "'"),
            c.rows);
        EXPECT_EQ(active_documents(), c.active);
    }
    // Without is_device_request the cloud hears nothing.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(logged("INFO | module.device.upsert: Device is exists in database."));
    EXPECT_TRUE(
        logged("INFO | module.device.upsert: Adding 02:00:00:00:00:0a with ip 10.0.0.1 and name cam and "
               "public key key-a="));
    // A value absent from the request is logged as None. The line shows what was asked for, not
    // what is stored: B keeps the name "laptop".
    EXPECT_TRUE(
        logged("INFO | module.device.upsert: Updating 02:00:00:00:00:0b with ip 10.0.0.22 and name None "
               "and public key None"));
}

TEST_F(Upsert, ADeviceRequestTellsTheCloudOfTheStoredDevice) {
    module::device::Device registry;
    EXPECT_EQ(registry.upsert({{"mac", kA},
                               {"ip", "10.0.0.1"},
                               {"site_id", 2},
                               {"node_id", 3},
                               {"name", "cam"},
                               {"user_id", "12"},
                               {"public_key", "no-such-peer="},
                               {"is_device_request", true}}),
              true);
    // The number 1 counts as true for is_device_request. A is already stored by now, so this call
    // shows that an update is reported as well as a first insertion.
    EXPECT_EQ(
        registry.upsert(
            {{"mac", kA}, {"ip", "10.0.0.3"}, {"site_id", 2}, {"node_id", 3}, {"is_device_request", 1}}),
        true);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["event"], "new");
    EXPECT_EQ(sent[0]["ip"], "10.0.0.1");
    EXPECT_EQ(sent[0]["name"], "cam");
    // The request gave the user as the text "12", and the event carries it as a number. The second
    // request named no user, so its event has null.
    EXPECT_EQ(sent[0]["user_id"], 12);
    EXPECT_EQ(sent[0]["public_ip"], nullptr);
    EXPECT_EQ((json{sent[0]["site_id"], sent[0]["node_id"]}), (json{2, 3}));
    EXPECT_EQ(sent[1]["ip"], "10.0.0.3");
    EXPECT_EQ(sent[1]["user_id"], nullptr);
    // The document of a new device has no user, whatever the request says.
    EXPECT_EQ(active_documents()["10.0.0.1"],
              (json{{"mac", kA}, {"user_id", nullptr}, {"group_id", nullptr}}));
    EXPECT_TRUE(
        logged("INFO | module.Device.upsert: the event related to a new device connecting to the network "
               "has been sent to the cloud"));
}

TEST_F(Upsert, AnUpdateClearsTheAddressFromOthersOnlyOnceStored) {
    // Device A has two rows, one with site and node and one with neither, while B and C hold the
    // address that is about to be fought over.
    mysql(
        "INSERT INTO device (id, mac, ip, site_id, node_id) VALUES "
        "(1, '02:00:00:00:00:0a', '10.0.0.1', 2, 3), (2, '02:00:00:00:00:0a', '10.0.0.9', NULL, NULL), "
        "(3, '02:00:00:00:00:0b', '10.0.0.5', 2, 3), (4, '02:00:00:00:00:0c', '10.0.0.5', 7, 8)");
    module::device::Device registry;
    // A new device taking a held address deletes nothing.
    EXPECT_EQ(registry.upsert({{"mac", kD}, {"ip", "10.0.0.5"}, {"site_id", 2}, {"node_id", 3}}), true);
    // The three holders are B, C and the newly stored D. Insertion leaves duplicates standing;
    // only a successful update clears them.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM device WHERE ip = '10.0.0.5'")[0]["n"], 3);
    // Found by MAC alone, the update would move the row onto the device's
    // row without ids: the store fails and the other holders stay.
    EXPECT_EQ(registry.upsert({{"mac", kA}, {"ip", "10.0.0.5"}}), nullptr);
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM device WHERE ip = '10.0.0.5'")[0]["n"], 3);
    // The insertion did not ask for an event, and the failed update deleted nobody, so nothing has
    // been reported so far.
    EXPECT_TRUE(events().empty());
    // Stored: the other holders of every site go, each reported.
    EXPECT_EQ(registry.upsert({{"mac", kA}, {"ip", "10.0.0.5"}, {"site_id", 2}, {"node_id", 3}}), true);
    EXPECT_EQ(devices(),
              json::array({device(kA, "10.0.0.9", nullptr, nullptr), device(kA, "10.0.0.5", 2, 3)}));
    auto removed = event_words();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"remove " + std::string(kB), "remove " + std::string(kC),
                                                 "remove " + std::string(kD)}));
}

TEST_F(Upsert, AddressLookedUpInTheNeighbourTable) {
    neighbours();
    struct Case {
        const char* name;
        json mac, interface;
        json result;
        const char* line;
    };
    // The neighbour entries belong to the bridges, so asking for dvtap0 has to lead to its bridge
    // dvbr0. B is known only on dvbr1: a search of all interfaces finds it, a search from dvtap0
    // does not, and the result is then null.
    const std::vector<Case> cases = {
        {"on the tap port's bridge", kA, "dvtap0", true,
         "No ip provided for device upsert. Mac Address: 02:00:00:00:00:0a, Interface: dvtap0"},
        {"on all interfaces", kB, nullptr, true,
         "No ip or interface provided for device upsert. Mac Address: 02:00:00:00:00:0b"},
        {"not on that interface", kB, "dvtap0", nullptr,
         "No ip provided for device upsert. Mac Address: 02:00:00:00:00:0b, Interface: dvtap0"},
        {"unknown everywhere", kC, nullptr, nullptr,
         "No ip or interface provided for device upsert. Mac Address: 02:00:00:00:00:0c"},
        {"a hostile interface", kC, "dvtap0; touch /tmp/dv-owned", nullptr,
         "No ip provided for device upsert. Mac Address: 02:00:00:00:00:0c, Interface: dvtap0; touch "
         "/tmp/dv-owned"},
    };
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty address is what starts the lookup. A blank " " does not; it is refused as an
        // address in the next test.
        json kwargs = {{"mac", c.mac}, {"ip", ""}, {"site_id", 2}, {"node_id", 3}};
        // The key is left out altogether for a null interface, which makes upsert search every
        // interface and log the other message.
        if (!c.interface.is_null()) kwargs["interface"] = c.interface;
        EXPECT_EQ(registry.upsert(kwargs), c.result);
        EXPECT_TRUE(logged(std::string("INFO | module.device.upsert: ") + c.line));
    }
    // The file would appear only if the interface name had reached a shell as a command. It must
    // not exist beforehand, or this check fails for the wrong reason.
    EXPECT_FALSE(fs::exists("/tmp/dv-owned"));
    EXPECT_EQ(devices(), json::array({device(kA, "10.30.0.10", 2, 3), device(kB, "10.31.0.11", 2, 3)}));
    // The lookups that found nothing leave this line, and no row was stored for them, as the
    // device list above shows.
    EXPECT_TRUE(logged("INFO | module.device.upsert: IP Address: None"));
    // A given address is used as it is, interface or not.
    EXPECT_EQ(registry.upsert(
                  {{"mac", kB}, {"ip", "10.0.0.7"}, {"interface", "dvtap0"}, {"site_id", 2}, {"node_id", 3}}),
              true);
    EXPECT_EQ(query("SELECT ip FROM device WHERE mac = '02:00:00:00:00:0b'")[0]["ip"], "10.0.0.7");
}

TEST_F(Upsert, NoUsableAddressWritesNothing) {
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.0.0.2', 2, 3)");
    // The snapshot contains B's row, so comparing with it later proves that no row was added for A
    // and that B's was not altered.
    const json before = devices();
    module::device::Device registry;
    for (const json& ip : {json("null"), json(" "), json("None"), json("10.0.0.1\n-A INPUT"), json("$(id)"),
                           json("-1"), json("10.0.0.256"), json("10.0.0.1 "), json("10.0.0.0/24")}) {
        for (const char* mac : {kA, kB}) {
            SCOPED_TRACE(ip.dump() + " for " + mac);
            EXPECT_EQ(registry.upsert({{"mac", mac},
                                       {"ip", ip},
                                       {"site_id", 2},
                                       {"node_id", 3},
                                       {"is_device_request", true},
                                       {"rebuild", true}}),
                      nullptr);
        }
    }
    EXPECT_EQ(devices(), before);
    EXPECT_EQ(active_documents(), json::object());
    EXPECT_TRUE(events().empty());
    // A refused address reaches the log as JSON text, on one line.
    EXPECT_TRUE(logged(R"(INFO | module.device.upsert: IP Address: "10.0.0.1\n-A INPUT")"));
}

TEST_F(Upsert, RequestsItRefuses) {
    module::device::Device registry;
    // The lambda turns each kind of refusal into a text that one comparison can check. Handlers
    // are tried from the top, so a MacAddressError is named as such before the broader
    // std::invalid_argument is considered. Any other exception escapes and fails the test.
    const auto code_of = [&](json kwargs) -> std::string {
        try {
            registry.upsert(kwargs);
        } catch (const ErrorText& error) {
            return error.code() + ": " + error.text();
        } catch (const MacAddressError&) {
            return "not a MAC";
        } catch (const std::invalid_argument&) {
            return "not an integer";
        }
        // Reaching this point means that nothing was thrown, so a request wrongly let through
        // shows up as "accepted" in the failed comparison.
        return "accepted";
    };
    EXPECT_EQ(code_of({{"mac", 42}, {"ip", "10.0.0.1"}}),
              "e_field001: Mac Address must be a string, not integer");
    EXPECT_EQ(code_of({{"mac", json::array({kA})}}), "e_field001: Mac Address must be a string, not list");
    // A missing MAC is reported just like a null one. An empty text, by contrast, passes the type
    // check and fails only as a MAC.
    EXPECT_EQ(code_of({{"ip", "10.0.0.1"}}), "e_field001: Mac Address must be a string, not null");
    EXPECT_EQ(code_of({{"mac", ""}, {"ip", "10.0.0.1"}}), "not a MAC");
    EXPECT_EQ(code_of({{"mac", "02:00:00:00:00"}, {"ip", "10.0.0.1"}}), "not a MAC");
    EXPECT_EQ(code_of({{"mac", kA}, {"ip", 167772161}}),
              "e_field001: IP Address must be a string, not integer");
    EXPECT_EQ(code_of({{"mac", kA}, {"ip", "10.0.0.1"}, {"site_id", "two"}}), "not an integer");
    // The id conversion comes first.
    EXPECT_EQ(code_of({{"mac", 42}, {"node_id", "x"}}), "not an integer");
    EXPECT_EQ(devices(), json::array());
    EXPECT_TRUE(events().empty());
}

TEST_F(Upsert, ACloudThatFailsDoesNotStopTheLocalSteps) {
    cloud_.on("POST", "/event", CannedReply{500, "{}"});
    module::device::Device registry;
    EXPECT_EQ(
        registry.upsert(
            {{"mac", kA}, {"ip", "10.0.0.1"}, {"site_id", 2}, {"node_id", 3}, {"is_device_request", true}}),
        true);
    // The cloud answers normally again, so the second failure can come only from the request
    // itself: the user "x" is no number and the event cannot be built. The device is stored all
    // the same, whereas a bad site id makes upsert throw.
    cloud_.on("POST", "/event", CannedReply{200, "{}"});
    EXPECT_EQ(registry.upsert({{"mac", kB},
                               {"ip", "10.0.0.2"},
                               {"site_id", 2},
                               {"node_id", 3},
                               {"user_id", "x"},
                               {"is_device_request", true}}),
              true);
    EXPECT_EQ(devices(), json::array({device(kA, "10.0.0.1", 2, 3), device(kB, "10.0.0.2", 2, 3)}));
    EXPECT_EQ(active_documents().size(), 2u);
    EXPECT_EQ(event_words(), (std::vector<std::string>{"new " + std::string(kA)}));  // the 500, then nothing
    const auto errors = error_lines();
    ASSERT_EQ(errors.size(), 2u);
    // The errors are expected in the order of the calls, A's rejected event before B's unbuilt
    // one. Only the start of each line is compared, since the reasons differ.
    for (const auto& [line, mac] : {std::pair{errors[0], kA}, std::pair{errors[1], kB}})
        EXPECT_EQ(line.rfind("ERROR | module.Device.upsert: The \"new\" event of device " + std::string(mac) +
                                 " could not be sent to the cloud: ",
                             0),
                  0u)
            << line;
    // The success line must be missing for both calls, so it may be written only after the cloud
    // has accepted an event.
    EXPECT_FALSE(
        logged("INFO | module.Device.upsert: the event related to a new device connecting to the network "
               "has been sent to the cloud"));
}

// --- remove

class Remove : public DeviceTest {};

TEST_F(Remove, DeletesTheRecordReportsItAndHandsOtherNodesDevicesOn) {
    struct Case {
        const char* name;
        json kwargs;
        json result;
        std::vector<std::string> events;
        std::vector<json> edge;
    };
    // The expected task goes to the node that holds the device, from node 3. It always carries
    // force, even when the request did not: B's removal below has no force, yet its task says
    // true.
    const auto removal = [](const char* mac, long long node) {
        return json{{"receiver_id", node},
                    {"sender_id", 3},
                    {"method", "device.remove"},
                    {"data", {{"mac", mac}, {"force", true}}}};
    };
    // The order of the cases matters. "No record" relies on the first case having deleted A at
    // 2/3, and the forced removal relies on the refused one having left D in place. A task is
    // expected only where site and node both differ from 2 and 3; 2/9 and 5/3 give none.
    const std::vector<Case> cases = {
        {"this node's device",
         {{"mac", kA}, {"site_id", 2}, {"node_id", 3}, {"is_device_request", true}},
         true,
         {"remove 02:00:00:00:00:0a"},
         {}},
        {"another site and node", {{"mac", kB}, {"site_id", 5}, {"node_id", 9}}, true, {}, {removal(kB, 9)}},
        {"the ids as text",
         {{"mac", "02-00-00-00-00-0C"}, {"site_id", "5"}, {"node_id", "9"}},
         true,
         {},
         {removal(kC, 9)}},
        {"another node of this site", {{"mac", kA}, {"site_id", 2}, {"node_id", 9}}, true, {}, {}},
        {"this node's id at another site", {{"mac", kA}, {"site_id", 5}, {"node_id", 3}}, true, {}, {}},
        {"no record",
         {{"mac", kA}, {"site_id", 2}, {"node_id", 3}, {"is_device_request", true}},
         false,
         {},
         {}},
        {"static, not forced",
         {{"mac", kD}, {"site_id", 5}, {"node_id", 9}, {"is_device_request", true}},
         false,
         {},
         {}},
        {"static, forced",
         {{"mac", kD}, {"site_id", 5}, {"node_id", 9}, {"force", true}, {"is_device_request", 1}},
         true,
         {"remove 02:00:00:00:00:0d"},
         {removal(kD, 9)}},
    };
    // A is stored three times with one address, so each removal of A has to pick its row by site
    // and node. Deleting by MAC alone would make the later cases find no record.
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '10.0.0.1', 2, 3), "
        "('02:00:00:00:00:0a', '10.0.0.1', 2, 9), ('02:00:00:00:00:0a', '10.0.0.1', 5, 3), "
        "('02:00:00:00:00:0b', '10.0.0.2', 5, 9), ('02:00:00:00:00:0c', '10.0.0.3', 5, 9), "
        "('02:00:00:00:00:0d', '10.0.0.4', 5, 9)");
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES (5, 9, '02:00:00:00:00:0d', "
        "'static', "
        "'{\"ip\": \"10.0.0.4\"}')");
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.clear();
        // Edge tasks are not cleared between cases as the cloud's events are, so the count so far
        // marks where this case's tasks begin.
        const auto edge_before = edge_tasks().size();
        json kwargs = c.kwargs;
        // Every case switches the rebuild off explicitly, which keeps the firewall out of this
        // test.
        kwargs["rebuild"] = false;
        EXPECT_EQ(registry.remove(kwargs), c.result);
        EXPECT_EQ(event_words(), c.events);
        const auto edge = edge_tasks();
        EXPECT_EQ(std::vector<json>(edge.begin() + static_cast<long>(edge_before), edge.end()), c.edge);
    }
    EXPECT_EQ(devices(), json::array());
    const auto sent = events();
    // Only the last case's event is left, because the cloud is cleared at the start of each case.
    // It carries the ids of the removed device, 5 and 9.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((json{sent[0]["site_id"], sent[0]["node_id"], sent[0]["public_ip"]}), (json{5, 9, nullptr}));
    EXPECT_TRUE(logged("INFO | module.Device.remove_device: DEVICE 02:00:00:00:00:0c REMOVED"));
    EXPECT_TRUE(
        logged("INFO | module.Device.remove_device: the event related to a device removing to the network "
               "has been sent to the cloud."));
    // The table held only D's static tag, so a count of zero shows that the forced removal took
    // the tag along with the device.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM device_tag")[0]["n"], 0);
}

TEST_F(Remove, RefusesWhatIsNoMacAndLeavesTheDocuments) {
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '10.0.0.1', 2, 3)");
    kv("active_device")
        .json_set("10.0.0.1", ".", json{{"mac", kA}, {"user_id", nullptr}, {"group_id", nullptr}});
    module::device::Device registry;
    // A MAC of the wrong type, a text that is no MAC and an id that is no number fail with three
    // different exceptions. The row count below shows that all three are raised before anything is
    // deleted.
    EXPECT_THROW(registry.remove({{"mac", 42}, {"site_id", 2}, {"node_id", 3}}), ErrorText);
    EXPECT_THROW(registry.remove({{"mac", "not a mac"}, {"site_id", 2}, {"node_id", 3}}), MacAddressError);
    EXPECT_THROW(registry.remove({{"mac", kA}, {"site_id", "two"}, {"node_id", 3}}), std::invalid_argument);
    EXPECT_EQ(devices().size(), 1u);
    // A null rebuild is accepted and the row is deleted, yet the active document written above
    // stays. Without a rebuild, remove leaves the documents alone.
    EXPECT_EQ(registry.remove({{"mac", kA}, {"site_id", 2}, {"node_id", 3}, {"rebuild", nullptr}}), true);
    EXPECT_EQ(active_documents().size(), 1u);
}

// --- queries

class Queries : public DeviceTest {
protected:
    // Order and duplicates are kept, so a MAC found twice is listed twice. Callers sort the result
    // where the order is not fixed.
    static json macs(const std::vector<module::device::DeviceInstance>& records) {
        json list = json::array();
        for (const auto& record : records) list.push_back(record.mac);
        return list;
    }
};

TEST_F(Queries, DevicesByTagMatchTheTagLiterally) {
    // Both texts carry quotes that would end a string literal if pasted into a query. The first is
    // really stored as a tag, with its quotes doubled in the SQL below, and the second is only
    // searched for.
    const std::string odd = "it's' OR '1'='1";
    const std::string words = "static\"; DELETE FROM device_tag; --";
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '10.0.0.1', 2, 3), "
        "('02:00:00:00:00:0b', '10.0.0.2', 2, 3)");
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
        "(2, 3, '02:00:00:00:00:0a', 'static', '{}'), (5, 9, '02:00:00:00:00:0a', 'static', '{}'), "
        "(2, 3, 'AA-BB-CC-00-00-01', 'static', '{}'), "
        "(2, 3, '02:00:00:00:00:0b', 'it''s'' OR ''1''=''1', '{}'), "
        "(2, 3, '02:00:00:00:00:0c', 'bypass', '{}')");
    module::device::Device registry;
    const auto tagged = [&registry](const json& tag) {
        return registry.get_devices_by_tag(json{{"payload", {{"data", {{"tag", tag}}}}}});
    };
    // One record per row, across nodes, each MAC as stored.
    const auto statics = tagged("static");
    // The answer is optional and is dereferenced next, so the test has to stop here if it is
    // empty.
    ASSERT_TRUE(statics);
    json seen = macs(*statics);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (json{kA, kA, "AA-BB-CC-00-00-01"}));
    for (const auto& record : *statics) {
        if (record.mac == kA) {
            // Both records of A carry the device row at 2/3, even the one whose tag belongs to
            // 5/9, since no device is stored there.
            EXPECT_EQ(record.attributes(), device(kA, "10.0.0.1", 2, 3));
        } else {
            // The dashed MAC has a tag but no device row. It still yields a record, marked as not
            // existing, rather than being left out.
            EXPECT_FALSE(record.exists);
        }
    }

    const auto quoted = tagged(odd);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(macs(*quoted), (json{kB}));
    // When no tag matches, the answer is empty, not a list of length zero. An empty tag is
    // searched for like any other text, while null and numbers are refused below.
    for (const json& none : {json(words), json("guest"), json("")}) {
        EXPECT_FALSE(tagged(none).has_value()) << none;
    }
    // All five tags are still there, so the DELETE inside the searched text was compared as text
    // and not run.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM device_tag")[0]["n"], 5);

    EXPECT_THROW(tagged(nullptr), ErrorText);
    EXPECT_THROW(tagged(5), ErrorText);
    EXPECT_THROW(registry.get_devices_by_tag(json{{"payload", json::object()}}), std::exception);
}

TEST_F(Queries, AllDevices) {
    module::device::Device registry;
    EXPECT_TRUE(registry.get_all_device_objects().empty());
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '10.0.0.1', 2, 3), "
        "('02:00:00:00:00:0a', '10.0.0.9', 5, 9), ('02-00-00-00-00-0B', '10.0.0.2', 2, 3)");
    const auto records = registry.get_all_device_objects();
    ASSERT_EQ(records.size(), 3u);
    json seen = json::array();
    for (const auto& record : records) seen.push_back(record.mac);
    std::sort(seen.begin(), seen.end());
    // There is one record per row, with A listed twice and the dashed MAC left as stored. It sorts
    // first because '-' comes before ':' in ASCII.
    EXPECT_EQ(seen, (json{"02-00-00-00-00-0B", kA, kA}));
}

TEST_F(Queries, StaticAddressesOfASiteAndNode) {
    module::device::Device registry;
    EXPECT_EQ(registry.get_list_of_static_ips(2, 3), json::array());
    // Of the six rows, three are static tags at 2/3. The others differ in tag, node or site and
    // must not appear in the list.
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
        "(2, 3, '02:00:00:00:00:0a', 'static', '{\"ip\": \"10.0.0.1\", \"subnet\": \"10.0.0.0/24\"}'), "
        "(2, 3, '02:00:00:00:00:0b', 'static', '{\"subnet\": \"10.0.0.0/24\"}'), "
        "(2, 3, '02:00:00:00:00:0c', 'bypass', '{\"ip\": \"10.0.0.7\"}'), "
        "(2, 9, '02:00:00:00:00:0c', 'static', '{\"ip\": \"10.0.0.8\"}'), "
        "(5, 3, '02:00:00:00:00:0c', 'static', '{\"ip\": \"10.0.0.9\"}'), "
        "(2, 3, '02:00:00:00:00:0d', 'static', '{\"ip\": \"10.0.0.1\"}')");
    json got = registry.get_list_of_static_ips(2, 3);
    std::sort(got.begin(), got.end());
    // A static tag without an address contributes null, and a repeated address is listed twice.
    // JSON ordering puts null before strings, so null comes first after sorting.
    EXPECT_EQ(got, (json{nullptr, "10.0.0.1", "10.0.0.1"}));
    EXPECT_EQ(registry.get_list_of_static_ips(5, 9), json::array());

    // The quotes are part of each value so that NULL can stand unquoted. The four cases are text
    // that is not JSON, JSON that is not an object, no value and an empty value.
    for (const char* bad : {"'not json'", "'[1]'", "NULL", "''"}) {
        // The previous round's row is removed first, so each bad value is the only one present
        // when it is tried.
        mysql("DELETE FROM device_tag WHERE mac = '02:00:00:00:00:0e'");
        mysql(std::string("INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
                          "(2, 3, '02:00:00:00:00:0e', 'static', ") +
              bad + ")");
        // One unreadable tag makes the whole list for its site and node fail instead of being
        // skipped. The next line shows that another site's list is unaffected.
        EXPECT_ANY_THROW(registry.get_list_of_static_ips(2, 3)) << bad;
        EXPECT_EQ(registry.get_list_of_static_ips(5, 3), json::array({"10.0.0.9"}));
    }
}

TEST_F(Queries, OneDevice) {
    mysql(
        "INSERT INTO device (mac, ip, name, public_key, site_id, node_id) VALUES "
        "('02:00:00:00:00:0a', '10.0.0.1', 'printer', 'key-a=', 12, 3)");
    module::device::Device registry;
    // get_device takes a whole event and reads its arguments from payload.data, so this wrapper
    // builds that envelope around them.
    const auto asked = [](const json& data) { return json{{"id", "ev-1"}, {"payload", {{"data", data}}}}; };
    const json printer = device(kA, "10.0.0.1", 12, 3, "printer", "key-a=");
    EXPECT_EQ(registry.get_device(asked({{"mac", kA}, {"site_id", 12}, {"node_id", 3}})), printer);
    // A dashed, upper-case MAC and ids given as text find the same row as the normal forms.
    EXPECT_EQ(registry.get_device(asked({{"mac", "02-00-00-00-00-0A"}, {"site_id", "12"}, {"node_id", "3"}})),
              printer);
    // Not recorded: null, and nothing logged.
    EXPECT_EQ(registry.get_device(asked({{"mac", kB}, {"site_id", 12}, {"node_id", 3}})), nullptr);
    // The MAC is stored, but at site 12. Asking for it at site 2 finds nothing, so site and node
    // are part of the search.
    EXPECT_EQ(registry.get_device(asked({{"mac", kA}, {"site_id", 2}, {"node_id", 3}})), nullptr);
    EXPECT_EQ(error_lines(), std::vector<std::string>{});

    // Its own failures: logged and null.
    EXPECT_EQ(registry.get_device(asked({{"mac", kA}, {"site_id", "abc"}, {"node_id", 3}})), nullptr);
    EXPECT_EQ(registry.get_device(json{{"id", "ev-1"}}), nullptr);
    EXPECT_EQ(registry.get_device(asked({{"site_id", 12}, {"node_id", 3}})), nullptr);
    const auto errors = error_lines();
    ASSERT_EQ(errors.size(), 3u);
    // Three failures with different causes share one opening text. The cause that follows it is
    // left open, so only the prefix is compared.
    for (const auto& line : errors)
        EXPECT_EQ(line.rfind("ERROR | Device: Error while getting is device.Err:", 0), 0u) << line;
}

}  // namespace
}  // namespace device_test
