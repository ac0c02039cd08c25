// The proxy tasks on a real worker: the CA renewal with stand-ins of its two
// sub-tasks and with the real ones, the fetch and the activation alone, the
// whitelist rebuild (reload, restart, failed restart) and the daily
// whitelist update, and the renewal's task lock.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module/proxy.hpp"
#include "platform/json_text.hpp"
#include "platform/module_loader.hpp"
#include "tasks/proxyjobs.hpp"
#include "tasks/taskbase.hpp"
#include "tests/tasks/cacheproxy/cacheproxy_fixture.hpp"

namespace cacheproxy_test {
namespace {

using squid_test::HupRecorder;
using squid_test::kNewPem;
using squid_test::kPem;
using squid_test::kPidFile;
using squid_test::kWhitelist;
using squid_test::make_ca;
using squid_test::wait_for;
using vesk::testing::read_file;
using vesk::testing::script_stub_call;

// The commands run through the stubs, without the MySQL restart of every
// worker start.
std::vector<std::string> stub_calls() {
    std::vector<std::string> calls;
    for (auto& call : vesk::testing::stub_calls())
        if (call != "systemctl restart mysql") calls.push_back(call);
    return calls;
}
using vesk::testing::write_file;
using Calls = std::vector<std::string>;

constexpr const char* kFetch = "proxy.fetch_new_certificate";
constexpr const char* kActivate = "proxy.activate_new_certificate";

class ProxyJobs : public CacheProxyTest {
protected:
    static std::vector<std::string> events() {
        std::vector<std::string> names;
        for (const auto& call : calls()) names.push_back(call["event"]);
        return names;
    }
};

TEST_F(ProxyJobs, FiveRegistrationsWithTheirSettings) {
    platform::module_loader::load("tasks.proxyjobs");
    const std::string locked =
        R"({"time_limit": 300, "lock_expiry": 10, "publish_response": true, "throws": ["TaskException"]})";
    const std::vector<std::pair<const char*, std::string>> tasks = {
        {"proxy.whitelist_rebuild", locked},
        {"proxy.renew_certificate", locked},
        {kFetch, locked},
        {kActivate, locked},
        {"proxy.update_whitelist",
         R"({"time_limit": 300, "publish_response": true, "throws": ["TaskException"]})"},
    };
    for (const auto& [name, options] : tasks) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(platform::json_text::compact(task->options()), options);
    }
}

TEST_F(ProxyJobs, RenewalAnswersByItsTwoSubTasks) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.proxyjobs,tests.tasks.cacheproxy.ca_standin"});

    // A leftover new CA is deleted before the fetch; true and true: true.
    write_file(kNewPem, "left over\n");
    const json renewal = event_record("proxy.renew_certificate", {{"any", "payload"}});
    json result;
    json answer = run(answers, renewal, &result, 120);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, true);
    auto records = calls();
    ASSERT_EQ(events(), (Calls{kFetch, kActivate}));
    EXPECT_EQ(records[0]["new_ca_present"], false);
    EXPECT_EQ(records[0]["initiator_event_id"], renewal["id"]);
    EXPECT_EQ(records[1]["initiator_event_id"], records[0]["id"]);
    EXPECT_EQ(records[0]["correlation_id"], renewal["correlation_id"]);
    EXPECT_LE(records[0]["started_ms"].get<std::int64_t>(), records[1]["started_ms"].get<std::int64_t>());

    struct Case {
        const char* name;
        const char* fetch;     // the fetch stand-in's answer
        const char* activate;  // the activation stand-in's answer
        const char* step;
    };
    for (const Case& c : {Case{"activation false", "true", "false", "the new CA could not be activated"},
                          Case{"fetch false", "false", "true", "the new CA could not be fetched"},
                          Case{"fetch null", "null", "false", "the new CA could not be fetched"}}) {
        SCOPED_TRACE(c.name);
        clear_keys();
        script(kFetch, "result", c.fetch);
        script(kActivate, "result", c.activate);
        answer = run(answers, event_record("proxy.renew_certificate"), nullptr, 120);
        EXPECT_EQ(answer["payload"]["success"], false);
        EXPECT_NE(failure_text(answer).find(std::string("The proxy CA renewal failed: ") + c.step),
                  std::string::npos)
            << failure_text(answer);
        EXPECT_EQ(events(),
                  (Calls{kFetch, kActivate}));  // the activation is sent whatever the fetch answered
    }

    // A failing fetch fails the renewal; no activation is sent.
    clear_keys();
    script(kFetch, "fail", "1");
    answer = run(answers, event_record("proxy.renew_certificate"), nullptr, 120);
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("proxy.fetch_new_certificate failed in the stand-in"),
              std::string::npos)
        << failure_text(answer);
    EXPECT_EQ(events(), (Calls{kFetch}));

    // So does a failing activation.
    clear_keys();
    script(kActivate, "fail", "1");
    answer = run(answers, event_record("proxy.renew_certificate"), nullptr, 120);
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_EQ(events(), (Calls{kFetch, kActivate}));
}

// A fetch that answers later than its wait fails the renewal, and no
// activation is sent (the facade itself, with its wait cut to 3 s).
TEST_F(ProxyJobs, ALateFetchRaisesAndNothingIsActivated) {
    Answers answers;
    WorkerProcess worker({"--imports", "tests.tasks.cacheproxy.ca_standin"});
    script(kFetch, "delay", "6");
    module::proxy::Proxy facade;
    facade.subtask_seconds = 3;
    json renewal = event_record("proxy.renew_certificate");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(facade.renew_certificate(renewal));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    // The fetch's own late answer comes; still no activation follows.
    const json fetch = calls().empty() ? json() : calls()[0];
    ASSERT_TRUE(fetch.is_object());
    EXPECT_TRUE(answers.of(fetch["id"], std::chrono::seconds(20)).has_value());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(events(), (Calls{kFetch}));
}

// A second renewal waits for the first one's lock, then runs in full.
TEST_F(ProxyJobs, ASecondRenewalWaitsForTheFirst) {
    Answers answers;
    WorkerProcess first({"--imports", "tasks.proxyjobs,tests.tasks.cacheproxy.ca_standin"});
    WorkerProcess second({"--imports", "tasks.proxyjobs,tests.tasks.cacheproxy.ca_standin"});
    script(kFetch, "delay", "2");
    const json one = event_record("proxy.renew_certificate");
    const json two = event_record("proxy.renew_certificate");
    send(one);
    send(two);
    EXPECT_EQ(answer_of(answers, one, 120)["payload"]["success"], true);
    EXPECT_EQ(answer_of(answers, two, 120)["payload"]["success"], true);
    const auto records = calls();
    ASSERT_EQ(events(), (Calls{kFetch, kActivate, kFetch, kActivate}));
    EXPECT_GE(records[2]["started_ms"].get<std::int64_t>() - records[1]["started_ms"].get<std::int64_t>(), 0);
    EXPECT_GE(records[2]["started_ms"].get<std::int64_t>() - records[0]["started_ms"].get<std::int64_t>(),
              1900);
}

// The real fetch and activation, alone and in a renewal.
TEST_F(ProxyJobs, FetchAndActivationOfTheProxyCa) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.proxyjobs"});
    const std::string next = make_ca(365);
    write_file(kPem, make_ca(1));

    // No CA at the cloud: false, and a success.
    cloud_.on("GET", "/keys/proxy", CannedReply{200, "{}"});
    json result;
    json answer = run(answers, event_record(kFetch), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, false);
    EXPECT_FALSE(fs::exists(kNewPem));

    // Nothing to activate: the task fails.
    answer = run(answers, event_record(kActivate));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The new proxy CA could not be activated"), std::string::npos);

    // The fetch alone writes the new CA without activating it.
    cloud_.on("GET", "/keys/proxy", CannedReply{200, json{{"proxy.ca", next}}.dump()});
    answer = run(answers, event_record(kFetch), &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(kNewPem), next);
    EXPECT_NE(read_file(kPem), next);
    // The activation alone puts it in force.
    answer = run(answers, event_record(kActivate), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(kPem), next);

    // A renewal does both; one whose cloud has no CA fails at the activation.
    vesk::testing::reset_stubs();
    const std::string third = make_ca(365);
    cloud_.on("GET", "/keys/proxy", CannedReply{200, json{{"proxy.ca", third}}.dump()});
    answer = run(answers, event_record("proxy.renew_certificate"), &result, 120);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(kPem), third);
    EXPECT_EQ(stub_calls(), Calls{"service squid reload"});

    write_file(kNewPem, next);  // left over: deleted, not activated
    cloud_.on("GET", "/keys/proxy", CannedReply{200, ""});
    answer = run(answers, event_record("proxy.renew_certificate"), nullptr, 120);
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("The new proxy CA could not be activated"), std::string::npos)
        << failure_text(answer);
    EXPECT_EQ(read_file(kPem), third);
    EXPECT_FALSE(fs::exists(kNewPem));
}

TEST_F(ProxyJobs, WhitelistRebuildReloadsOrRestarts) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.proxyjobs"});
    // An empty answer empties the whitelist; the process of the pid file gets HUP.
    write_file(kWhitelist, "old.example.com\n");
    cloud_.on("GET", "/firewall/whitelist", CannedReply{200, ""});
    {
        HupRecorder squid_process("/tmp/squid-hup-proxyjobs");
        write_file(kPidFile, std::to_string(squid_process.pid()) + "\n");
        json result;
        const json answer =
            run(answers, event_record("proxy.whitelist_rebuild", {{"ignored", "$(id)"}}), &result);
        EXPECT_EQ(answer["payload"]["success"], true);
        EXPECT_EQ(result, true);
        EXPECT_EQ(read_file(kWhitelist), "");
        EXPECT_TRUE(wait_for([&] { return squid_process.got_hup(); }));
        EXPECT_EQ(stub_calls(), Calls{});
    }

    // Without the pid file: a restart (the antivirus scanner first).
    fs::remove(kPidFile);
    cloud_.on("GET", "/firewall/whitelist", CannedReply{200, R"(["a.example.com", "b.example.com"])"});
    json result;
    json answer = run(answers, event_record("proxy.whitelist_rebuild"), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(kWhitelist), "a.example.com\nb.example.com\n");
    const auto calls_made = stub_calls();
    ASSERT_FALSE(calls_made.empty());
    EXPECT_EQ(calls_made.back(), "service squid restart");

    // A failed restart fails the task.
    vesk::testing::reset_stubs();
    script_stub_call("service", "squid restart", {1, "", "squid is down"});
    answer = run(answers, event_record("proxy.whitelist_rebuild"));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_NE(failure_text(answer).find("neither be reloaded nor restarted"), std::string::npos)
        << failure_text(answer);

    // A failed whitelist request fails it before any reload.
    vesk::testing::reset_stubs();
    cloud_.on("GET", "/firewall/whitelist", CannedReply{500, "{}"});
    answer = run(answers, event_record("proxy.whitelist_rebuild"));
    EXPECT_EQ(answer["payload"]["success"], false);
    EXPECT_EQ(stub_calls(), Calls{});
}

TEST_F(ProxyJobs, UpdateWhitelistNeverReloads) {
    Answers answers;
    WorkerProcess worker({"--imports", "tasks.proxyjobs"});
    fs::remove(kPidFile);
    cloud_.on("GET", "/firewall/whitelist", CannedReply{200, ""});
    fs::remove(kWhitelist);
    json result;
    json answer = run(answers, event_record("proxy.update_whitelist"), &result);
    EXPECT_EQ(answer["payload"]["success"], true);
    EXPECT_EQ(result, false);
    EXPECT_EQ(read_file(kWhitelist), "");

    cloud_.on("GET", "/firewall/whitelist", CannedReply{200, R"(["c.example.com"])"});
    answer = run(answers, event_record("proxy.update_whitelist"), &result);
    EXPECT_EQ(result, true);
    EXPECT_EQ(read_file(kWhitelist), "c.example.com\n");
    EXPECT_EQ(stub_calls(), Calls{});
}

}  // namespace
}  // namespace cacheproxy_test
