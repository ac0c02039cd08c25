// The system tasks on a real worker: their 24 registrations, the four body
// shapes against recording operations, the task log lines, the tasks that
// fail on a false result, keyword-only calls, the site address-set script,
// and the two log rotations with the shipped configurations and the real
// logrotate in private folders.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "tasks/sysjobs.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vesk::testing::Answers;
using vesk::testing::event_record;
using vesk::testing::read_file;
using vesk::testing::redis;
using vesk::testing::sh;
using vesk::testing::WorkerProcess;
using vesk::testing::write_file;

// Sends event records as tasks to worker processes and compares the stored result, the published
// answer and the traces left elsewhere: the call list in Redis, the stub calls, the worker log or
// files. Before the first test, a global environment covers the log folders, the rotation
// configurations and the site script with private ones. Tests that import the doubles module
// script an operation's result in Redis before they send; those that import tasks.sysjobs alone
// reach the facade itself. The registration test loads the module into this process, and the spool
// test runs logrotate directly, both without a worker.
constexpr const char* kCalls = "test:sysjobs:calls";
constexpr const char* kSiteScriptRc = "/tmp/sysjobs-test-site-script.rc";
constexpr const char* kZelto = "/etc/logrotate.d/zelto";
const std::string kSiteScript(library::helper::settings::Paths::Scripts::apply_all_site_ipset);

// Set in SetUp() before a private folder is mounted on the path, and checked in the registration
// test. Asked later, the question would find the mount instead of the folder that was there.
bool var_lib_logrotate_shipped = false;

// The log folders, logrotate's state folder and the rotation configurations
// are this program's own (the workers it starts share them); the shipped
// configurations are put in place, and a site script of the test's own is
// shown in place of the installed one.
class PrivateFolders : public ::testing::Environment {
public:
    // The order matters: look at /var/lib/logrotate first, then cover it; mount the empty
    // configuration folder, then fill it; write the site script and make it executable, then bind
    // it over the installed path.
    void SetUp() override {
        vesk::testing::sandbox_dir();
        var_lib_logrotate_shipped = fs::is_directory("/var/lib/logrotate");
        vesk::testing::private_tmpfs("/var/log");
        fs::permissions("/var/log", fs::perms(0755));  // as on a node: logrotate refuses open folders
        vesk::testing::private_tmpfs("/var/lib/logrotate");
        vesk::testing::private_tmpfs(kZelto);
        for (const auto& entry : fs::directory_iterator(vesk::testing::source_dir() / "deploy/logrotate.d/zelto")) {
            const fs::path target = fs::path(kZelto) / entry.path().filename();
            // copy_file without an overwrite option throws when the target exists, so this relies
            // on the configuration folder being freshly mounted and empty.
            fs::copy_file(entry.path(), target);
            // logrotate ignores a configuration that its group or others may write to, and the
            // mode in the source tree depends on how it was checked out.
            fs::permissions(target, fs::perms(0644));
        }
        const fs::path script = "/tmp/sysjobs-test-site-script.sh";
        // With "2" in the code file the script prints the ipset line to stderr and exits with 2;
        // with "0" or no file it prints nothing and exits with 0. The quoted message is what the
        // site script test looks for in the answer.
        write_file(script, std::string("#!/bin/sh\nrc=$(cat ") + kSiteScriptRc +
                               " 2>/dev/null || echo 0)\n[ \"$rc\" = 0 ] || echo \"ipset v7.17: set site_2 is busy\" >&2\n"
                               "exit \"$rc\"\n");
        fs::permissions(script, fs::perms(0755));
        // A bind mount needs an existing target, so an empty file is created where no site script
        // is installed.
        if (!fs::exists(kSiteScript)) {
            fs::create_directories(fs::path(kSiteScript).parent_path());
            write_file(kSiteScript, "");
        }
        vesk::testing::bind_privately_over(script, kSiteScript);
    }
};
::testing::Environment* const private_folders = ::testing::AddGlobalTestEnvironment(new PrivateFolders);

// `options` is the exact compact JSON text of the registration. The JSON type keeps insertion
// order, so the order of the keys counts as well as their values.
struct Registration {
    const char* name;
    const char* options;
};
// One row per task of the module. Where lock_expiry is present it stands between time_limit and
// publish_response, and a new row has to keep that order to match.
const std::vector<Registration> kRegistrations = {
    {"system.reconfigure", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.set_dns_servers",
     R"({"time_limit": 300, "lock_expiry": 10, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.update",
     R"({"time_limit": 300, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.nodes",
     R"({"time_limit": 300, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.node_information", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.shutdown",
     R"({"time_limit": 300, "lock_expiry": 15, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.restart",
     R"({"time_limit": 300, "lock_expiry": 15, "publish_response": true, "throws": ["TaskException"]})"},
    {"service.clear_squid_blacklist_ext_acl_cache",
     R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"service.check_certificate", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.heartbeat", R"({"time_limit": 15, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.resolve_logo_ips", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.renew_cert", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.monitor", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.flow_log_rotator",
     R"({"time_limit": 300, "lock_expiry": 15, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.send_connector_status",
     R"({"time_limit": 60, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.update_connector_tunnel",
     R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.translate_domains", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.apply_site_ipsets", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.log_rotator", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.get_settings", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.set_dns_hosts", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.fetch_service_urls", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.fetch_log_settings", R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    {"system.get_cloud_comm_settings",
     R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
};

// Common steps of the worker tests. A test starts its WorkerProcess and one Answers object,
// scripts what the doubles should return, and then calls run() for one record at a time; run()
// blocks until that task has ended, so calls() and the worker log can be read straight afterwards.
class SysJobs : public vesk::testing::ServersTest {
protected:
    struct Run {
        json meta;    // the stored result: status and result
        json answer;  // the published record
    };
    // Sends `record` as the task its event names and waits for its result
    // and its published answer.
    static Run run(Answers& answers, const json& record, const json& args = json::array()) {
        // The record's id doubles as the task id, so one id leads to both the stored result and
        // the published answer. Two runs in one test therefore need records with different ids.
        const std::string id = record["id"];
        auto handle = tasks::taskhub::executer().send_task(record["event"].get<std::string>(), record,
                                                            {.task_id = id, .expires_in = 120}, args);
        Run result;
        // First the stored result, for up to 120 seconds, then the published answer, for up to 30
        // more.
        result.meta = handle.wait(120);
        const auto answer = answers.of(id, std::chrono::seconds(30));
        // The ASSERT macros of GoogleTest return without a value and cannot be used in a function
        // that returns a Run, so the missing answer is recorded here and the test goes on.
        if (!answer) ADD_FAILURE() << "no answer of " << record["event"] << " " << id;
        result.answer = answer ? (*answer)["kwargs"] : json();
        return result;
    }
    static std::vector<json> calls() { return vesk::testing::redis_records(kCalls); }
    // The value is stored as JSON text, which the double parses. A null is thus kept as the text
    // "null" and comes back as null, whereas a key that was not set makes the double return true.
    // The value stays until it is overwritten or the database is emptied.
    static void script(const std::string& operation, const json& result) {
        redis({"SET", "test:sysjobs:result:" + operation, platform::json_text::compact(result)});
    }
    // How often the worker log holds `line` as a line of this module's
    // logger for the run `id` of `task`.
    static int task_lines(const WorkerProcess& worker, const std::string& task, const std::string& id,
                          const std::string& line = "") {
        const std::string log = worker.log();
        // For system.update with the id abc this searches for "[system.update(abc)] " followed by
        // `line`. With the default empty `line` it counts whatever the run logged under that
        // prefix, so 0 means that nothing was logged there.
        const std::string prefix = "[" + task + "(" + id + ")] " + line;
        int count = 0;
        for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) ++count;
        return count;
    }
    // A message text that is not a string is returned as its JSON dump, so that the substring
    // checks still work and a failed check shows what was there.
    static std::string text_of(const json& answer) {
        const json& text = answer["payload"]["message"]["text"];
        return text.is_string() ? text.get<std::string>() : text.dump();
    }
};

// The two halves complete each other: the loop proves that each expected task is registered with
// the right options, and the count proves that no further task with these prefixes exists.
TEST_F(SysJobs, TwentyFourRegistrations) {
    // Loads the module into the test process itself, whose registry is then read directly; no
    // worker takes part.
    platform::module_loader::load("tasks.sysjobs");
    auto& app = tasks::taskhub::executer();
    for (const auto& r : kRegistrations) {
        SCOPED_TRACE(r.name);
        const auto* task = app.find(r.name);
        ASSERT_NE(task, nullptr);
        // The cast gives null for a task registered with another base, such as a plain BaseTask.
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(platform::json_text::compact(task->options()), r.options);
    }
    // Counts by name prefix, so that tasks registered by other modules do not disturb the number:
    // 22 names begin with "system." and 2 with "service.".
    int declared = 0;
    for (const auto& name : app.task_names())
        if (name.rfind("system.", 0) == 0 || name.rfind("service.", 0) == 0) ++declared;
    EXPECT_EQ(declared, 24);
    EXPECT_TRUE(var_lib_logrotate_shipped);
}

// Event pass-through (with or without the result), calls without arguments,
// and the log line each task writes before its call.
TEST_F(SysJobs, EachTaskCallsItsOperationInItsShape) {
    // `passes_event` says whether the double must have received the record, `returns_result`
    // whether the operation's value must become the task's result, and `line` is the log text
    // expected, with null for none.
    struct Row {
        const char* task;
        const char* operation;
        bool passes_event;
        bool returns_result;
        const char* line;
    };
    // Covers 21 of the 24 tasks. The two log rotations and the site script task run programs and
    // have tests of their own further down.
    const std::vector<Row> rows = {
        {"system.reconfigure", "reconfigure", true, true, nullptr},
        {"system.set_dns_servers", "set_dns_servers", true, true, nullptr},
        {"system.update", "update", true, true, nullptr},
        {"system.nodes", "nodes", true, true, nullptr},
        {"system.node_information", "node_information", false, true, nullptr},
        {"system.shutdown", "shutdown", false, true, nullptr},
        {"system.restart", "restart", false, true, nullptr},
        {"service.clear_squid_blacklist_ext_acl_cache", "clear_squid_blacklist_ext_acl_cache", true, false, nullptr},
        {"service.check_certificate", "proxy_certificate_check", false, false, "CHECKING PROXY CERTIFICATE"},
        {"system.heartbeat", "heartbeat", false, false, nullptr},
        {"system.resolve_logo_ips", "resolve_logo_ips", true, true, nullptr},
        {"system.renew_cert", "setup_certificate_check", false, true, nullptr},
        {"system.monitor", "monitor", false, true, nullptr},
        {"system.send_connector_status", "send_connector_status", false, false,
         "SENDING CONNECTOR STATUS TO CLOUD"},
        {"system.update_connector_tunnel", "connector_tunnel_update", true, false,
         "UPDATING IPSEC TUNNEL IPS AND RELOAD THE SERVICE"},
        {"system.translate_domains", "translate_domains", true, false,
         "TRANSLATING REQUIRED CAPTIVE AND SERVICE DOMAINS AND WRITE IPS TO A JSON FILE"},
        {"system.get_settings", "get_settings", false, true, nullptr},
        {"system.set_dns_hosts", "set_dns_hosts", false, true, nullptr},
        {"system.fetch_service_urls", "fetch_service_urls", true, true, nullptr},
        {"system.fetch_log_settings", "fetch_log_settings", true, true, nullptr},
        {"system.get_cloud_comm_settings", "get_cloud_comm_settings", false, true, nullptr},
    };
    // The doubles module comes second, as it builds on tasks.sysjobs. It swaps the operations in a
    // hook run in the worker's forked children, so the recording happens in the processes that
    // execute tasks.
    WorkerProcess worker({"--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles"});
    Answers answers;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.task);
        // Empties the call list, so that the size check below counts the calls of this row alone.
        redis({"DEL", kCalls});
        // The scripted value carries the operation's name. A task wired to the wrong operation
        // would therefore show up in the result as well as in the recorded call.
        const json scripted = {{"answer", row.operation}, {"list", {1, 2}}};
        script(row.operation, scripted);
        json record = event_record(row.task, {{"group", "log"}, {"version", "2.4.2-1"}, {"flush_all", true}});
        // A field outside the usual record layout, to prove that the record is handed over whole
        // and not rebuilt from known fields.
        record["extra_field"] = {{"kept", true}};
        const Run done = run(answers, record);

        EXPECT_EQ(done.meta["status"], "SUCCESS") << done.meta.dump();
        // The double returns the scripted value in both cases. For a row such as
        // service.clear_squid_blacklist_ext_acl_cache the task has to drop it, and the stored
        // result is null.
        EXPECT_EQ(done.meta["result"], row.returns_result ? scripted : json(nullptr));
        EXPECT_EQ(done.answer["payload"]["success"], true) << done.answer.dump();
        const auto noted = calls();
        ASSERT_EQ(noted.size(), 1u);
        EXPECT_EQ(noted[0]["operation"], row.operation);
        if (row.passes_event) {
            EXPECT_EQ(noted[0]["kwargs"], record);  // every field, under its own name, unchanged
        } else {
            // An operation called without arguments is noted with its name alone.
            EXPECT_FALSE(noted[0].contains("kwargs"));
        }
        if (row.line) {
            EXPECT_EQ(task_lines(worker, row.task, record["id"], row.line), 1) << worker.log();
        } else {
            EXPECT_EQ(task_lines(worker, row.task, record["id"]), 0) << worker.log();
        }
    }
}

// A false result where the operation reports a failed apply fails the task
// with its name (the settings refresh's false too: the settings files were
// not written); a null rebuild (an unknown group) still answers success; an
// operation that raises fails the task.
TEST_F(SysJobs, FailuresReachTheAnswer) {
    // `result` is what the double returns, `success` the outcome expected for the task, and `text`
    // a part of the answer's message, with null where the message is not checked.
    struct Row {
        const char* task;
        const char* operation;
        json result;
        bool fail;  // the operation raises
        bool success;
        const char* text;
    };
    // A false result does not fail every task: system.nodes passes it through as a success, while
    // system.reconfigure fails on false yet accepts null. Moving a task from one group to the
    // other has to change its row here.
    const std::vector<Row> rows = {
        {"system.update", "update", false, false, false, "system.update failed: the package lists"},
        {"system.reconfigure", "reconfigure", false, false, false, "system.reconfigure failed"},
        {"system.reconfigure", "reconfigure", nullptr, false, true, nullptr},
        {"system.set_dns_servers", "set_dns_servers", false, false, false, "system.set_dns_servers failed"},
        {"system.set_dns_hosts", "set_dns_hosts", false, false, false, "system.set_dns_hosts failed"},
        {"system.shutdown", "shutdown", false, false, false, "system.shutdown failed"},
        {"system.restart", "restart", false, false, false, "system.restart failed"},
        {"service.clear_squid_blacklist_ext_acl_cache", "clear_squid_blacklist_ext_acl_cache", false, false,
         false, "service.clear_squid_blacklist_ext_acl_cache failed"},
        {"system.update_connector_tunnel", "connector_tunnel_update", false, false, false,
         "system.update_connector_tunnel failed"},
        {"system.get_settings", "get_settings", false, false, false,
         "system.get_settings failed: the site settings could not be retrieved"},
        {"system.nodes", "nodes", false, false, true, nullptr},
        {"system.monitor", "monitor", nullptr, true, false, "monitor failed in its double"},
        {"system.fetch_log_settings", "fetch_log_settings", nullptr, true, false,
         "fetch_log_settings failed in its double"},
    };
    WorkerProcess worker({"--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles"});
    Answers answers;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.task) + " " + row.result.dump() + (row.fail ? " raising" : ""));
        script(row.operation, row.result);
        // The double looks for this key before it reads the scripted result, so `result` plays no
        // part in the raising rows.
        if (row.fail) redis({"SET", std::string("test:sysjobs:fail:") + row.operation, "1"});
        const Run done = run(answers, event_record(row.task));
        // Removed straight after the run, since the key would otherwise make later runs of the
        // same operation raise too.
        redis({"DEL", std::string("test:sysjobs:fail:") + row.operation});

        EXPECT_EQ(done.meta["status"], row.success ? "SUCCESS" : "FAILURE") << done.meta.dump();
        EXPECT_EQ(done.answer["payload"]["success"], row.success) << done.answer.dump();
        if (row.text) {
            // A substring check, so the row can name just the telling start of a longer message.
            EXPECT_NE(text_of(done.answer).find(row.text), std::string::npos) << text_of(done.answer);
        }
        if (row.success) {
            // Compared for successful runs only; a failed run does not store the operation's value
            // as its result.
            EXPECT_EQ(done.meta["result"], row.result);
        }
    }
}

// The three tasks stand for different body shapes: system.shutdown takes no event but returns a
// result, system.reconfigure does both, system.heartbeat neither. The empty call list proves that
// the extra argument is refused before the operation is reached.
TEST_F(SysJobs, APositionalArgumentFailsBeforeTheBody) {
    WorkerProcess worker({"--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles"});
    Answers answers;
    for (const char* task : {"system.shutdown", "system.reconfigure", "system.heartbeat"}) {
        SCOPED_TRACE(task);
        redis({"DEL", kCalls});
        const Run done = run(answers, event_record(task), json::array({"now"}));
        EXPECT_EQ(done.meta["status"], "FAILURE");
        EXPECT_EQ(done.answer["payload"]["success"], false);
        EXPECT_NE(text_of(done.answer).find("keyword arguments only"), std::string::npos) << text_of(done.answer);
        EXPECT_TRUE(calls().empty());
    }
}

// Three runs of the same record that differ in their id alone, with the endings -0, -1 and -2.
// None may be dropped as a repeat: each has to answer and to reach the operation.
TEST_F(SysJobs, EveryHeartbeatAnswersSuccess) {
    WorkerProcess worker({"--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles"});
    Answers answers;
    const json record = event_record("system.heartbeat");
    for (int n = 0; n < 3; ++n) {
        json again = record;
        again["id"] = record["id"].get<std::string>() + "-" + std::to_string(n);
        const Run done = run(answers, again);
        EXPECT_EQ(done.meta["result"], nullptr);
        EXPECT_EQ(done.answer["payload"]["success"], true);
    }
    // The list is not cleared in this test, so the count of 3 relies on it being empty when the
    // test starts.
    EXPECT_EQ(calls().size(), 3u);
}

// The double for this operation notes the script's path and then really runs it, so both the
// recorded call and the effect of the exit code can be checked.
TEST_F(SysJobs, TheSiteScriptFailsTheTaskWhenItFails) {
    WorkerProcess worker({"--imports", "tasks.sysjobs,tests.tasks.sysjobs.doubles"});
    Answers answers;
    for (const int rc : {0, 2}) {
        SCOPED_TRACE(rc);
        redis({"DEL", kCalls});
        // Written before the task is sent, because the script reads its exit code when it runs.
        write_file(kSiteScriptRc, std::to_string(rc) + "\n");
        const Run done = run(answers, event_record("system.apply_site_ipsets"));
        EXPECT_EQ(done.answer["payload"]["success"], rc == 0) << done.answer.dump();
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0]["kwargs"], (json{{"script", kSiteScript}}));
        if (rc != 0) {
            const std::string text = text_of(done.answer);
            // The message joins the task's name, the script's path, its exit code and what it
            // wrote to stderr. For code 2 that gives "... ended with 2: ipset v7.17: set site_2 is
            // busy".
            EXPECT_NE(text.find("system.apply_site_ipsets failed: " + kSiteScript + " ended with 2: ipset v7.17: "
                                "set site_2 is busy"),
                      std::string::npos)
                << text;
        }
    }
    // Takes the code 2 of the last pass away again, so that a later run of the script ends with 0.
    fs::remove(kSiteScriptRc);
}

// The facade and the maintenance object themselves (no recording
// operations): power through the sandbox's `shutdown` stub, the update
// through its `apt-get` stub with the version from the payload data, and the
// cloud communication settings of the maintenance object.
TEST_F(SysJobs, TheFacadeReachesTheSystemObject) {
    // `replies` are the scripted answers of the stub, by call pattern, and `stub_lines` the exact
    // commands expected, in order. An empty `stub_lines` means that no apt-get or shutdown call
    // may happen at all.
    struct Row {
        const char* what;
        const char* task;
        json data;
        std::vector<std::pair<std::string, vesk::testing::StubReply>> replies;  // pattern, reply
        std::vector<std::string> stub_lines;
        bool success;
    };
    // Both commands carry the same options; `-d` in the second makes apt-get fetch the packages
    // without installing them.
    const std::string install =
        "apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confnew install ";
    const std::string download =
        "apt-get -d -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confnew install ";
    // A successful update makes three calls: refresh the lists, download, install. A text version
    // pins the package, as in vesk-control=2.4.2-1, while the number 2 or no version leaves it
    // unpinned. When the refresh ends with 100, neither the download nor the install may follow.
    const std::vector<Row> rows = {
        {"power off", "system.shutdown", json::object(), {}, {"shutdown -h now"}, true},
        {"a failed power off",
         "system.shutdown",
         json::object(),
         {{"*", {1, "", "not allowed"}}},
         {"shutdown -h now"},
         false},
        {"restart", "system.restart", {{"version", "ignored"}}, {}, {"shutdown -r now"}, true},
        {"a pinned update",
         "system.update",
         {{"version", "2.4.2-1"}, {"kernel", true}},
         {},
         {"apt-get update -y", download + "vesk-control=2.4.2-1", install + "vesk-control=2.4.2-1"},
         true},
        {"a version that is no text",
         "system.update",
         {{"version", 2}},
         {},
         {"apt-get update -y", download + "vesk-control", install + "vesk-control"},
         true},
        {"no version",
         "system.update",
         json::object(),
         {},
         {"apt-get update -y", download + "vesk-control", install + "vesk-control"},
         true},
        {"a failed list refresh",
         "system.update",
         json::object(),
         {{"update -y", {100, "", "E: no network"}}},
         {"apt-get update -y"},
         false},
        // Data that is no map names no version: it installs nothing rather
        // than the newest version.
        {"data that is no map", "system.update", "2.5.0", {}, {}, false},
        {"data whose text is no map", "system.update", "[\"2.5.0\"]", {}, {}, false},
        {"data that is a list", "system.update", json::array({"2.5.0"}), {}, {}, false},
    };
    WorkerProcess worker({"--imports", "tasks.sysjobs"});
    Answers answers;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with no recorded calls and no scripted replies, so a failure scripted
        // for one row cannot reach the next.
        vesk::testing::reset_stubs();
        for (const auto& [pattern, reply] : row.replies)
            vesk::testing::script_stub_call(std::string(row.task) == "system.update" ? "apt-get" : "shutdown",
                                            pattern, reply);
        const Run done = run(answers, event_record(row.task, row.data));
        EXPECT_EQ(done.answer["payload"]["success"], row.success) << done.answer.dump();
        // Three outcomes are told apart: a success stores true, a failed command names the task in
        // its message, and data that is no map is refused with a message about the data.
        if (row.success) {
            EXPECT_EQ(done.meta["result"], true);
        } else if (row.data.is_object()) {
            EXPECT_NE(text_of(done.answer).find(std::string(row.task) + " failed"), std::string::npos);
        } else {
            EXPECT_NE(text_of(done.answer).find("the payload data is no "), std::string::npos)
                << text_of(done.answer);
        }
        std::vector<std::string> lines;
        // Other stubbed commands may be noted as well; just the two that the rows describe are
        // compared.
        for (const auto& line : vesk::testing::stub_calls())
            if (line.rfind("apt-get ", 0) == 0 || line.rfind("shutdown ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, row.stub_lines);
        // The file must be gone after failed rows as well as successful ones.
        EXPECT_FALSE(fs::exists("/tmp/UPDATING_VESK"));
    }
    vesk::testing::reset_stubs();

    const Run settings = run(answers, event_record("system.get_cloud_comm_settings"));
    EXPECT_EQ(settings.answer["payload"]["success"], true);
    std::vector<std::string> keys;
    // The JSON type keeps the order of its keys, so the comparison below checks their order along
    // with their names.
    for (const auto& [key, value] : settings.meta["result"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "log", "config", "user", "auth"}));
}

// --- the log rotations

TEST_F(SysJobs, LogrotateAcceptsTheShippedConfigurations) {
    for (const char* name : {"netifyd", "iptables-drop", "squid", "main"}) {
        SCOPED_TRACE(name);
        // `-d` is logrotate's debug mode: it reads the configuration and reports what it would do,
        // but changes neither logs nor state.
        const auto checked = sh(std::string("logrotate -d -s /tmp/sysjobs-test.status ") + kZelto + "/" + name);
        EXPECT_EQ(checked.status, 0) << checked.output;
        // The line break put in front lets the search find an error on the very first line too,
        // while "error:" in the middle of a line does not count.
        EXPECT_EQ(("\n" + checked.output).find("\nerror:"), std::string::npos) << checked.output;
    }
    // With missingok logrotate passes over a log that does not exist instead of reporting an
    // error, as on a node where a service has not written yet.
    for (const char* name : {"netifyd", "iptables-drop", "squid", "main"})
        EXPECT_NE(read_file(std::string(kZelto) + "/" + name).find("missingok"), std::string::npos) << name;
}

// A folder that does not exist gives an empty list, where directory_iterator alone would throw.
// The order of the entries is unspecified, so callers check the size before they use the first
// one.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> found;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

// The path goes into the shell command unquoted, so it must hold no spaces or other special
// characters.
std::string gunzipped(const fs::path& file) {
    return sh("gzip -dc " + file.string()).output;
}

// The spool folders only ever hold finished archives: a large log is
// rotated with the shipped configuration while its spool folder is watched,
// and every name seen there is the one .gz, at its final size, that holds the
// whole log. Nothing is left behind in the rotation's own folder.
TEST(LogRotation, TheSpoolOnlyEverSeesTheFinishedArchive) {
    // `spool` is where the finished archive has to appear, and `staging` the rotation's own
    // folder, which must be empty afterwards.
    struct Case {
        const char* configuration;
        fs::path log;
        fs::path spool;
        fs::path staging;
    };
    const std::vector<Case> cases = {
        {"squid", "/var/log/squid/access.log", "/var/log/http", "/var/log/http-rotation"},
        {"netifyd", "/var/log/netifyd.log", "/var/log/netifyd", "/var/log/netifyd-rotation"},
    };
    // The real logrotate, whatever stand-in an earlier test showed in its place.
    while (::umount2("/usr/sbin/logrotate", MNT_DETACH) == 0) continue;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configuration);
        fs::create_directories(c.log.parent_path());
        // GoogleTest runs the tests of one suite together, so by default the SysJobs tests,
        // including the rotation test below, come first. Archives they left would break the count
        // of one.
        fs::remove_all(c.spool);
        fs::remove_all(c.staging);
        // 45,000,000 random bytes become 60,000,000 base64 characters, plus 500,000 line breaks at
        // 120 characters a line: about 60 MB. Random data shrinks little, so compression takes
        // long enough for the watching loop to catch an unfinished file.
        ASSERT_EQ(sh("head -c 45000000 /dev/urandom | base64 -w 120 > " + c.log.string()).status, 0);
        // Taken before the rotation, which empties the log.
        const std::string whole = sh("md5sum < " + c.log.string()).output;

        std::atomic<bool> done{false};
        std::string said;
        // logrotate runs in a second thread so that this one can watch the spool meanwhile. `said`
        // is written before `done` is set and read after join(), so the two threads do not touch
        // it at the same time.
        std::thread rotation([&] {
            said = sh(std::string("logrotate -v -s /tmp/sysjobs-test-rotation.status ") + kZelto + "/" +
                      c.configuration + " 2>&1")
                       .output;
            done = true;
        });
        // A name with more than one size was seen while it was still growing.
        std::map<std::string, std::set<std::uintmax_t>> seen;  // name: sizes
        while (!done) {
            // The spool may not exist yet; with the error code the iterator is then simply at its
            // end instead of throwing.
            std::error_code missing;
            for (const auto& entry : fs::directory_iterator(c.spool, missing)) {
                std::error_code gone;
                const auto size = fs::file_size(entry.path(), gone);
                // A file can vanish between the listing and the size query; such an entry is left
                // out rather than noted with a meaningless size.
                if (!gone) seen[entry.path().filename().string()].insert(size);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rotation.join();

        const auto archives = files_in(c.spool);
        ASSERT_EQ(archives.size(), 1u) << said;
        EXPECT_EQ(archives[0].extension(), ".gz");
        // Equal checksums show that the archive holds the whole log, with no line lost or cut.
        EXPECT_EQ(sh("gzip -dc " + archives[0].string() + " | md5sum").output, whole);
        for (const auto& [name, sizes] : seen) {
            EXPECT_EQ(name, archives[0].filename().string());
            // An archive seen at 10 MB and later at 45 MB would give a set of two sizes and fail
            // here, as would a temporary name in the check above.
            EXPECT_EQ(sizes, std::set<std::uintmax_t>{fs::file_size(archives[0])}) << name;
        }
        EXPECT_TRUE(files_in(c.staging).empty());
        // file_size throws for a missing file, so this also requires that the log exists again
        // after the rotation.
        EXPECT_EQ(fs::file_size(c.log), 0u);
        // Leaves no archives or logs for other tests, which count the files in the same folders
        // when the order is shuffled or the run repeated.
        fs::remove_all(c.spool);
        fs::remove_all(c.staging);
        fs::remove(c.log);
    }
}

// One pass of the flow rotation hands each flow log's lines, compressed, to
// its sender's spool folder and starts the log anew; the main rotation
// rotates the agent's logs at their size; a failing or unrunnable logrotate
// fails the flow rotation, while the main rotation still answers success.
TEST_F(SysJobs, TheRotationsRunTheShippedConfigurations) {
    // One short line or two per flow log, with different texts, so that each archive can be
    // matched to its own log.
    write_file("/var/log/netifyd.log", "flow one\nflow two\n");
    fs::create_directories("/var/log/squid");
    write_file("/var/log/squid/access.log", "GET http://example.net/\n");
    write_file("/var/log/iptables-drop.log", "VESK DROP: IN=br0\n");
    WorkerProcess worker({"--imports", "tasks.sysjobs"});
    Answers answers;

    Run done = run(answers, event_record("system.flow_log_rotator"));
    EXPECT_EQ(done.answer["payload"]["success"], true);
    const auto flows = files_in("/var/log/netifyd");
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].extension(), ".gz");
    EXPECT_EQ(gunzipped(flows[0]), "flow one\nflow two\n");
    EXPECT_EQ(read_file("/var/log/netifyd.log"), "");
    const auto http = files_in("/var/log/http");
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(gunzipped(http[0]), "GET http://example.net/\n");
    EXPECT_EQ(read_file("/var/log/squid/access.log"), "");
    EXPECT_EQ(read_file("/var/log/iptables-drop.log"), "VESK DROP: IN=br0\n");  // below its size
    // The flow rotation keeps a state file of its own, apart from the `status` file checked for
    // the main rotation below.
    const std::string state = read_file("/var/lib/logrotate/flow_log.status");
    EXPECT_NE(state.find("/var/log/netifyd.log"), std::string::npos) << state;
    EXPECT_NE(state.find("/var/log/squid/access.log"), std::string::npos) << state;

    // Nothing new: nothing more in the spool folders.
    done = run(answers, event_record("system.flow_log_rotator"));
    EXPECT_EQ(done.answer["payload"]["success"], true);
    // The logs are empty after the first pass, and an empty log must not produce a second archive.
    EXPECT_EQ(files_in("/var/log/netifyd").size(), 1u);

    fs::create_directories("/var/log/VESK");
    // 1,100,001 bytes, enough for the size rule of the main rotation, while the 6 bytes of
    // setup-server.log stay below it and must be left alone.
    write_file("/var/log/VESK/update.log", std::string(1'100'000, 'x') + "\n");
    write_file("/var/log/setup-server.log", "small\n");
    done = run(answers, event_record("system.log_rotator"));
    EXPECT_EQ(done.answer["payload"]["success"], true);
    // The main rotation keeps its numbered archive beside the log, unlike the flow rotation, which
    // hands archives to spool folders.
    EXPECT_TRUE(fs::exists("/var/log/VESK/update.log.1.gz"));
    EXPECT_EQ(read_file("/var/log/VESK/update.log"), "");
    EXPECT_EQ(read_file("/var/log/setup-server.log"), "small\n");
    EXPECT_FALSE(fs::exists("/var/log/setup-server.log.1.gz"));
    EXPECT_NE(read_file("/var/lib/logrotate/status").find("/var/log/VESK/update.log"), std::string::npos);

    // A logrotate that fails, then one that cannot be run.
    const fs::path failing = "/tmp/sysjobs-test-logrotate-fails";
    // Starts normally, writes an error and ends with 3: the case of a logrotate that runs but
    // fails.
    write_file(failing, "#!/bin/sh\necho 'error: no state' >&2\nexit 3\n");
    fs::permissions(failing, fs::perms(0755));
    const fs::path unrunnable = "/tmp/sysjobs-test-logrotate-unrunnable";
    write_file(unrunnable, "");
    // Without an execute bit the file cannot be started at all, not even by root, so this covers
    // the failure to launch as opposed to a bad exit code.
    fs::permissions(unrunnable, fs::perms(0644));
    for (const auto& stand_in : {failing, unrunnable}) {
        SCOPED_TRACE(stand_in.string());
        // Nothing in this test takes the mount away again, so the real logrotate stays hidden
        // afterwards; the spool test unmounts it before its own rotation.
        vesk::testing::bind_privately_over(stand_in, "/usr/sbin/logrotate");
        write_file("/var/log/netifyd.log", "flow three\n");
        // The flow logs' rotation hands them to their senders: its failure
        // reaches the answer.
        done = run(answers, event_record("system.flow_log_rotator"));
        EXPECT_EQ(done.meta["status"], "FAILURE");
        EXPECT_EQ(done.answer["payload"]["success"], false);
        EXPECT_NE(text_of(done.answer).find("system.flow_log_rotator failed: logrotate answered "),
                  std::string::npos)
            << text_of(done.answer);
        // The same broken logrotate, yet this task has to succeed: a failure of the main rotation
        // does not reach the answer.
        done = run(answers, event_record("system.log_rotator"));
        EXPECT_EQ(done.meta["status"], "SUCCESS");
        EXPECT_EQ(done.answer["payload"]["success"], true);
        // The log still holds its line after both failed rotations, so no flow is lost and a later
        // pass can pick it up.
        EXPECT_EQ(read_file("/var/log/netifyd.log"), "flow three\n");
    }
}

}  // namespace
