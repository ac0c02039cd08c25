// Device changes that have the firewall rebuilt: a task worker runs a
// recording stand-in of firewall.rebuild, whose answer (or failure) becomes
// the operation's; the rebuild's record continues the request's chain.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "library/helper/settings.hpp"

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
        // The worker goes first, the reverse of the setup, so it is not left running while the
        // base fixture is taken down.
        worker_.reset();
        DeviceTest::TearDown();
    }
    // The records the stand-in rebuild ran with, oldest first.
    static std::vector<json> rebuilds() { return vesk::testing::redis_records(fwjobs_test::kCalls); }
    // The result is stored as JSON text, so a string keeps its quotes: answer("done") stores
    // "done" with the quotation marks included.
    static void answer(const json& result) {
        redis({"SET", std::string(fwjobs_test::kResultPrefix) + "firewall.rebuild", result.dump()});
    }
    // The flag stays set across calls until its key is deleted, so a test that wants a later
    // rebuild to succeed has to delete it first.
    static void fail() { redis({"SET", std::string(fwjobs_test::kFailPrefix) + "firewall.rebuild", "1"}); }
    // Checks `record` is the rebuild sent for `parent` (as the request held
    // it before the call), and that the request's parent now is that record.
    static void expect_rebuild_of(const json& record, const json& parent_before, const json& kwargs) {
        // `parent_before` must be a copy from before the call, as the call replaces
        // kwargs["parent"]. With a parent of id A, the rebuild gets a new id B, names A as its
        // initiator and keeps A's correlation id, and the caller's parent then has id B.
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
    // With a rebuild the caller gets the rebuild's result in place of the plain true that the
    // calls without one return below.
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
    // The same MAC, site and node with a new IP make this an update of the stored row. The text
    // "false" still asks for a rebuild, because a non-empty string counts as true.
    json update = {{"mac", kA},    {"ip", "10.0.0.2"},   {"site_id", 2},
                   {"node_id", 3}, {"rebuild", "false"}, {"parent", parent_now}};
    EXPECT_EQ(registry.upsert(update), (json{{"rebuilt", true}}));
    records = rebuilds();
    ASSERT_EQ(records.size(), 2u);
    expect_rebuild_of(records[1], parent_now, update);
    // The second rebuild is started by the first one's record and not by the original request,
    // because the parent passed in was the rewritten one.
    EXPECT_EQ(records[1]["initiator_event_id"], records[0]["id"]);

    // No rebuild asked: none sent.
    EXPECT_EQ(registry.upsert({{"mac", kA}, {"ip", "10.0.0.3"}, {"site_id", 2}, {"node_id", 3}}), true);
    EXPECT_EQ(
        registry.upsert({{"mac", kA}, {"ip", "10.0.0.3"}, {"rebuild", 0}, {"site_id", 2}, {"node_id", 3}}),
        true);
    // A missing `rebuild` and a 0 both leave the count at two, and neither call needed a parent.
    EXPECT_EQ(rebuilds().size(), 2u);
}

// For remove the default is the other way round from upsert: with no `rebuild` key the firewall is
// rebuilt, and only a false value prevents it.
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
    // The row of kB went with the call before, so there is nothing to remove: the answer is false
    // and no rebuild is sent, although a parent is given and `rebuild` is left at its default.
    EXPECT_EQ(registry.remove({{"mac", kB}, {"site_id", 2}, {"node_id", 3}, {"parent", parent}}), false);
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(devices(), json::array());
}

// The device change is not undone when the rebuild fails. A caller that gets the error finds the
// row and the document stored after an upsert, and the row gone after a remove.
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
    // The two are the upsert and the removal of kA. The call for kB failed on the missing parent
    // before a record could be sent.
    EXPECT_EQ(rebuilds().size(), 2u);
}

TEST_F(Rebuild, ACloudFailureStillWritesTheDocumentAndRebuilds) {
    // Takes the place of the 200 reply that the fixture set for the same path.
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
    // The event did reach the cloud and was refused there; a count of one also shows that it was
    // not sent again. The refusal leaves one error line and does not fail the call.
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(active_documents().size(), 1u);
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_EQ(error_lines().size(), 1u);
}

// --- login and logout

const std::string kFlushScript(library::helper::settings::Paths::Scripts::rmtrack);

// The rebuild is sent only when asked for, but the flush is started by each call, so the two are
// counted separately.
TEST_F(Rebuild, LoginAndLogoutRebuildWhenAsked) {
    struct Case {
        const char* name;
        std::optional<json> rebuild;  // nothing: no such key
        bool sent;
    };
    // `rebuild` is judged by its truth value: null, 0, false and the empty text count as no, while
    // the text "false" is not empty and counts as yes.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"false", false, false},
        {"null", nullptr, false},
        {"0", 0, false},
        {"empty text", "", false},
        {"true", true, true},
        {"1", 1, true},
        {"the text false", "false", true},
    };
    answer({{"rebuilt", true}});
    vesk::testing::Shim shim;
    shim.bind_over(kFlushScript);
    module::device::Device registry;
    // The running total over both rounds: three cases in each round send a rebuild, so it ends at
    // six.
    std::size_t sent = 0;
    for (const bool login : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(login ? "login, " : "logout, ") + c.name);
            json data = {{"mac", kA}, {"ip", "10.0.0.5"}, {"site_id", 2}, {"node_id", 3}};
            // The key is left out only for the case without a value. A JSON null is a value, so
            // the "null" case does send the key.
            if (c.rebuild) data["rebuild"] = *c.rebuild;
            const json before = event_record(login ? "device.login" : "device.logout", data);
            json record = before;
            EXPECT_EQ(login ? registry.login(record) : registry.logout(record), true);
            const auto records = rebuilds();
            if (!c.sent) {
                EXPECT_EQ(records.size(), sent);
                // Without a rebuild the caller's record must come back unchanged, since there is
                // no sub-task for it to become.
                EXPECT_EQ(record, before);
                continue;
            }
            // The total is raised before the comparison, so exactly one new record is required,
            // and a mismatch stops the test before back() could read an empty list.
            ASSERT_EQ(records.size(), ++sent);
            // The rebuild is a sub-task of the event record, which now is it.
            const json& rebuild = records.back();
            EXPECT_EQ(rebuild["event"], "firewall.rebuild");
            EXPECT_EQ(rebuild["initiator_event_id"], before["id"]);
            EXPECT_EQ(rebuild["correlation_id"], before["correlation_id"]);
            EXPECT_EQ(rebuild["payload"]["data"], (json{{"internal", false}, {"proxy", true}}));
            EXPECT_EQ(record["id"], rebuild["id"]);
        }
    }
    // Eight cases in two rounds make 16 flushes, including those of the ten calls that sent no
    // rebuild.
    EXPECT_TRUE(vesk::testing::eventually([&shim] { return shim.calls("rmtrack.sh").size() == 16; }));
    for (const auto& call : shim.calls("rmtrack.sh"))
        EXPECT_EQ(call.args, std::vector<std::string>{"10.0.0.5"});
}

// The result of login and logout says whether the address was accepted for a flush, in contrast to
// upsert, which returns the rebuild's answer.
TEST_F(Rebuild, TheFlushStartsFirstAndGivesTheResult) {
    vesk::testing::Shim shim;
    shim.bind_over(kFlushScript);
    module::device::Device registry;
    // A failed rebuild fails the call, the flush started before it.
    fail();
    EXPECT_ANY_THROW(
        registry.login(event_record("device.login", {{"mac", kA}, {"ip", "10.0.0.5"}, {"rebuild", true}})));
    EXPECT_EQ(rebuilds().size(), 1u);
    EXPECT_TRUE(vesk::testing::eventually([&shim] { return shim.calls("rmtrack.sh").size() == 1; }));
    // Without this the calls below would still throw instead of returning a result.
    redis({"DEL", std::string(fwjobs_test::kFailPrefix) + "firewall.rebuild"});

    // The rebuild's answer does not change the result; a text that is no
    // address is not flushed (false), and the rebuild still follows.
    answer({{"rebuilt", false}});
    EXPECT_EQ(
        registry.logout(event_record("device.logout", {{"mac", kA}, {"ip", "10.0.0.5"}, {"rebuild", 1}})),
        true);
    EXPECT_EQ(registry.logout(event_record("device.logout",
                                           {{"mac", kA}, {"ip", "10.0.0.5; reboot"}, {"rebuild", true}})),
              false);
    // The failed login, the logout and the logout with the refused address each sent one.
    EXPECT_EQ(rebuilds().size(), 3u);
    EXPECT_TRUE(vesk::testing::eventually([&shim] { return shim.calls("rmtrack.sh").size() == 2; }));
    // The count of two is already reached; the pause gives a wrongly started third flush, for the
    // refused address, time to be recorded before the exact check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shim.calls("rmtrack.sh").size(), 2u);
}

}  // namespace
}  // namespace device_test
