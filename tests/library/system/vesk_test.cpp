// The node service table: which services it starts, with which command and
// which lines, against the sandbox's recording `vesk` and the real `ps`.

#include "library/system/vesk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace {

namespace fs = std::filesystem;
using library::system::vesk::Vesk;
using vesk::testing::log_lines;
using vesk::testing::script_stub_call;
using vesk::testing::stub_calls;
using vesk::testing::write_file;
using Lines = std::vector<std::string>;

constexpr const char* kWorkerInfo = "/var/log/VESK/worker/info.log";  // debug and info, in debug mode
constexpr const char* kWorkerError = "/var/log/VESK/worker/error.log";

// Other test programs write to the same worker log; this one reads a log
// folder of its own.
class PrivateLogFolder : public ::testing::Environment {
public:
    // GoogleTest runs this once, before the first test of the program, so the fixtures find the
    // folder already in place when they count the lines in it.
    void SetUp() override { vesk::testing::private_tmpfs("/var/log/VESK"); }
};
::testing::Environment* const private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);

// Every row: name, pid file, the start command the stub sees, log service.
struct Row {
    const char* name;
    const char* pid;
    // The words between "vesk" and "start" need not match the name: the row named setup is started
    // as "app", and av-redir as "redir".
    const char* start;
    // True for the rows whose normal start writes neither the "not running" line nor the "service
    // started" line. The flag does not cover the "already running" line or failures, which are
    // logged for such rows too.
    bool log_service;
};
// The order counts: the first test compares row i with entry i of services_dict, so a service
// added to the table needs its row at the same position here.
const std::vector<Row> kRows = {
    {"receiver", "/tmp/receiver.pid", "vesk receiver start", false},
    {"transmitter", "/tmp/transmitter.pid", "vesk transmitter start", false},
    {"setup", "/tmp/setupweb.pid", "vesk app start", false},
    {"alert_log", "/tmp/alert_generator.pid", "vesk log alert start", true},
    {"interface_log", "/tmp/interface_logger.pid", "vesk log system start", true},
    {"http_log_sender", "/tmp/http_log_sender.pid", "vesk log http start", true},
    {"dhcrelay_log", "/tmp/dhcrelay_log_daemon.pid", "vesk log dhcrelay start", true},
    {"dpi_log_sender", "/tmp/dpi_log_sender.pid", "vesk log flow start", true},
    {"av-redir", "/tmp/av-redir.pid", "vesk redir start", false},
    {"worker", "/var/run/vesk-taskhub/worker.pid", "vesk worker start", false},
    {"beat", "/var/run/vesk-taskhub/beat.pid", "vesk beat start", false},
};

// Gives each test the same start: no pid files, so the services look down, a fresh stub, and log
// counters moved past what earlier tests wrote. GoogleTest builds a new fixture object per test,
// so the counters begin at zero and SetUp has to move them.
class VeskTest : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::reset_stubs();
        // The "already running" line is logged at DEBUG level, and the pid file cases expect to
        // read it back.
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        fs::create_directories("/var/run/vesk-taskhub");
        remove_pid_files();
        // Called for its side effect: the result is dropped, but the counters now stand at the end
        // of both files.
        new_lines();
    }
    void TearDown() override {
        remove_pid_files();
        vesk::testing::reset_stubs();
    }
    static void remove_pid_files() {
        std::error_code ignored;
        // With an error code passed in, a missing file or folder does not throw, so this can run
        // whether or not a test left anything behind.
        for (const auto& row : kRows) fs::remove(row.pid, ignored);
        // The link cases put their real file here. Removing the pid file removes just that name,
        // so this second one has to go separately.
        fs::remove("/tmp/receiver.pid.real", ignored);
    }
    // The worker log's lines written since the last call: those of the
    // debug file, then those of the error file.
    Lines new_lines() {
        Lines fresh;
        // The pairs hold references to the counters, so the assignment to `before` at the end of
        // the loop body changes the fixture's fields and not a copy.
        for (auto& [file, before] : {std::pair<const char*, std::size_t&>{kWorkerInfo, info_before_},
                                     std::pair<const char*, std::size_t&>{kWorkerError, error_before_}}) {
            const auto lines = log_lines(file);
            // The min keeps the start inside the vector if a file has become shorter than its
            // count: with 5 lines counted and 3 present, it starts at 3 and adds nothing.
            fresh.insert(fresh.end(), lines.begin() + static_cast<long>(std::min(before, lines.size())),
                         lines.end());
            // Lines are handed out once. A test must therefore store the result if it wants to
            // compare it twice, as the pid file test does.
            before = lines.size();
        }
        return fresh;
    }

    // Lines of each file already handed out by new_lines().
    std::size_t info_before_ = 0;
    std::size_t error_before_ = 0;
};

// The test's own process is certainly alive while the test runs, which makes its pid the good
// content for pid files.
std::string self_pid() {
    return std::to_string(::getpid());
}

TEST_F(VeskTest, EveryRowIsStartedWithItsOwnCommandWhenDown) {
    Vesk vesk;
    // An ASSERT and not an EXPECT, since the loop below indexes services_dict by row number and
    // would run past the end of a shorter table.
    ASSERT_EQ(vesk.services_dict.size(), kRows.size());
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const Row& row = kRows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vesk.services_dict[i].first, row.name);
        EXPECT_EQ(vesk.services_dict[i].second.pid, row.pid);
        // Emptying the stub's record and the new lines for each row means the comparisons below
        // see the work of this one check_service call.
        vesk::testing::clear_stub_calls();
        new_lines();
        EXPECT_TRUE(vesk.check_service(row.name));
        EXPECT_EQ(stub_calls(), Lines{row.start});
        const Lines expected =
            row.log_service
                ? Lines{}
                : Lines{std::string("ERROR | Vesk Module: ") + row.name + " not running, try to start",
                        std::string("ERROR | Vesk Module: ") + row.name + " service started"};
        EXPECT_EQ(new_lines(), expected);
    }
    EXPECT_EQ(Vesk::start_timeout, 120);
}

// What a pid file holds decides whether the service is started.
TEST_F(VeskTest, OnlyATrustedPidFileOfALiveProcessCountsAsRunning) {
    struct Case {
        const char* what;
        // Cases that are not running must name the receiver, because the expected command and log
        // lines for them are written out for it below.
        const char* service;
        std::function<void(const std::string& pid_file)> prepare;
        bool running;
    };
    const std::vector<Case> cases = {
        {"live pid", "receiver", [](const std::string& f) { write_file(f, self_pid() + "\n"); }, true},
        {"live pid, blanks around", "interface_log",
         [](const std::string& f) { write_file(f, "  " + self_pid() + " \n\n"); }, true},
        {"live pid of the worker", "worker", [](const std::string& f) { write_file(f, self_pid()); }, true},
        {"no file", "receiver", [](const std::string&) {}, false},
        {"empty file", "receiver", [](const std::string& f) { write_file(f, ""); }, false},
        {"not a number", "receiver", [](const std::string& f) { write_file(f, "receiver\n"); }, false},
        {"number and text", "receiver", [](const std::string& f) { write_file(f, self_pid() + " x"); },
         false},
        {"negative", "receiver", [](const std::string& f) { write_file(f, "-1"); }, false},
        {"zero", "receiver", [](const std::string& f) { write_file(f, "0"); }, false},
        {"too big", "receiver", [](const std::string& f) { write_file(f, "99999999999999999999"); }, false},
        {"dead pid", "receiver", [](const std::string& f) { write_file(f, "4194303"); }, false},
        {"a folder", "receiver", [](const std::string& f) { fs::create_directory(f); }, false},
        // Read without waiting for a writer that never comes.
        {"a FIFO", "receiver", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0); }, false},
        {"another user's file", "receiver",
         [](const std::string& f) {
             // The content is a live pid, so the owner is the one thing that can make this file
             // not count.
             write_file(f, self_pid());
             // A failed ASSERT inside the lambda leaves the lambda alone; the case would still go
             // on to its checks.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         false},
        {"a link to a good file", "receiver",
         [](const std::string& f) {
             // The target holds a live pid and would count under its own name; the case shows that
             // reaching it through a symbolic link does not.
             write_file(f + ".real", self_pid());
             fs::create_symlink(f + ".real", f);
         },
         false},
        {"a second name of a good file", "receiver",
         [](const std::string& f) {
             // Both names lead to one regular file with a live pid, so the difference from the
             // first case is the extra hard link.
             write_file(f + ".real", self_pid());
             fs::create_hard_link(f + ".real", f);
         },
         false},
    };
    Vesk vesk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_pid_files();
        std::error_code ignored;
        const std::string pid_file = vesk.find(c.service)->pid;
        // remove_all also clears a folder with something in it, so each prepare function finds the
        // path free.
        fs::remove_all(pid_file, ignored);
        c.prepare(pid_file);
        vesk::testing::clear_stub_calls();
        new_lines();
        // True in both outcomes: the service was already running, or the stub let it start. The
        // calls and lines below tell the two apart.
        EXPECT_TRUE(vesk.check_service(c.service));
        const auto lines = new_lines();
        if (c.running) {
            EXPECT_EQ(stub_calls(), Lines{});
            EXPECT_EQ(lines, Lines{std::string("DEBUG | Vesk Module: ") + c.service +
                                   " service is already running"});
        } else {
            EXPECT_EQ(stub_calls(), Lines{"vesk receiver start"});
            EXPECT_EQ(lines, (Lines{"ERROR | Vesk Module: receiver not running, try to start",
                                    "ERROR | Vesk Module: receiver service started"}));
        }
        // The table only reads pid files: whatever was there stays.
        EXPECT_EQ(fs::exists(fs::symlink_status(pid_file)), std::string(c.what) != "no file");
        fs::remove_all(pid_file, ignored);
    }
}

TEST_F(VeskTest, AFailedStartIsLoggedWithTheRunnersErrorText) {
    // The fields are exit code, output and error text; the last one is what must appear after "due
    // to" in the log.
    script_stub_call("vesk", "transmitter start", {1, "", "Job for vesk-transmitter.service failed."});
    script_stub_call("vesk", "log http start", {5, "", "Unit vesk-http-log-sender.service not found."});
    Vesk vesk;
    EXPECT_FALSE(vesk.check_service("transmitter"));
    EXPECT_EQ(new_lines(), (Lines{"ERROR | Vesk Module: transmitter not running, try to start",
                                  "ERROR | Vesk Module: Failed to start transmitter due to Job for "
                                  "vesk-transmitter.service failed."}));
    // A log service skips the "not running" line, so its failure is the single line expected here.
    EXPECT_FALSE(vesk.check_service("http_log_sender"));
    EXPECT_EQ(new_lines(), (Lines{"ERROR | Vesk Module: Failed to start http_log_sender due to Unit "
                                  "vesk-http-log-sender.service not found."}));
    EXPECT_EQ(stub_calls(), (Lines{"vesk transmitter start", "vesk log http start"}));
}

// Output the runner cannot decode: the command ran but gave no result.
TEST_F(VeskTest, AStartThatCannotRunIsLoggedAndRaised) {
    // The exit code is 0, so the failure comes from the output alone: these two bytes are not
    // valid UTF-8.
    script_stub_call("vesk", "receiver start", {0, "\xff\xfe"});
    script_stub_call("vesk", "log alert start", {0, "\xff\xfe"});
    Vesk vesk;
    EXPECT_ANY_THROW(vesk.check_service("receiver"));
    EXPECT_EQ(new_lines(),
              (Lines{"ERROR | Vesk Module: receiver not running, try to start",
                     "ERROR | Vesk Module: Error occured while service command running: receiver start"}));
    EXPECT_ANY_THROW(vesk.check_service("alert_log"));
    EXPECT_EQ(new_lines(),
              Lines{"ERROR | Vesk Module: Error occured while service command running: alert_log start"});
}

TEST_F(VeskTest, NamesOutsideTheTable) {
    Vesk vesk;
    // "av" is the beginning of the table's "av-redir" and "receiver; reboot" begins with a real
    // name, so a lookup by prefix would wrongly accept them.
    for (const char* name : {"av", "ips", "drop_log_sender", "", "receiver; reboot"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(vesk.check_service(name), std::out_of_range);
        EXPECT_EQ(new_lines(), Lines{});
    }
    EXPECT_EQ(stub_calls(), Lines{});
    // Asked directly, the command runner answers nothing, with its line.
    EXPECT_EQ(vesk.run_service_command("av", "start"), std::nullopt);
    EXPECT_EQ(new_lines(),
              Lines{"ERROR | Vesk Module: Error occured while service command running: av start"});
    // The record was not cleared since the loop, so this covers the direct call as well: an
    // unknown name never reaches the command.
    EXPECT_EQ(stub_calls(), Lines{});
}

TEST_F(VeskTest, TheCommandRunnerGivesTheRunAsItCame) {
    script_stub_call("vesk", "redir stop", {3, "stopping", "not loaded"});
    Vesk vesk;
    const auto process = vesk.run_service_command("av-redir", "stop");
    ASSERT_TRUE(process.has_value());
    // A non-zero exit still gives a value with the details in it. An empty optional is kept for a
    // run that gave no result, as with the unknown name above.
    EXPECT_FALSE(process->successful);
    EXPECT_EQ(process->return_code, 3);
    EXPECT_EQ(process->output, "stopping");
    EXPECT_EQ(process->error, "not loaded");
    EXPECT_EQ(process->command, "vesk redir stop");
    // The action word is one word of the command line, whatever it holds.
    vesk::testing::clear_stub_calls();
    // Were the action passed through a shell, the semicolon would split it in two; the stub
    // instead records one call with the text intact.
    ASSERT_TRUE(vesk.run_service_command("receiver", "start; reboot").has_value());
    EXPECT_EQ(stub_calls(), Lines{"vesk receiver start; reboot"});
    // Covers both runs, including the one that exited with 3: the "Failed to start" line comes
    // from check_service, not from the runner.
    EXPECT_EQ(new_lines(), Lines{});
}

}  // namespace
