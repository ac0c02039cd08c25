// The intrusion-prevention tasks: their registrations, what each calls and
// answers when a real worker runs it, and which results fail the task.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/module_loader.hpp"
#include "platform/redis_lock.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/ipsjobs.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/ips/rebuild_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace ips_test {
namespace {

using namespace std::chrono_literals;
using tasks::exceptions::TaskException;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

class IpsJobs : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        redis({"DEL", "ips_lock"});
    }
    void TearDown() override {
        redis({"DEL", "ips_lock"});
        std::error_code ignored;
        fs::remove("/etc/vesk/signature_mirror.json", ignored);
        CloudTest::TearDown();
    }
    // Sends a task and waits for its answer; the result of a successful run
    // goes to `result`.
    static json run(Answers& answers, json record, json* result = nullptr) {
        const std::string id = record["id"];
        const std::string task = record["event"];
        auto handle = tasks::taskhub::executer().send_task(task, record, {.task_id = id});
        if (result) *result = handle.get(120);
        const auto answer = answers.of(id, std::chrono::seconds(120));
        if (!answer) ADD_FAILURE() << "no answer of " << task;
        return answer ? (*answer)["kwargs"] : json();
    }
    static std::string failure_text(const json& answer) {
        return answer["payload"]["message"]["text"].get<std::string>();
    }
};

TEST_F(IpsJobs, TenRegistrationsWithTheirLimits) {
    platform::module_loader::load("tasks.ipsjobs");
    struct Registration {
        const char* name;
        int limit;
        bool lock_expiry;
    };
    const std::vector<Registration> registrations = {
        {"ips.start", 90, true},
        {"ips.stop", 90, true},
        {"ips.restart", 180, true},
        {"ips.rebuild", 300, true},
        {"ips.add_signatures", 600, true},
        {"ips.remove_signatures", 600, true},
        {"ips.rebuild_signatures", 600, true},
        {"ips.update_signatures", 150, true},
        {"ips.ips_recovery", 600, false},
        {"ips.ips_update", 300, false},
    };
    for (const auto& r : registrations) {
        SCOPED_TRACE(r.name);
        const auto* task = tasks::taskhub::executer().find(r.name);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(platform::json_text::compact(task->options()),
                  R"({"time_limit": )" + std::to_string(r.limit) +
                      (r.lock_expiry ? R"(, "lock_expiry": 10)" : "") +
                      R"(, "publish_response": true, "throws": ["TaskException"]})");
    }
}

// False and nothing fail a task; nothing because another process held
// "ips_lock" for the whole wait is success only where the caller says so
// (the mirror updates).
TEST_F(IpsJobs, WhichResultsFailTheTask) {
    IPS ips;
    ips.service_lock = platform::redis::Lock(ips.lock_rc.connection().pool(), IPS::lock_name, 30s, 300ms);
    using tasks::ipsjobs::checked_answer;
    EXPECT_EQ(checked_answer("Op", true, ips, false), true);
    EXPECT_THROW(checked_answer("Op", false, ips, true), TaskException);
    EXPECT_THROW(checked_answer("Op", std::nullopt, ips, true), TaskException);

    // An update whose reload finds the lock held elsewhere.
    vesk::testing::Shim shim;
    shim.on_path({"rsync"});
    shim.answer("rsync", "*", 0, "Number of regular files transferred: 3\n");
    write_file("/etc/vesk/ips_rules.json", R"({"ips_signatures": {}})");
    write_file(std::string(kDataDir) + "community.rules", "alert a; sid:1;\n");
    ASSERT_EQ(redis({"SET", "ips_lock", "elsewhere", "PX", "30000"}), "OK");
    const auto result = ips.update_signatures();
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(ips.lock_held_elsewhere());
    EXPECT_TRUE(checked_answer("Op", result, ips, true).is_null());
    try {
        checked_answer("The IPS start", result, ips, false);
        ADD_FAILURE() << "no failure";
    } catch (const TaskException& error) {
        EXPECT_NE(std::string(error.what()).find("another process held the IPS lock"), std::string::npos);
    }
    EXPECT_EQ(redis({"GET", "ips_lock"}), "elsewhere");
    std::error_code ignored;
    fs::remove("/etc/vesk/ips_rules.json", ignored);
    fs::remove(std::string(kDataDir) + "community.rules", ignored);
}

TEST_F(IpsJobs, TasksCallTheirOperationAndAnswer) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.ipsjobs"});
    json result;

    // ips.start: a stopped engine is started.
    vesk::testing::reset_stubs();  // the worker's own start-up commands
    engine_running(false);
    json answer = run(answers, event_record("ips.start"), &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(vesk::testing::stub_calls(), (Lines{kIsActive, kStart}));
    // A start that fails fails the task.
    vesk::testing::reset_stubs();
    engine_running(false);
    script_stub_call("systemctl", "start suricata", {1, "", "unit failed"});
    answer = run(answers, event_record("ips.start"));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The IPS start failed"), std::string::npos) << failure_text(answer);
    vesk::testing::reset_stubs();

    // ips.add_signatures: the payload does not reach the facade, which asks
    // the cloud for its whole list; the cloud fails, the files in force stay.
    write_file(std::string(kRules) + "web.rules", "alert kept\n");
    cloud_.on("GET", "/ips", CannedReply{500, "{}"});
    answer = run(answers, event_record("ips.add_signatures",
                                       {{"signature_dict", {{"category", "other"}, {"rule", "alert x"}}}}));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The IPS signature resynchronisation failed"), std::string::npos)
        << failure_text(answer);
    EXPECT_EQ(ips_requests(), (Lines{"/ips limit=200 order=ASC page=1 sort=created_at"}));
    EXPECT_EQ(rules_of("web"), "alert kept\n");
    EXPECT_FALSE(fs::exists(std::string(kRules) + "other.rules"));

    // ips.ips_recovery: without the flag nothing happens.
    cloud_.clear();
    kv({"DEL", "IPS_UPDATE_FAILED", "ips_update_link"});
    answer = run(answers, event_record("ips.ips_recovery"), &result);
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_TRUE(ips_requests().empty());
    // With the flag the walk resumes from the stored link; its failure leaves
    // the flag, and the task still answers nothing.
    kv({"SET", "IPS_UPDATE_FAILED", "1"});
    kv({"SET", "ips_update_link", link("page=3")});
    answer = run(answers, event_record("ips.ips_recovery"), &result);
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(ips_requests(), (Lines{"/ips page=3"}));
    EXPECT_EQ(kv({"GET", "IPS_UPDATE_FAILED"}), "1");

    // The mirror updates with a mirror setting that cannot be used fail.
    write_file("/etc/vesk/signature_mirror.json", "not json");
    for (const char* task : {"ips.update_signatures", "ips.ips_update"}) {
        SCOPED_TRACE(task);
        answer = run(answers, event_record(task));
        EXPECT_EQ(answer["payload"]["success"], false);
        EXPECT_NE(failure_text(answer).find("The IPS signature update failed"), std::string::npos)
            << failure_text(answer);
    }
}

}  // namespace
}  // namespace ips_test
