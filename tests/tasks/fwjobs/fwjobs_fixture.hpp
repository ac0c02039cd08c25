#pragma once
// A node for the firewall tasks' tests: the firewall node of the firewall
// manager's tests, the records the stand-in tasks ran with, and a way to
// send a task and wait for its answer on the response channel.

#include <chrono>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"
#include "tests/tasks/fwjobs/standin.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace fwjobs_test {

using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

class FwJobsTest : public firewall_test::FirewallTest {
protected:
    // The entries of a Redis list (database 0), oldest first.
    static std::vector<std::string> list(const std::string& key) {
        std::vector<std::string> entries;
        const std::string listing = redis({"LRANGE", key, "0", "-1"});
        for (std::size_t start = 0; start < listing.size();) {
            const auto end = listing.find('\n', start);
            entries.push_back(listing.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return entries;
    }
    // The records the stand-ins ran with, oldest first.
    static std::vector<json> calls() { return vesk::testing::redis_records(kCalls); }
    static std::vector<std::string> events(const std::vector<json>& records) {
        std::vector<std::string> names;
        for (const auto& record : records) names.push_back(record["event"]);
        return names;
    }
    // Queues `record` as the task its event names.
    static void send(const json& record) {
        const std::string id = record["id"];
        tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                             {.task_id = id, .expires_in = 120});
    }
    // The answer of the task whose record is `record` (its `kwargs`).
    static json answer_of(Answers& answers, const json& record, int seconds = 60) {
        const auto answer = answers.of(record["id"], std::chrono::seconds(seconds));
        if (!answer) ADD_FAILURE() << "no answer of " << record["event"] << " " << record["id"];
        return answer ? (*answer)["kwargs"] : json();
    }
    static json run(Answers& answers, const json& record, int seconds = 60) {
        send(record);
        return answer_of(answers, record, seconds);
    }
};

}  // namespace fwjobs_test
