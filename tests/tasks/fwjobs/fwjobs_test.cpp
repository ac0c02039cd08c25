// The firewall tasks on a real worker: their registrations, the refresh's
// two modes by the truth of `check` with the records of its steps, a failed
// step ending the refresh, and the line every refresh writes first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/module_loader.hpp"
#include "service/services.hpp"
#include "tasks/taskbase.hpp"
#include "tests/tasks/fwjobs/fwjobs_fixture.hpp"

namespace fwjobs_test {
namespace {

const std::vector<std::string> kFullRefresh = {
    "firewall.rebuild",   "route.request_rules",  "qos.request_rules",          "static_route.request_rules",
    "qos.recreate_rules", "route.recreate_rules", "static_route.recreate_rules"};

class FwJobs : public FwJobsTest {
protected:
    // The worker log's lines of this module's logger for one task run.
    static int cron_lines(const WorkerProcess& worker, const std::string& id) {
        // The record's id is part of the searched line, so cases that share one worker do not
        // count each other's lines. A result of 1 therefore shows that this run wrote the line
        // exactly once.
        const std::string log = worker.log();
        const std::string line = "[firewall.refresh(" + id + ")] CRON REFRESHING FIREWALL RULES";
        int count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }
};

TEST_F(FwJobs, FourRegistrationsAlike) {
    platform::module_loader::load("tasks.fwjobs");
    for (const char* name :
         {"firewall.rebuild", "firewall.refresh", "firewall.timed_check", "firewall.recreate_ipset"}) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        // An assertion rather than an expectation, since the lines below dereference the task.
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        // Compared as text, so the order of the keys counts as well as their values.
        EXPECT_EQ(platform::json_text::compact(task->options()),
                  R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})");
    }
}

TEST_F(FwJobs, RefreshRunsTheTimedCheckOrTheFullRefreshByTheTruthOfCheck) {
    struct Case {
        const char* what;
        json data;
        bool timed;
    };
    // The flag follows truthiness, not the JSON type: the text "false" is not empty and so counts
    // as true, while 0, null and empty text count as false. Only an absent key falls back to true;
    // a null that is present does not.
    const std::vector<Case> cases = {
        {"absent", json::object(), true},
        {"true", {{"check", true}}, true},
        {"the text false", {{"check", "false"}}, true},
        {"1", {{"check", 1}}, true},
        {"false", {{"check", false}}, false},
        {"0", {{"check", 0}}, false},
        {"null", {{"check", nullptr}}, false},
        {"empty text", {{"check", ""}}, false},
    };
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.firewall_standin"});
    Answers answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("check ") + c.what);
        // The worker and the list of calls outlive a case, so the list is emptied before each
        // send. Otherwise the steps of earlier cases would be counted with this one's.
        redis({"DEL", kCalls});
        const json refresh = event_record("firewall.refresh", c.data);
        const json answer = run(answers, refresh);
        EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
        EXPECT_EQ(cron_lines(worker, refresh["id"]), 1) << worker.log();

        const auto steps = calls();
        // The comparison is ordered, and a mismatch ends the whole test, not just this case.
        ASSERT_EQ(events(steps), c.timed ? std::vector<std::string>{"firewall.timed_check"} : kFullRefresh);
        // Each step is derived from the refresh's record, as updated by the
        // step before it.
        json parent = refresh["id"];
        for (const auto& step : steps) {
            SCOPED_TRACE(step["event"].get<std::string>());
            EXPECT_EQ(step["initiator_event_id"], parent);
            EXPECT_EQ(step["correlation_id"], refresh["correlation_id"]);
            // Only the rebuild is given data. The other steps get an empty map, so the refresh's
            // own `check` is not passed on to them.
            EXPECT_EQ(platform::json_text::compact(step["payload"]["data"]),
                      step["event"] == "firewall.rebuild" ? R"({"internal": true, "proxy": false})" : "{}");
            // Moves the expected parent along the chain. In the full refresh firewall.rebuild
            // names the refresh as its initiator, route.request_rules names the rebuild, and so on
            // to the seventh step.
            parent = step["id"];
        }
    }
}

TEST_F(FwJobs, AFailedStepEndsTheRefreshAndFailsIt) {
    struct Case {
        const char* what;
        json data;
        const char* failing;  // the stand-in that fails, if any
        std::vector<std::string> sent;
        const char* error;
    };
    // The failing step itself belongs to `sent`, as it is noted although it fails; the steps after
    // it must be missing. With qos.request_rules failing, three of the seven steps are expected.
    // When the last step fails the list is the full one, and only the answer shows the failure.
    const std::vector<Case> cases = {
        {"the third step fails",
         {{"check", false}},
         "qos.request_rules",
         {"firewall.rebuild", "route.request_rules", "qos.request_rules"},
         "qos.request_rules failed"},
        {"the rebuild fails",
         {{"check", 0}},
         "firewall.rebuild",
         {"firewall.rebuild"},
         "firewall.rebuild failed"},
        {"the last step fails",
         {{"check", false}},
         "static_route.recreate_rules",
         kFullRefresh,
         "static_route.recreate_rules failed"},
        {"the timed check fails",
         json::object(),
         "firewall.timed_check",
         {"firewall.timed_check"},
         "firewall.timed_check failed"},
        {"payload data that is no map", "check", nullptr, {}, "the payload data is no map"},
    };
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.firewall_standin"});
    Answers answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        redis({"DEL", kCalls});
        // The last case has no failing step, and its null pointer must not be appended to the
        // prefix.
        if (c.failing) redis({"SET", std::string(kFailPrefix) + c.failing, "1"});
        const json refresh = event_record("firewall.refresh", c.data);
        const json answer = run(answers, refresh);
        // Removed once the answer is in, so the step could still find the key while it ran. Left
        // in place, the key of the rebuild case would stop the next case at its first step instead
        // of its last.
        if (c.failing) redis({"DEL", std::string(kFailPrefix) + c.failing});

        EXPECT_EQ(answer["payload"]["success"], false) << answer.dump();
        const std::string text = answer["payload"]["message"]["text"];
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(events(calls()), c.sent);
        // Written before anything else, whatever follows.
        EXPECT_EQ(cron_lines(worker, refresh["id"]), 1) << worker.log();
    }
}

TEST_F(FwJobs, ARecordWithoutPayloadDataSendsNothing) {
    service::services::Services services;
    // No worker runs in this test, so a step sent by mistake would get no answer. The short
    // timeout keeps such a failure from holding up the test.
    services.subtask_timeout = 1;
    json no_payload = event_record("firewall.refresh");
    no_payload.erase("payload");
    EXPECT_ANY_THROW(services.refresh_firewall(no_payload));
    json no_data = event_record("firewall.refresh");
    no_data["payload"].erase("data");
    EXPECT_ANY_THROW(services.refresh_firewall(no_data));
    // The text would parse to a valid map, yet it must be refused as it stands and not be parsed.
    json text_data = event_record("firewall.refresh");
    text_data["payload"]["data"] = R"({"check": false})";
    EXPECT_THROW(services.refresh_firewall(text_data), std::invalid_argument);
    // Nothing reached the queue.
    EXPECT_EQ(redis({"LLEN", "celery"}, vesk::testing::kRedisPort, 3), "0");
}

}  // namespace
}  // namespace fwjobs_test
