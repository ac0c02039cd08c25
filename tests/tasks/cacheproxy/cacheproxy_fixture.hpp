#pragma once
// A node for the web-cache and proxy tasks' tests: the proxy's node (cloud
// credentials, service URLs at the stand-in cloud, no squid files), no
// stored web-cache settings, the stand-ins' keys cleared, and a way to send
// a task and wait for its answer on the response channel.

#include <chrono>
#include <string>
#include <vector>

#include "tasks/taskhub.hpp"
#include "tests/library/firewall/squid/squid_fixture.hpp"
#include "tests/tasks/cacheproxy/standin.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace cacheproxy_test {

namespace fs = std::filesystem;
using vesk::testing::Answers;
using vesk::testing::CannedReply;
using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

inline constexpr const char* kStore = "/etc/vesk/objcache_settings";

class CacheProxyTest : public squid_test::SquidTest {
protected:
    void SetUp() override {
        SquidTest::SetUp();
        clear_keys();
        fs::remove(kStore);
    }
    void TearDown() override {
        clear_keys();
        fs::remove(kStore);
        SquidTest::TearDown();
    }
    static void clear_keys() {
        const std::string keys = redis({"KEYS", "test:cacheproxy:*"});
        for (std::size_t start = 0; start < keys.size();) {
            const auto end = keys.find('\n', start);
            const std::string key = keys.substr(start, end - start);
            if (!key.empty()) redis({"DEL", key});
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // What the stand-ins ran with, oldest first.
    static std::vector<json> calls() { return vesk::testing::redis_records(kCalls); }
    static std::vector<json> calls_of(const std::string& event) {
        std::vector<json> out;
        for (auto& call : calls())
            if (call.value("event", "") == event) out.push_back(call);
        return out;
    }
    static void script(const std::string& task, const std::string& what, const std::string& value) {
        redis({"SET", "test:cacheproxy:" + what + ":" + task, value});
    }
    static void send(const json& record) {
        const std::string id = record["id"];
        tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                             {.task_id = id, .expires_in = 120});
    }
    static json answer_of(Answers& answers, const json& record, int seconds = 60) {
        const auto answer = answers.of(record["id"], std::chrono::seconds(seconds));
        if (!answer) ADD_FAILURE() << "no answer of " << record["event"] << " " << record["id"];
        return answer ? (*answer)["kwargs"] : json();
    }
    // Sends the task and waits for its result (an error raised here) and answer.
    static json run(Answers& answers, const json& record, json* result = nullptr, int seconds = 60) {
        const std::string id = record["id"];
        auto handle = tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                                           {.task_id = id, .expires_in = 120});
        if (result) {
            try {
                *result = handle.get(seconds);
            } catch (const std::exception& error) {
                *result = json{{"raised", error.what()}};
            }
        }
        return answer_of(answers, record, seconds);
    }
    static std::string failure_text(const json& answer) {
        return answer["payload"]["message"]["text"].get<std::string>();
    }
    static std::string stored() {
        std::error_code missing;
        return fs::exists(kStore, missing) ? vesk::testing::read_file(kStore) : std::string("<none>");
    }
};

}  // namespace cacheproxy_test
