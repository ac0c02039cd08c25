// Device changes that have the firewall rebuilt: a task worker runs a
// recording stand-in of firewall.rebuild, whose answer (or failure) becomes
// the operation's; the rebuild's record continues the request's chain.

#include <gtest/gtest.h>

#include <optional>

#include "tests/module/device/device_fixture.hpp"
#include "tests/tasks/fwjobs/standin.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace device_test {
namespace {

using vesk::testing::event_record;
using vesk::testing::redis;

constexpr const char* kA = "02:00:00:00:00:0a";
constexpr const char* kB = "02:00:00:00:00:0b";

class Rebuild : public DeviceTest {
protected:
    // The worker starts on the emptied stores.
    void SetUp() override {
        DeviceTest::SetUp();
        worker_.emplace(std::vector<std::string>{"--imports", "tests.tasks.fwjobs.firewall_standin"});
    }
    void TearDown() override {
        worker_.reset();
        DeviceTest::TearDown();
    }
    // The records the stand-in rebuild ran with, oldest first.
    static std::vector<json> rebuilds() { return vesk::testing::redis_records(fwjobs_test::kCalls); }
    static void answer(const json& result) {
        redis({"SET", std::string(fwjobs_test::kResultPrefix) + "firewall.rebuild", result.dump()});
    }
    static void fail() { redis({"SET", std::string(fwjobs_test::kFailPrefix) + "firewall.rebuild", "1"}); }
    // Checks `record` is the rebuild sent for `parent` (as the request held
    // it before the call), and that the request's parent now is that record.
    static void expect_rebuild_of(const json& record, const json& parent_before, const json& kwargs) {
        EXPECT_EQ(record["event"], "firewall.rebuild");
        EXPECT_EQ(record["initiator_event_id"], parent_before["id"]);
        EXPECT_NE(record["id"], parent_before["id"]);
        EXPECT_EQ(record["correlation_id"], parent_before["correlation_id"]);
        EXPECT_EQ(record["payload"]["data"], (json{{"internal", false}, {"proxy", true}}));
        EXPECT_EQ(kwargs["parent"]["id"], record["id"]);
    }

    std::optional<vesk::testing::WorkerProcess> worker_;
};

TEST_F(Rebuild, UpsertAnswersWithTheRebuildsResult) {
    answer({{"rebuilt", true}});
    module::device::Device registry;
    const json parent = event_record("device.upsert", {{"mac", kA}});
    json kwargs = {
        {"mac", kA},        {"ip", "10.0.0.1"},         {"site_id", 2}, {"node_id", 3}, {"rebuild", 1},
        {"parent", parent}, {"is_device_request", true}};
    EXPECT_EQ(registry.upsert(kwargs), (json{{"rebuilt", true}}));
    auto records = rebuilds();
    ASSERT_EQ(records.size(), 1u);
    expect_rebuild_of(records[0], parent, kwargs);
    // Sent after the record, its document and its event.
    EXPECT_EQ(devices(), json::array({device(kA, "10.0.0.1", 2, 3)}));
    EXPECT_EQ(active_documents().size(), 1u);
    EXPECT_EQ(events().size(), 1u);

    // The update path, with a second rebuild from the rewritten parent: the
    // chain goes on.
    const json parent_now = kwargs["parent"];
    json update = {{"mac", kA},    {"ip", "10.0.0.2"},   {"site_id", 2},
                   {"node_id", 3}, {"rebuild", "false"}, {"parent", parent_now}};
    EXPECT_EQ(registry.upsert(update), (json{{"rebuilt", true}}));
    records = rebuilds();
    ASSERT_EQ(records.size(), 2u);
    expect_rebuild_of(records[1], parent_now, update);
    EXPECT_EQ(records[1]["initiator_event_id"], records[0]["id"]);

    // No rebuild asked: none sent.
    EXPECT_EQ(registry.upsert({{"mac", kA}, {"ip", "10.0.0.3"}, {"site_id", 2}, {"node_id", 3}}), true);
    EXPECT_EQ(
        registry.upsert({{"mac", kA}, {"ip", "10.0.0.3"}, {"rebuild", 0}, {"site_id", 2}, {"node_id", 3}}),
        true);
    EXPECT_EQ(rebuilds().size(), 2u);
}

TEST_F(Rebuild, RemoveRebuildsUnlessToldNot) {
    mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0a', '10.0.0.1', 2, 3), "
        "('02:00:00:00:00:0b', '10.0.0.2', 2, 3)");
    module::device::Device registry;
    const json parent = event_record("device.remove", {{"mac", kA}});
    json kwargs = {{"mac", kA}, {"site_id", 2}, {"node_id", 3}, {"parent", parent}};
    EXPECT_EQ(registry.remove(kwargs), true);  // the stand-in's default answer
    const auto records = rebuilds();
    ASSERT_EQ(records.size(), 1u);
    expect_rebuild_of(records[0], parent, kwargs);
    EXPECT_EQ(registry.remove({{"mac", kB}, {"site_id", 2}, {"node_id", 3}, {"rebuild", false}}), true);
    EXPECT_EQ(registry.remove({{"mac", kB}, {"site_id", 2}, {"node_id", 3}, {"parent", parent}}), false);
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(devices(), json::array());
}

TEST_F(Rebuild, AFailedRebuildFailsTheCallAfterTheDeviceWasStored) {
    fail();
    module::device::Device registry;
    EXPECT_ANY_THROW(registry.upsert({{"mac", kA},
                                      {"ip", "10.0.0.1"},
                                      {"site_id", 2},
                                      {"node_id", 3},
                                      {"rebuild", true},
                                      {"parent", event_record("device.upsert")}}));
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(devices(), json::array({device(kA, "10.0.0.1", 2, 3)}));
    EXPECT_EQ(active_documents().size(), 1u);
    EXPECT_ANY_THROW(registry.remove(
        {{"mac", kA}, {"site_id", 2}, {"node_id", 3}, {"parent", event_record("device.remove")}}));
    EXPECT_EQ(devices(), json::array());
    // Without a parent the rebuild cannot be sent: the call fails once the
    // device is stored.
    EXPECT_THROW(
        registry.upsert({{"mac", kB}, {"ip", "10.0.0.2"}, {"site_id", 2}, {"node_id", 3}, {"rebuild", true}}),
        json::out_of_range);
    EXPECT_EQ(devices(), json::array({device(kB, "10.0.0.2", 2, 3)}));
    EXPECT_EQ(rebuilds().size(), 2u);
}

TEST_F(Rebuild, ACloudFailureStillWritesTheDocumentAndRebuilds) {
    cloud_.on("POST", "/event", CannedReply{500, "{}"});
    answer("done");
    module::device::Device registry;
    EXPECT_EQ(registry.upsert({{"mac", kA},
                               {"ip", "10.0.0.1"},
                               {"site_id", 2},
                               {"node_id", 3},
                               {"rebuild", true},
                               {"is_device_request", true},
                               {"parent", event_record("device.upsert")}}),
              "done");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(active_documents().size(), 1u);
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(error_lines().size(), 1u);
}

}  // namespace
}  // namespace device_test
