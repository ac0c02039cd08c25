// The QoS tasks on the real worker: each answers on `event_responses`, the
// cycle waits for its flush sub-task, a failed apply fails the task after the
// rollback, and a flush that reports false is still a success.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "library/helper/settings.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using namespace policy_test;
using library::helper::settings::Paths;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::sh;
using vesk::testing::WorkerProcess;

const std::string kFlush(Paths::Scripts::qos_rules_flush);

// Builds a rule from defaults, with `fields` replacing or adding keys. For example {"source_type":
// "user", "source_id": "5"} replaces the null source type, adds the source id and keeps id 1 and
// the limits 100 and 50; an empty argument leaves the defaults as they are.
json qos_rule(json fields) {
    json rule = {
        {"id", 1}, {"source_type", nullptr}, {"limit_rx", 100}, {"limit_tx", 50}, {"limit_unit", "kbit"}};
    for (auto& [key, value] : fields.items()) rule[key] = value;
    return rule;
}

class QosTasks : public PolicyTest {
protected:
    // The base fixture is set up first, then the device file gets user 5 with one address. Scripts
    // left by an earlier run are removed, so that a test starts with nothing to roll back to.
    void SetUp() override {
        PolicyTest::SetUp();
        write_file(
            std::string(kDevices) + "",
            R"({"Devices": {}, "Groups": {}, "Tags": {}, "Users": {"5": [{"ip": "10.5.0.5", "mac": "aa"}]}})");
        remove_scripts();
    }
    // Rules loaded into the kernel outlive a test, so the flush script runs before the files go;
    // the base fixture is taken down last.
    void TearDown() override {
        sh(kFlush);
        remove_scripts();
        PolicyTest::TearDown();
    }
    // fs::remove only returns false for a file that does not exist, so this can run before and
    // after a test whatever the test has created. The backups are included because a rollback
    // would otherwise find those of another test.
    static void remove_scripts() {
        for (const auto path : {Paths::System::qos, Paths::System::qos_tc, Paths::System::iptables_qos_backup,
                                Paths::System::tc_qos_backup, Paths::System::qos_json})
            fs::remove(std::string(path));
    }
    // Puts the rules where the tasks read them, so a test can choose them without a fetch from the
    // cloud.
    static void rules_file(const json& rules) {
        write_file(std::string(Paths::System::qos_json), platform::json_text::compact(rules));
    }
    // Sends a task and waits for its answer on the response channel; the
    // result, when the task succeeded, goes to `result`.
    json run(Answers& answers, const std::string& task, json data = json::object(), json* result = nullptr) {
        json record = event_record(task, std::move(data));
        const std::string id = record["id"];
        // The record's id doubles as the task id, so the same id finds both the result and the
        // published answer.
        auto handle = tasks::taskhub::executer().send_task(task, record, {.task_id = id});
        // get() throws when the task failed. A test that expects a failure therefore leaves
        // `result` null and reads the outcome from the answer alone.
        if (result) *result = handle.get(60);
        const auto answer = answers.of(id, std::chrono::seconds(60));
        // ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with a
        // null JSON value.
        if (!answer) ADD_FAILURE() << "no answer of " << task;
        return answer ? *answer : json();
    }
    static std::string chain() { return sh("iptables -t mangle -S QOS_CLASSIFY").output; }
};

TEST_F(QosTasks, TheCycleFlushesAppliesAndAFailedApplyFailsTheTaskAfterItsRollback) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.qosjobs"});
    rules_file(json::array({qos_rule({{"destination_type", "ip"}, {"destination_id", "10.7.0.7"}})}));

    json result;
    const json good = run(answers, "qos.recreate_rules", json::object(), &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(good["kwargs"]["payload"]["success"], true) << good.dump();
    EXPECT_NE(chain().find("-d 10.7.0.7/32 -j CLASSIFY --set-class 0001:0001"), std::string::npos) << chain();
    // The flush ran as the cycle's sub-task and answered too.
    std::optional<json> flush;
    // The cycle makes the flush's record itself, so its id is unknown here and the answer is found
    // by its event name. The value() defaults let answers without these keys pass by.
    for (const auto& answer : answers.all())
        if (answer.value("kwargs", json::object()).value("event", "") == "qos.flush_current_ruleset")
            flush = answer;
    ASSERT_TRUE(flush);
    // The sub-task's record names the record that sent it, which ties this flush to the cycle
    // above and not to some other one.
    EXPECT_EQ((*flush)["kwargs"]["initiator_event_id"], good["kwargs"]["id"]);

    // A user whose address set is not loaded: the marking script fails.
    rules_file(json::array({qos_rule({{"source_type", "user"}, {"source_id", "5"}})}));
    const json failed = run(answers, "qos.recreate_rules");
    EXPECT_EQ(failed["kwargs"]["payload"]["success"], false) << failed.dump();
    const std::string text = failed["kwargs"]["payload"]["message"]["text"];
    EXPECT_NE(text.find("QoS rules were not applied: /etc/vesk/qos.rules failed"), std::string::npos) << text;
    // The scripts in force before the cycle are back and ran again.
    EXPECT_NE(chain().find("-d 10.7.0.7/32 -j CLASSIFY"), std::string::npos) << chain();
    EXPECT_NE(read_file("/tmp/qos.fail").find("rule 1 50 user 5 "), std::string::npos)
        << read_file("/tmp/qos.fail");
    EXPECT_TRUE(fs::exists("/tmp/tc_qos.fail"));
    const auto errors = new_errors();
    // Other errors may be logged beside it, so one line with this prefix is enough.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.rfind("ERROR | qos.apply: ", 0) == 0;
    })) << ::testing::PrintToString(errors);
}

TEST_F(QosTasks, RequestRebuildAndFlushAnswerWhateverTheirPayload) {
    cloud_.on("GET", "/qos", CannedReply{200, platform::json_text::compact(json::array({qos_rule({})}))});
    Answers answers;
    vesk::testing::Shim shim;
    // The shim is set up before the worker starts because a process takes its search path from the
    // environment it is started with. Its rules can still change later: clear_rules() below takes
    // effect in the running worker.
    shim.on_path({"iptables"});
    // A flush whose chain cannot be emptied reports false.
    shim.answer("iptables", "-w -t mangle -F QOS_CLASSIFY", 1);
    WorkerProcess worker({"--imports", "tasks.qosjobs"});

    const json request = run(answers, "qos.request_rules", {{"anything", 1}});
    EXPECT_EQ(request["kwargs"]["payload"]["success"], true);
    EXPECT_EQ(read_file(std::string(Paths::System::qos_json)),
              platform::json_text::compact(json::array({qos_rule({})})));

    // The rule that makes emptying the chain fail is already in force here, and the rebuild has to
    // succeed all the same.
    const json rebuild = run(answers, "qos.rebuild");
    EXPECT_EQ(rebuild["kwargs"]["payload"]["success"], true) << rebuild.dump();
    // One request comes from qos.request_rules and one from the rebuild; a further fetch within
    // the rebuild would show as a third entry.
    EXPECT_EQ(request_paths(), (std::vector<std::string>{"GET /qos", "GET /qos"}));
    EXPECT_NE(chain().find("CLASSIFY --set-class 0001:0001"), std::string::npos) << chain();

    json result;
    const json flush = run(answers, "qos.flush_current_ruleset", {{"x", "y"}}, &result);
    // The result and the answer say different things: false means the chain was not emptied, while
    // success means that the task ran to its end.
    EXPECT_EQ(result, false);
    EXPECT_EQ(flush["kwargs"]["payload"]["success"], true) << flush.dump();
    shim.clear_rules();
    const json second = run(answers, "qos.flush_current_ruleset", json::object(), &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(second["kwargs"]["payload"]["success"], true);
    // Listing a chain that does not exist exits with 1, so a flush that works removes the chain
    // itself and not just its rules.
    EXPECT_EQ(sh("iptables -t mangle -S QOS_CLASSIFY").status, 1) << chain();
}

}  // namespace
