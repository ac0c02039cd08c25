/*
 * Runs real shell commands through run_shell and checks the status, both output streams, time-outs
 * and the fate of background jobs; shell_quote is checked against expected text and by having the
 * shell print the value back. Several tests use a file as evidence: the command touches it as its
 * last step, so its presence or absence after the call tells whether the command ran to its end.
 * They depend on elapsed time and use fixed folders under /tmp, which they empty first, so two
 * runs at once would disturb each other.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/eventually.hpp"

namespace fs = std::filesystem;
using platform::process::run_shell;
using platform::process::shell_quote;
using vesk::testing::eventually;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Process, StatusAndStreams) {
    struct Case {
        const char* command;
        std::string out, err;
        int status;
    };
    // A normal exit gives the exit code, 127 being the shell's own code for a command it cannot
    // find. Death by a signal gives the negated signal number: `kill -TERM $$` makes the shell
    // kill itself with signal 15, hence -15.
    const std::vector<Case> cases = {
        {"echo hello", "hello\n", "", 0},
        {"true", "", "", 0},
        {"echo oops >&2; exit 3", "", "oops\n", 3},
        {"printf 'a\\nb'", "a\nb", "", 0},
        {"no-such-command-here 2>/dev/null", "", "", 127},
        {"kill -TERM $$", "", "", -15},
        {"cat", "", "", 0},  // standard input is /dev/null
    };
    for (const auto& c : cases) {
        const auto r = run_shell(c.command, 10);
        EXPECT_FALSE(r.timed_out) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each stream carries 1 MiB, far more than a pipe holds, and standard output is filled before
    // standard error. A caller that read one stream to its end before the other, or waited for the
    // exit before reading, could block for good.
    const auto r =
        run_shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2", 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('b'), std::string::npos);
}

// A timed-out command is ended with everything it started in its group
// before the call returns: none of these commands may write its file later,
// whether it sleeps in the foreground, waits on a job, or ignores TERM.
TEST(Process, TimeOutEndsTheWholeCommandBeforeReturning) {
    const fs::path folder = "/tmp/process_timeout";
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        std::string name, command;
        double sleeps;        // when the command would write its file
        double most_seconds;  // the time-out, the grace if TERM is ignored, and slack
    };
    // Each limit lies below the command's own sleep (1.2 against 1.5, 1.9 against 2), so a call
    // that meets it has returned before the file was due.
    const std::vector<Case> cases = {
        {"foreground", "sleep 1.5; touch F", 1.5, 1.2},
        {"waited job", "(sleep 1.5; touch F) & wait", 1.5, 1.2},
        {"job left behind", "(sleep 1.5; touch F) >/dev/null 2>&1 & sleep 5", 1.5, 1.2},
        {"ignores TERM", "trap '' TERM; sleep 2; touch F", 2, 1.9},
        {"job ignores TERM", "(trap '' TERM; sleep 2; touch F) & wait", 2, 1.9},
    };
    auto latest_write = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        const fs::path file = folder / c.name;
        std::string command = c.command;
        // Replaces the 7 characters of "touch F" with the real path. The path is quoted because
        // the case names, and so the file names, contain spaces.
        command.replace(command.find("touch F"), 7, "touch " + shell_quote(file.string()));
        const auto began = std::chrono::steady_clock::now();
        // The echo shows that output written before the time-out is still returned.
        const auto r = run_shell("echo started; " + command, 0.3);
        EXPECT_TRUE(r.timed_out) << c.name;
        EXPECT_EQ(r.out, "started\n") << c.name;
        EXPECT_LT(seconds_since(began), c.most_seconds) << c.name;
        // Keeps the latest moment at which a surviving command could write, so that one wait after
        // the loop serves all cases.
        latest_write =
            std::max(latest_write, began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(c.sleeps)));
    }
    // Past every command's sleep: no file may have appeared.
    std::this_thread::sleep_until(latest_write + std::chrono::milliseconds(500));
    for (const auto& c : cases) EXPECT_FALSE(fs::exists(folder / c.name)) << c.name;
    fs::remove_all(folder);
}

TEST(Process, BackgroundJobDoesNotHoldTheCall) {
    const auto start = std::chrono::steady_clock::now();
    // The job inherits the shell's standard output and keeps it open for 3 s. Reading until end of
    // file would therefore last as long as the job; the call has to end with the shell, without
    // "late".
    const auto r = run_shell("(sleep 3; echo late) & echo now", 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "now\n");
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Process, ShellQuote) {
    // Text of plain characters stays bare, while an empty value becomes '' because it would
    // otherwise vanish as an argument. In "it's" the single quotes are closed, the apostrophe is
    // put in double quotes, and the single quotes are opened again.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"eth0", "eth0"},
        {"10.0.0.1/24", "10.0.0.1/24"},
        {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"", "''"},
        {"a b", "'a b'"},
        {"-rf", "-rf"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"$(id)", "'$(id)'"},
        {"it's", "'it'\"'\"'s'"},
        {"line\nbreak", "'line\nbreak'"},
        {"`id`", "'`id`'"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(shell_quote(value), expected) << value;
        if (value.find('\n') == std::string::npos) {
            // What the shell sees is the value itself, as one word.
            const auto r = run_shell("printf '%s|' " + shell_quote(value), 5);
            // The bar marks the end of each word: "a b" passed as one word prints "a b|", but
            // split in two it would print "a|b|".
            EXPECT_EQ(r.out, value + "|") << value;
        }
    }
}

// A job that writes after the shell has exited still runs to its end, also
// when the process that ran the command has ended in the meantime.
TEST(Process, BackgroundJobsThatWriteLaterRunToTheirEnd) {
    const fs::path folder = "/tmp/process_background";
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Writing to a pipe whose reader is gone normally kills the writer, and 1000000 bytes would
    // block on a pipe nobody empties. Either way the job would not reach its touch.
    const std::vector<std::string> writes = {"echo x", "echo x >&2", "echo x; echo y >&2",
                                             "head -c 1000000 /dev/zero"};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        for (const bool caller_ends : {false, true}) {
            const fs::path file = folder / (std::to_string(i) + (caller_ends ? "-ended" : "-lives"));
            const std::string command =
                "(sleep 1; " + writes[i] + "; touch " + shell_quote(file.string()) + ") & echo now";
            const auto start = std::chrono::steady_clock::now();
            if (caller_ends) {
                const pid_t caller = ::fork();
                ASSERT_GE(caller, 0);
                // The forked process leaves through _exit, so it runs no exit handlers or
                // destructors copied from the test program. Its status is 0 only if the call
                // returned the expected output.
                if (caller == 0) ::_exit(run_shell(command, 10).out == "now\n" ? 0 : 1);
                int status = -1;
                ASSERT_EQ(::waitpid(caller, &status, 0), caller);
                EXPECT_EQ(status, 0) << command;
            } else {
                const auto r = run_shell(command, 10);
                EXPECT_EQ(r.out, "now\n");
                EXPECT_EQ(r.status, 0);
            }
            // The job sleeps a full second first, so returning sooner proves that the call did not
            // wait for it.
            EXPECT_LT(seconds_since(start), 1.0) << "the call waited for the job: " << command;
            EXPECT_TRUE(eventually([&] { return fs::exists(file); }))
                << command << (caller_ends ? " (caller ended)" : "");
        }
    }
    fs::remove_all(folder);
}
