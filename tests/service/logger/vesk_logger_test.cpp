// vesk_logger and vesk_log_runner as programs: with recording runners first
// on the module path (the order and place of every runner call), and with
// the real runners (the senders' daemons and their pid files).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/library/log/log_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = vesk::testing;

// Emptied before and removed after each test, so the record in it starts out missing.
const fs::path kFolder = "/tmp/vesk_logger_test";
const fs::path kRecord = kFolder / "record";
constexpr const char* kDaemonPid = "/tmp/vesk_logger.pid";
// The dhcrelay file has to stay last: the test of the real runners cuts off the last entry,
// because vesk_logger does not start that sender.
const std::vector<std::string> kSenderPids = {"/tmp/interface_logger.pid", "/tmp/http_log_sender.pid",
                                              "/tmp/dpi_log_sender.pid", "/tmp/alert_generator.pid",
                                              "/tmp/dhcrelay_log_daemon.pid"};
// In the order in which vesk_logger calls them; the tests compare whole lists, so the order here
// is part of the check. The counts 5 and 10 in the tests follow from this list's length.
const std::vector<std::string> kRunners = {"interface_info", "http_log_sender", "dpi_log_sender",
                                           "drop_log_sender", "alert_log"};

// Polls every 50 ms and looks once more after the deadline, so a condition that came true during
// the last sleep still counts. The condition is called repeatedly and should change nothing.
template <typename Condition>
bool within(double seconds, Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// A process that has ended but is not reaped yet counts as gone.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a process of that number there is no such file, and reading the line fails.
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain ") ", so the search runs from
    // the end. In "12 (a) b) S 1" it finds the one before S, and the state is two characters
    // further on.
    const auto state = line.rfind(") ");
    // Z is a zombie and X a dead process. A line that cannot be taken apart counts as alive.
    return state == std::string::npos || (line[state + 2] != 'Z' && line[state + 2] != 'X');
}

// The process a pid file names, when it lives.
std::optional<pid_t> live_pid(const fs::path& pid_file) {
    if (!fs::exists(pid_file)) return std::nullopt;
    const std::string text = vt::read_file(pid_file);
    // An empty file names no process yet, and stoi would throw on it.
    if (text.empty()) return std::nullopt;
    const pid_t pid = std::stoi(text);
    if (!alive(pid)) return std::nullopt;
    return pid;
}

// A process that holds the lock of `file` (naming no daemon) until killed.
pid_t hold_lock(const std::string& file) {
    // The pipe tells the parent when the child holds the lock; without it the test could go on too
    // early.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // The lock belongs to this open file, so it is released when the child is killed.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // The text is 13 characters long and holds no number that could be read as a pid. _exit
        // leaves without running the test program's exit handlers in the child.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "not a daemon\n", 13) != 13) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // pause returns after a handled signal, hence the loop; the child must not fall through
        // into the test's code.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child writes its byte. If the child exits first, the last write end is
    // closed and read returns 0, so the check fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the lock was not taken";
    ::close(ready[0]);
    // The caller has to kill and reap this process.
    return pid;
}

// One line of the record file, its fields in the order in which they are written there.
struct Call {
    std::string runner;
    std::string operation;
    pid_t pid = 0;
    bool daemon_running = false;
};

class VeskLoggerProgram : public vt::CloudNodeTest {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so its surroundings are there for the whole
        // of this fixture's work.
        CloudNodeTest::SetUp();
        fs::remove_all(kFolder);
        fs::create_directories(kFolder);
    }
    void TearDown() override {
        // nothing of a test outlives it
        run("stop", "recording");
        // The recording runners merely note their calls, so the stop before this one ends no
        // sender; the real stop does.
        run("stop");
        // The dhcrelay sender is not among the runners of vesk_logger and needs a stop of its own.
        run_runner("dhcrelay stop");
        for (const auto& pid_file : kSenderPids) {
            // Killed before the file is removed, since the file is where the pid is found.
            if (const auto pid = live_pid(pid_file)) ::kill(*pid, SIGKILL);
            fs::remove(pid_file);
        }
        fs::remove_all(kFolder);
        fs::remove("/tmp/eve.json");
        fs::remove("/tmp/dhcrelay_sock");
        CloudNodeTest::TearDown();
    }

    // `vesk_logger WORDS` with the recording runners ("recording") or the
    // real ones; standard output only.
    vt::ShellResult run(const std::string& words, const std::string& runners = "real",
                        const std::string& environment = "") {
        // The assignments stand before the program in the shell line and so hold for this one
        // command.
        std::string line = environment + " ";
        if (runners == "recording")
            line += "VESK_MODULE_PATH=" + (vt::build_dir() / "tests/recording_runners").string() +
                    " VESK_RUNNER_RECORD=" + kRecord.string() + " ";
        // Errors are dropped, which lets the tests compare the output exactly.
        line += (vt::build_dir() / "bin/vesk_logger").string() + " " + words + " 2>/dev/null";
        return vt::sh(line);
    }
    vt::ShellResult run_runner(const std::string& words) {
        return vt::sh((vt::build_dir() / "bin/vesk_log_runner").string() + " " + words + " 2>/dev/null");
    }

    std::vector<Call> calls() {
        std::vector<Call> calls;
        // Without a record file the loop does not run and the list is empty, which the tests read
        // as no runner called.
        std::ifstream in(kRecord);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Call call;
            int running = 0;
            fields >> call.runner >> call.operation >> call.pid >> running;
            call.daemon_running = running != 0;
            calls.push_back(call);
        }
        return calls;
    }
    // Keeps the order of the calls, so comparing the result with kRunners checks the order as well
    // as the names.
    std::vector<std::string> calls_of(const std::string& operation) {
        std::vector<std::string> names;
        for (const auto& call : calls())
            if (call.operation == operation) names.push_back(call.runner);
        return names;
    }

    // The logging daemon with recording runners, kept running by a start
    // of the alert runner that never returns.
    pid_t start_held_daemon() {
        // The held runner is the last of the five and notes its call before it waits, so all five
        // starts are recorded while the daemon stays inside the last one.
        const auto started = run("start", "recording", "VESK_RUNNER_HOLD='alert_log start'");
        EXPECT_EQ(started.status, 0);
        // The starts run in the daemon and may still be under way when the command returns, hence
        // the wait. EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_TRUE(within(10, [&] { return calls_of("start").size() == 5; }));
        const auto pid = live_pid(kDaemonPid);
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(0);
    }
};

TEST_F(VeskLoggerProgram, StartRunsTheFiveStartsInTheDaemon) {
    const pid_t daemon = start_held_daemon();
    EXPECT_EQ(calls_of("start"), kRunners);
    // The pid noted by every runner must be the one in the daemon's pid file.
    for (const auto& call : calls()) EXPECT_EQ(call.pid, daemon) << call.runner;
}

TEST_F(VeskLoggerProgram, StopCallsTheFiveStopsThenTheDaemons) {
    const pid_t daemon = start_held_daemon();
    // Drops the five starts, so the record then holds what the stop command causes. A runner opens
    // the file anew for each call and creates it again.
    fs::remove(kRecord);
    const auto stopped = run("stop", "recording");
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.output, "");
    EXPECT_EQ(calls_of("stop"), kRunners);
    for (const auto& call : calls()) {
        EXPECT_NE(call.pid, daemon) << call.runner;       // in the command-line process
        EXPECT_TRUE(call.daemon_running) << call.runner;  // before the daemon's own stop
    }
    // The pid file must be gone when the command returns, while the process gets up to 5 seconds
    // to end.
    EXPECT_FALSE(fs::exists(kDaemonPid));
    EXPECT_TRUE(within(5, [&] { return !alive(daemon); }));
}

TEST_F(VeskLoggerProgram, AFailingStopEndsTheSequenceAndLeavesTheDaemon) {
    const pid_t daemon = start_held_daemon();
    fs::remove(kRecord);
    const auto stopped = run("stop", "recording", "VESK_RUNNER_FAIL='http_log_sender stop'");
    EXPECT_NE(stopped.status, 0);
    // The failing call is noted before it throws, so it is in the list; the three runners after it
    // must not be.
    EXPECT_EQ(calls_of("stop"), (std::vector<std::string>{"interface_info", "http_log_sender"}));
    // The same pid as before shows that the daemon was neither stopped nor replaced.
    EXPECT_EQ(live_pid(kDaemonPid), std::optional<pid_t>(daemon));
}

TEST_F(VeskLoggerProgram, RestartRestartsTheRunnersThenTheDaemon) {
    const pid_t first = start_held_daemon();
    fs::remove(kRecord);
    // The new daemon needs the hold too, to be still running when its pid is read below.
    const auto restarted = run("restart", "recording", "VESK_RUNNER_HOLD='alert_log start'");
    EXPECT_EQ(restarted.status, 0);
    ASSERT_TRUE(within(10, [&] { return calls_of("start").size() == 5; }));
    // The local name hides the method, so the call has to go through this.
    const auto calls = this->calls();
    // Five restarts and five starts; the loop below indexes up to 9.
    ASSERT_EQ(calls.size(), 10u);
    const auto second = live_pid(kDaemonPid);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, first);
    // Entries 0 to 4 are the restarts, made outside the new daemon, and 5 to 9 the starts made in
    // it. For i = 0 these are calls[0] and calls[5], both of interface_info.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].runner, kRunners[i]);
        EXPECT_EQ(calls[i].operation, "restart");
        EXPECT_NE(calls[i].pid, *second);
        EXPECT_EQ(calls[i + 5].runner, kRunners[i]);
        EXPECT_EQ(calls[i + 5].operation, "start");
        EXPECT_EQ(calls[i + 5].pid, *second);
    }
}

TEST_F(VeskLoggerProgram, AWrongCommandLineCallsNoRunner) {
    const std::string program = (vt::build_dir() / "bin/vesk_logger").string();
    struct Case {
        std::string words;
        std::string out;
    };
    // A wrong number of words gives the usage line, one unknown word the other message. "STOP"
    // shows that case matters. The exit status is 2 in each case.
    for (const Case& c : {Case{"", "usage: " + program + " start|stop|restart\n"},
                          Case{"start now", "usage: " + program + " start|stop|restart\n"},
                          Case{"status", "Unknown command\n"}, Case{"STOP", "Unknown command\n"}}) {
        const auto result = run(c.words, "recording");
        EXPECT_EQ(result.status, 2) << c.words;
        EXPECT_EQ(result.output, c.out) << c.words;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(kDaemonPid));
}

// A runner that cannot be loaded ends the program before its command line
// is read: the installation here is a copy of the build's whose library
// folder lacks the flow runner, with the recording runners beside it.
TEST_F(VeskLoggerProgram, AMissingRunnerEndsTheProgramBeforeAnyCommand) {
    const fs::path copy = kFolder / "install";
    fs::create_directories(copy / "bin");
    fs::create_directories(copy / "lib");
    fs::create_directories(copy / "runners");
    fs::copy_file(vt::build_dir() / "bin/vesk_logger", copy / "bin/vesk_logger");
    for (const auto& entry : fs::directory_iterator(vt::build_dir() / "lib")) {
        // Left out here and in the runners folder below; in either place the module could still be
        // found.
        if (entry.path().filename() != "service.logger.flow.dpi_log_sender.so")
            fs::create_symlink(entry.path(), copy / "lib" / entry.path().filename());
    }
    for (const auto& entry : fs::directory_iterator(vt::build_dir() / "tests/recording_runners")) {
        if (entry.path().filename() != "service.logger.flow.dpi_log_sender.so")
            fs::create_symlink(entry.path(), copy / "runners" / entry.path().filename());
    }
    // Does not use run(), which takes the program from the build folder and drops the error output
    // that is searched here. The command itself is a valid one, so the missing runner is what ends
    // the program.
    const auto result =
        vt::sh("VESK_MODULE_PATH=" + (copy / "runners").string() + " VESK_RUNNER_RECORD=" + kRecord.string() +
               " " + (copy / "bin/vesk_logger").string() + " stop 2>&1");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("service.logger.flow.dpi_log_sender"), std::string::npos) << result.output;
    EXPECT_TRUE(calls().empty());
    // With all runners present, a call without words prints the usage and exits with 2, so status
    // 1 and no usage show that loading comes first.
    const auto usage = vt::sh("VESK_MODULE_PATH=" + (copy / "runners").string() + " " +
                              (copy / "bin/vesk_logger").string() + " 2>&1");
    EXPECT_EQ(usage.status, 1);  // the command line is not even read
    EXPECT_EQ(usage.output.find("usage"), std::string::npos) << usage.output;
}

// The real runners bring up one daemon per sender, named after the pid file
// the watchdog reads; stop ends them all.
TEST_F(VeskLoggerProgram, RealRunnersLeavePidFilesOfLiveSenders) {
    // Leaves out the dhcrelay file at the end of the list.
    const std::vector<std::string> started(kSenderPids.begin(), kSenderPids.end() - 1);
    EXPECT_EQ(run("start").status, 0);
    ASSERT_TRUE(within(20, [&] {
        for (const auto& pid_file : started)
            if (!live_pid(pid_file)) return false;
        return true;
    })) << "a sender did not come up";
    // The second look catches a sender that wrote its pid file and then died.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // and they stay
    std::vector<pid_t> senders;
    for (const auto& pid_file : started) {
        const auto pid = live_pid(pid_file);
        ASSERT_TRUE(pid.has_value()) << pid_file;
        senders.push_back(*pid);
    }
    // The drop runner is called like the others but leaves no pid file under this name.
    EXPECT_FALSE(fs::exists("/tmp/drop_log_sender.pid"));
    struct stat st {};
    // lstat does not follow a symbolic link, so the socket itself must be at this path.
    EXPECT_TRUE(::lstat("/tmp/eve.json", &st) == 0 && S_ISSOCK(st.st_mode));

    EXPECT_EQ(run("stop").status, 0);
    for (const auto& pid_file : started) EXPECT_FALSE(fs::exists(pid_file)) << pid_file;
    // The pids were collected before the stop, because the files that named them are gone by now.
    for (const pid_t pid : senders) EXPECT_TRUE(within(5, [&] { return !alive(pid); })) << pid;
}

TEST_F(VeskLoggerProgram, TheRunnerProgramStartsAndStopsOneSender) {
    const fs::path pid_file = "/tmp/dhcrelay_log_daemon.pid";
    EXPECT_EQ(run_runner("dhcrelay start").status, 0);
    // The next line dereferences the pid, so the test must end here if there is none.
    ASSERT_TRUE(within(10, [&] { return live_pid(pid_file).has_value(); }));
    const pid_t parser = *live_pid(pid_file);
    struct stat st {};
    // Waited for separately, as the socket may appear later than the pid file.
    EXPECT_TRUE(within(10, [&] { return ::lstat("/tmp/dhcrelay_sock", &st) == 0 && S_ISSOCK(st.st_mode); }));
    EXPECT_EQ(run_runner("dhcrelay start").status, 0);  // already running: the same one
    EXPECT_EQ(live_pid(pid_file), std::optional<pid_t>(parser));
    EXPECT_EQ(run_runner("dhcrelay stop").status, 0);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_TRUE(within(5, [&] { return !alive(parser); }));

    // Folders another account made first at the pid file and its lock stop
    // nothing.
    const std::string lock_file = pid_file.string() + ".lock";
    // Whatever the earlier start left at the lock path would keep mkdir from making a folder
    // there.
    fs::remove_all(lock_file);
    // Each folder gets an entry inside, so it cannot be removed as an empty one would be.
    const auto planted = vt::sh("setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -p " +
                                pid_file.string() + "/x " + lock_file + "/y 2>&1");
    // If the folders could not be made, the start below would prove nothing.
    ASSERT_EQ(planted.status, 0) << planted.output;
    EXPECT_EQ(run_runner("dhcrelay start").status, 0);
    EXPECT_TRUE(within(10, [&] { return live_pid(pid_file).has_value(); }));
    EXPECT_EQ(run_runner("dhcrelay stop").status, 0);
    // A sender that cannot come up (its lock held by a process that is no
    // sender) is a failed start.
    const pid_t holder = hold_lock(lock_file);
    EXPECT_EQ(run_runner("dhcrelay start").status, 1);
    // The failed start must not leave a pid file that names a living process.
    EXPECT_FALSE(live_pid(pid_file).has_value());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    const std::string program = (vt::build_dir() / "bin/vesk_log_runner").string();
    const std::string usage = "usage: " + program + " alert|system|http|flow|dhcrelay start|stop|restart\n";
    // No words or one word gives the usage; two words with an unknown sender or operation give the
    // other message. A sender name with path parts is answered like any other unknown one.
    for (const auto& [words, out] :
         std::vector<std::pair<std::string, std::string>>{{"", usage},
                                                          {"dhcrelay", usage},
                                                          {"drop start", "Unknown command\n"},
                                                          {"dhcrelay status", "Unknown command\n"},
                                                          {"../../x start", "Unknown command\n"}}) {
        const auto result = run_runner(words);
        EXPECT_EQ(result.status, 2) << words;
        EXPECT_EQ(result.output, out) << words;
    }
}

TEST_F(VeskLoggerProgram, TheInterfaceLoggerReadsTheIdsAgainUntilTheyAreStored) {
    vt::write_file("/etc/vesk/log_files", R"({"interval_interface": 1})");
    // The loopback interface is present on an ordinary Linux host, so the listed name matches a
    // real one.
    cloud_.on("GET", "/interfaces/private", vt::CannedReply{200, R"([{"name": "lo", "id": 31}])"});
    cloud_.on("POST", "/usage/interfaces", vt::CannedReply{200, "{}"});
    const auto posted = [this] {
        for (const auto& request : cloud_.requests())
            if (request.path == "/usage/interfaces") return true;
        return false;
    };
    auto config = library::database::kvlink::RedisClient("config").connection();
    // Removed before the start, so the logger comes up without ids.
    config.del({"credential"});
    ASSERT_EQ(run_runner("system start").status, 0);
    ASSERT_TRUE(within(10, [] { return live_pid("/tmp/interface_logger.pid").has_value(); }));
    // Time for a post to arrive if the logger did not wait for the ids.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(posted());
    // The ids are stored after the logger was built: it sends all the same.
    config.json_set("credential", ".", nlohmann::ordered_json{{"sdn_id", 7}, {"node_id", 12}});
    // The logger was not restarted in between, so a post now shows that it read the ids again by
    // itself.
    EXPECT_TRUE(within(20, posted));
    EXPECT_TRUE(live_pid("/tmp/interface_logger.pid").has_value());
    run_runner("system stop");
}

}  // namespace
