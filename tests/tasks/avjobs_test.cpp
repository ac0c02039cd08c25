// The antivirus tasks: their registrations, what each passes on and answers
// when a real worker runs it, and when a reload counts as failed.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>

#include "library/helper/errors.hpp"
#include "platform/module_loader.hpp"
#include "platform/redis_lock.hpp"
#include "tasks/avjobs.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/firewall/antivirus/av_fixture.hpp"
#include "tests/support/in_child.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace av_test {
namespace {

using namespace std::chrono_literals;
using tasks::exceptions::TaskException;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using vesk::testing::WorkerProcess;

constexpr const char* kRules = "/var/lib/clamav/";

class AvJobs : public AvTest {
protected:
    void SetUp() override {
        AvTest::SetUp();
        clear_rules();
        redis({"DEL", "antivirus_lock"});
    }
    void TearDown() override {
        clear_rules();
        redis({"DEL", "antivirus_lock"});
        AvTest::TearDown();
    }
    static void clear_rules() {
        std::error_code ignored;
        fs::create_directories(kRules);
        for (const auto& entry : fs::directory_iterator(kRules)) fs::remove_all(entry.path(), ignored);
    }
    // Sends a task with `record` and waits for its answer; the result, when
    // the task succeeded, goes to `result`.
    static json run(Answers& answers, json record, json* result = nullptr,
                    std::chrono::seconds wait = std::chrono::seconds(60)) {
        const std::string id = record["id"];
        const std::string task = record["event"];
        auto handle = tasks::taskhub::executer().send_task(task, record, {.task_id = id});
        if (result) *result = handle.get(static_cast<double>(wait.count()));
        const auto answer = answers.of(id, wait);
        if (!answer) ADD_FAILURE() << "no answer of " << task;
        return answer ? (*answer)["kwargs"] : json();
    }
    static json run(Answers& answers, const std::string& task, json data = json::object(),
                    json* result = nullptr) {
        return run(answers, event_record(task, std::move(data)), result);
    }
    static std::string failure_text(const json& answer) {
        return answer["payload"]["message"]["text"].get<std::string>();
    }
    json sig(const std::string& category, const std::string& rule) {
        return {{"category", category}, {"type", "ndb"}, {"rule", rule}};
    }
};

TEST_F(AvJobs, TenRegistrationsWithTheirLimits) {
    platform::module_loader::load("tasks.avjobs");
    const std::vector<std::pair<const char*, int>> tasks = {
        {"antivirus.add_signatures", 300},
        {"antivirus.remove_signatures", 300},
        {"antivirus.rebuild_signatures", 300},
        {"antivirus.rebuild", 300},
        {"antivirus.request_antivirus_options", 300},
        {"antivirus.save_settings", 20},
        {"antivirus.update_signatures", 300},
        {"clamav.add_signature", 30},
        {"clamav.reload", 90},
        {"clamav.generate_configuration", 30},
    };
    for (const auto& [name, limit] : tasks) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(platform::json_text::compact(task->options()),
                  R"({"time_limit": )" + std::to_string(limit) +
                      R"(, "publish_response": true, "throws": ["TaskException"]})");
    }
}

TEST_F(AvJobs, SignatureTasksPassTheirPayloadAndAnswer) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    json result;

    // clamav.add_signature: exactly payload / data / signature_dict.
    json answer = run(answers, "clamav.add_signature", {{"signature_dict", sig("one", "abc")}}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(read_file(std::string(kRules) + "one.ndb"), "abc\n");
    // A rule file that cannot be written is false, and still a success.
    answer = run(answers, "clamav.add_signature", {{"signature_dict", sig("../one", "abc")}}, &result);
    EXPECT_EQ(result, false);
    EXPECT_EQ(answer["payload"]["success"], true);
    // Without the signature, or with an invalid one, the task fails.
    for (json record : {event_record("clamav.add_signature", {{"other", 1}}),
                        event_record("clamav.add_signature", {{"signature_dict", {{"type", "ndb"}}}})}) {
        answer = run(answers, record);
        EXPECT_EQ(answer["payload"]["success"], false) << answer.dump();
    }
    {
        // No payload to answer in: the run's own result is the failure.
        json record = event_record("clamav.add_signature");
        record.erase("payload");
        auto handle = tasks::taskhub::executer().send_task("clamav.add_signature", record,
                                                           {.task_id = record["id"].get<std::string>()});
        EXPECT_ANY_THROW(handle.get(60));
    }

    // antivirus.add_signatures: a list, then the reload; one invalid entry
    // fails the task after the others were written and reloaded.
    vesk::testing::reset_stubs();
    answer = run(answers, "antivirus.add_signatures",
                 {{"signatures", json::array({sig("many", "one"), sig("many", "two")})}}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(read_file(std::string(kRules) + "many.ndb"), "one\ntwo\n");
    answer = run(answers, "antivirus.add_signatures",
                 {{"signatures", json::array({sig("many", "three"), json{{"category", "many"}}})}});
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("Adding signatures failed: "), std::string::npos)
        << failure_text(answer);
    EXPECT_NE(failure_text(answer).find("l_antivirus002"), std::string::npos) << failure_text(answer);
    EXPECT_EQ(read_file(std::string(kRules) + "many.ndb"), "one\ntwo\nthree\n");
    const auto calls = stub_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "service clamav-daemon force-reload"), 2);

    // antivirus.remove_signatures: one signature_dict; a rule that is not
    // there fails the task.
    answer = run(answers, "antivirus.remove_signatures", {{"signature_dict", sig("many", "two")}}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(std::string(kRules) + "many.ndb"), "one\nthree\n");
    answer = run(answers, "antivirus.remove_signatures", {{"signature_dict", sig("many", "absent")}});
    EXPECT_EQ(answer["payload"]["success"], false);
    answer = run(answers, "antivirus.remove_signatures", {{"nothing", 1}});
    EXPECT_EQ(answer["payload"]["success"], false);

    // antivirus.rebuild_signatures with a category of the payload.
    cloud_.on("GET", "/av/",
              CannedReply{200, R"({"entries": [{"category": "cat", "type": "ndb", "rule": "r"}]})"});
    answer = run(answers, "antivirus.rebuild_signatures", {{"category", "cat"}}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
    EXPECT_EQ(read_file(std::string(kRules) + "cat.ndb"), "r\n");
    // Data that is no map names no category: refused, rather than rebuilding
    // every category.
    cloud_.on("GET", "/av/",
              CannedReply{200, R"({"entries": [{"category": "cat", "type": "ndb", "rule": "other"}]})"});
    for (const json& data : {json("cat"), json(R"(["cat"])"), json(7), json::array({"cat"})}) {
        SCOPED_TRACE(data.dump());
        answer = run(answers, event_record("antivirus.rebuild_signatures", data));
        EXPECT_EQ(answer["payload"]["success"], false) << answer.dump();
        EXPECT_NE(failure_text(answer).find("the payload data is no "), std::string::npos)
            << failure_text(answer);
    }
    EXPECT_EQ(read_file(std::string(kRules) + "cat.ndb"), "r\n");

    // antivirus.update_signatures with a mirror setting that cannot be used.
    write_file("/etc/vesk/signature_mirror.json", "not json");
    answer = run(answers, std::string("antivirus.update_signatures"));
    fs::remove("/etc/vesk/signature_mirror.json");
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The signature update failed"), std::string::npos)
        << failure_text(answer);

    // antivirus.save_settings stores the size it is given.
    answer = run(answers, "antivirus.save_settings", {{"max_size_in_kb", 12}}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(config_doc("clamav"), (json{{"max_fs", 12}}));
}

// clamav.reload: a failed reload fails the task, a skipped one (the lock
// held elsewhere for the whole wait) is a success with no result.
TEST_F(AvJobs, ReloadFailsOnlyWhenTheReloadFailed) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    json result;

    json answer = run(answers, "clamav.reload", {}, &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(answer["payload"]["success"], true);

    script_stub_call("service", "* force-reload", {1, "", "cannot reload"});
    answer = run(answers, std::string("clamav.reload"));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The antivirus daemon could not be reloaded"), std::string::npos);
    vesk::testing::reset_stubs();

    // Another process holds the lock for longer than the 30-s wait.
    ASSERT_EQ(redis({"SET", "antivirus_lock", "elsewhere", "PX", "45000"}), "OK");
    answer = run(answers, event_record("clamav.reload"), &result, std::chrono::seconds(80));
    EXPECT_TRUE(result.is_null()) << result.dump();
    EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
    EXPECT_EQ(redis({"GET", "antivirus_lock"}), "elsewhere");
}

TEST_F(AvJobs, ReloadAnswersByHowTheReloadEnded) {
    platform::module_loader::load("tasks.avjobs");
    // The store cannot be reached: the error is logged, the task fails.
    platform::redis::Pool down(platform::redis::Endpoint{"127.0.0.1", 1, 0});
    Clamav clamav;
    clamav.service_lock = platform::redis::Lock(down, Clamav::lock_name, 30s, 300ms);
    EXPECT_THROW(tasks::avjobs::reload_answer(clamav), TaskException);
    EXPECT_FALSE(clamav.lock_missed);

    // Held elsewhere for the whole (short) wait: no result, no failure.
    ASSERT_EQ(redis({"SET", "antivirus_lock", "elsewhere", "PX", "30000"}), "OK");
    clamav.service_lock =
        platform::redis::Lock(clamav.default_kvlink.connection().pool(), Clamav::lock_name, 30s, 300ms);
    EXPECT_TRUE(tasks::avjobs::reload_answer(clamav).is_null());
    EXPECT_TRUE(clamav.lock_missed);
    redis({"DEL", "antivirus_lock"});
    EXPECT_EQ(tasks::avjobs::reload_answer(clamav), true);
    EXPECT_FALSE(clamav.lock_missed);

    // The facade tasks: false fails, null fails unless the reload was skipped.
    module::antivirus::Antivirus& facade = tasks::avjobs::antivirus();
    facade.reload_skipped = false;
    facade.failures = {"not added: x"};
    EXPECT_THROW(tasks::avjobs::checked_answer("Adding", false, facade), TaskException);
    EXPECT_THROW(tasks::avjobs::checked_answer("Adding", nullptr, facade), TaskException);
    EXPECT_EQ(tasks::avjobs::checked_answer("Adding", true, facade), true);
    facade.reload_skipped = true;
    EXPECT_TRUE(tasks::avjobs::checked_answer("Adding", nullptr, facade).is_null());
    EXPECT_THROW(tasks::avjobs::checked_answer("Adding", false, facade), TaskException);
}

// The facade's rebuild: a new squidclamav configuration, then the reload; a
// configuration that cannot be written (no route to learn the node's
// address from) fails it before any reload.
TEST_F(AvJobs, FacadeRebuildWritesTheConfigurationThenReloads) {
    const auto in_own_network = [](bool route) {
        return vesk::testing::run_in_child([route] {
            // The connections are opened before the switch and reused.
            module::antivirus::Antivirus facade;
            facade.antivirus->default_kvlink.connection().execute_command({"PING"});
            library::database::kvlink::RedisClient("config").connection().json_get("clamav", "max_fs");
            if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
            std::string setup =
                "ip link set lo up && ip link add avbr0 type bridge && "
                "ip addr add 192.0.2.10/24 dev avbr0 && ip link set avbr0 up";
            if (route) setup += " && ip route add 8.8.8.8/32 via 192.0.2.1 dev avbr0";
            if (vesk::testing::sh(setup).status != 0) return std::string("network set-up failed");
            json kwargs = event_record("antivirus.rebuild");
            return facade.rebuild(kwargs).dump();
        });
    };
    library::database::kvlink::RedisClient("config").connection().json_set("clamav", ".",
                                                                           json{{"max_fs", 10}});
    EXPECT_EQ(in_own_network(true), "true");
    EXPECT_NE(read_file("/etc/c-icap/squidclamav.conf").find("redirect http://192.0.2.10:9999/"),
              std::string::npos);
    EXPECT_EQ(stub_calls(), (std::vector<std::string>{"systemctl is-active --quiet clamav-daemon",
                                                      "service clamav-daemon force-reload"}));
    vesk::testing::reset_stubs();
    EXPECT_EQ(in_own_network(false).rfind("exception: ", 0), 0u);
    EXPECT_TRUE(stub_calls().empty());
}

// A stopped daemon whose checks take 9 s each while another process holds
// the lock for 25 s of its wait: the reload takes about 43 s and completes.
TEST_F(AvJobs, ASlowReloadCompletesWithinItsLimit) {
    vesk::testing::Shim shim;
    shim.on_path({"systemctl"});
    shim.run_instead("systemctl", "is-active *", "sleep 9; exit 3");
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.avjobs"});
    // Taken 9 s before the reload asks for it, and held 25 s more.
    ASSERT_EQ(redis({"SET", "antivirus_lock", "elsewhere", "PX", "34000"}), "OK");
    json result;
    const auto began = std::chrono::steady_clock::now();
    const json answer = run(answers, event_record("clamav.reload"), &result, std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
    EXPECT_EQ(result, true);
    EXPECT_GT(took, 40s);
    const auto starts = shim.lines("systemctl");
    EXPECT_EQ(std::count(starts.begin(), starts.end(), "systemctl start clamav-daemon"), 1)
        << ::testing::PrintToString(starts);
}

}  // namespace
}  // namespace av_test
