// The firewall tasks that run the firewall manager's rebuilds, on a real
// worker: a rebuild without protection settings fails its task, two
// rebuilds sent together run one after the other, and an address-set
// recreation whose load fails puts the sets in force back and fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/shim.hpp"
#include "tests/tasks/fwjobs/fwjobs_fixture.hpp"

namespace fwjobs_test {
namespace {

namespace fs = std::filesystem;
using policy_test::kDevices;
using policy_test::kErrorLog;
using policy_test::kRuleFile;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::write_file;

constexpr const char* kPrograms = "test:fwjobs:programs";

json devices(const std::string& active_ip) {
    return {{"Devices",
             {{"active", {{"aa:bb:cc:00:00:01", active_ip}}},
              {"local", json::object()},
              {"guest", json::object()},
              {"bypass", json::object()},
              {"no_inspection", json::object()}}},
            {"Users", json::object()},
            {"Groups", json::object()},
            {"Tags", json::object()}};
}

class FwRebuild : public FwJobsTest {
protected:
    void SetUp() override {
        FwJobsTest::SetUp();
        write_file(kDevices, platform::json_text::compact(devices("192.168.1.10")));
        write_file(kRuleFile, "[]");
        for (const char* path : {"/etc/vesk/ipset.rules", "/etc/vesk/ipset.rules.backup",
                                 "/etc/vesk/ipset.rules.loaded", "/tmp/ipset.fail"})
            fs::remove(path);
        sh("ipset destroy");
    }
    void TearDown() override {
        sh("ipset destroy");
        FwJobsTest::TearDown();
    }
    static void settings() {
        write_file(firewall_test::kFirewall, R"({"mode": "statefull", "ts_enabled": true})");
        write_file(firewall_test::kProxy, R"({"active": false})");
        write_file(firewall_test::kIps, R"({"active": false})");
        write_file(firewall_test::kAntivirus, R"({"active": false})");
    }
    static std::string members(const std::string& set) {
        return sh("ipset list " + set +
                  " | sed -n '/^Members:/,$p' | tail -n +2 | LC_ALL=C sort | tr '\\n' ' '")
            .output;
    }
    std::vector<std::string> errors_under(const std::string& definer) const {
        std::vector<std::string> found;
        for (const auto& line : new_errors())
            if (line.rfind("ERROR | " + definer + ": ", 0) == 0) found.push_back(line);
        return found;
    }
};

TEST_F(FwRebuild, NoProtectionSettingsFailTheRebuild) {
    // A settings file is missing and the settings fetch answers false.
    redis({"SET", std::string(kResultPrefix) + "system.get_settings", "false"});
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.standin,tests.tasks.fwjobs.doubles"});
    Answers answers;
    const json rebuild = event_record("firewall.rebuild", {{"internal", true}, {"proxy", false}});
    const json answer = run(answers, rebuild);
    EXPECT_EQ(answer["payload"]["success"], false) << answer.dump();
    const std::string text = answer["payload"]["message"]["text"];
    EXPECT_NE(text.find("Firewall settings could not be retrieved"), std::string::npos) << text;
    EXPECT_EQ(events(calls()), std::vector<std::string>{"system.get_settings"});
    EXPECT_TRUE(list(kPrograms).empty());
}

TEST_F(FwRebuild, TwoRebuildsSentTogetherRunOneAfterTheOther) {
    settings();
    redis({"SET", "test:fwjobs:generate_seconds", "1"});
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.standin,tests.tasks.fwjobs.doubles"});
    Answers answers;
    const json first = event_record("firewall.rebuild", {{"internal", true}, {"proxy", false}});
    const json second = event_record("firewall.rebuild", {{"internal", true}, {"proxy", true}});
    send(first);
    send(second);
    for (const json* record : {&first, &second}) {
        const json answer = answer_of(answers, *record, 120);
        EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();
        EXPECT_EQ(answer["payload"]["data"], (*record)["payload"]["data"]);
    }
    // The address sets' generation of one rebuild ended before the other's
    // began.
    std::vector<std::string> generation;
    for (const auto& entry : list(kPrograms))
        if (entry.rfind("ipset.generate ", 0) == 0) generation.push_back(entry.substr(0, entry.rfind(' ')));
    EXPECT_EQ(generation, (std::vector<std::string>{"ipset.generate start", "ipset.generate end",
                                                    "ipset.generate start", "ipset.generate end"}))
        << ::testing::PrintToString(list(kPrograms));
}

TEST_F(FwRebuild, TheChainOfRefreshTimedCheckRebuildAndItsStepsCompletes) {
    settings();
    // A port forward in force every day: each timed check asks for a rebuild.
    const json forward = {{"id", 2},
                          {"action", "forward"},
                          {"description", "web"},
                          {"destination", {{"type", "ip"}, {"id", "192.168.1.10"}}},
                          {"in_interfaces", json::array({{{"id", 2}}})},
                          {"ports",
                           {{"from", json::array({{{"proto", "tcp"}, {"port", {{"number", 8080}}}}})},
                            {"to", json::array({{{"proto", "tcp"}, {"port", {{"number", 80}}}}})}}},
                          {"schedule_at", "X"},
                          {"sdn_id", 1},
                          {"sources", json::array({{{"type", "ip"}, {"id", "0.0.0.0/0"}}})},
                          {"status", true},
                          {"created_at", "2024-01-01 00:00:00"},
                          {"updated_at", "2024-01-01 00:00:00"}};
    write_file(kRuleFile, platform::json_text::compact(json::array({forward})));
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.standin,tests.tasks.fwjobs.doubles"});
    Answers answers;
    const json refresh = event_record("firewall.refresh");
    const json answer = run(answers, refresh, 120);
    EXPECT_EQ(answer["payload"]["success"], true) << answer.dump();

    // Every run answered, each derived from the one that sent it. (An answer
    // is published just after its result is stored, so the sub-tasks'
    // answers may come after the refresh's.)
    std::map<std::string, json> answered;
    vesk::testing::eventually([&] {
        for (const auto& message : answers.all())
            if (message.contains("kwargs")) answered[message["kwargs"]["event"]] = message["kwargs"];
        return answered.count("firewall.timed_check") && answered.count("firewall.rebuild") &&
               answered.count("system.update_connector_tunnel");
    });
    ASSERT_TRUE(answered.count("firewall.timed_check")) << worker.log();
    ASSERT_TRUE(answered.count("firewall.rebuild")) << worker.log();
    EXPECT_EQ(answered["firewall.timed_check"]["initiator_event_id"], refresh["id"]);
    EXPECT_EQ(answered["firewall.timed_check"]["payload"]["success"], true);
    EXPECT_EQ(answered["firewall.rebuild"]["initiator_event_id"], answered["firewall.timed_check"]["id"]);
    EXPECT_EQ(platform::json_text::compact(answered["firewall.rebuild"]["payload"]["data"]),
              R"({"internal": true, "proxy": false})");
    EXPECT_EQ(answered["firewall.rebuild"]["payload"]["success"], true);
    // The rebuild applied the address sets and iptables, then handed traffic
    // shaping and routing to their tasks and asked for the tunnels' update.
    EXPECT_EQ(events(calls()),
              (std::vector<std::string>{"qos.flush_current_ruleset", "route.flush_current_ruleset",
                                        "route.recreate_rules", "qos.recreate_rules",
                                        "system.update_connector_tunnel"}));
    std::vector<std::string> applied;
    for (const auto& entry : list(kPrograms))
        if (entry.find(".apply ") != std::string::npos) applied.push_back(entry.substr(0, entry.rfind(' ')));
    EXPECT_EQ(applied, (std::vector<std::string>{"ipset.apply", "iptables.apply"}));
}

TEST_F(FwRebuild, AFailedAddressSetLoadPutsTheSetsBackAndFailsTheRecreation) {
    vesk::testing::Shim shim;
    shim.on_path({"ipset"});
    // The load of a file that names the new address fails; every other load
    // (the backup's among them) is the real one.
    shim.run_instead("ipset", "restore *",
                     "if grep -q 192.168.1.66 \"$4\"; then echo 'ipset v7: Syntax error' >&2; exit 1; fi\n"
                     "exec \"$SHIM_REAL\" \"$@\"");
    WorkerProcess worker({"--imports", "tasks.fwjobs,tests.tasks.fwjobs.standin"});
    Answers answers;

    const json good = run(answers, event_record("firewall.recreate_ipset"));
    EXPECT_EQ(good["payload"]["success"], true) << good.dump();
    EXPECT_EQ(members("active"), "192.168.1.10 ");
    EXPECT_TRUE(errors_under("firewall.recreate_ipset").empty());

    write_file(kDevices, platform::json_text::compact(devices("192.168.1.66")));
    shim.clear_calls();
    // Every field of the event is ignored, the payload included.
    const json failed = run(answers, event_record("firewall.recreate_ipset", {{"check", false}, {"x", 1}}));
    EXPECT_EQ(failed["payload"]["success"], false) << failed.dump();
    const std::string text = failed["payload"]["message"]["text"];
    EXPECT_NE(text.find("The address sets could not be recreated"), std::string::npos) << text;
    // The sets in force before are back; the rejected file is kept.
    EXPECT_EQ(members("active"), "192.168.1.10 ");
    EXPECT_NE(read_file("/tmp/ipset.fail").find("192.168.1.66"), std::string::npos);
    // Logged by the load and by the recreation; the load's own rollback
    // loaded the backup, and the recreation's found it in force already.
    EXPECT_EQ(errors_under("ipset.applyconfig").size(), 1u) << ::testing::PrintToString(new_errors());
    EXPECT_EQ(errors_under("firewall.recreate_ipset").size(), 1u) << ::testing::PrintToString(new_errors());
    int loads = 0;
    for (const auto& line : shim.lines("ipset"))
        if (line.rfind("ipset restore ", 0) == 0) ++loads;
    EXPECT_EQ(loads, 2) << ::testing::PrintToString(shim.lines("ipset"));
}

}  // namespace
}  // namespace fwjobs_test
