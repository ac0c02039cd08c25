// Stale-client removal against the kernel's neighbour table: a bridge with a
// tap port in the sandbox's network (these tests run alone), neighbour
// entries made stale or permanent by hand, an absent address that the ping
// drives to FAILED, and hostile rows that must run nothing.
//
// The bridge's row holds 10.76.0.0/14. Addresses in 10.78.0.0/24 have a
// neighbour entry on the bridge but no route, so their pings fail at once
// and leave the entry as it was made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "tests/service/services_fixture.hpp"

namespace services_test {
namespace {

using vesk::testing::sh;

constexpr const char* kBridge = "svbr0";

// Each test adds device rows and neighbour entries, runs one or more passes and reads the outcome
// in two places: the stored counter documents and the calls noted by the recording registry.
class StaleClients : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        // The order matters: the bridge must exist before the tap can become its port. A failing
        // command ends the set-up here with its own output.
        for (const char* command : {"ip link add svbr0 type bridge", "ip tuntap add svtap0 mode tap",
                                    "ip link set svtap0 master svbr0", "ip link set svtap0 up",
                                    "ip link set svbr0 up", "ip addr add 10.77.0.1/24 dev svbr0"}) {
            const auto result = sh(command);
            ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
        }
        mysql(
            "INSERT INTO network_interfaces (name, type, network) VALUES "
            "('svwan', 'wan', '10.78.0.0/24'), ('svvlan', 'vlan', NULL), ('svbr0', 'bridge', "
            "'10.76.0.0/14'), "
            "('svbr9', 'bridge', '10.78.0.0/24')");
        services_ = make_services();
    }
    void TearDown() override {
        // Deleting a bridge releases its ports without deleting them, so the tap needs a command
        // of its own. The errors are dropped because a set-up that stopped halfway may have left
        // neither link.
        sh("ip link del svbr0 2>/dev/null; ip link del svtap0 2>/dev/null");
        ServicesTest::TearDown();
    }

    // A device row of this node (site 2, node 3) unless told otherwise.
    static void device(const std::string& mac, const std::string& ip, int site = 2, int node = 3,
                       const char* key = nullptr) {
        mysql("INSERT INTO device (mac, ip, site_id, node_id, public_key) VALUES ('" + mac + "', '" + ip +
              "', " + std::to_string(site) + ", " + std::to_string(node) + ", " +
              (key ? "'" + std::string(key) + "'" : std::string("NULL")) + ")");
    }
    static void neighbour(const std::string& ip, const std::string& state) {
        // "replace" creates the entry or overwrites it, so the same call can later turn a stale
        // address permanent. The link address given here belongs to no device row, so a device can
        // be matched by its IP alone.
        const auto result =
            sh("ip neigh replace " + ip + " lladdr 02:00:00:00:aa:01 dev " + kBridge + " nud " + state);
        ASSERT_EQ(result.status, 0) << result.output;
    }
    // The stored counter document of a MAC, as text ("(nil)" for none).
    static std::string count_of(const std::string& mac) {
        const json document = kv("stale_device").json_get(mac);
        // "(nil)" tells a device that was never counted, or whose count was deleted, from one that
        // was found present, which has a document with 0.
        return document.is_null() ? "(nil)" : platform::json_text::compact(document);
    }
    void pass() {
        // The id given here comes back as the parent id of a removal that the pass asks for.
        json kwargs = {
            {"id", "cc-1"}, {"event", "device.client_check"}, {"payload", {{"data", json::object()}}}};
        services_->check_clients(kwargs);
    }
    std::vector<std::string> removed() const {
        std::vector<std::string> macs;
        for (const auto& [operation, call] : registry_->calls)
            macs.push_back(operation + " " + call["mac"].get<std::string>());
        return macs;
    }

    std::unique_ptr<Services> services_;
};

TEST_F(StaleClients, FiveStaleChecksInARowRemoveADeviceAndAPresentOneStartsAgain) {
    device("02:00:00:00:00:01", "10.78.0.1");                   // stale five times
    device("02:00:00:00:00:02", "10.78.0.2");                   // stale, present once, stale
    device("02:00:00:00:00:03", "10.78.0.3");                   // permanent: present
    device("02:00:00:00:00:04", "10.78.0.4");                   // stale but tagged static
    device("02:00:00:00:00:05", "10.78.0.5", 9);                // another site
    device("02:00:00:00:00:06", "10.78.0.6", 2, 3, "wg-key=");  // a WireGuard client
    device("02:00:00:00:00:07", "10.78.0.7");                   // only 10.78.0.71 is stale
    // The tag takes the device out of the check altogether: its neighbour entry is stale like the
    // first device's, yet no counter document is made.
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
        "(2, 3, '02:00:00:00:00:04', 'static', '{\"ip\": \"10.78.0.4\"}')");
    for (const char* ip : {"10.78.0.1", "10.78.0.2", "10.78.0.4", "10.78.0.5", "10.78.0.6", "10.78.0.71"})
        neighbour(ip, "stale");
    neighbour("10.78.0.3", "permanent");

    // Four passes bring the count to 4, one short of the removal, so the registry must still be
    // untouched.
    for (int round = 1; round <= 4; ++round) pass();
    EXPECT_EQ(count_of("02:00:00:00:00:01"), R"({"stale_count": 4})");
    EXPECT_TRUE(registry_->calls.empty());

    // This device also stands at 4. Being present in the fifth pass sets it back to 0 instead of
    // removing it.
    neighbour("10.78.0.2", "permanent");
    pass();  // the fifth
    EXPECT_EQ(removed(), std::vector<std::string>{"remove 02:00:00:00:00:01"});
    ASSERT_EQ(registry_->calls.size(), 1u);
    // A copy, so that the parent can be checked and erased before the rest is compared as text,
    // which also fixes the order of the members.
    json call = registry_->calls[0].second;
    EXPECT_EQ(call["parent"]["id"], "cc-1");
    call.erase("parent");
    EXPECT_EQ(
        platform::json_text::compact(call),
        R"({"mac": "02:00:00:00:00:01", "rebuild": true, "site_id": 2, "node_id": 3, "is_device_request": true})");
    EXPECT_TRUE(logged("INFO | Cron.device_check: 02:00:00:00:00:01 STALE COUNT 5"));
    // The count goes with the removal, while the device found present keeps a document holding 0.
    EXPECT_EQ(count_of("02:00:00:00:00:01"), "(nil)");
    EXPECT_EQ(count_of("02:00:00:00:00:02"), R"({"stale_count": 0})");

    // Four more stale passes make eight for this device, but they are counted from 0 after the
    // break, so it ends at 4 and is not removed.
    neighbour("10.78.0.2", "stale");
    for (int round = 1; round <= 4; ++round) pass();
    EXPECT_EQ(count_of("02:00:00:00:00:02"), R"({"stale_count": 4})");
    EXPECT_EQ(count_of("02:00:00:00:00:03"), R"({"stale_count": 0})");
    EXPECT_EQ(count_of("02:00:00:00:00:07"), R"({"stale_count": 0})");
    for (const char* mac : {"02:00:00:00:00:04", "02:00:00:00:00:05", "02:00:00:00:00:06"})
        EXPECT_EQ(count_of(mac), "(nil)") << mac;
    // The recording registry removed nothing, so the first device is counted anew.
    EXPECT_EQ(count_of("02:00:00:00:00:01"), R"({"stale_count": 4})");
    EXPECT_EQ(removed(), std::vector<std::string>{"remove 02:00:00:00:00:01"});
    EXPECT_TRUE(error_lines().empty()) << error_lines()[0];
}

TEST_F(StaleClients, StoredCountsAndAnAbsentAddressDrivenToFailed) {
    device("02:00:00:00:00:11", "10.78.0.11");
    device("02:00:00:00:00:12", "10.78.0.12");
    device("02:00:00:00:00:13", "10.77.0.50");  // in the bridge's network, nobody there
    neighbour("10.78.0.11", "stale");
    neighbour("10.78.0.12", "stale");
    // Counts may be stored as text: "3" is read as 3 and becomes 4, and a blank is read as 0 and
    // becomes 1. Both are written back as numbers.
    kv("stale_device").json_set("02:00:00:00:00:11", ".", json{{"stale_count", "3"}});
    kv("stale_device").json_set("02:00:00:00:00:12", ".", json{{"stale_count", " "}});
    // Put on the path after the neighbour entries are made, so the recorded ip calls are the
    // pass's own.
    vesk::testing::Shim shim;
    shim.on_path({"ip"});
    pass();
    EXPECT_EQ(count_of("02:00:00:00:00:11"), R"({"stale_count": 4})");
    EXPECT_EQ(count_of("02:00:00:00:00:12"), R"({"stale_count": 1})");
    EXPECT_EQ(count_of("02:00:00:00:00:13"), R"({"stale_count": 1})");
    // Each listing names the first bridge whose network holds the address.
    std::vector<std::string> listings;
    for (const auto& call : shim.calls("ip")) listings.push_back(call.line());
    // One listing for each of the three devices, all on svbr0, although the wan row's /24 fits two
    // of the addresses more closely.
    EXPECT_EQ(listings,
              std::vector<std::string>(3, "ip neighbor show nud stale nud failed nud incomplete dev svbr0"));
    const std::string entry = sh("ip neigh show 10.77.0.50 dev svbr0").output;
    // Either state will do, since the kernel may still be asking for the address when the entry is
    // read. The listing covers both.
    EXPECT_TRUE(entry.find("FAILED") != std::string::npos || entry.find("INCOMPLETE") != std::string::npos)
        << entry;
}

TEST_F(StaleClients, AFailingOrHostileRowRunsNothingAndThePassGoesOn) {
    mysql("INSERT INTO network_interfaces (name, type, network) VALUES ('br0\nx', 'vlan', '10.80.0.0/24')");
    device("02:00:00:00:00:21", "10.78.0.21");
    // The first address would be read by a command as an option, the next one as an address
    // followed by further arguments.
    device("02:00:00:00:00:22", "-x");
    device("02:00:00:00:00:23", "10.0.0.1 dev lo");
    device("02:00:00:00:00:24", "10.80.0.5");  // its interface's name is no name
    device("02:00:00:00:00:25", "10.99.0.1");  // outside every network: listed over all links
    neighbour("10.78.0.21", "stale");
    vesk::testing::Shim shim;
    shim.on_path({"ip", "ping"});
    pass();

    EXPECT_EQ(count_of("02:00:00:00:00:21"), R"({"stale_count": 1})");
    EXPECT_EQ(count_of("02:00:00:00:00:25"), R"({"stale_count": 0})");
    for (const char* mac : {"02:00:00:00:00:22", "02:00:00:00:00:23", "02:00:00:00:00:24"})
        EXPECT_EQ(count_of(mac), "(nil)") << mac;
    const auto errors = error_lines();
    int failures = 0;
    // The comparison adds 1 for a matching line and 0 otherwise. Three rows are refused, one line
    // each, and the devices before and after them are still counted.
    for (const auto& line : errors) failures += line.rfind("ERROR | services.check_clients: ", 0) == 0;
    EXPECT_EQ(failures, 3) << errors.size();

    std::vector<std::string> commands;
    for (const auto& call : shim.calls()) commands.push_back(call.line());
    for (const auto& line : commands) {
        EXPECT_EQ(line.find("-x"), std::string::npos) << line;
        EXPECT_EQ(line.find("lo"), std::string::npos) << line;
        EXPECT_EQ(line.find("10.80.0.5"), std::string::npos) << line;
        EXPECT_EQ(line.find("br0\n"), std::string::npos) << line;
    }
    EXPECT_EQ(
        std::count(commands.begin(), commands.end(), "ip neighbor show nud stale nud failed nud incomplete"),
        1)
        << commands.size();
}

TEST_F(StaleClients, APassWithoutDevicesOnlySaysSo) {
    pass();
    EXPECT_EQ(info_lines(), std::vector<std::string>{
                                "INFO | services.check_clients: Checks connected client connection status"});
    // No key may be left in database 12, not even an empty document.
    EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kRedisPort, 12), "0");
}

TEST_F(StaleClients, OneDeviceIsCheckedAlone) {
    device("02:00:00:00:00:31", "10.78.0.31");
    neighbour("10.78.0.31", "stale");
    json parent = {{"id", "p-1"}};
    services_->check_device_disconnected("02:00:00:00:00:31", 2, 3, parent);
    EXPECT_EQ(count_of("02:00:00:00:00:31"), R"({"stale_count": 1})");
    // The MAC matches but node 4 does not, so the count stays at 1 instead of rising to 2.
    services_->check_device_disconnected("02:00:00:00:00:31", 2, 4, parent);  // not this node's
    EXPECT_EQ(count_of("02:00:00:00:00:31"), R"({"stale_count": 1})");
    // A MAC that is not a JSON string is refused with an exception, not converted to text.
    EXPECT_THROW(services_->check_device_disconnected(json(5), 2, 3, parent), std::invalid_argument);
    EXPECT_EQ(services_->get_all_device_objects().size(), 1u);
}

}  // namespace
}  // namespace services_test
