// The control program as installed (service/vesk_gardal): its words, output
// and exit status, against the sandbox's recording systemctl; the control
// object is built on every run, before the words are looked at.

#include "ips_fixture.hpp"

namespace ips_test {
namespace {

const std::string kProgram = "/opt/control.setvesk/service/vesk_gardal";

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += " '" + word + "'";
    return line;
}

// The program's own output: the log records that the node's console handler
// copies to standard output ("<time> [LEVEL] (process):(thread) -- ...") are
// left out.
std::string own_lines(const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.find(") -- ") == std::string::npos) kept += line;
    }
    return kept;
}

ProgramRun run(const std::vector<std::string>& words) {
    const auto out = vesk::testing::sh(kProgram + quoted(words) + " 2>/dev/null");
    const auto err = vesk::testing::sh(kProgram + quoted(words) + " 2>&1 >/dev/null");
    return {out.status, own_lines(out.output), err.output};
}

using ProgramTest = IpsTest;

TEST_F(ProgramTest, WordsOutputAndExitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        bool running;
        std::vector<std::pair<std::string, vesk::testing::StubReply>> replies;  // systemctl
        int status;
        std::string out;
        Lines calls;  // of one run
    };
    const std::string usage = "usage: " + kProgram + " start|stop|restart\n";
    const std::vector<Case> cases = {
        {"start", {"start"}, false, {}, 0, "", {kIsActive, kStart}},
        {"start that fails still ends with 0",
         {"start"},
         false,
         {{"start suricata", {1, "", "no unit"}}},
         0,
         "",
         {kIsActive, kStart}},
        {"stop", {"stop"}, true, {}, 0, "", {kIsActive, kStop}},
        {"restart of a stopped engine", {"restart"}, false, {}, 0, "", {kIsActive, kIsActive, kStart}},
        {"reload, though the usage line does not name it", {"reload"}, true, {}, 0, "", {kIsActive, kReload}},
        {"a capital letter", {"Start"}, true, {}, 2, "Unknown command\n", {}},
        {"blank around the word", {" stop"}, true, {}, 2, "Unknown command\n", {}},
        {"no word", {}, true, {}, 2, usage, {}},
        {"two words", {"start", "now"}, true, {}, 2, usage, {}},
        // Output of the state query that is no UTF-8 raises inside restart.
        {"an error escapes", {"restart"}, true, {{"is-active *", {0, "\xff\xfe", ""}}}, 1, "", {kIsActive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::testing::reset_stubs();
        for (const auto& [pattern, reply] : c.replies) script_stub_call("systemctl", pattern, reply);
        engine_running(c.running);
        const ProgramRun result = run(c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.empty(), c.status != 1) << result.err;
        // Two runs (standard output, then standard error) made the same calls.
        Lines twice = c.calls;
        twice.insert(twice.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(stub_calls(), twice);
    }
}

TEST_F(ProgramTest, ObjectIsBuiltBeforeTheWordsAreLookedAt) {
    std::error_code ignored;
    fs::remove_all(kDataDir, ignored);
    vesk::testing::Shim shim;
    shim.on_path({"mkdir", "rm"});
    EXPECT_EQ(vesk::testing::sh(kProgram + " >/dev/null 2>&1").status, 2);
    EXPECT_EQ(shim.lines(), (Lines{"mkdir -p /etc/vesk/ips/", "rm /etc/cron.daily/suricata-oinkmaster"}));
    EXPECT_TRUE(fs::is_directory(kDataDir));
    shim.clear_calls();
    EXPECT_EQ(vesk::testing::sh(kProgram + " Start >/dev/null 2>&1").status, 2);
    EXPECT_EQ(shim.lines(), (Lines{"rm /etc/cron.daily/suricata-oinkmaster"})) << "the folder is there now";
}

}  // namespace
}  // namespace ips_test
