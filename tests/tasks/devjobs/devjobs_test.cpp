// The device tasks on a real worker: their registrations, the answers of the
// nine tasks (a run succeeds when it raises nothing) with the device table as
// they leave it, and two client checks that wait for each other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/module_loader.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"
#include "tests/module/device/device_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace devjobs_test {
namespace {

using json = nlohmann::ordered_json;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::WorkerProcess;

// Fixture that sends device tasks to a real worker and reads back the device table. A record's id
// serves as the task id and as the key under which its answer is looked up, so each record needs
// an id of its own.
class DevJobs : public device_test::DeviceTest {
protected:
    static void send(const json& record) {
        tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                             {.task_id = record["id"].get<std::string>(), .expires_in = 120});
    }
    // Sends the task and answers its published `success`.
    static json run(Answers& answers, const json& record, int seconds = 90) {
        // The wait blocks until the task has answered, so a caller that reads the table afterwards
        // sees what that task left. Without an answer the result is null, which equals neither
        // true nor false, so the caller's own comparison fails as well.
        send(record);
        const auto answer = answers.of(record["id"], std::chrono::seconds(seconds));
        if (!answer) {
            ADD_FAILURE() << "no answer of " << record["event"];
            return json();
        }
        return (*answer)["kwargs"]["payload"]["success"];
    }
    static json macs() {
        // Starts as an array because a default json is null, and null would not equal the
        // json::array() expected for an empty table. The query's ORDER BY keeps the comparison
        // independent of row order.
        json list = json::array();
        for (const auto& row : query("SELECT mac FROM device ORDER BY mac")) list.push_back(row["mac"]);
        return list;
    }
};

TEST_F(DevJobs, NineRegistrationsWithTheirOptions) {
    // Loading the module registers the tasks in this process's executer, where the lookups below
    // search; no worker is involved.
    platform::module_loader::load("tasks.devjobs");
    struct Case {
        const char* name;
        bool thread_safe;
        const char* options;
    };
    // Compared as text with the compact rendering of the task's options, so key order and spacing
    // count as well as the values.
    const char* minute =
        R"({"time_limit": 60, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})";
    const char* half =
        R"({"time_limit": 30, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})";
    const std::vector<Case> cases = {
        {"device.upsert", false, minute},
        {"device.remove", false, minute},
        {"device.login", false, minute},
        {"device.logout", false, minute},
        {"device.add_tag", false, half},
        {"device.remove_tag", false, half},
        {"device.get_devices_by_tag", false, half},
        {"device.get_device", false, half},
        {"device.client_check", true,
         R"({"time_limit": 60, "lock_expiry": 15, "publish_response": true, "throws": ["TaskException"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* task = tasks::taskhub::executer().find(c.name);
        // Ends the test on an unknown name, before the pointer is dereferenced below.
        ASSERT_NE(task, nullptr);
        // The two casts exclude each other: device.client_check must be a ThreadSafe and not a
        // BaseTask, the other eight a BaseTask and not a ThreadSafe.
        EXPECT_EQ(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task) != nullptr, c.thread_safe);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::BaseTask*>(task) != nullptr, c.thread_safe);
        EXPECT_EQ(platform::json_text::compact(task->options()), c.options);
    }
}

TEST_F(DevJobs, EachTaskAnswersWhetherItsOperationWasCarriedOut) {
    const std::string a = "02:00:00:00:00:0a";
    struct Case {
        const char* what;
        const char* task;
        json data;
        json success;
        json macs;  // the device table afterwards
    };
    // The rows share one table and run in order, each starting from what the one before left: "add
    // again" puts the MAC back for the tag rows, and the controller's removal empties the table
    // for the rest. In the last column {a} is a one-element array. Success does not imply a
    // change: the logout answers true with the table already empty.
    const std::vector<Case> cases = {
        {"add on device.remove",
         "device.remove",
         {{"event", "add"}, {"mac", a}, {"ip", "10.0.0.10"}},
         true,
         {a}},
        {"no event word on device.upsert", "device.upsert", {{"mac", a}, {"force", true}}, true, {a}},
        {"another word", "device.upsert", {{"event", "Remove"}, {"mac", a}}, true, {a}},
        {"remove as JSON text on device.upsert", "device.upsert",
         json(R"({"event": "remove", "mac": "02:00:00:00:00:0a"})"), true, json::array()},
        {"removing a device not recorded",
         "device.remove",
         {{"event", "remove"}, {"mac", a}},
         false,
         json::array()},
        {"a MAC that is no text",
         "device.upsert",
         {{"event", "add"}, {"mac", 5}, {"ip", "10.0.0.11"}},
         false,
         json::array()},
        {"add again", "device.upsert", {{"event", "add"}, {"mac", a}, {"ip", "10.0.0.10"}}, true, {a}},
        {"a bypass tag",
         "device.add_tag",
         {{"mac", a},
          {"tag", "bypass"},
          {"data", {{"ip", "10.0.0.10"}, {"subnet", "10.0.0.0/24"}}},
          {"site_id", 2},
          {"node_id", 3}},
         true,
         {a}},
        {"a tag that is no text", "device.add_tag", {{"mac", a}, {"tag", 7}}, false, {a}},
        {"a controller's removal", "device.remove", {{"mac", a}, {"force", true}}, true, json::array()},
        {"login with a MAC that is no text",
         "device.login",
         {{"mac", 5}, {"ip", "10.0.0.10"}},
         false,
         json::array()},
        {"login of an address that is none",
         "device.login",
         {{"mac", a}, {"ip", "none"}},
         false,
         json::array()},
        {"logout", "device.logout", {{"mac", a}, {"ip", "10.0.0.10"}}, true, json::array()},
        {"a device not recorded",
         "device.get_device",
         {{"mac", a}, {"site_id", 2}, {"node_id", 3}},
         true,
         json::array()},
        {"a tag nobody carries", "device.get_devices_by_tag", {{"tag", "bypass"}}, true, json::array()},
        {"a tag that is no text", "device.get_devices_by_tag", {{"tag", 7}}, false, json::array()},
        {"remove a tag", "device.remove_tag", {{"mac", a}, {"tag", "bypass"}}, true, json::array()},
        {"the client check", "device.client_check", json::object(), true, json::array()},
    };
    // The LAN that holds the tagged address.
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type, network) VALUES ('br0', 'bridge', '10.0.0.0/24')");
    WorkerProcess worker({"--imports", "tasks.devjobs,tests.tasks.fwjobs.firewall_standin"});
    Answers answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(answers, event_record(c.task, c.data)), c.success) << worker.log();
        EXPECT_EQ(macs(), c.macs);
    }
}

TEST_F(DevJobs, TwoClientChecksNeverOverlap) {
    // One device whose ping takes a second and notes when it starts and ends.
    vesk::testing::mysql(
        "INSERT INTO device (mac, ip, site_id, node_id) VALUES ('02:00:00:00:00:0c', '10.0.0.12', 2, 3)");
    const auto marks = vesk::testing::sandbox_dir() / "devjobs-pings";
    // The shim appends to this file, so marks left by an earlier run would spoil the exact
    // comparison at the end.
    std::filesystem::remove(marks);
    vesk::testing::Shim shim;
    shim.on_path({"ping"});
    // The second of sleep between the marks gives an overlapping check time to write its own start
    // before this one's end. The exit status 1 makes the ping count as failed.
    shim.run_instead(
        "ping", "*",
        "echo start >> " + marks.string() + "; sleep 1; echo end >> " + marks.string() + "; exit 1");
    WorkerProcess worker({"--imports", "tasks.devjobs"});
    Answers answers;
    const json first = event_record("device.client_check");
    const json second = event_record("device.client_check");
    // Both are queued before either answer is awaited; waiting in between would run them one after
    // the other even without a lock.
    send(first);
    send(second);
    for (const auto& record : {first, second}) {
        const auto answer = answers.of(record["id"], std::chrono::seconds(60));
        ASSERT_TRUE(answer) << worker.log();
        EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], true);
    }
    // Overlapping checks would give two starts in a row. The exact text also shows that each check
    // pings the device once, the second one even after the first one's ping failed.
    EXPECT_EQ(vesk::testing::read_file(marks), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace devjobs_test
