#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

using platform::process::run_shell;
using platform::process::shell_quote;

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
    const auto r = run_shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2", 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of('b'), std::string::npos);
}

TEST(Process, TimeOutLeavesCommandRunning) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_shell("echo started; sleep 5", 0.3);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(seconds_since(start), 3.0);
    // The shell is still there after the time-out.
    const auto ps = run_shell("pgrep -f 'echo started; sleep 5'", 5);
    EXPECT_EQ(ps.status, 0) << ps.out;
    run_shell("pkill -f 'echo started; sleep 5'", 5);
}

TEST(Process, BackgroundJobDoesNotHoldTheCall) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_shell("(sleep 3; echo late) & echo now", 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "now\n");
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Process, ShellQuote) {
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
            EXPECT_EQ(r.out, value + "|") << value;
        }
    }
}
