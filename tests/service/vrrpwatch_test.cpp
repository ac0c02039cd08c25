// The vrrpwatch program: its command line, and the daemon it starts and
// stops (capturing on loopback, where no advertisement comes).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/eventually.hpp"

namespace fs = std::filesystem;
namespace vt = vesk::testing;

using vesk::testing::eventually;

namespace {

std::string program() {
    return (vt::build_dir() / "bin" / "vrrpwatch").string();
}

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Standard output only, or standard error only.
ProgramRun run(const std::vector<std::string>& words, bool errors = false) {
    std::string line = program();
    for (const auto& word : words) line += " '" + word + "'";
    const auto result = vt::sh(line + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null"));
    return {result.status, result.output};
}

bool alive(const fs::path& pid_file) {
    if (!fs::exists(pid_file)) return false;
    const std::string text = vt::read_file(pid_file);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
}

class Vrrpwatch : public vt::ServersTest {};

TEST_F(Vrrpwatch, AWrongCommandLineGetsItsTextAndStatus2) {
    const std::string usage = "usage: " + program() + " interface start|stop|restart\n";
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, usage},
        {{"lo"}, usage},
        {{"lo", "start", "now"}, usage},
        {{"lo", "status"}, "Unknown command\n"},
        {{"lo", "START"}, "Unknown command\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const ProgramRun result = run(c.words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, c.out);
        EXPECT_FALSE(fs::exists("/tmp/lo-vrrplistner.pid"));
    }
}

TEST_F(Vrrpwatch, ANameTheDaemonRefusesEndsWithStatus2) {
    const ProgramRun out = run({"a/b", "start"});
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.out, "");
    const ProgramRun errors = run({"a/b", "start"}, true);
    EXPECT_NE(errors.out, "");
    EXPECT_FALSE(fs::exists("/tmp/a"));
}

TEST_F(Vrrpwatch, StartsAndStopsTheWatcherOfAnInterface) {
    const fs::path pid_file = "/tmp/lo-vrrplistner.pid";
    EXPECT_EQ(run({"lo", "start"}).status, 0);
    ASSERT_TRUE(eventually([&] { return alive(pid_file); }, std::chrono::seconds(5)));
    const std::string first = vt::read_file(pid_file);
    // it keeps capturing
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive(pid_file));

    EXPECT_EQ(run({"lo", "restart"}).status, 0);
    ASSERT_TRUE(eventually([&] { return alive(pid_file); }, std::chrono::seconds(5)));
    EXPECT_NE(vt::read_file(pid_file), first);

    EXPECT_EQ(run({"lo", "stop"}).status, 0);
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_EQ(::kill(std::stoi(first), 0), -1);
    EXPECT_EQ(run({"lo", "stop"}).status, 0);  // nothing to stop
}

TEST_F(Vrrpwatch, AnErrorEndsTheDaemonAndItsPidFile) {
    // no such interface: the capture fails at once
    EXPECT_EQ(run({"nosuch0", "start"}).status, 0);
    EXPECT_TRUE(eventually([] { return !fs::exists("/tmp/nosuch0-vrrplistner.pid"); }, std::chrono::seconds(5)));
}

}  // namespace
