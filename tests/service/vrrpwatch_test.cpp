// The vrrpwatch program: its command line, and the daemon it starts and
// stops (capturing on loopback, where no advertisement comes).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/database/kvlink.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace fs = std::filesystem;
namespace vt = vesk::testing;
using json = nlohmann::ordered_json;

using vesk::testing::eventually;

namespace {

// Runs the built program through the shell with an interface name and a verb, then judges it from
// outside: by exit status and output, by the pid file in /tmp that carries the interface's name,
// and by the failure count in the interface's HA record. `start` returns while the daemon goes on
// in the background, so its effects are polled with eventually(). The tests on "lo" share one pid
// file and one record, so each that starts a watcher also stops it. The last test sends raw
// packets over loopback to make the watcher write to the store.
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
    // The order of the redirections matters: "2>&1 >/dev/null" first points standard error at the
    // captured output and then discards standard output. The other way round, both would be
    // discarded.
    const auto result = vt::sh(line + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null"));
    return {result.status, result.output};
}

// True when the pid file names a running process. An empty file counts as not alive, so a poll
// that catches the file before the pid is written simply tries again. Signal 0 delivers nothing
// and only checks that the process exists.
bool alive(const fs::path& pid_file) {
    if (!fs::exists(pid_file)) return false;
    const std::string text = vt::read_file(pid_file);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
}

class Vrrpwatch : public vt::ServersTest {};

TEST_F(Vrrpwatch, AWrongCommandLineGetsItsTextAndStatus2) {
    // The usage text repeats the path the program was called by, hence program() and not a bare
    // name.
    const std::string usage = "usage: " + program() + " interface start|stop|restart\n";
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    // The number of words is checked before the verb, so "lo start now" gets the usage text
    // although "start" is valid. Verbs are case-sensitive.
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
    // The interface name becomes part of the pid file's name, where a slash would point into a
    // directory /tmp/a.
    const ProgramRun out = run({"a/b", "start"});
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.out, "");
    // run() captures one stream at a time, so a second run is needed to see the message on
    // standard error.
    const ProgramRun errors = run({"a/b", "start"}, true);
    EXPECT_NE(errors.out, "");
    EXPECT_FALSE(fs::exists("/tmp/a"));
}

TEST_F(Vrrpwatch, StartsAndStopsTheWatcherOfAnInterface) {
    const fs::path pid_file = "/tmp/lo-vrrplistner.pid";
    EXPECT_EQ(run({"lo", "start"}).status, 0);
    ASSERT_TRUE(eventually([&] { return alive(pid_file); }, std::chrono::seconds(5)));
    // Kept to tell the first daemon from the one that `restart` puts in its place.
    const std::string first = vt::read_file(pid_file);
    // it keeps capturing
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive(pid_file));

    EXPECT_EQ(run({"lo", "restart"}).status, 0);
    ASSERT_TRUE(eventually([&] { return alive(pid_file); }, std::chrono::seconds(5)));
    EXPECT_NE(vt::read_file(pid_file), first);

    EXPECT_EQ(run({"lo", "stop"}).status, 0);
    // Not polled: by the time `stop` returns, the pid file has to be gone already.
    EXPECT_FALSE(fs::exists(pid_file));
    // The process from before the restart must be gone too, not just its pid file.
    EXPECT_EQ(::kill(std::stoi(first), 0), -1);
    EXPECT_EQ(run({"lo", "stop"}).status, 0);  // nothing to stop
}

TEST_F(Vrrpwatch, AnErrorEndsTheDaemonAndItsPidFile) {
    // no such interface: the capture fails at once
    EXPECT_EQ(run({"nosuch0", "start"}).status, 0);
    EXPECT_TRUE(
        eventually([] { return !fs::exists("/tmp/nosuch0-vrrplistner.pid"); }, std::chrono::seconds(5)));
}

// One VRRP advertisement (protocol 112) from `source` (a loopback address)
// to 127.0.0.1, as the watcher on loopback sees it.
void advertise(const char* source) {
    // A raw socket needs root or CAP_NET_RAW. The kernel adds the IP header, so only the
    // protocol's own bytes are sent below.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 112);
    // A failed ASSERT leaves only this function, not the calling test, and it requires the
    // function to return void.
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    // Binding sets the source address of the packet, which is what the watcher compares with the
    // peer in its record.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char advertisement[8] = {0x21, 0x01, 0x64, 0x01, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(
        ::sendto(fd, advertisement, sizeof advertisement, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(sizeof advertisement));
    ::close(fd);
}

// The HA record of loopback ("lo"), as the HA pool keeps it.
library::database::kvlink::RedisObject ha() {
    return library::database::kvlink::RedisClient("ha").connection();
}
// Gives null when the record is missing or is not a JSON document. Null also differs from 0, so
// callers have to check is_number() before they compare.
json fail_count() {
    try {
        return ha().json_get("lo", "ka_fail_count");
    } catch (const std::exception&) {
        return nullptr;
    }
}

TEST_F(Vrrpwatch, AStoreErrorIsWaitedOutAndTheWatchGoesOn) {
    const fs::path pid_file = "/tmp/lo-vrrplistner.pid";
    const json record = {{"pair_ip", "127.0.0.2"}, {"keepalive", 1}, {"ka_fail_count", 0}};
    ha().del({"lo"});
    ha().json_set("lo", ".", record);
    ASSERT_EQ(run({"lo", "start"}).status, 0);
    ASSERT_TRUE(eventually([&] { return alive(pid_file); }, std::chrono::seconds(5)));
    // The pid file can appear before the capture is open, and packets sent in between would be
    // lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // capturing
    // An advertisement from an address that is not the peer is counted.
    ASSERT_TRUE(eventually(
        [] {
            // Sent again on each poll, so a single packet that the watcher misses does not fail
            // the test.
            advertise("127.0.0.1");
            return fail_count().is_number() && fail_count() != 0;
        },
        std::chrono::seconds(5)));

    // The record cannot be written (not a JSON document any more) when the
    // peer's advertisement resets the count: the watcher logs, pauses and
    // goes on once the store takes writes again.
    ha().del({"lo"});
    // A plain string under the same key makes JSON commands on it fail, although the server itself
    // stays reachable.
    ha().set("lo", "not a record");
    const auto logged = [] {
        const auto lines = vt::log_lines("/var/log/VESK/main.log");
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("vrrpwatch: The HA store failed for lo") != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(
        [&] {
            // Only the peer's packets lead to the reset, and so to the write that fails.
            advertise("127.0.0.2");
            return logged();
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(alive(pid_file));
    // The plain string has to go first, because a JSON document cannot be set over a key of
    // another type.
    ha().del({"lo"});
    // The count starts again at 0, so a number other than 0 below can only come from a watcher
    // that has resumed.
    ha().json_set("lo", ".", record);
    EXPECT_TRUE(eventually(
        [] {
            advertise("127.0.0.1");
            return fail_count().is_number() && fail_count() != 0;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(alive(pid_file));

    EXPECT_EQ(run({"lo", "stop"}).status, 0);
    ha().del({"lo"});
}

}  // namespace
