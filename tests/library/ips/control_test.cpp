// The intrusion-prevention engine's control: the settings file, the service
// commands under ips_lock (the sandbox's recording systemctl and vesk, a
// real redis-server), the watchdog hook, the alert relay's restart and the
// commands of the construction.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "ips_fixture.hpp"

namespace ips_test {
namespace {

using namespace std::chrono_literals;
using vesk::testing::redis;
using vesk::testing::StubReply;

// Holds one scripted answer in the form script_stub_call takes it: program, argument pattern, then
// exit status with output and error text. The pointers refer to string literals in the case
// tables, so nothing is owned here.
struct Reply {
    const char* program;
    const char* pattern;
    StubReply reply;
};

// An empty list scripts nothing, and the rows rely on the stubs then succeeding: "start, stopped"
// has no replies and expects true.
void script(const std::vector<Reply>& replies) {
    for (const auto& r : replies) script_stub_call(r.program, r.pattern, r.reply);
}

using ControlTest = IpsTest;

// The expected calls show who asks for the state. start, stop and reload each query it once before
// acting, and restart adds a query of its own. "restart, stopped" is therefore restart's check,
// start's check, then the start command, and "reload, stopped" follows the same pattern because
// reload hands over to the start.
TEST_F(ControlTest, ServiceOperationsRunTheirCommandsUnderTheLock) {
    struct Case {
        const char* name;
        std::function<std::optional<bool>(IPS&)> operation;
        bool running;
        std::vector<Reply> replies;
        // An empty value would mean that the operation never got as far as a yes or no. No row
        // here expects one; the lock tests further down do.
        std::optional<bool> result;
        Lines calls;
        Lines errors;
    };
    const auto start = [](IPS& ips) { return ips.start(); };
    const auto stop = [](IPS& ips) { return ips.stop(); };
    const auto reload = [](IPS& ips) { return ips.reload(); };
    // restart gives a plain bool, unlike the other three, so it is wrapped to fit the shared
    // signature. It cannot report "no answer" and folds that into false.
    const auto restart = [](IPS& ips) { return std::optional<bool>(ips.restart()); };
    const std::vector<Case> cases = {
        {"start, running: only the check", start, true, {}, true, {kIsActive}, {}},
        {"start, stopped", start, false, {}, true, {kIsActive, kStart}, {}},
        {"start fails: systemctl's error output",
         start,
         false,
         {{"systemctl", "start suricata", {1, "some output", "Unit suricata.service not found."}}},
         false,
         {kIsActive, kStart},
         {"ERROR | IPS.start: Unit suricata.service not found."}},
        {"stop, stopped: only the check", stop, false, {}, true, {kIsActive}, {}},
        {"stop, running", stop, true, {}, true, {kIsActive, kStop}, {}},
        {"stop fails",
         stop,
         true,
         {{"systemctl", "stop suricata", {1, "", "Job for suricata.service canceled."}}},
         false,
         {kIsActive, kStop},
         {"ERROR | IPS.stop: Job for suricata.service canceled."}},
        {"reload, running", reload, true, {}, true, {kIsActive, kReload}, {}},
        {"reload, running, reload fails",
         reload,
         true,
         {{"systemctl", "reload suricata", {1, "", "reload failed"}}},
         false,
         {kIsActive, kReload},
         {"ERROR | Failed to reload IPS: reload failed"}},
        {"reload, stopped: started under the same hold",
         reload,
         false,
         {},
         true,
         {kIsActive, kIsActive, kStart},
         {}},
        {"reload, stopped, start fails",
         reload,
         false,
         {{"systemctl", "start suricata", {1, "", "no start"}}},
         false,
         {kIsActive, kIsActive, kStart},
         {"ERROR | IPS.start: no start"}},
        {"restart, stopped: no stop command", restart, false, {}, true, {kIsActive, kIsActive, kStart}, {}},
        {"restart, stopped, start fails",
         restart,
         false,
         {{"systemctl", "start suricata", {1, "", "no start"}}},
         false,
         {kIsActive, kIsActive, kStart},
         {"ERROR | IPS.start: no start"}},
        // The engine keeps running after a failed stop, so the start finds it
        // running: the restart still did not happen.
        {"restart, running, stop fails",
         restart,
         true,
         {{"systemctl", "stop suricata", {1, "", "cannot stop"}}},
         false,
         {kIsActive, kIsActive, kStop, kIsActive},
         {"ERROR | IPS.stop: cannot stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stubs are reset before the row's replies are scripted, so a failure scripted for one
        // row cannot answer for the next.
        vesk::testing::reset_stubs();
        script(c.replies);
        // This sets a fixed answer to the state query. It does not follow the start and stop
        // commands, which is why a successful restart of a running engine has a test of its own
        // with a stateful systemctl.
        engine_running(c.running);
        IPS ips;
        // Marked after the construction, so only lines written by the operation itself are
        // compared.
        mark_logs();
        // Both sides become "true", "false" or "empty", which keeps an absent result distinct from
        // false in the comparison and readable in a failure message.
        EXPECT_EQ(opt_text(c.operation(ips)), opt_text(c.result));
        EXPECT_EQ(stub_calls(), c.calls);
        EXPECT_EQ(new_errors(), c.errors);
        EXPECT_FALSE(ips.lock_held_elsewhere());
        // "(nil)" is the reply for a key that does not exist. The failing rows pass through here
        // too, so a failed command must give up the lock like a successful one.
        EXPECT_EQ(redis({"GET", "ips_lock"}), "(nil)") << "the lock is released";
    }
}

// systemctl with a unit state kept in a file, so that a restart of a running
// engine shows its stop and its start.
TEST_F(ControlTest, RestartOfARunningEngineStopsAndStartsIt) {
    vesk::testing::Shim shim;
    shim.on_path({"systemctl"});
    const std::string state = (shim.folder() / "active").string();
    // The test command exits 0 while the state file exists and non-zero otherwise, which is how
    // is-active reports running and stopped.
    shim.run_instead("systemctl", "is-active --quiet suricata", "[ -e " + state + " ]");
    shim.run_instead("systemctl", "start suricata", "touch " + state);
    shim.run_instead("systemctl", "stop suricata", "rm -f " + state);
    // The engine begins as running. restart and stop both see the file, the stop removes it,
    // start's own check then finds it gone, and the start command creates it again: five calls in
    // all.
    write_file(state, "");
    IPS ips;
    EXPECT_TRUE(ips.restart());
    EXPECT_EQ(shim.lines("systemctl"),
              (Lines{kIsActive, kIsActive, kStop, kIsActive, kStart}));
    EXPECT_TRUE(fs::exists(state));
}

// A single IPS object serves every row while the file changes beneath it, so the settings must be
// read at each call and not kept from the construction.
TEST_F(ControlTest, SettingsFileDecidesWhetherTheEngineIsEnabled) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool enabled;
        std::string error;  // start of the one error line, or none
    };
    // The engine counts as enabled unless the file clearly says otherwise: a missing file, broken
    // JSON and an absent key all give true, the first two with an error line. A null value gives
    // false. A text value is parsed as JSON itself, so "false" in quotes disables the engine just
    // as the bare word does.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true, "ERROR | IPS: Can not found ips settings file: /etc/vesk/ips_settings"},
        {"broken JSON", "{\"active\": ", true, "ERROR | IPS: Failed reading ips settings: "},
        {"empty object", "{}", true, ""},
        {"true", R"({"active": true})", true, ""},
        {"text true", R"({"active": "true"})", true, ""},
        {"false", R"({"active": false, "mode": "ips"})", false, ""},
        {"text false", R"({"active": "false"})", false, ""},
        {"missing", R"({"mode": "ips"})", true, ""},
        {"null", R"({"active": null})", false, ""},
    };
    IPS ips;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kSettings, ignored);
        if (c.text) write_file(kSettings, *c.text);
        mark_logs();
        EXPECT_EQ(ips.is_enabled(), c.enabled);
        const auto errors = new_errors();
        if (c.error.empty()) {
            EXPECT_EQ(errors, Lines{});
        } else {
            // The size has to be asserted before errors[0] is read. The line is then compared by
            // its start only, because the parser's own message may follow the prefix.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
        }
    }
    fs::remove(kSettings);
    // A missing file reads as an empty object, the same as the "{}" row, and that leads to the
    // enabled default.
    EXPECT_EQ(ips.get_settings(), json::object());

    // A text that is no JSON fails the check, and with it the watchdog hook,
    // before any command and without a line of its own.
    write_file(kSettings, R"({"active": "yes"})");
    vesk::testing::clear_stub_calls();
    mark_logs();
    // The file is valid JSON here, but the text inside "active" is not. Broken JSON in the file is
    // caught and logged, while this second parse lets its exception out to the caller.
    EXPECT_THROW(ips.is_enabled(), json::parse_error);
    EXPECT_THROW(ips.check_service("ips"), json::parse_error);
    EXPECT_EQ(stub_calls(), Lines{});
    EXPECT_EQ(new_errors(), Lines{});
    EXPECT_EQ(new_lines(), Lines{});
}

// The hook checks the state once and then calls restart or stop, which check again. "enabled,
// stopped" thus shows three queries before the start: the hook's, restart's and start's.
// "disabled, running" shows two before the stop. The result tells whether the engine ended up as
// the settings want it, so a stopped engine that is disabled gives true.
TEST_F(ControlTest, WatchdogHookBringsTheEngineInLineWithTheSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        bool running;
        std::vector<Reply> replies;
        std::optional<bool> result;
        Lines calls;
        Lines lines;  // error lines, then debug lines
    };
    const std::string hook = "IPS.check_service: ";
    const std::vector<Case> cases = {
        {"enabled, running",
         R"({"active": true})",
         true,
         {},
         true,
         {kIsActive},
         {"DEBUG | " + hook + "IPS service is already running"}},
        {"enabled, stopped: restarted",
         R"({"active": "true"})",
         false,
         {},
         true,
         {kIsActive, kIsActive, kIsActive, kStart},
         {"ERROR | " + hook + "IPS service is restarting"}},
        {"no settings file, stopped: restarted",
         std::nullopt,
         false,
         {},
         true,
         {kIsActive, kIsActive, kIsActive, kStart},
         {"ERROR | IPS: Can not found ips settings file: /etc/vesk/ips_settings",
          "ERROR | " + hook + "IPS service is restarting"}},
        {"enabled, stopped, start fails",
         "{}",
         false,
         {{"systemctl", "start suricata", {1, "", "no start"}}},
         false,
         {kIsActive, kIsActive, kIsActive, kStart},
         {"ERROR | " + hook + "IPS service is restarting", "ERROR | IPS.start: no start"}},
        {"disabled, running: stopped",
         R"({"active": false})",
         true,
         {},
         true,
         {kIsActive, kIsActive, kStop},
         {"ERROR | " + hook + "IPS service should not be running, service will be stopped"}},
        {"disabled, running, stop fails",
         R"({"active": "false"})",
         true,
         {{"systemctl", "stop suricata", {1, "", "cannot stop"}}},
         false,
         {kIsActive, kIsActive, kStop},
         {"ERROR | " + hook + "IPS service should not be running, service will be stopped",
          "ERROR | IPS.stop: cannot stop"}},
        {"disabled, stopped",
         R"({"active": false})",
         false,
         {},
         true,
         {kIsActive},
         {"DEBUG | " + hook + "IPS service is already stoped"}},
    };
    for (const auto& c : cases) {
        // Each row runs under two service names with the same expectations, which pins down that
        // the hook's answer does not depend on the name it is given.
        for (const char* name : {"ips", "anything"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + name);
            vesk::testing::reset_stubs();
            std::error_code ignored;
            fs::remove(kSettings, ignored);
            if (c.settings) write_file(kSettings, *c.settings);
            script(c.replies);
            engine_running(c.running);
            IPS ips;
            mark_logs();
            EXPECT_EQ(opt_text(ips.check_service(name)), opt_text(c.result));
            EXPECT_EQ(stub_calls(), c.calls);
            // Errors and debug lines are gathered separately and joined, so the order between the
            // two kinds is not checked, only the order within each.
            Lines lines = new_errors();
            for (const auto& line : new_lines()) lines.push_back(line);
            EXPECT_EQ(lines, c.lines);
        }
    }
}

TEST_F(ControlTest, AlertRelayRestartGivesTheCommandsStatusAndLogsNothing) {
    for (const int rc : {0, 1}) {
        SCOPED_TRACE(rc);
        vesk::testing::reset_stubs();
        script_stub_call("vesk", "log alert restart", {rc, "", rc ? "Failed to restart" : ""});
        mark_logs();
        // The exit status alone decides: 0 gives true and 1 gives false. The failing run also
        // prints an error text, and that must not reach either log, so a caller has only the
        // result to go by.
        EXPECT_EQ(IPS::restart_logger(), rc == 0);
        EXPECT_EQ(stub_calls(), Lines{kRelay});
        EXPECT_EQ(new_errors(), Lines{});
        EXPECT_EQ(new_lines(), Lines{});
    }
}

// Another process holds ips_lock for longer than the wait: nothing runs,
// nothing is logged, nothing is returned, and the holder keeps its lock.
TEST_F(ControlTest, LockHeldElsewhereForTheWholeWaitIsFlaggedAndLeftAlone) {
    engine_running(true);
    // The pipe makes the parent wait until the child has tried for the lock. Without it the
    // operations below could run first and take the lock themselves.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own pool, because a connection shared across a fork would mix the
        // two processes' requests and replies on one socket.
        platform::redis::Pool own{{"localhost", vesk::testing::kRedisPort, 0}};
        platform::redis::Lock holder(own, "ips_lock", 30s, 0ms);
        const char taken = holder.acquire() ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &taken, 1);
        // The hold must outlast all the waits below: three operations and the two halves of
        // restart, at 300 ms each, take about 1.5 s. It also stays well within the 30 s expiry, so
        // the key cannot lapse in the meantime.
        std::this_thread::sleep_for(3s);
        holder.release();
        // Ends the child at once, so it neither goes on into the remaining tests nor runs the
        // parent's exit handlers. No destructors run either, hence the explicit release before it.
        std::_Exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    // The key's value identifies the holder. Finding the same value after each attempt shows that
    // the lock was neither deleted nor taken over.
    const std::string holder_token = redis({"GET", "ips_lock"});

    IPS ips;
    // Keeps the name and expiry of the real lock but cuts the wait from 30 s to 300 ms, so each
    // refused attempt ends quickly.
    ips.service_lock =
        platform::redis::Lock(ips.lock_rc.connection().pool(), IPS::lock_name, IPS::lock_expiry, 300ms);
    for (const auto& [name, operation] : std::vector<std::pair<const char*, std::function<std::optional<bool>()>>>{
             {"start", [&] { return ips.start(); }},
             {"stop", [&] { return ips.stop(); }},
             {"reload", [&] { return ips.reload(); }}}) {
        SCOPED_TRACE(name);
        vesk::testing::clear_stub_calls();
        mark_logs();
        EXPECT_EQ(opt_text(operation()), "empty");
        EXPECT_TRUE(ips.lock_held_elsewhere());
        // Not even the state query ran, so these three operations take the lock before they look
        // at the engine.
        EXPECT_EQ(stub_calls(), Lines{});
        EXPECT_EQ(new_errors(), Lines{});
        EXPECT_EQ(new_lines(), Lines{});
        EXPECT_EQ(redis({"GET", "ips_lock"}), holder_token);
    }
    // A restart of the running engine sees it running, then neither its stop
    // nor its start gets the lock.
    vesk::testing::clear_stub_calls();
    EXPECT_FALSE(ips.restart());
    // The one query is restart's own, made outside the lock.
    EXPECT_EQ(stub_calls(), Lines{kIsActive});
    EXPECT_EQ(redis({"GET", "ips_lock"}), holder_token);

    // The child releases the lock before it exits, so once it has been reaped the key is free for
    // the start below.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Once the holder is gone the next call runs, and the flag is cleared.
    EXPECT_EQ(opt_text(ips.start()), "true");
    EXPECT_FALSE(ips.lock_held_elsewhere());
}

TEST_F(ControlTest, StoreThatIsDownIsLoggedAndGivesNothingWithoutTheFlag) {
    engine_running(false);
    // Port 1 stands for a store that refuses connections. The pool is declared before the IPS
    // object and so outlives the lock built on it.
    platform::redis::Pool down{{"127.0.0.1", 1, 0}};
    IPS ips;
    ips.service_lock = platform::redis::Lock(down, IPS::lock_name, 30s, 300ms);
    for (const auto& [line, operation] : std::vector<std::pair<std::string, std::function<std::optional<bool>()>>>{
             {"ERROR | IPS: Error occured starting IPS service. Err: ", [&] { return ips.start(); }},
             {"ERROR | IPS: Error occured stoping IPS service. Err: ", [&] { return ips.stop(); }},
             {"ERROR | IPS: Error occured reloading IPS service", [&] { return ips.reload(); }}}) {
        SCOPED_TRACE(line);
        vesk::testing::clear_stub_calls();
        mark_logs();
        EXPECT_EQ(opt_text(operation()), "empty");
        // The flag separates the two empty results: set when another holder kept the lock, clear
        // when the store could not be asked at all.
        EXPECT_FALSE(ips.lock_held_elsewhere());
        EXPECT_EQ(stub_calls(), Lines{});
        const auto errors = new_errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(line, 0), 0u) << errors[0];
    }
    // The reload's line carries no error text; the start's and stop's do.
    mark_logs();
    ips.reload();
    ips.start();
    const auto errors = new_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "ERROR | IPS: Error occured reloading IPS service");
    // Only the length is compared: something must follow the prefix, whatever wording the client
    // library gives the connection error.
    EXPECT_GT(errors[1].size(), std::string("ERROR | IPS: Error occured starting IPS service. Err: ").size());
    // With the engine stopped, restart goes on to a start that gives nothing, and that comes out
    // as false.
    EXPECT_FALSE(ips.restart());
}

// A state query that never answers ends at the runner's time-out and counts
// as not running.
TEST_F(ControlTest, HungStateQueryIsNotRunning) {
    vesk::testing::Shim shim;
    shim.on_path({"systemctl"});
    // Left to finish, the sleep would exit 0 and count as running, so a false answer shows that
    // the time-out came first. exec replaces the shell, so ending the process ends the sleep
    // itself.
    shim.run_instead("systemctl", "is-active *", "exec sleep 60");
    IPS ips;
    EXPECT_FALSE(ips.is_running());
    EXPECT_EQ(shim.lines("systemctl"), Lines{kIsActive});
}

// Removing the data folder first forces the mkdir. The shim records the commands and still lets
// them take effect, since the folder exists afterwards.
TEST_F(ControlTest, ConstructionMakesTheDataFolderOnlyWhenMissingAndDropsTheCronJob) {
    std::error_code ignored;
    fs::remove_all(kDataDir, ignored);
    vesk::testing::Shim shim;
    shim.on_path({"mkdir", "rm"});
    const Lines first_calls = {"mkdir -p /etc/vesk/ips/", "rm /etc/cron.daily/suricata-oinkmaster"};
    {
        IPS ips;
        EXPECT_EQ(shim.lines(), first_calls);
        EXPECT_TRUE(fs::is_directory(kDataDir));
        EXPECT_EQ(ips.configuration_directory, kDataDir);
        EXPECT_EQ(ips.base_signature_directory, kRules);
        EXPECT_EQ(ips.ips_settings_file, kSettings);
        EXPECT_EQ(ips.community_rules, "/etc/vesk/ips/community.rules");
        EXPECT_EQ(ips.active_rules_file, "/etc/vesk/ips_rules.json");
        EXPECT_EQ(ips.request_limit, 200);
        EXPECT_EQ(ips.log_definer, "IPS");
        // Both lists start empty in every new object; they are filled later, by listing the rule
        // files and by adding addresses.
        EXPECT_TRUE(ips.rule_files.empty());
        EXPECT_TRUE(ips.networks.empty());
        EXPECT_EQ(ips.service_lock.name(), "ips_lock");
        EXPECT_EQ(ips.service_lock.expiry(), 30s);
        EXPECT_EQ(ips.service_lock.wait(), 30s);
    }
    // With the folder now in place, the second object skips the mkdir but runs the rm again, as
    // that one does not depend on what the first object did.
    shim.clear_calls();
    IPS again;
    EXPECT_EQ(shim.lines(), Lines{"rm /etc/cron.daily/suricata-oinkmaster"});
    EXPECT_EQ(stub_calls(), Lines{}) << "building runs no service command";
}

}  // namespace
}  // namespace ips_test
