/*
 * Runs real shell commands through Helper::run_process and checks the ShellProcess record that
 * comes back, then turns failures into a code and a text with Helper::parse_error.
 * Helper::is_fatal_error takes such a pair and either lets it pass or raises the original
 * exception. The tests act on the host itself, where they start processes, find them by command
 * line and rewrite the version file, so two runs at once would disturb each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::DecodeError;
using library::helper::helper::Error;
using library::helper::helper::Helper;
using library::helper::helper::json;
using library::helper::helper::RaisedError;
using library::helper::helper::ShellProcess;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// pgrep -f matches a regular expression against whole command lines and exits 0 when at least one
// process fits.
bool process_running(const std::string& pattern) {
    return vesk::testing::sh("pgrep -f '" + pattern + "'").status == 0;
}

}  // namespace

TEST(RunProcess, FinishedCommands) {
    struct Case {
        std::string command, output, error;
        int return_code;
        bool successful;
    };
    // The first printf row shows the trimming: blanks and newlines go from both ends, while the
    // newline and tab between a and b stay. A command ended by a signal reports the negated signal
    // number, so KILL gives -9.
    const std::vector<Case> cases = {
        {"echo word", "word", "", 0, true},
        {"true", "", "", 0, true},
        {"printf '  a\\n\\tb  \\n\\n'; exit 1", "a\n\tb", "", 1, false},
        {"echo bad >&2; exit 2", "", "bad", 2, false},
        {"no-such-program-here", "", "/bin/sh: 1: no-such-program-here: not found", 127, false},
        {"kill -KILL $$", "", "", -9, false},  // ended by a signal: a failure
        {"kill -TERM $$", "", "", -15, false},
        {"cat", "", "", 0, true},  // standard input is empty
        {"printf 'caf\\303\\251'", "caf\xc3\xa9", "", 0, true},
    };
    for (const auto& c : cases) {
        const ShellProcess r = Helper::run_process(c.command);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.output, c.output) << c.command;
        EXPECT_EQ(r.error, c.error) << c.command;
        EXPECT_EQ(r.return_code, c.return_code) << c.command;
        EXPECT_EQ(r.successful, c.successful) << c.command;
    }
}

TEST(RunProcess, MebibyteOnBothStreams) {
    // Each stream carries far more than a pipe holds, so both must be drained together: a reader
    // that waited for the end of output first would leave the command stuck writing to error.
    const auto r = Helper::run_process(
        "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2", 30);
    // ASSERT stops the test here, because output is nullopt after a timeout and must not be
    // dereferenced below.
    ASSERT_EQ(r.return_code, 0);
    EXPECT_EQ(r.output->size(), 1048576u);
    EXPECT_EQ(r.error->size(), 1048576u);
}

TEST(RunProcess, TimeOutIsAFailureAndEndsTheCommand) {
    const struct {
        std::string command;
        double timeout;
        std::string seconds_text;
    } cases[] = {
        {"sleep 7.11", 0.5, "0.5"},
        {"sleep 7.12 &\nwait", 1, "1"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = Helper::run_process(c.command, c.timeout);
        EXPECT_LT(seconds_since(start), c.timeout + 2) << c.command;
        EXPECT_EQ(r.return_code, -99) << c.command;
        EXPECT_FALSE(r.successful) << c.command;
        EXPECT_EQ(r.output, std::nullopt) << c.command;
        EXPECT_EQ(r.error, "Command '" + c.command + "' timed out after " + c.seconds_text + " seconds");
    }
    // The second command runs sleep as a child of the shell, so ending the shell alone would be
    // caught here. The bracket covers both durations and keeps the pattern from matching a command
    // line that merely quotes it.
    EXPECT_FALSE(process_running("sleep 7.1[12]"));
}

TEST(RunProcess, BackgroundJobReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    // The job inherits the command's output streams, so waiting for them to close would take the
    // full seven seconds; the call has to return once the shell itself exits.
    const auto r = Helper::run_process("sleep 7.13 &");
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_TRUE(r.successful);
    EXPECT_TRUE(process_running("sleep 7.13"));
    vesk::testing::sh("pkill -f 'sleep 7.13'");

    // The exit code is that of the shell, whose last step is echo; the job's later exit 3 is not
    // seen.
    const auto quick = Helper::run_process("(sleep 0.2; exit 3) & echo started");
    EXPECT_EQ(quick.return_code, 0);
    EXPECT_EQ(quick.output, "started");
}

TEST(RunProcess, InvalidUtf8IsADecodeError) {
    // In turn: a byte that UTF-8 never uses, an overlong form of NUL on standard error, an encoded
    // surrogate, and a three-byte sequence cut after two.
    for (const std::string command : {"printf 'a\\377b'", "printf '\\300\\200' >&2",
                                      "printf '\\355\\240\\200'", "printf 'ok\\342\\202'"}) {
        EXPECT_THROW(Helper::run_process(command), DecodeError) << command;
    }
}

TEST(ShellProcessRecord, FromParams) {
    // The flag is read from the key with a double l; the single-l key leaves it false.
    EXPECT_TRUE(ShellProcess(json{{"successfull", true}}).successful);
    EXPECT_FALSE(ShellProcess(json{{"successful", true}}).successful);
    const ShellProcess full(json{{"command", "ls"}, {"output", "x"}, {"error", ""}, {"return_code", 2}});
    EXPECT_EQ(full.command, "ls");
    EXPECT_EQ(full.output, "x");
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.return_code, 2);
    // Parameters that are not an object are accepted and leave the fields unset.
    const ShellProcess empty(json::array({1, 2}));
    EXPECT_EQ(empty.command, std::nullopt);
    EXPECT_EQ(empty.return_code, std::nullopt);
    EXPECT_FALSE(empty.successful);
}

TEST(ParseError, Table) {
    struct Case {
        RaisedError error;
        std::optional<std::string> code, text;
    };
    const std::vector<std::string> trace = {"  at apply_rules\n", "  at main\n"};
    // Each trace entry gets one more newline, hence the empty lines. An argument that is valid
    // JSON but no object, such as [1, 2] or 42, is kept as plain text. When a number and a message
    // are given, the number joins the code, as in OSError_2, and a third argument is dropped.
    const std::vector<Case> cases = {
        {{"ErrorText", json::array({R"({"code": "m_firewall", "text": "IPSET APPLY FAILED"})"}), trace},
         "m_firewall",
         "IPSET APPLY FAILED"},
        {{"ErrorText", json::array({R"({"text": "only text"})"}), trace}, std::nullopt, "only text"},
        {{"ValueError", json::array({"plain message"}), trace},
         "ValueError",
         "plain message \n:traceback:   at apply_rules\n\n  at main\n\n"},
        {{"ValueError", json::array({"[1, 2]"}), {}}, "ValueError", "[1, 2] \n:traceback: "},
        {{"ValueError", json::array({"42"}), {}}, "ValueError", "42 \n:traceback: "},
        {{"OSError", json::array({2, "No such file", "extra"}), {"f\n"}},
         "OSError_2",
         "No such file\ntraceback: f\n\n"},
        {{"OSError", json::array({2, "No such file"}), {}}, "OSError_2", "No such file\ntraceback: "},
    };
    for (const auto& c : cases) {
        const Error e = Helper::parse_error(c.error);
        EXPECT_EQ(e.code, c.code) << c.error.args.dump();
        EXPECT_EQ(e.text, c.text) << c.error.args.dump();
    }
}

TEST(ParseError, RaisedExceptions) {
    const Error from_text =
        Helper::parse_error(library::helper::errors::ErrorText("m_firewall", "IPTABLES APPLY FAILED"));
    EXPECT_EQ(from_text.code, "m_firewall");
    EXPECT_EQ(from_text.text, "IPTABLES APPLY FAILED");
    const Error plain = Helper::parse_error(std::invalid_argument("bad value"));
    EXPECT_EQ(plain.code, "invalid_argument");
    EXPECT_EQ(plain.text, "bad value \n:traceback: ");
    // The text is the error code's own message, without the "open" prefix that what() would add.
    const Error system = Helper::parse_error(std::system_error(ENOENT, std::generic_category(), "open"));
    EXPECT_EQ(system.code, "system_error_2");
    EXPECT_EQ(system.text, "No such file or directory\ntraceback: ");
    const Error database =
        Helper::parse_error(library::database::sqllink::DatabaseError(1146, "Table 'vesk.x' doesn't exist"));
    EXPECT_EQ(database.code, "DatabaseError_1146");
    EXPECT_EQ(database.text, "Table 'vesk.x' doesn't exist\ntraceback: ");
}

TEST(IsFatalError, NonFatalCodesPassOthersAreRaisedAgain) {
    const auto base = std::make_exception_ptr(std::runtime_error("original"));
    EXPECT_NO_THROW(Helper::is_fatal_error(Error(json{{"code", "l_sqldb001"}}), {"l_sqldb001"}, base));
    try {
        Helper::is_fatal_error(Error(json{{"code", "m_firewall"}}), {"l_sqldb001"}, base);
        ADD_FAILURE() << "not raised again";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "original");
    }
    // An error without a code is on no list, so it counts as fatal.
    EXPECT_THROW(Helper::is_fatal_error(Error(), {"l_sqldb001"}, base), std::runtime_error);
}

TEST(GetVersion, FromTheVersionFile) {
    const std::filesystem::path file = "/opt/control.setvesk/version";
    std::filesystem::remove(file);
    // A missing file gives the default, whereas an empty one gives an empty version.
    EXPECT_EQ(Helper::get_version(), "control-0.0.0");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3.4.1\n", "3.4.1"}, {"", ""}, {"  2.0 \r\n", "2.0"}};
    for (const auto& [content, version] : cases) {
        vesk::testing::write_file(file, content);
        EXPECT_EQ(Helper::get_version(), version) << content;
    }
    std::filesystem::remove(file);
}
