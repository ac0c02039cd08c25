// The network tasks: their registrations, the private-network tasks on a
// real worker with a recording network facade (one at a time, the whole
// record handed on, a failed step named), and the monitoring and address
// update tasks with the real maintenance object.

#include "platform/module_loader.hpp"
#include "tasks/taskbase.hpp"
#include "tests/tasks/netjobs/jobs_fixture.hpp"

namespace netjobs_test {
namespace {

const char* const kPrivateTasks[] = {"network.upsert_private_network", "network.delete_private_network",
                                     "network.rebuild"};

TEST_F(JobsTest, NineNetworkRegistrations) {
    platform::module_loader::load("tasks.netjobs");
    const std::string others_of_upsert = R"("dependencies": {"network.delete_private_network": true, )"
                                         R"("network.rebuild": true}, )";
    const std::string others_of_delete = R"("dependencies": {"network.upsert_private_network": true, )"
                                         R"("network.rebuild": true}, )";
    const std::string others_of_rebuild = R"("dependencies": {"network.upsert_private_network": true, )"
                                          R"("network.delete_private_network": true}, )";
    const std::vector<std::tuple<const char*, int, std::string>> tasks = {
        {"network.upsert_private_network", 300, others_of_upsert},
        {"network.delete_private_network", 300, others_of_delete},
        {"network.rebuild", 300, others_of_rebuild},
        {"network.check_wan_status", 2, ""},
        {"network.wg_client_chk", 60, ""},
        {"network.collect_wan_stats", 300, ""},
        {"network.chk_wan_stats", 240, ""},
        {"network.wan_update", 300, ""},
        {"network.ppp_update", 300, ""},
    };
    for (const auto& [name, limit, dependencies] : tasks) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(platform::json_text::compact(task->options()),
                  R"({"time_limit": )" + std::to_string(limit) + ", " + dependencies +
                      R"("publish_response": true, "throws": ["TaskException"]})");
    }
}

TEST_F(JobsTest, PrivateNetworkTasksRunOneAtATime) {
    Answers answers;
    vesk::testing::WorkerProcess worker({"--imports", std::string("tasks.netjobs,") + kRecording});
    redis({"SET", "test:netjobs:seconds", "0.5"});
    std::vector<json> records;
    for (const char* task : kPrivateTasks) records.push_back(event_record(task, {{"id", 7}, {"type", "vlan"}}));
    for (const auto& record : records) send(record);
    for (const auto& record : records) EXPECT_EQ(answer_of(answers, record)["payload"]["success"], true);

    // Each run ended before the next began; each got its whole record.
    const auto notes = calls();
    ASSERT_EQ(notes.size(), 6u);
    for (std::size_t i = 0; i < notes.size(); i += 2) {
        EXPECT_EQ(notes[i]["at"], "start");
        EXPECT_EQ(notes[i + 1]["at"], "end");
        EXPECT_EQ(notes[i + 1]["op"], notes[i]["op"]);
        bool known = false;
        for (const auto& record : records)
            if (record["event"] == notes[i]["op"]) {
                known = true;
                EXPECT_EQ(notes[i]["kwargs"]["id"], record["id"]);
                EXPECT_EQ(notes[i]["kwargs"]["payload"]["data"], record["payload"]["data"]);
            }
        EXPECT_TRUE(known) << notes[i].dump();
    }

    // A failed step fails the run with its name; another error as it is.
    redis({"DEL", "test:netjobs:seconds"});
    for (const char* task : kPrivateTasks) {
        SCOPED_TRACE(task);
        answer_with(task, "step");
        json answer = run(answers, event_record(task));
        EXPECT_EQ(answer["payload"]["success"], false);
        EXPECT_NE(failure_text(answer).find("stand-in's step failed"), std::string::npos) << failure_text(answer);
        answer_with(task, "raise");
        answer = run(answers, event_record(task));
        EXPECT_EQ(answer["payload"]["success"], false);
        EXPECT_NE(failure_text(answer).find("stand-in failed"), std::string::npos) << failure_text(answer);
    }
}

TEST_F(JobsTest, MonitoringAndUpdateTasksWithTheMaintenanceObject) {
    Answers answers;
    vesk::testing::WorkerProcess worker({"--imports", "tasks.netjobs"});
    // No uplinks and no wg0 here: every monitoring run ends at once. The
    // two statistics tasks are sent together.
    std::vector<json> records;
    for (const char* task : {"network.chk_wan_stats", "network.collect_wan_stats", "network.check_wan_status",
                             "network.wg_client_chk"})
        records.push_back(event_record(task));
    for (const auto& record : records) send(record);
    for (const auto& record : records)
        EXPECT_EQ(answer_of(answers, record)["payload"]["success"], true) << record["event"];

    // While a measuring run holds its lock the sending task runs all the
    // same; another measuring run waits for it.
    redis({"SET", "task_lock:network.chk_wan_stats", "a-run", "PX", "60000"}, vesk::testing::kRedisPort, 4);
    const json sending = event_record("network.collect_wan_stats");
    EXPECT_EQ(run(answers, sending)["payload"]["success"], true);
    const json measuring = event_record("network.chk_wan_stats");
    send(measuring);
    EXPECT_FALSE(answers.of(measuring["id"].get<std::string>(), std::chrono::milliseconds(1500)).has_value());
    redis({"DEL", "task_lock:network.chk_wan_stats"}, vesk::testing::kRedisPort, 4);
    EXPECT_EQ(answer_of(answers, measuring)["payload"]["success"], true);

    // An update that was not carried out (here: no data) fails the run.
    for (const char* task : {"network.wan_update", "network.ppp_update"}) {
        json record = event_record(task);
        record["payload"].erase("data");
        const json answer = run(answers, record);
        EXPECT_EQ(answer["payload"]["success"], false) << task;
        EXPECT_NE(failure_text(answer).find("address update was not carried out"), std::string::npos)
            << failure_text(answer);
    }
}

}  // namespace
}  // namespace netjobs_test
