// Device tags on a controller (site 2, node 3) whose branch networks are a
// bridge, a VLAN and the tunnel to edge node 9, with a task worker running a
// recording stand-in of firewall.rebuild and a recording edge transport; and
// what an edge node does with the controller's hand-off, down to the DHCP
// reservations it serves.

#include <gtest/gtest.h>

#include <optional>

#include "library/device/device.hpp"
#include "library/helper/errors.hpp"
#include "library/network/leasesrv.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"
#include "tests/module/device/device_fixture.hpp"
#include "tests/tasks/fwjobs/standin.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace device_test {
namespace {

using library::helper::errors::ErrorText;
using vesk::testing::event_record;
using vesk::testing::redis;

// MACs in the lower-case colon form the rows are expected to hold. Some cases pass kA as
// "02-00-00-00-00-0A" and still expect this spelling, so the calls normalise it before storing or
// matching.
constexpr const char* kA = "02:00:00:00:00:0a";
constexpr const char* kB = "02:00:00:00:00:0b";
// Only ever the holder of a static tag seeded without a device row, so its address is taken while
// the device table stays empty of it.
constexpr const char* kC = "02:00:00:00:00:0c";
// Never seeded as a device, so a call naming it has to record the device first or refuse without
// recording it.
constexpr const char* kD = "02:00:00:00:00:0d";

// What a call gave: its answer, or the code of its error ("plain" for an
// error without one).
struct Outcome {
    // JSON null when the call threw, which keeps a refusal apart from an answer of true or false.
    json result;
    // Empty when the call returned normally.
    std::string error;
};

// Fixture that runs the registry against the test database while a separate worker process answers
// the events it sends. The helpers read back the three traces of a call: tag rows, recorded
// rebuilds and edge tasks.
class Tags : public DeviceTest {
protected:
    // The base set-up comes first, and the interface rows are in place before the worker starts. A
    // test that needs other networks deletes these rows itself.
    void SetUp() override {
        DeviceTest::SetUp();
        interfaces();
        worker_.emplace(std::vector<std::string>{
            "--imports", "tests.tasks.fwjobs.firewall_standin,tests.module.device.device_tasks_standin"});
    }
    // The worker stops before the tables are touched. The trigger is dropped here and not in the
    // test that creates it, so a test that ends early can't leave it behind to refuse later
    // inserts; IF EXISTS covers the tests that never create it.
    void TearDown() override {
        worker_.reset();
        mysql("DROP TRIGGER IF EXISTS refuse_tags");
        DeviceTest::TearDown();
    }
    // The bridge 192.168.10.0/24 (stored with the gateway's address), the
    // VLAN 192.168.20.0/24 and the tunnel 10.99.0.0/24 to edge 9, whose
    // network 192.168.90.0/24 stands for it there.
    static void interfaces() {
        mysql(
            "INSERT INTO network_interfaces (name, type, network, edge_network, edge_node_id, data) VALUES "
            "('br0', 'bridge', '192.168.10.1/24', NULL, NULL, NULL), "
            "('eth0.20', 'vlan', '192.168.20.0/24', NULL, NULL, NULL), "
            "('tun9', 'tunnel', '10.99.0.0/24', '192.168.90.0/24', '9', NULL)");
    }
    static std::vector<json> rebuilds() { return vesk::testing::redis_records(fwjobs_test::kCalls); }
    // The key stays set once written, so each later rebuild in the same test fails too, not just
    // the next one.
    static void fail_rebuilds() {
        redis({"SET", std::string(fwjobs_test::kFailPrefix) + "firewall.rebuild", "1"});
    }
    // The device_tag rows as (site_id, node_id, mac, tag, data decoded).
    static json tag_rows() {
        // The sort fixes the order the expected arrays must follow: site 2 before site 5, and for
        // one device "bypass" before "static".
        json rows = query(
            "SELECT site_id, node_id, mac, tag, data FROM device_tag ORDER BY site_id, node_id, mac, tag");
        // Comparing parsed data keeps key order and spacing of the stored text out of the result.
        for (auto& row : rows) row["data"] = json::parse(row["data"].get<std::string>());
        return rows;
    }
    static json tag_row(int site, int node, const char* mac, const char* tag, const json& data) {
        return {{"site_id", site}, {"node_id", node}, {"mac", mac}, {"tag", tag}, {"data", data}};
    }
    // The task expected for edge 9. The address must be given in the edge's own form, and no
    // subnet is sent along, so the edge has to find it among its own interfaces. The tag is fixed
    // to static because bypass tags are not handed on.
    static json edge_tag(const char* method, const char* mac, const char* ip) {
        return {{"receiver_id", 9},
                {"sender_id", 3},
                {"method", method},
                {"data", {{"mac", mac}, {"tag", "static"}, {"data", {{"ip", ip}, {"interface", nullptr}}}}}};
    }
    // Turns a return or a throw into one comparable value, so refusals can stand in the same table
    // as successes. An exception not derived from std::exception would pass through and fail the
    // test.
    template <typename Call>
    static Outcome outcome(Call call) {
        try {
            return {call(), ""};
        } catch (const ErrorText& error) {
            // The required-field refusals share the code e_field002, so their text is taken
            // instead; it tells a missing "data" from a missing "subnet in data".
            return {nullptr, error.code() == "e_field002" ? error.text() : error.code()};
        } catch (const std::exception& error) {
            return {nullptr, "plain"};
        }
    }

    // Optional so that the process starts and stops at chosen points in SetUp and TearDown, not
    // with the fixture object.
    std::optional<vesk::testing::WorkerProcess> worker_;
};

// Runs add_tag over a table of payloads, each from emptied device and tag tables, and checks
// answer, stored rows, hand-off and rebuild count together. A refusal is thus also checked for
// what it left behind.
TEST_F(Tags, AddTagCases) {
    struct Case {
        const char* name;
        // Several statements may be joined, but each after the first must begin with INSERT, since
        // the loop below cuts at "; INSERT".
        const char* setup;  // SQL run first (devices, tags), or nothing
        json data;          // the payload data
        Outcome expected;
        json rows;               // device_tag afterwards
        std::vector<json> edge;  // edge tasks handed over
        // Usually 1 for success and 0 for refusal. A refusal still counts 1 when the device was
        // recorded first, because recording a new device sends a rebuild of its own if the tag's
        // never comes.
        std::size_t rebuilds;    // firewall rebuilds sent
        // Null means the table is not checked; an empty array is a real expectation, that no
        // device was recorded.
        json devices = nullptr;  // the device table afterwards, where it matters
    };
    // The device sits at .5 while the payloads ask for .20, so a stored .20 must come from the
    // payload and not from the device row.
    const char* recorded_a =
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.5', 2, 3)";
    const char* recorded_b =
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.99.0.7', 5, 9)";
    // Serves as payload and as expected row: an address of a local network is stored unchanged.
    const json static_20 = {{"ip", "192.168.10.20"}, {"subnet", "192.168.10.0/24"}};
    const std::vector<Case> cases = {
        {"static, a device of this node",
         recorded_a,
         {{"mac", "02-00-00-00-00-0A"},
          {"tag", "static"},
          {"data", static_20},
          {"site_id", 2},
          {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         1},
        {"the ids as text",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}, {"site_id", "2"}, {"node_id", "3"}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         1},
        {"static without ids: this node's",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         1},
        {"static, a device of an edge, its address in the edge's form",
         recorded_b,
         {{"mac", kB},
          {"tag", "static"},
          {"data", {{"ip", "192.168.90.20"}, {"subnet", "192.168.90.0/24"}}},
          {"site_id", 5},
          {"node_id", 9}},
         {true, ""},
         json::array({tag_row(5, 9, kB, "static", {{"ip", "10.99.0.20"}, {"subnet", "192.168.90.0/24"}})}),
         {edge_tag("device.add_tag", kB, "192.168.90.20")},
         1},
        {"static without subnet: the bridge's",
         recorded_a,
         {{"mac", kA},
          {"tag", "static"},
          {"data", {{"ip", "192.168.10.20"}}},
          {"site_id", 2},
          {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         1},
        {"static without subnet: the VLAN's",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", {{"ip", "192.168.20.9"}}}, {"site_id", 2}, {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", {{"ip", "192.168.20.9"}, {"subnet", "192.168.20.0/24"}})}),
         {},
         1},
        {"static without subnet, in no bridge or VLAN",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", {{"ip", "10.99.0.9"}}}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "subnet in data is required and must not be empty"},
         json::array(),
         {},
         0},
        {"a second static tag replaces the first",
         "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.5', 2, 3); "
         "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
         "(2, 3, '02:00:00:00:00:0a', 'static', '{\"ip\": \"192.168.10.5\", \"subnet\": "
         "\"192.168.10.0/24\"}')",
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         1},
        {"an address another static tag holds",
         "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.5', 2, 3); "
         "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
         "(2, 3, '02:00:00:00:00:0c', 'static', '{\"ip\": \"192.168.10.20\", \"subnet\": "
         "\"192.168.10.0/24\"}')",
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "e_device002"},
         json::array({tag_row(2, 3, kC, "static", static_20)}),
         {},
         0},
        {"the device's own static address",
         "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.20', 2, "
         "3); "
         "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
         "(2, 3, '02:00:00:00:00:0a', 'static', '{\"ip\": \"192.168.10.20\", \"subnet\": "
         "\"192.168.10.0/24\"}')",
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "e_device002"},
         json::array({tag_row(2, 3, kA, "static", static_20)}),
         {},
         0},
        {"an unrecorded device is recorded before the refusal",
         "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
         "(2, 3, '02:00:00:00:00:0c', 'static', '{\"ip\": \"192.168.10.20\", \"subnet\": "
         "\"192.168.10.0/24\"}')",
         {{"mac", kD}, {"tag", "static"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "e_device002"},
         json::array({tag_row(2, 3, kC, "static", static_20)}),
         {},
         1,
         json::array({device(kD, "192.168.10.20", 2, 3)})},
        {"an unknown tag fails after the common steps",
         nullptr,
         {{"mac", kD}, {"tag", "guest"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "m_device010"},
         json::array(),
         {},
         1,
         json::array({device(kD, "192.168.10.20", 2, 3)})},
        {"an unknown tag without ip",
         nullptr,
         {{"mac", kD},
          {"tag", "guest"},
          {"data", {{"subnet", "192.168.10.0/24"}}},
          {"site_id", 2},
          {"node_id", 3}},
         {nullptr, "IP in Data is required and must not be empty"},
         json::array(),
         {},
         0,
         json::array()},
        {"static without data",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "data is required and must not be empty"},
         json::array(),
         {},
         0},
        {"static with empty data",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", json::object()}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "data is required and must not be empty"},
         json::array(),
         {},
         0},
        {"static without ip",
         recorded_a,
         {{"mac", kA}, {"tag", "static"}, {"data", {{"ip", ""}, {"subnet", "192.168.10.0/24"}}}},
         {nullptr, "IP in Data is required and must not be empty"},
         json::array(),
         {},
         0},
        {"bypass without data",
         recorded_a,
         {{"mac", kA}, {"tag", "bypass"}, {"site_id", 2}, {"node_id", 3}},
         {nullptr, "plain"},
         json::array(),
         {},
         0},
        {"bypass without subnet",
         recorded_a,
         {{"mac", kA},
          {"tag", "bypass"},
          {"data", {{"ip", "192.168.10.20"}}},
          {"site_id", 2},
          {"node_id", 3}},
         {nullptr, "subnet in data is required and must not be empty"},
         json::array(),
         {},
         0},
        {"an address in no branch network",
         nullptr,
         {{"mac", kD},
          {"tag", "static"},
          {"data", {{"ip", "172.31.0.1"}, {"subnet", "172.31.0.0/24"}}},
          {"site_id", 2},
          {"node_id", 3}},
         {nullptr, "m_device09"},
         json::array(),
         {},
         0,
         json::array()},
        {"mac no text",
         nullptr,
         {{"mac", 7}, {"tag", "static"}, {"data", static_20}},
         {nullptr, "e_field001"},
         json::array(),
         {},
         0,
         json::array()},
        {"tag no text",
         nullptr,
         {{"mac", kA}, {"tag", nullptr}, {"data", static_20}},
         {nullptr, "e_field001"},
         json::array(),
         {},
         0,
         json::array()},
        {"a site id text of no number",
         nullptr,
         {{"mac", kA}, {"tag", "static"}, {"data", static_20}, {"site_id", "two"}, {"node_id", 3}},
         {nullptr, "plain"},
         json::array(),
         {},
         0,
         json::array()},
        {"bypass, stored like static without hand-off",
         recorded_b,
         {{"mac", kB},
          {"tag", "bypass"},
          {"data", {{"ip", "192.168.90.20"}, {"subnet", "192.168.90.0/24"}}},
          {"site_id", 5},
          {"node_id", 9}},
         {true, ""},
         json::array({tag_row(5, 9, kB, "bypass", {{"ip", "10.99.0.20"}, {"subnet", "192.168.90.0/24"}})}),
         {},
         1},
        {"bypass is no used address",
         "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.5', 2, 3); "
         "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
         "(2, 3, '02:00:00:00:00:0c', 'static', '{\"ip\": \"192.168.10.20\", \"subnet\": "
         "\"192.168.10.0/24\"}')",
         {{"mac", kA}, {"tag", "bypass"}, {"data", static_20}, {"site_id", 2}, {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kC, "static", static_20)}),
         {},
         1},
    };
    // One registry object serves all cases, so a result it kept from an earlier case would show up
    // as a mismatch.
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only these two tables are emptied; the interface rows from SetUp must survive, as the
        // cases depend on them.
        mysql("DELETE FROM device");
        mysql("DELETE FROM device_tag");
        // The setup's statements, one at a time.
        for (std::string rest = c.setup ? c.setup : ""; !rest.empty();) {
            // Cutting at "; INSERT" and not at each semicolon leaves a semicolon inside a value
            // alone.
            const auto next = rest.find("; INSERT");
            mysql(rest.substr(0, next));
            // Skipping two characters drops the semicolon and the blank, so the rest starts with
            // INSERT. On the last statement find gives npos, substr has already taken everything,
            // and the empty rest ends the loop.
            rest = next == std::string::npos ? "" : rest.substr(next + 2);
        }
        // Without this the rebuilds of earlier cases would be counted again.
        redis({"DEL", fwjobs_test::kCalls});
        // Edge tasks pile up over the cases, so the old size is noted and only what lies behind it
        // is compared.
        const auto edge_before = edge_tasks().size();
        json record = event_record("device.add_tag", c.data);
        // Both the answer and the error are captured here, so a refused case still goes on to the
        // checks of its side effects.
        const Outcome got = outcome([&] { return registry.add_tag(record); });
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(tag_rows(), c.rows);
        const auto edge = edge_tasks();
        EXPECT_EQ(std::vector<json>(edge.begin() + static_cast<long>(edge_before), edge.end()), c.edge);
        const auto sent = rebuilds();
        EXPECT_EQ(sent.size(), c.rebuilds);
        // The payload is the same for each rebuild, whether the tag caused it or the recording of
        // a device before a refusal.
        for (const auto& rebuild : sent) {
            EXPECT_EQ(rebuild["event"], "firewall.rebuild");
            EXPECT_EQ(rebuild["payload"]["data"], (json{{"internal", false}, {"proxy", true}}));
        }
        if (!c.devices.is_null()) {
            EXPECT_EQ(devices(), c.devices);
        }
    }
    // Looks for one line that starts with this text; rfind with position 0 tests the prefix only,
    // as the parameters behind it differ from case to case.
    const auto lines = info_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("INFO | module.device.add_tag: Device add tag started. Params: ", 0) == 0;
    }));
}

// Follows the event ids: the rebuild must name the request as its initiator and stay in the same
// correlation, even though a device was recorded on the way.
TEST_F(Tags, AnUnrecordedDeviceIsRecordedAndTheChainGoesOn) {
    module::device::Device registry;
    const json parent =
        event_record("device.add_tag", {{"mac", kD},
                                        {"tag", "static"},
                                        {"data", {{"ip", "192.168.10.20"}, {"subnet", "192.168.10.0/24"}}},
                                        {"site_id", 2},
                                        {"node_id", 3}});
    // A copy is passed because add_tag writes into the record it is given; the original ids are
    // needed for the comparison below.
    json record = parent;
    EXPECT_EQ(registry.add_tag(record), true);
    EXPECT_EQ(devices(), json::array({device(kD, "192.168.10.20", 2, 3)}));
    // One rebuild, the tag's, from the request: recording the device adds
    // none of its own.
    const auto sent = rebuilds();
    // ASSERT, because the lines below index the first element.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["initiator_event_id"], parent["id"]);
    // After the call the caller's record carries the rebuild's id, so whatever is sent from it
    // next hangs on to the rebuild and not on the request.
    EXPECT_EQ(record["id"], sent[0]["id"]);
    EXPECT_EQ(sent[0]["correlation_id"], parent["correlation_id"]);
}

// A database refusal must come back as false, not as an exception, and stop the call before the
// hand-off and the rebuild. Otherwise the edge would serve a tag the controller does not hold.
TEST_F(Tags, TheRecordRefusingTheTag) {
    // The device is recorded beforehand so that no rebuild can come from recording it, which makes
    // the count of 0 below meaningful.
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.99.0.7', 5, 9)");
    // SIGNAL with SQLSTATE 45000 makes each insert into device_tag fail while reads and deletes
    // still work.
    mysql(
        "CREATE TRIGGER refuse_tags BEFORE INSERT ON device_tag FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'tags refused'");
    module::device::Device registry;
    // Both tags share the storing step; static is the one that would otherwise hand a task to the
    // edge.
    for (const char* tag : {"static", "bypass"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(registry.add_tag(event_record(
                      "device.add_tag", {{"mac", kB},
                                         {"tag", tag},
                                         {"data", {{"ip", "192.168.90.20"}, {"subnet", "192.168.90.0/24"}}},
                                         {"site_id", 5},
                                         {"node_id", 9}})),
                  false);
    }
    EXPECT_EQ(tag_rows(), json::array());
    EXPECT_EQ(edge_tasks(), std::vector<json>{});
    EXPECT_EQ(rebuilds().size(), 0u);
}

// Pins the order of steps: the row is written, the edge gets its task, and the rebuild comes last.
// A failure there throws but takes nothing back.
TEST_F(Tags, AFailingRebuildFailsTheCallAfterTheTagWasStored) {
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.99.0.7', 5, 9)");
    fail_rebuilds();
    module::device::Device registry;
    const json data = {{"ip", "192.168.90.20"}, {"subnet", "192.168.90.0/24"}};
    EXPECT_ANY_THROW(registry.add_tag(event_record(
        "device.add_tag", {{"mac", kB}, {"tag", "static"}, {"data", data}, {"site_id", 5}, {"node_id", 9}})));
    EXPECT_EQ(
        tag_rows(),
        json::array({tag_row(5, 9, kB, "static", {{"ip", "10.99.0.20"}, {"subnet", "192.168.90.0/24"}})}));
    // The hand-off is already out when the rebuild fails, so the controller's row and the edge's
    // task still agree.
    EXPECT_EQ(edge_tasks(), (std::vector<json>{edge_tag("device.add_tag", kB, "192.168.90.20")}));
    EXPECT_EQ(rebuilds().size(), 1u);
    // Removal follows the same order: the row is gone although the call throws.
    EXPECT_ANY_THROW(registry.remove_tag(
        event_record("device.remove_tag", {{"mac", kB}, {"tag", "static"}, {"site_id", 5}, {"node_id", 9}})));
    EXPECT_EQ(tag_rows(), json::array());
    EXPECT_EQ(rebuilds().size(), 2u);
}

// Removes tags from the same three seeded rows each time. Removing a tag that is not there still
// answers true and sends a rebuild; only a mac or tag that is not text is refused, before anything
// changes.
TEST_F(Tags, RemoveTagCases) {
    struct Case {
        const char* name;
        json data;
        Outcome expected;
        json rows;               // device_tag afterwards
        std::vector<json> edge;  // edge tasks handed over
        std::size_t rebuilds;
    };
    const json static_20 = {{"ip", "192.168.10.20"}, {"subnet", "192.168.10.0/24"}};
    const json edge_static = {{"ip", "10.99.0.7"}, {"subnet", "192.168.90.0/24"}};
    // The tag text with a quote and SQL in it must be compared as a plain value: it matches no
    // row, and all three stay. Only static of the edge's device yields an edge task; bypass of
    // that device yields none.
    const std::vector<Case> cases = {
        {"bypass of this node's device",
         {{"mac", kA}, {"tag", "bypass"}, {"site_id", 2}, {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "static", static_20), tag_row(5, 9, kB, "static", edge_static)}),
         {},
         1},
        {"any text",
         {{"mac", kA}, {"tag", "it's'; DROP TABLE device_tag; --"}, {"site_id", 2}, {"node_id", 3}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kA, "static", static_20),
                      tag_row(5, 9, kB, "static", edge_static)}),
         {},
         1},
        {"static without ids: this node's",
         {{"mac", "02-00-00-00-00-0A"}, {"tag", "static"}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(5, 9, kB, "static", edge_static)}),
         {},
         1},
        {"static of an edge's device, ids as text",
         {{"mac", kB}, {"tag", "static"}, {"site_id", "5"}, {"node_id", "9"}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kA, "static", static_20)}),
         {edge_tag("device.remove_tag", kB, "192.168.90.7")},
         1},
        {"bypass of an edge's device",
         {{"mac", kB}, {"tag", "bypass"}, {"site_id", 5}, {"node_id", 9}},
         {true, ""},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kA, "static", static_20),
                      tag_row(5, 9, kB, "static", edge_static)}),
         {},
         1},
        {"mac no text",
         {{"mac", nullptr}, {"tag", "static"}},
         {nullptr, "e_field001"},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kA, "static", static_20),
                      tag_row(5, 9, kB, "static", edge_static)}),
         {},
         0},
        {"tag no text",
         {{"mac", kA}, {"tag", 1}},
         {nullptr, "e_field001"},
         json::array({tag_row(2, 3, kA, "bypass", static_20), tag_row(2, 3, kA, "static", static_20),
                      tag_row(5, 9, kB, "static", edge_static)}),
         {},
         0},
    };
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded anew for each case, since a successful removal in one case would otherwise be
        // missing in the next.
        mysql("DELETE FROM device");
        mysql("DELETE FROM device_tag");
        mysql(
            "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.20', 2, "
            "3), "
            "('02:00:00:00:00:0b', '10.99.0.7', 5, 9)");
        // The dumped JSON fits between single quotes because these values contain only double
        // ones.
        mysql(
            "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
            "(2, 3, '02:00:00:00:00:0a', 'static', '" +
            static_20.dump() +
            "'), "
            "(2, 3, '02:00:00:00:00:0a', 'bypass', '" +
            static_20.dump() +
            "'), "
            "(5, 9, '02:00:00:00:00:0b', 'static', '" +
            edge_static.dump() + "')");
        redis({"DEL", fwjobs_test::kCalls});
        // As in AddTagCases, only the tasks added behind this size belong to the case.
        const auto edge_before = edge_tasks().size();
        json record = event_record("device.remove_tag", c.data);
        const Outcome got = outcome([&] { return registry.remove_tag(record); });
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(tag_rows(), c.rows);
        const auto edge = edge_tasks();
        EXPECT_EQ(std::vector<json>(edge.begin() + static_cast<long>(edge_before), edge.end()), c.edge);
        EXPECT_EQ(rebuilds().size(), c.rebuilds);
    }
}

// The controller tags a device of edge 9; the edge node (here: this node, on
// which the same network is a bridge of its own) runs the task it was handed.
TEST_F(Tags, TheEdgeNodeStoresWhatItsControllerHandsOn) {
    // The device's address .7 differs from the tag's .20, which lets the two hand-offs below show
    // where each took its address from.
    mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0b', '10.99.0.7', 5, 9)");
    module::device::Device registry;
    EXPECT_EQ(registry.add_tag(event_record("device.add_tag",
                                            {{"mac", kB},
                                             {"tag", "static"},
                                             {"data", {{"ip", "10.99.0.20"}, {"subnet", "192.168.90.0/24"}}},
                                             {"site_id", 5},
                                             {"node_id", 9}})),
              true);
    EXPECT_EQ(registry.remove_tag(event_record(
                  "device.remove_tag", {{"mac", kB}, {"tag", "static"}, {"site_id", 5}, {"node_id", 9}})),
              true);
    // Kept as a copy, because these two tasks are replayed below as the edge's incoming events.
    auto handed = edge_tasks();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], edge_tag("device.add_tag", kB, "192.168.90.20"));
    // The record's address as stored (the device row's, not the tag's).
    EXPECT_EQ(handed[1], edge_tag("device.remove_tag", kB, "192.168.90.7"));

    // Now as the edge: its own bridge holds the network.
    mysql("DELETE FROM network_interfaces");
    // Device and tag rows go too, so the node starts as an edge that has never seen the device.
    mysql("DELETE FROM device");
    mysql("DELETE FROM device_tag");
    mysql("INSERT INTO network_interfaces (name, type, network) VALUES ('br0', 'bridge', '192.168.90.1/24')");
    redis({"DEL", fwjobs_test::kCalls});
    const auto before = edge_tasks().size();
    // The handed data has no site or node ids, so the tag and the device fall to this node, 2 and
    // 3, not to the controller's 5 and 9.
    EXPECT_EQ(registry.add_tag(event_record(handed[0]["method"].get<std::string>(), handed[0]["data"])),
              true);
    const json stored = {{"ip", "192.168.90.20"}, {"subnet", "192.168.90.0/24"}};
    EXPECT_EQ(tag_rows(), json::array({tag_row(2, 3, kB, "static", stored)}));
    EXPECT_EQ(devices(), json::array({device(kB, "192.168.90.20", 2, 3)}));
    // An edge that handed the tag on again would keep the task going round.
    EXPECT_EQ(edge_tasks().size(), before);  // nothing handed back
    EXPECT_EQ(rebuilds().size(), 1u);        // the tag's, which the recording goes without

    // The DHCP server serves it as a reservation of that bridge's subnet.
    library::network::leasesrv::DhcpServer server;
    // Fills the reservations from the stored static tags, so it has to run after the tag was added
    // and before it is withdrawn below.
    EXPECT_TRUE(server.set_static_device_map());
    EXPECT_EQ(
        *server.reservations,
        (json{{"192.168.90.0/24", json::array({{{"hw-address", kB}, {"ip-address", "192.168.90.20"}}})}}));

    // The withdrawal removes the row.
    EXPECT_EQ(registry.remove_tag(event_record("device.remove_tag", handed[1]["data"])), true);
    EXPECT_EQ(tag_rows(), json::array());
    EXPECT_EQ(edge_tasks().size(), before);
    // Counted since the key was cleared above: one for the add and one for the removal.
    EXPECT_EQ(rebuilds().size(), 2u);

    // An address in no bridge or VLAN of the edge: the subnet is missing.
    json elsewhere = handed[0]["data"];
    // The handed task again, with an address only a tunnel will cover. The tunnel is a branch
    // network but neither bridge nor VLAN, so the refusal concerns the subnet and not the address
    // itself.
    elsewhere["data"]["ip"] = "10.99.0.20";
    mysql("INSERT INTO network_interfaces (name, type, network) VALUES ('tun1', 'tunnel', '10.99.0.0/24')");
    try {
        registry.add_tag(event_record("device.add_tag", elsewhere));
        // Reached only if the call returns. ErrorText is the sole type caught, so another
        // exception also fails the test.
        ADD_FAILURE() << "accepted";
    } catch (const ErrorText& error) {
        EXPECT_EQ(error.text(), "subnet in data is required and must not be empty");
    }
    // The refusal comes before the row is written.
    EXPECT_EQ(tag_rows(), json::array());
}

// A task that answers with the registry's records of a tag reaches its
// waiter through the result store as the records' attribute maps.
TEST_F(Tags, TaggedDevicesReachAWaiterAsJson) {
    // The single device row belongs to site 2, node 3, while the tag rows below name two different
    // sites for its MAC.
    mysql(
        "INSERT INTO device (mac, ip, name, site_id, node_id) VALUES ('02:00:00:00:00:0a', '192.168.10.20', "
        "'printer', 2, 3)");
    mysql(
        "INSERT INTO device_tag (site_id, node_id, mac, tag, data) VALUES "
        "(2, 3, '02:00:00:00:00:0a', 'static', '{}'), (5, 9, '02:00:00:00:00:0a', 'static', '{}')");
    tasks::taskevents::EventOptions options;
    options.event = "test.device.get_devices_by_tag";
    options.payload_data = json{{"tag", "static"}};
    // public_key is not set by the insert and must still appear, as null, since the map carries
    // each attribute of the record.
    const json printer = {{"mac", kA},         {"ip", "192.168.10.20"},
                          {"name", "printer"}, {"public_key", nullptr},
                          {"site_id", 2},      {"node_id", 3}};
    // The printer comes twice, once for each tag row: the device is matched by MAC alone, so the
    // tag of site 5 also yields the record of site 2.
    EXPECT_EQ(tasks::taskhub::send_event_and_wait(options, 30), json::array({printer, printer}));
    options.payload_data = json{{"tag", "bypass"}};
    // With no match the waiter gets false and not an empty array, so callers must check before
    // iterating.
    EXPECT_EQ(tasks::taskhub::send_event_and_wait(options, 30), false);
}

}  // namespace
}  // namespace device_test
