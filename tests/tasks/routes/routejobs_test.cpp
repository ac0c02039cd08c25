// The routing tasks with a real worker: their registrations, the facade's
// steps and their chain of records, the five-deep chain through a stand-in
// firewall rebuild, the answers of failed re-creations, and static routes
// fetched in one process and applied in another.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/firewall/static_route.hpp"
#include "platform/module_loader.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"
#include "tests/library/firewall/route/route_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace route_test {
namespace {

using vesk::testing::Answers;
using vesk::testing::CannedReply;
using vesk::testing::event_record;
using vesk::testing::read_file;
using vesk::testing::redis;
using vesk::testing::sh;

// A task worker with the routing tasks. Building the routing facade when the
// module loads sets up the system's logging in the worker, so its start-up
// line no longer reaches standard output: the worker counts as ready once it
// has answered a first flush.
class RouteWorker {
public:
    // Starts the worker in a child process and returns only when a task has made the whole way
    // through it. Tests can therefore send their tasks at once, without a start-up delay of their
    // own.
    RouteWorker() {
        const std::string program = (vesk::testing::build_dir() / "bin" / "vesk-taskhub").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Both output streams are discarded, since readiness is not read from them and nothing
            // here would drain a pipe.
            const int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(program.c_str(), program.c_str(), "worker", "--imports",
                    "tasks.routejobs,tests.tasks.routes.routes_standin", "-l", "info", "-c", "2",
                    "--max-concurrency", "24", static_cast<char*>(nullptr));
            // Reached only if execl fails. The child is then a copy of the test process and must
            // not return into the test; _Exit ends it without running the exit handlers and static
            // destructors it inherited.
            std::_Exit(127);
        }
        // The probe is a real flush, so a worker that is ready has also loaded the routing module
        // and run one of its tasks. It expires after the same 60 seconds that get() waits, so it
        // does not stay queued for longer than anyone is interested in it.
        json probe = event_record("route.flush_current_ruleset");
        platform::taskq::SendOptions send;
        send.task_id = probe["id"].get<std::string>();
        send.expires_in = 60;
        tasks::taskhub::executer().send_task("route.flush_current_ruleset", probe, send).get(60);
    }
    // SIGKILL cannot be caught, so the worker gets no orderly shutdown. waitpid then blocks until
    // the process is gone and reaps it, so it neither lingers as a zombie nor takes tasks of the
    // next test.
    ~RouteWorker() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would hold the same pid and signal it a second time after it was reaped, when the
    // number may belong to another process.
    RouteWorker(const RouteWorker&) = delete;
    RouteWorker& operator=(const RouteWorker&) = delete;

private:
    pid_t pid_ = -1;
};

// iproute2 takes names of routing tables from files in this directory; the commands in these tests
// address the table by the name VESK.
constexpr const char* kTables = "/etc/iproute2/rt_tables.d/vesk.conf";
// The hand-over point between fetching and applying static routes: one process can write it and
// another read it.
constexpr const char* kStaticRules = "/etc/vesk/static_routes.json";

class RouteJobsTest : public RouteTest {
protected:
    // The base fixture comes first because the replies below are registered on its cloud. Both
    // lists are empty by default, and a test that needs routes registers its own reply for the
    // same path afterwards.
    void SetUp() override {
        RouteTest::SetUp();
        fs::create_directories(fs::path(kTables).parent_path());
        // Overwriting matters when an earlier run was cut short and left its copy: without the
        // option copy_file would fail on an existing target.
        fs::copy_file(vesk::testing::source_dir() / "deploy/iproute2/rt_tables.d/vesk.conf", kTables,
                      fs::copy_options::overwrite_existing);
        fs::remove(kStaticRules);
        cloud_.on("GET", "/qos", CannedReply{200, "[]"});
        cloud_.on("GET", "/static-routes", CannedReply{200, "[]"});
    }
    // The commands are joined with semicolons so that each runs even if the one before fails;
    // srjtap0, for instance, exists only after the static route test. `ip rule del` removes one
    // rule per call, hence the loop until it finds none. The table file goes after them because
    // they use the name VESK.
    void TearDown() override {
        sh(std::string(kFlushScript) +
           "; ip route flush table VESK; ip link del srjtap0; "
           "while ip rule del lookup VESK priority 1 2>/dev/null; do :; done");
        fs::remove(kStaticRules);
        fs::remove(kTables);
        RouteTest::TearDown();
    }

    // Sends `event` with a new record and waits for its result.
    static json run(const std::string& event, json record, double wait = 120) {
        // The record's id serves as the task id too, which lets a test look up the answer by that
        // id later. Expiry and waiting time are the same, and a task that fails makes get() throw,
        // so its failure leaves here as an exception.
        platform::taskq::SendOptions send;
        send.task_id = record["id"].get<std::string>();
        send.expires_in = wait;
        return tasks::taskhub::executer().send_task(event, record, send).get(wait);
    }
    // The answers of the given tasks, in the order they were published.
    static std::vector<json> answers_of(Answers& answers, const std::vector<std::string>& events) {
        std::vector<json> found;
        // Takes what has arrived so far and does not wait, so callers that need a late answer poll
        // around it. Going through the answers in the outer loop keeps their own order, not that
        // of `events`.
        for (const auto& answer : answers.all()) {
            const std::string event = answer["kwargs"].value("event", "");
            for (const auto& wanted : events)
                if (event == wanted) found.push_back(answer["kwargs"]);
        }
        return found;
    }
    static std::vector<std::string> events_of(const std::vector<json>& records) {
        std::vector<std::string> events;
        for (const auto& record : records) events.push_back(record["event"]);
        return events;
    }
};

TEST_F(RouteJobsTest, SevenRegistrationsAlike) {
    platform::module_loader::load("tasks.routejobs");
    // Only the rebuild has the plural prefix `routes.`; the others are `route.` or
    // `static_route.`. The name has to match exactly, and a null lookup ends the test before the
    // pointer is used.
    for (const char* name :
         {"routes.rebuild", "route.flush_current_ruleset", "route.recreate_rules", "route.request_rules",
          "route.get_active_rules", "static_route.request_rules", "static_route.recreate_rules"}) {
        SCOPED_TRACE(name);
        const auto* task = tasks::taskhub::executer().find(name);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(task), nullptr);
        EXPECT_EQ(task->option("time_limit"), 300);
        EXPECT_EQ(task->option("publish_response"), true);
        EXPECT_EQ(task->option("throws"), json::array({"TaskException"}));
        // The options are checked one by one here, not as a whole text, so those that must be
        // absent need checks of their own.
        EXPECT_FALSE(task->has_option("lock_expiry"));
        EXPECT_FALSE(task->has_option("dependencies"));
    }
}

TEST_F(RouteJobsTest, RebuildSendsItsFourStepsInOrderAsAChain) {
    RouteWorker worker;
    // The second round shows that a firewall rebuild answering false does not break the chain: the
    // rebuild still returns true and the fourth step is still sent.
    for (const char* mode : {"true", "false"}) {
        SCOPED_TRACE(std::string("firewall.rebuild answers ") + mode);
        redis({"SET", "test:fw_mode", mode});
        // A new collector for each round, so the answers of the round before are not mixed in.
        Answers answers;
        const json caller = event_record("routes.rebuild");
        EXPECT_EQ(run("routes.rebuild", caller), true);
        ASSERT_TRUE(answers.of(caller["id"]).has_value());
        // The steps in the order they were sent: each names the one before.
        // (An answer is published just after its result is stored, so the
        // last ones may come after the rebuild's own.)
        std::vector<json> steps;
        // Follows the chain from the caller's id: the record that names it as initiator is step
        // one, the record that names step one is step two, and so on until no successor is found.
        // If an answer is still on its way the walk stops short, say at three steps, and the next
        // poll begins again from the caller, which is why `steps` is cleared.
        vesk::testing::eventually([&] {
            const auto answered = answers_of(answers, {"route.request_rules", "static_route.request_rules",
                                                       "firewall.rebuild", "static_route.recreate_rules"});
            steps.clear();
            json previous = caller["id"];
            for (bool found = true; found;) {
                found = false;
                for (const auto& record : answered)
                    if (record["initiator_event_id"] == previous) {
                        // After a hit the scan restarts at the front of the list, so the walk does
                        // not depend on the order in which the answers arrived.
                        steps.push_back(record);
                        previous = record["id"];
                        found = true;
                        break;
                    }
            }
            return steps.size() >= 4;
        });
        // This has to be an ASSERT: the lines below index into `steps`, which may be shorter if
        // the polling gave up.
        ASSERT_EQ(events_of(steps),
                  (std::vector<std::string>{"route.request_rules", "static_route.request_rules",
                                            "firewall.rebuild", "static_route.recreate_rules"}));
        EXPECT_EQ(steps[0]["initiator_event_id"], caller["id"]);
        for (std::size_t i = 1; i < steps.size(); ++i)
            EXPECT_EQ(steps[i]["initiator_event_id"], steps[i - 1]["id"]) << i;
        for (const auto& step : steps) {
            // Only the firewall step is given data of its own. The other three get an empty
            // object, so nothing of the caller's payload is passed along.
            const json expected = step["event"] == "firewall.rebuild"
                                      ? json{{"internal", true}, {"proxy", true}}
                                      : json::object();
            EXPECT_EQ(step["payload"]["data"], expected) << step["event"];
            EXPECT_EQ(step["payload"]["success"], true) << step["event"];
        }
    }
}

TEST_F(RouteJobsTest, TheFiveDeepChainCompletes) {
    uplink(1, "up1", 3);
    cloud_.on("GET", "/qos",
              CannedReply{200, R"([{"id": 4, "parent_id": 0, "source_type": "ip", "source_id": "10.0.0.4", )"
                               R"("interface_type": "cloud", "interface_id": 1}])"});
    redis({"SET", "test:fw_mode", "chain"});
    RouteWorker worker;
    Answers answers;
    const json caller = event_record("routes.rebuild");
    EXPECT_EQ(run("routes.rebuild", caller, 200), true);
    // The answers can trail the result that run() has just returned, so they are polled for. The
    // poll asks for at least this many; the exact counts are asserted after it, where a surplus
    // run would show.
    vesk::testing::eventually([&] {
        return answers_of(answers, {"route.recreate_rules"}).size() >= 1 &&
               answers_of(answers, {"route.get_active_rules"}).size() >= 1 &&
               answers_of(answers, {"route.request_rules"}).size() >= 2;
    });
    const auto recreated = answers_of(answers, {"route.recreate_rules"});
    const auto selected = answers_of(answers, {"route.get_active_rules"});
    const auto requested = answers_of(answers, {"route.request_rules"});
    ASSERT_EQ(recreated.size(), 1u);
    ASSERT_EQ(selected.size(), 1u);
    // The rebuild's own request, then the selection's, the file being gone.
    ASSERT_EQ(requested.size(), 2u);
    // The selection got the record of the re-creation as one map and sent
    // the request as its sub-task.
    EXPECT_EQ(selected[0]["initiator_event_id"], recreated[0]["id"]);
    // Either of the two requests may be the selection's, because the test does not rely on the
    // order of their answers.
    EXPECT_TRUE(requested[0]["initiator_event_id"] == selected[0]["id"] ||
                requested[1]["initiator_event_id"] == selected[0]["id"]);
    std::vector<json> chain = recreated;
    chain.insert(chain.end(), selected.begin(), selected.end());
    chain.insert(chain.end(), requested.begin(), requested.end());
    for (const auto& record : chain) EXPECT_EQ(record["payload"]["success"], true) << record["event"];
    // The address comes from the cloud's reply alone, so finding it in the kernel's chain shows
    // that the rule went through fetch, selection and script.
    EXPECT_NE(sh("iptables -t mangle -S VESK_ROUTES").output.find("-s 10.0.0.4/32"), std::string::npos);
}

TEST_F(RouteJobsTest, FailedReCreationsAnswerFailureAndAFailedFlushDoesNot) {
    RouteWorker worker;
    // A policy-route script that cannot load (no set for user 77).
    uplink(1, "up1", 3);
    // User 77 is listed with an address, so the user is not unknown to the configuration; what is
    // missing is the loaded set that the script refers to.
    devices_config(json{{"77", json::array({"10.0.0.7"})}}, nullptr);
    rule_file(json::array({{{"id", 5},
                            {"parent_id", 0},
                            {"source_type", "user"},
                            {"source_id", "77"},
                            {"interface_type", "cloud"},
                            {"interface_id", 1}}}));
    Answers answers;
    const json recreate = event_record("route.recreate_rules");
    // Any exception satisfies this check, so the answer published for the same id is read next to
    // see that the task itself reported the failure.
    EXPECT_ANY_THROW(run("route.recreate_rules", recreate));
    auto answer = answers.of(recreate["id"]);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], false);
    const std::string text = (*answer)["kwargs"]["payload"]["message"]["text"];
    EXPECT_NE(text.find("route.recreate_rules failed"), std::string::npos) << text;

    // A static route that cannot be built.
    vesk::testing::write_file(kStaticRules, R"([{"id": 1, "node_id": 7, "interface_type": "cloud"}])");
    // The entry above has none of the `network`, `next_hop`, `interface_id` and `metric` fields
    // that the rules of the last test carry.
    const json statics = event_record("static_route.recreate_rules");
    EXPECT_ANY_THROW(run("static_route.recreate_rules", statics));
    answer = answers.of(statics["id"]);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], false);

    // A flush script that fails: false, answered as success.
    const std::string flush = read_file(kFlushScript);
    vesk::testing::write_file(kFlushScript, "#!/bin/sh\nexit 1\n");
    const json flushing = event_record("route.flush_current_ruleset");
    const json result = run("route.flush_current_ruleset", flushing);
    // The script is put back before the first check, because a failing ASSERT leaves the test at
    // once and TearDown runs this same script.
    vesk::testing::write_file(kFlushScript, flush);
    EXPECT_EQ(result, false);
    answer = answers.of(flushing["id"]);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], true);
}

TEST_F(RouteJobsTest, StaticRoutesFetchedHereAppliedInTheWorker) {
    ASSERT_EQ(sh("ip tuntap add dev srjtap0 mode tap && ip link set srjtap0 up && "
                 "ip addr add 192.0.2.10/24 dev srjtap0")
                  .status,
              0);
    // Ties interface id 1 of the rules to the device: the routes expected below end in `dev
    // srjtap0`, a name the rules themselves do not contain.
    RedisClient("wan").connection().json_set("1", ".", json{{"name", "srjtap0"}});
    // Only id and network vary, so a difference between two routes in the table comes down to
    // these.
    const auto rule = [](int id, const char* network) {
        return json{{"id", id},
                    {"node_id", 7},
                    {"network", network},
                    {"next_hop", "192.0.2.1"},
                    {"interface_type", "cloud"},
                    {"interface_id", 1},
                    {"metric", 10}};
    };
    RouteWorker worker;
    // This object lives in the test process while the task runs in the worker, so what it fetches
    // can reach the worker only through storage that both share.
    library::firewall::static_route::StaticRoutes here;

    cloud_.on("GET", "/static-routes",
              CannedReply{200, platform::json_text::compact(
                                   json::array({rule(1, "10.40.0.0/16"), rule(2, "10.41.0.0/16")}))});
    EXPECT_TRUE(here.request_rules());
    // The fetch has to come first: the task applies the routes last stored and the test expects
    // exactly those in the table.
    EXPECT_EQ(run("static_route.recreate_rules", event_record("static_route.recreate_rules")), true);
    std::string table = sh("ip route show table VESK").output;
    EXPECT_NE(table.find("10.40.0.0/16 via 192.0.2.1 dev srjtap0 metric 10"), std::string::npos) << table;
    EXPECT_NE(table.find("10.41.0.0/16 via 192.0.2.1 dev srjtap0 metric 10"), std::string::npos) << table;

    // A route the cloud dropped leaves the table.
    cloud_.on("GET", "/static-routes",
              CannedReply{200, platform::json_text::compact(json::array({rule(1, "10.40.0.0/16")}))});
    EXPECT_TRUE(here.request_rules());
    EXPECT_EQ(run("static_route.recreate_rules", event_record("static_route.recreate_rules")), true);
    table = sh("ip route show table VESK").output;
    EXPECT_NE(table.find("10.40.0.0/16"), std::string::npos) << table;
    EXPECT_EQ(table.find("10.41.0.0/16"), std::string::npos) << table;
}

}  // namespace
}  // namespace route_test
