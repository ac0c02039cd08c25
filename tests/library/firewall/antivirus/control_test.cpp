// The ClamAV control object: the settings file, the service commands under
// antivirus_lock (stubbed systemctl and service, real redis-server), the
// service check and the c-icap reload step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "av_fixture.hpp"
#include "tests/support/in_child.hpp"

namespace av_test {
namespace {

using namespace std::chrono_literals;
using vesk::testing::redis;
using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using Calls = std::vector<std::string>;

// The command strings are compared whole with what the stubs recorded, program name first, so a
// changed option, another unit name or one extra call fails the row that expects them.
constexpr const char* kIsActive = "systemctl is-active --quiet clamav-daemon";
constexpr const char* kStart = "systemctl start clamav-daemon";
constexpr const char* kRestart = "systemctl restart clamav-daemon";
constexpr const char* kStop = "service clamav-daemon stop";
constexpr const char* kForceReload = "service clamav-daemon force-reload";

// Turns the three possible answers into words, so that an empty result cannot be taken for false
// and a failed comparison prints something readable.
std::string opt_text(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "empty";
}

// A reader on the control FIFO, so that the reload word can be read back.
struct ControlReader {
    // The result of mkfifo is not looked at, because the FIFO may already be there from an earlier
    // reader: the destructor closes the descriptor but leaves the FIFO in place.
    ControlReader() {
        ::mkfifo(kControl, 0600);
        // Without O_NONBLOCK the open of the read end would wait until some writer opens the FIFO,
        // and the test would hang before it ran the operation.
        fd = ::open(kControl, O_RDONLY | O_NONBLOCK);
    }
    ~ControlReader() { ::close(fd); }
    // One read is enough: the reload word has 21 bytes and the buffer 256, so a word written twice
    // would show up as 42 bytes and fail the comparison. No writer (0) and no data (-1) both give
    // an empty text, which is how a row says that no word was sent.
    std::string take() {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    int fd = -1;
};

// Scripts the answer to the running check. Exit status 0 means active and 3 is what systemctl
// gives for an inactive unit; the operations decide from this status which command follows.
void daemon_running(bool running) {
    script_stub_call("systemctl", "is-active --quiet clamav-daemon", {running ? 0 : 3});
}

using ControlTest = AvTest;

// Each row scripts the replies, runs one operation and compares its result, the commands in order,
// the new error lines and the bytes sent to c-icap. Reload on a stopped daemon shows the running
// check twice, once for reload itself and once for the start it hands over to.
TEST_F(ControlTest, ServiceOperationsRunTheirCommandsUnderTheLock) {
    struct Case {
        const char* name;
        std::function<std::optional<bool>(Clamav&)> operation;
        bool running;
        // Program and argument pattern, then exit status, output and error text. The failure rows
        // fill these differently on purpose: a failed start logs the error text ("no unit", not
        // "out"), while a failed stop logs the output ("still up", not "err text"). Commands
        // without a scripted failure count as successful.
        std::vector<std::pair<std::pair<const char*, const char*>, vesk::testing::StubReply>> replies;
        std::optional<bool> result;
        Calls calls;
        Calls errors;
        // What the control FIFO holds afterwards. The word does not simply follow success: a
        // restart that gets by with a plain start sends none, while a reload of a stopped daemon
        // sends it even when the start fails.
        std::string icap;
    };
    const auto start = [](Clamav& c) { return c.start(); };
    const auto stop = [](Clamav& c) { return c.stop(); };
    const auto restart = [](Clamav& c) { return c.restart(); };
    const auto reload = [](Clamav& c) { return c.reload(); };
    const std::string word = "squidclamav:cfgreload";
    const std::vector<Case> cases = {
        {"start, running", start, true, {}, true, {kIsActive}, {}, ""},
        {"start, stopped", start, false, {}, true, {kIsActive, kStart}, {}, ""},
        {"start fails",
         start,
         false,
         {{{"systemctl", "start *"}, {1, "out", "no unit"}}},
         false,
         {kIsActive, kStart},
         {"ERROR | Failed to start AV.: no unit"},
         ""},
        {"stop, stopped", stop, false, {}, true, {kIsActive}, {}, ""},
        {"stop, running", stop, true, {}, true, {kIsActive, kStop}, {}, ""},
        {"stop fails: output logged",
         stop,
         true,
         {{{"service", "* stop"}, {1, "still up", "err text"}}},
         false,
         {kIsActive, kStop},
         {"ERROR | Failed to stop AV.: still up"},
         ""},
        {"restart, stopped, start works", restart, false, {}, true, {kIsActive, kStart}, {}, ""},
        {"restart, stopped, start fails, restart works",
         restart,
         false,
         {{{"systemctl", "start *"}, {1, "", "no start"}}},
         true,
         {kIsActive, kStart, kRestart},
         {},
         word},
        {"restart, stopped, both fail",
         restart,
         false,
         {{{"systemctl", "start *"}, {1, "", "no start"}},
          {{"systemctl", "restart *"}, {1, "", "no restart"}}},
         false,
         {kIsActive, kStart, kRestart},
         {"ERROR | Failed to restart AV.: no restart"},
         ""},
        {"restart, running", restart, true, {}, true, {kIsActive, kRestart}, {}, word},
        {"reload, stopped, start works", reload, false, {}, true, {kIsActive, kIsActive, kStart}, {}, word},
        {"reload, stopped, start fails: start's result",
         reload,
         false,
         {{{"systemctl", "start *"}, {1, "", "no start"}}},
         false,
         {kIsActive, kIsActive, kStart},
         {"ERROR | Failed to start AV.: no start"},
         word},
        {"reload, running", reload, true, {}, true, {kIsActive, kForceReload}, {}, word},
        {"reload, running, force-reload fails",
         reload,
         true,
         {{{"service", "* force-reload"}, {1, "", "cannot reload"}}},
         false,
         {kIsActive, kForceReload},
         {"ERROR | Failed to reload AV.: cannot reload"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the replies and recorded calls of the row before; otherwise a scripted start
        // failure would carry over into the next row and its call list would begin with old
        // commands.
        vesk::testing::reset_stubs();
        for (const auto& [program_pattern, reply] : c.replies)
            script_stub_call(program_pattern.first, program_pattern.second, reply);
        daemon_running(c.running);
        // The reader has to be open before the operation runs, since the reload step does not wait
        // for one. A new reader for each row also means that bytes left unread by one row are gone
        // before the next.
        ControlReader reader;
        Clamav clamav;
        // The error list keeps growing through the whole test, so its length is noted here and
        // only the lines behind it are compared. With 2 lines before and 3 after, the row is
        // judged by the third alone.
        const auto errors_before = new_errors().size();
        EXPECT_EQ(opt_text(c.operation(clamav)), opt_text(c.result));
        EXPECT_EQ(stub_calls(), c.calls);
        const auto errors = new_errors();
        EXPECT_EQ(Calls(errors.begin() + static_cast<long>(errors_before), errors.end()), c.errors);
        EXPECT_EQ(reader.take(), c.icap);
        // Checked on the failure rows too: a lock left behind by a failed command would block the
        // next operation until the key expires.
        EXPECT_EQ(redis({"GET", "antivirus_lock"}), "(nil)") << "the lock is released";
    }
}

// The check compares the setting with the running state and acts only when they differ. In the
// rows where it acts, the running check appears twice, first from the check itself and then from
// the start or stop it calls.
TEST_F(ControlTest, ServiceCheckBringsTheDaemonInLineWithTheSetting) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        bool running;
        std::optional<bool> result;
        Calls calls;
        Calls lines;  // of the object's definer: errors, then debug lines
    };
    // The setting appears both as a JSON boolean and as the texts "true" and "false", and both
    // forms must lead to the same action. A missing file counts as enabled, so a stopped daemon is
    // started.
    const std::vector<Case> cases = {
        {"enabled, running",
         R"({"active": true})",
         true,
         true,
         {kIsActive},
         {"DEBUG | Antivirus: AV service is already running"}},
        {"enabled, stopped",
         R"({"active": "true"})",
         false,
         true,
         {kIsActive, kIsActive, kStart},
         {"ERROR | Antivirus: AV service is restarting"}},
        {"no settings file, stopped",
         std::nullopt,
         false,
         true,
         {kIsActive, kIsActive, kStart},
         {"ERROR | Antivirus: Can not found av settings file: /tmp/VESK_CONFIG/antivirus_settings",
          "ERROR | Antivirus: AV service is restarting"}},
        {"disabled, running",
         R"({"active": "false"})",
         true,
         true,
         {kIsActive, kIsActive, kStop},
         {"ERROR | Antivirus: AV service is stoping"}},
        {"disabled, stopped",
         R"({"active": false})",
         false,
         true,
         {kIsActive},
         {"DEBUG | Antivirus: AV service is already stoped"}},
    };
    for (const auto& c : cases) {
        // Two different names must give identical results, which pins down that the argument does
        // not influence the outcome.
        for (const char* name : {"av", "anything"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + name);
            vesk::testing::reset_stubs();
            // The error code overload keeps a settings file that is already absent from throwing;
            // the row without settings needs it gone.
            std::error_code ignored;
            fs::remove(kSettings, ignored);
            if (c.settings) write_file(kSettings, *c.settings);
            daemon_running(c.running);
            Clamav clamav;
            const auto errors_before = new_errors().size();
            const auto before = new_lines().size();
            EXPECT_EQ(opt_text(clamav.check_service(name)), opt_text(c.result));
            EXPECT_EQ(stub_calls(), c.calls);
            Calls lines;
            const auto errors = new_errors();
            const auto all = new_lines();
            // Only lines with this prefix are kept, so messages logged under other names do not
            // disturb the comparison. Errors are collected first and the remaining lines second,
            // so the expected lists follow that order and not the order in time.
            for (auto it = errors.begin() + static_cast<long>(errors_before); it != errors.end(); ++it)
                if (it->find("Antivirus: ") != std::string::npos) lines.push_back(*it);
            for (auto it = all.begin() + static_cast<long>(before); it != all.end(); ++it)
                if (it->find("Antivirus: ") != std::string::npos) lines.push_back(*it);
            EXPECT_EQ(lines, c.lines);
        }
    }
}

// Whatever keeps the setting from being read, be it no file, broken JSON or an empty file, gives
// enabled plus one error line. A readable file that merely lacks the member gives enabled without
// an error.
TEST_F(ControlTest, IsEnabledReadsTheSettingsFile) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        json enabled;
        std::string error;  // start of the one error line, or none
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true,
         "ERROR | Antivirus: Can not found av settings file: /tmp/VESK_CONFIG/antivirus_settings"},
        {"empty object", "{}", true, ""},
        {"broken JSON", "{\"active\": ", true, "ERROR | Antivirus: Failed reading av settings: "},
        {"empty file", "", true, "ERROR | Antivirus: Failed reading av settings: "},
        {"true", R"({"active": true})", true, ""},
        {"false", R"({"active": false, "max_file_size": 10})", false, ""},
        {"text true", R"({"active": "true"})", true, ""},
        {"text false", R"({"active": "false"})", false, ""},
        {"missing", R"({"max_file_size": 10})", true, ""},
    };
    Clamav clamav;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kSettings, ignored);
        if (c.text) write_file(kSettings, *c.text);
        const auto before = new_errors().size();
        EXPECT_EQ(clamav.is_enabled(), c.enabled);
        const auto errors = new_errors();
        const Calls added(errors.begin() + static_cast<long>(before), errors.end());
        if (c.error.empty()) {
            EXPECT_EQ(added, Calls{});
        } else {
            ASSERT_EQ(added.size(), 1u);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. The rest of the line is left open because the reading errors continue
            // with the parser's own message.
            EXPECT_EQ(added[0].rfind(c.error, 0), 0u) << added[0];
        }
    }
    // A text value that is neither "true" nor "false" is handled differently from a broken file:
    // the parse error leaves is_enabled instead of being logged, and check_service passes it on as
    // well.
    write_file(kSettings, R"({"active": "yes"})");
    EXPECT_THROW(clamav.is_enabled(), json::parse_error);
    EXPECT_THROW(clamav.check_service("av"), json::parse_error);
}

// A systemctl that never answers: the check ends at the runner's time-out
// and counts as not running.
TEST_F(ControlTest, HungRunningCheckIsNotRunning) {
    // A folder of its own placed in front of PATH hides the usual stub for this test only, without
    // changing the stub that the other tests share.
    const auto bin = vesk::testing::sandbox_dir() / "av-hung-bin";
    fs::create_directories(bin);
    // With exec the sleep takes the place of the shell, so the process the runner started is the
    // one that hangs and no separate child is left running when it is ended.
    write_file(bin / "systemctl", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv changes the variable.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    Clamav clamav;
    const bool running = clamav.is_running();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(running);
}

// Losing the lock must be distinguishable from a failed command: the answer is empty, not false,
// and not even the running check is run, because the lock comes before everything else.
TEST_F(ControlTest, LoserOfTheLockRunsNothingLogsNothingAndReturnsEmpty) {
    daemon_running(false);
    // Another process holds the lock for longer than the wait.
    int ready[2];
    // The pipe carries one byte from the child once it has tried to take the lock, so the parent
    // does not start its operations while the lock may still be free.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own pool. A connection inherited over fork would be shared by both
        // processes, and their replies could get mixed up.
        platform::redis::Pool own{{"localhost", vesk::testing::kRedisPort, 0}};
        platform::redis::Lock holder(own, "antivirus_lock", 30s, 0ms);
        const char taken = holder.acquire() ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &taken, 1);
        // The three operations below wait up to 300 ms each, about 0.9 s together, so 2 s keep the
        // lock held until the last one has given up. Raising the wait or adding operations means
        // raising this as well.
        std::this_thread::sleep_for(2s);
        holder.release();
        // Leaves without running exit handlers or static destructors, which the child has
        // inherited and which belong to the parent's test run.
        std::_Exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    // The stored value identifies the holder. Comparing it after each operation shows that a loser
    // neither deletes the key nor writes its own value over it.
    const std::string holder_token = redis({"GET", "antivirus_lock"});

    Clamav clamav;
    // Same name and expiry as the real lock, with only the wait shortened so that losing takes 300
    // ms.
    clamav.service_lock = platform::redis::Lock(clamav.default_kvlink.connection().pool(), Clamav::lock_name,
                                                Clamav::lock_expiry, 300ms);
    for (const auto& [name, operation] :
         std::vector<std::pair<const char*, std::function<std::optional<bool>()>>>{
             {"start", [&] { return clamav.start(); }},
             {"stop", [&] { return clamav.stop(); }},
             {"restart", [&] { return clamav.restart(); }}}) {
        SCOPED_TRACE(name);
        vesk::testing::clear_stub_calls();
        const auto lines_before = new_lines().size();
        EXPECT_EQ(opt_text(operation()), "empty");
        EXPECT_EQ(stub_calls(), Calls{});
        EXPECT_EQ(new_lines().size(), lines_before);
        EXPECT_EQ(redis({"GET", "antivirus_lock"}), holder_token);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(ControlTest, HolderPastTheExpiryLeavesTheNextHoldersLockAlone) {
    // A start command that outlasts the lock's expiry.
    const auto bin = vesk::testing::sandbox_dir() / "av-slow-bin";
    fs::create_directories(bin);
    // Only the start command is slowed by a second; everything else goes straight on to the
    // regular stub, which still records the call and gives the scripted reply. The stub is called
    // by its full path, since a look-up through PATH would find this script again.
    write_file(bin / "systemctl",
               "#!/bin/sh\ncase \"$*\" in \"start clamav-daemon\") sleep 1 ;; esac\nexec "
               "\"$VESK_SANDBOX/stubs/systemctl\" "
               "\"$@\"\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    daemon_running(false);

    Clamav clamav;
    // The expiry of 200 ms is much shorter than the one second start, so the lock lapses while the
    // command is still running.
    clamav.service_lock =
        platform::redis::Lock(clamav.default_kvlink.connection().pool(), Clamav::lock_name, 200ms, 1s);
    std::thread next_holder([] {
        for (int i = 0; i < 300; ++i) {
            // NX sets the key only while it is absent, so the attempts fail as long as the start
            // holds the lock and succeed soon after it lapses. The 30 s expiry keeps the new value
            // there until the final check.
            if (redis({"SET", "antivirus_lock", "next-holder", "NX", "PX", "30000"}) == "OK") return;
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto result = clamav.start();
    next_holder.join();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(opt_text(result), "true");
    // The late release has to notice that the key now holds another value. A release that deleted
    // by name alone would leave nothing here.
    EXPECT_EQ(redis({"GET", "antivirus_lock"}), "next-holder");
}

TEST_F(ControlTest, StoreThatIsDownIsLoggedAndGivesEmpty) {
    daemon_running(false);
    // Nothing is expected to listen on port 1, so connecting fails. The pool is declared before
    // the control object and therefore outlives the lock that is built on it.
    platform::redis::Pool down{{"127.0.0.1", 1, 0}};
    Clamav clamav;
    clamav.service_lock = platform::redis::Lock(down, Clamav::lock_name, 30s, 300ms);
    for (const auto& [prefix, operation] :
         std::vector<std::pair<std::string, std::function<std::optional<bool>()>>>{
             {"Error occured starting AV service. Err: ", [&] { return clamav.start(); }},
             {"Error occured stoping AV service. Err: ", [&] { return clamav.stop(); }},
             {"Error occured restarting AV service. Err: ", [&] { return clamav.restart(); }}}) {
        SCOPED_TRACE(prefix);
        vesk::testing::clear_stub_calls();
        const auto before = new_errors().size();
        EXPECT_EQ(opt_text(operation()), "empty");
        EXPECT_EQ(stub_calls(), Calls{});
        const auto errors = new_errors();
        // Exactly one line for each operation. This is the difference from a lock held by someone
        // else, which also gives empty but logs nothing.
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().rfind("ERROR | Antivirus: " + prefix, 0), 0u) << errors.back();
    }
}

TEST_F(ControlTest, IcapReloadStepWritesOnlyToAFifoAndNeverWaits) {
    const std::string word = "squidclamav:cfgreload";
    {  // a FIFO with a reader: the exact bytes, no line end
        ControlReader reader;
        Clamav::reload_icap(kControl);
        EXPECT_EQ(reader.take(), word);
    }
    {  // a FIFO without a reader: returns at once
        // The reader of the block above closed its descriptor but left the FIFO, so the path now
        // has no reading end. An ordinary open for writing would wait here until a reader came.
        const auto began = std::chrono::steady_clock::now();
        Clamav::reload_icap(kControl);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
        EXPECT_TRUE(fs::is_fifo(kControl));
    }
    fs::remove(kControl);
    Clamav::reload_icap(kControl);
    // symlink_status looks at the path itself, so a dangling link left there would count as
    // existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kControl))) << "a missing control file is not created";

    // With a regular file in the FIFO's place, its text must stay as it is: neither replaced by
    // the reload word nor extended with it.
    write_file(kControl, "keep me");
    Clamav::reload_icap(kControl);
    EXPECT_EQ(read_file(kControl), "keep me");
    fs::remove(kControl);

    const std::string target = "/var/run/c-icap/planted-target";
    write_file(target, "target text");
    // The link leads to a regular file. Both ends are checked afterwards: the target keeps its
    // text, and the link itself has not been replaced.
    fs::create_symlink(target, kControl);
    Clamav::reload_icap(kControl);
    EXPECT_EQ(read_file(target), "target text");
    EXPECT_TRUE(fs::is_symlink(kControl));
}

}  // namespace
}  // namespace av_test
