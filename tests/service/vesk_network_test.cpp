// The network-services daemon `vesk_network`: its command line run as the
// program itself, against a recording `service`, with a real task worker
// whose stand-in firewall.rebuild notes the records it gets; the rebuild
// request as it lies on the broker; and a rebuild wait that runs out.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/taskq/message.hpp"
#include "service/vesk_network.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/servers.hpp"
#include "tests/tasks/worker_fixture.hpp"

using namespace lansvc_test;
using service::vesk_network::VeskNetwork;
using vesk::testing::eventually;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

namespace {

const fs::path kPidFile = "/tmp/vesk_network.pid";

struct ProgramRun {
    int status = -1;
    std::string out;
};

std::string program() {
    return (vt::build_dir() / "bin" / "vesk_network").string();
}

// Puts each word in single quotes with a space before it, so an empty word survives the shell as
// an argument of its own: {"stop", ""} becomes " 'stop' ''", which is two arguments. A word must
// not itself contain a single quote. No words give an empty string.
std::string quoted_words(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += " '" + word + "'";
    return line;
}

// Runs the program with these words; standard output only.
ProgramRun run(const std::vector<std::string>& words) {
    // Standard error is dropped in the shell, so messages written there cannot upset the exact
    // comparison of `out`.
    const auto result = vt::sh(program() + quoted_words(words) + " 2>/dev/null");
    return {result.status, result.output};
}

// The records the stand-in rebuild ran with.
std::vector<json> rebuilds() {
    return vesk::testing::redis_records("test:rebuild");
}

// Gives each test its own recorder and, on request, a worker. The pid file is removed in SetUp
// because a file left behind by an earlier run would look like a daemon that never ends; removing
// one that is not there is no error.
class Daemon : public vt::ServersTest {
protected:
    void SetUp() override {
        vt::ServersTest::SetUp();
        fs::remove(kPidFile);
    }
    // Not part of SetUp, since some tests need a broker that nobody serves.
    void start_worker() {
        worker_.emplace(std::vector<std::string>{"--imports", "tests.service.rebuild_jobs"});
    }

    Services services;
    // Declared after `services`, so it is destroyed before it.
    std::optional<WorkerProcess> worker_;
};

// No worker runs in this test, so a command that asked for a rebuild would sit waiting for an
// answer instead of returning its status.
TEST_F(Daemon, CommandLinesThatRequestNoRebuild) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::vector<std::string> commands;
    };
    // The number of words is judged first: none or three give the long text. Then comes the verb,
    // whose unknown values give the short text, both with status 0. An unknown service name gives
    // status 1 and prints nothing to standard output; names are case-sensitive, and an empty one
    // counts as unknown for `start`. Of the single-service commands, `restart dnsmasq` is listed
    // here because only `start dnsmasq` leads to a rebuild.
    const std::vector<Case> cases = {
        {{}, 0, "Unknown command. Please use start or stop or restart\n", {}},
        {{"start", "dnsmasq", "now"}, 0, "Unknown command. Please use start or stop or restart\n", {}},
        {{"reload"}, 0, "Unknown command.\n", {}},
        {{"status"}, 0, "Unknown command.\n", {}},
        {{"reload", "dnsmasq"}, 0, "Unknown command.\n", {}},
        {{"start", "DNSMASQ"}, 1, "", {}},
        {{"stop", "named"}, 1, "", {}},
        {{"start", ""}, 1, "", {}},
        {{"start", "arpwatch"}, 0, "", {"service arpwatch start"}},
        {{"stop", "dnsmasq"}, 0, "", {"service dnsmasq stop"}},
        {{"restart", "arpwatch"}, 0, "", {"service arpwatch restart"}},
        {{"start", "netifyd"}, 0, "", {"service netifyd start"}},
        {{"restart", "dnsmasq"}, 0, "", {"service dnsmasq restart"}},
        {{"restart", "netifyd"}, 0, "", {"service netifyd stop", "service netifyd start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quoted_words(c.words));
        // Without this the recorder would still hold the commands of the rows before.
        services.clear_calls();
        const ProgramRun result = run(c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(services.service_lines(), c.commands);
    }
    // One service that fails: status 1.
    services.script("service", "arpwatch start", 1, "", "no arpwatch\n");
    services.clear_calls();
    EXPECT_EQ(run({"start", "arpwatch"}).status, 1);
    services.script("service", "netifyd stop", 1, "", "no netifyd\n");
    EXPECT_EQ(run({"stop", "netifyd"}).status, 1);
    EXPECT_EQ(rebuilds(), std::vector<json>{});
}

TEST_F(Daemon, StartingDnsmasqAloneWaitsForTheRebuildWhoseResultDecides) {
    // Has to come before the first run, which blocks until the rebuild has answered.
    start_worker();
    EXPECT_EQ(run({"start", "dnsmasq"}).status, 0);
    EXPECT_EQ(services.service_lines(), std::vector<std::string>{"service dnsmasq start"});
    auto records = rebuilds();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "firewall.rebuild");
    EXPECT_EQ(records[0]["status"], "in_progress");
    EXPECT_EQ(records[0]["payload"]["data"], json({{"internal", true}, {"proxy", false}}));

    redis({"SET", "test:rebuild_result", "false"});
    EXPECT_EQ(run({"start", "dnsmasq"}).status, 1);
    EXPECT_EQ(rebuilds().size(), 2u);

    // A dnsmasq that does not start: no rebuild.
    services.script("service", "dnsmasq start", 1, "", "bad\n");
    EXPECT_EQ(run({"start", "dnsmasq"}).status, 1);
    // Still 2: the failed start ended the command before it reached the rebuild.
    EXPECT_EQ(rebuilds().size(), 2u);
}

TEST_F(Daemon, StoppingAndRestartingAllThreeInOrderThenTheRebuild) {
    start_worker();
    struct Case {
        std::vector<std::string> words;
        std::string verb;
    };
    // An explicit empty second word means all three services, handled by the command itself. For
    // `stop` that equals giving no second word, but a bare `restart` goes through the daemon and
    // is tested further down.
    for (const auto& c :
         std::vector<Case>{{{"stop"}, "stop"}, {{"stop", ""}, "stop"}, {{"restart", ""}, "restart"}}) {
        SCOPED_TRACE(quoted_words(c.words));
        services.clear_calls();
        // Records pile up in Redis over the whole test, so each round compares with the count
        // before it.
        const auto before = rebuilds().size();
        EXPECT_EQ(run(c.words).status, 0);
        // netifyd has no restart command of its own: stop, a pause, start.
        const std::vector<std::string> netifyd =
            c.verb == "stop" ? std::vector<std::string>{"service netifyd stop"}
                             : std::vector<std::string>{"service netifyd stop", "service netifyd start"};
        // For `restart` this adds up to four commands: arpwatch restart, dnsmasq restart, netifyd
        // stop, netifyd start.
        std::vector<std::string> expected = {"service arpwatch " + c.verb, "service dnsmasq " + c.verb};
        expected.insert(expected.end(), netifyd.begin(), netifyd.end());
        EXPECT_EQ(services.service_lines(), expected);
        EXPECT_EQ(rebuilds().size(), before + 1);
    }
    // dnsmasq fails to stop: arpwatch was stopped, netifyd is not touched,
    // no rebuild, status 1.
    services.script("service", "dnsmasq stop", 1, "", "busy\n");
    services.clear_calls();
    const auto before = rebuilds().size();
    EXPECT_EQ(run({"stop"}).status, 1);
    EXPECT_EQ(services.service_lines(),
              (std::vector<std::string>{"service arpwatch stop", "service dnsmasq stop"}));
    EXPECT_EQ(rebuilds().size(), before);
    // restart alone ends with 0 whatever failed on the way; it starts the
    // daemon again, which starts the three services.
    services.clear_calls();
    // The scripted failure of `dnsmasq stop` is still in force. The stopping half therefore breaks
    // off before netifyd, and the starting half runs all the same.
    EXPECT_EQ(run({"restart"}).status, 0);
    // The command returns while the daemon is still at work. Only one record is added, by the
    // daemon, because the broken-off stop asks for no rebuild.
    ASSERT_TRUE(eventually([&] { return rebuilds().size() == before + 1 && !fs::exists(kPidFile); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(
        services.service_lines(),
        (std::vector<std::string>{"service arpwatch stop", "service dnsmasq stop", "service arpwatch start",
                                  "service dnsmasq start", "service netifyd start"}));
}

TEST_F(Daemon, StartRunsTheDaemonWhichStartsTheServicesAndRequestsTheRebuild) {
    start_worker();
    EXPECT_EQ(run({"start"}).status, 0);
    // The record shows that the daemon got as far as the rebuild, the missing pid file that it has
    // ended; only then is the list of commands complete.
    ASSERT_TRUE(eventually([&] { return rebuilds().size() == 1 && !fs::exists(kPidFile); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(services.service_lines(),
              (std::vector<std::string>{"service arpwatch start", "service dnsmasq start",
                                        "service netifyd start"}));
    EXPECT_EQ(rebuilds()[0]["payload"]["data"], json({{"internal", true}, {"proxy", false}}));
}

// `start` reports 0 because the daemon has been launched, so a service that fails later shows only
// in the general log. The daemon stops at the first failure: with arpwatch failing one command is
// recorded, with netifyd failing all three are, and in neither case is a rebuild requested.
TEST_F(Daemon, AServiceThatFailsToStartEndsTheRunWithItsLine) {
    struct Case {
        std::string failing;
        std::string line;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"arpwatch", "ERROR | vesk_network.run: Failed to start Arpwatch", {"service arpwatch start"}},
        {"netifyd",
         "ERROR | vesk_network.run: Failed to start Netifyd",
         {"service arpwatch start", "service dnsmasq start", "service netifyd start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Otherwise arpwatch would still fail in the second round and the daemon would never reach
        // netifyd.
        services.clear_script();
        services.clear_calls();
        services.script("service", c.failing + " start", 1, "", "cannot start\n");
        // Has to be made before the run whose lines are looked up.
        LogMark general(kGeneralLog);
        EXPECT_EQ(run({"start"}).status, 0);
        ASSERT_TRUE(eventually([&] { return !fs::exists(kPidFile); }, std::chrono::seconds(30)));
        EXPECT_EQ(services.service_lines(), c.commands);
        const auto lines = general.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(rebuilds(), std::vector<json>{});
}

// The request on the broker: task, id, expiry and the record as its named
// arguments; it waits until a worker answers.
TEST_F(Daemon, TheRebuildRequestAsItLiesOnTheBroker) {
    // run() would block here, since no worker answers yet, so the program runs in a child while
    // the test looks at the broker.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = program();
        ::execl(path.c_str(), path.c_str(), "start", "dnsmasq", nullptr);
        // Reached only when execl fails. Leaving at once keeps the child from carrying on with the
        // test as a second copy of the runner.
        std::_Exit(127);
    }
    const auto sent = platform::taskq::Clock::now();
    ASSERT_TRUE(eventually([] { return redis({"LLEN", "celery"}, vt::kRedisPort, 3) == "1"; }));
    // LINDEX reads the message without taking it off the list, so the worker started later still
    // finds it.
    const auto decoded = platform::taskq::decode(redis({"LINDEX", "celery", "0"}, vt::kRedisPort, 3));
    EXPECT_EQ(decoded.message.task, "firewall.rebuild");
    EXPECT_EQ(decoded.message.id, decoded.message.kwargs["id"]);
    EXPECT_EQ(decoded.message.kwargs["event"], "firewall.rebuild");
    EXPECT_EQ(decoded.message.kwargs["payload"]["data"], json({{"internal", true}, {"proxy", false}}));
    ASSERT_TRUE(decoded.message.expires.has_value());
    // The request expires 300 seconds after it is made. The margin of 5 covers the time between
    // the fork and the program's own clock reading.
    EXPECT_NEAR(std::chrono::duration<double>(*decoded.message.expires - sent).count(), 300, 5);

    int status = 0;
    // With WNOHANG, waitpid gives 0 for a child that has not ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still waiting
    start_worker();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(rebuilds().size(), 1u);
}

// A rebuild not done in time ends the command with an error, not 0 or 1.
TEST_F(Daemon, ARebuildWaitThatRunsOutEndsWithAnError) {
    VeskNetwork network("vesk_network_test");
    // Both limits are cut to 1 so that the test need not sit through the normal wait; no worker is
    // started, so the wait is bound to run out.
    network.rebuild_wait = 1;
    network.rebuild_expiry = 1;
    // One command for each way to the rebuild: a single dnsmasq start and the restart of all
    // three.
    for (const auto& words : std::vector<std::vector<std::string>>{{"start", "dnsmasq"}, {"restart", ""}}) {
        SCOPED_TRACE(quoted_words(words));
        std::ostringstream out, err;
        EXPECT_EQ(service::vesk_network::run_command_line(words, network, out, err),
                  service::vesk_network::exit_error);
        EXPECT_EQ(out.str(), "");
        // rfind with position 0 matches only at the very beginning, so this asks whether the text
        // starts with the prefix.
        EXPECT_EQ(err.str().rfind("vesk_network: ", 0), 0u) << err.str();
    }
}

}  // namespace
