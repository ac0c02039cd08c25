#pragma once
// The VPN and network tasks on a real worker with the recording facades of
// recording.cpp: sending a record, reading its answer and the facade calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/servers.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace netjobs_test {

using json = nlohmann::ordered_json;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::redis;

inline constexpr const char* kRecording = "tests.tasks.netjobs.recording";

class JobsTest : public vesk::testing::ServersTest {
protected:
    // Sends `record` without waiting.
    static void send(const json& record) {
        tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                             {.task_id = record["id"].get<std::string>()});
    }
    // The published record of the run of `record`.
    static json answer_of(Answers& answers, const json& record,
                          std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        const auto answer = answers.of(record["id"].get<std::string>(), wait);
        if (!answer) {
            ADD_FAILURE() << "no answer of " << record["event"];
            return json();
        }
        return (*answer)["kwargs"];
    }
    static json run(Answers& answers, const json& record) {
        send(record);
        return answer_of(answers, record);
    }
    static void answer_with(const std::string& op, const std::string& text) {
        redis({"SET", "test:netjobs:answer:" + op, text});
    }
    static std::vector<json> calls() { return vesk::testing::redis_records("test:netjobs:calls"); }
    static std::string failure_text(const json& answer) {
        return answer["payload"]["message"]["text"].get<std::string>();
    }
    // Index of the first note of `op` at `at` (start or end) after `from`.
    static long position(const std::vector<json>& notes, const std::string& op, const std::string& at,
                         long from = 0) {
        for (long i = from; i < static_cast<long>(notes.size()); ++i)
            if (notes[i]["op"] == op && notes[i]["at"] == at) return i;
        return -1;
    }
};

}  // namespace netjobs_test
