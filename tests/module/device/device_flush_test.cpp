// Login and logout flush a device's tracked connections: real conntrack
// entries in the test's own network namespace, the flush script run by the
// operations (in the background) and by hand, field errors and hostile
// address texts, with the script and conntrack behind a recording shim.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"
#include "module/device.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"
#include "tests/support/eventually.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::helper::errors::ErrorText;
using vesk::testing::sh;
using vesk::testing::eventually;

const std::string kScript(library::helper::settings::Paths::Scripts::rmtrack);
constexpr const char* kMac = "02:00:00:00:00:0a";

// A task's event record around the payload data.
json event(const json& data) {
    return {{"id", "ev-1"}, {"event", "device.login"}, {"payload", {{"data", data}}}};
}

// The texts that must never reach a command line as more than one address.
const std::vector<std::string> kHostile = {"",
                                           " ",
                                           "10.0.0.5 ",
                                           " 10.0.0.5",
                                           "10.0.0.5;touch /tmp/flush-x",
                                           ";",
                                           "$(touch /tmp/flush-x)",
                                           "`touch /tmp/flush-x`",
                                           "-s",
                                           "-D -s 10.0.0.5",
                                           "--dst=10.0.0.5",
                                           "10.0.0.5\n",
                                           "10.0.0.5\ntouch /tmp/flush-x",
                                           "10.0.0.5 -D",
                                           "10.0.0.256",
                                           "10.0.0",
                                           "fe80::1%eth0",
                                           "'10.0.0.5'",
                                           "None"};

class Flush : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk::testing::private_tmpfs("/var/log/VESK");
        // The private folder must be in place before the settings are written, since a tmpfs
        // mounted afterwards would hide the file.
        vesk::testing::private_tmpfs("/etc/vesk");
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
    }
    // The table is emptied first so that the count of three below is exact. The login and logout
    // test also calls this by hand to get the removed entries back.
    void SetUp() override {
        sh("conntrack -F 2>/dev/null");
        // Two entries of 10.0.0.5 (as source and as destination) and one of
        // 10.0.0.50, whose text begins with the other's.
        for (const char* entry :
             {"-s 10.0.0.5 -d 192.0.2.9 -p tcp --sport 40000 --dport 80 --state ESTABLISHED",
              "-s 192.0.2.8 -d 10.0.0.5 -p udp --sport 53 --dport 5353",
              "-s 10.0.0.50 -d 192.0.2.9 -p tcp --sport 40001 --dport 80 --state ESTABLISHED"}) {
            // The 120 second timeout keeps an entry from expiring by itself during a test, which
            // would look like a flush.
            const auto made = sh(std::string("conntrack -I ") + entry + " -t 120");
            ASSERT_EQ(made.status, 0) << made.output;
        }
        ASSERT_EQ(entries().size(), 3u);
    }
    void TearDown() override { sh("conntrack -F 2>/dev/null"); }

    // The tracked connections, one line each.
    static std::vector<std::string> entries() {
        // conntrack prints its summary of how many entries were shown on stderr; dropping that
        // keeps it from being counted as a connection.
        const auto listing = sh("conntrack -L 2>/dev/null");
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < listing.output.size()) {
            // std::min turns "not found" into the end of the text, so a last line without a
            // newline is still taken. For "a\nb" the ends are 1 and 3, giving "a" and "b"; the
            // next start, 4, is past the size and ends the loop. Blank lines are skipped.
            const auto end = std::min(listing.output.find('\n', start), listing.output.size());
            if (end > start) lines.push_back(listing.output.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    static bool only_the_other_device_left() {
        const auto left = entries();
        return left.size() == 1 && left[0].find("src=10.0.0.50 ") != std::string::npos;
    }
};

TEST_F(Flush, LoginAndLogoutRemoveOnlyTheDevicesConnections) {
    module::device::Device registry;
    json login = event({{"mac", kMac}, {"ip", "10.0.0.5"}, {"site_id", 2}, {"node_id", 3}});
    EXPECT_EQ(registry.login(login), true);
    // The operation returns before its background flush is done, so the table is polled instead of
    // read once.
    EXPECT_TRUE(eventually(only_the_other_device_left));

    // Login has removed two entries by now. Without restoring them, the check after logout would
    // pass even if logout flushed nothing.
    SetUp();
    json logout = event({{"mac", kMac}, {"ip", "10.0.0.5"}});
    EXPECT_EQ(registry.logout(logout), true);
    EXPECT_TRUE(eventually(only_the_other_device_left));

    const auto lines = vesk::testing::log_lines("/var/log/VESK/worker/info.log");
    const auto has = [&lines](const std::string& start) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test;
        // the parameters that follow the text are not compared.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("INFO | module.device.login: Device login started. Params: "));
    EXPECT_TRUE(has("INFO | module.device.logout: Device logout started. Params: "));
}

// A field of the wrong type is an error that reaches the caller, unlike a string that is no
// address, for which login and logout return false.
TEST_F(Flush, FieldErrorsComeBeforeAnythingRuns) {
    vesk::testing::Shim shim;
    shim.bind_over(kScript);
    shim.on_path({"conntrack"});
    struct Case {
        const char* name;
        json record;
        std::string error;  // the error's text; empty for a plain error
    };
    // The MAC is checked before the IP: with both absent the error names the MAC. An empty MAC is
    // still a string and passes, so that case fails on the missing IP instead.
    const std::vector<Case> cases = {
        {"no payload", {{"id", "ev-1"}}, ""},
        {"payload without data", {{"id", "ev-1"}, {"payload", json::object()}}, ""},
        {"neither mac nor ip", event(json::object()), "Mac Address must be a string, not null"},
        {"mac a number", event({{"mac", 5}, {"ip", "10.0.0.5"}}),
         "Mac Address must be a string, not integer"},
        {"mac a list", event({{"mac", json::array({kMac})}, {"ip", "10.0.0.5"}}),
         "Mac Address must be a string, not list"},
        {"empty mac, no ip", event({{"mac", ""}}), "IP Address must be a string, not null"},
        {"ip a number", event({{"mac", kMac}, {"ip", 10}, {"rebuild", true}}),
         "IP Address must be a string, not integer"},
    };
    module::device::Device registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call gets a fresh copy, because login and logout can rewrite the record they are
        // given.
        json record = c.record;
        try {
            registry.login(record);
            ADD_FAILURE() << "no error";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), "e_field001");
            EXPECT_EQ(error.text(), c.error);
        } catch (const std::exception& error) {
            // A plain exception is right only for the cases with no expected text, where the
            // payload or its data is absent; for the others this comparison fails and prints what
            // was thrown.
            EXPECT_EQ(c.error, "") << error.what();
        }
        record = c.record;
        EXPECT_ANY_THROW(registry.logout(record));
    }
    // A flush runs in the background, so one started by mistake needs a moment to be recorded
    // before an empty list means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shim.lines(), std::vector<std::string>{});
    shim.clear_calls();
    // The listing comes after the check of the recorded calls, since it runs conntrack through the
    // shim and would itself be recorded.
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(Flush, TextsThatAreNoAddressRunNothing) {
    vesk::testing::Shim shim;
    shim.bind_over(kScript);
    shim.on_path({"conntrack"});
    module::device::Device registry;
    for (const auto& text : kHostile) {
        // Quoting makes blanks, newlines and the empty text visible in a failure's trace.
        SCOPED_TRACE(platform::process::shell_quote(text));
        EXPECT_EQ(registry.login(event({{"mac", kMac}, {"ip", text}})), false);
        EXPECT_EQ(registry.logout(event({{"mac", kMac}, {"ip", text}})), false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shim.lines(), std::vector<std::string>{});
    // Several of the texts carry a touch of this file, so its presence would mean that a shell had
    // run part of an address.
    EXPECT_FALSE(std::filesystem::exists("/tmp/flush-x"));
    EXPECT_EQ(entries().size(), 3u);
    shim.clear_calls();

    // An address reaches the script as its one argument, and each removal
    // takes it as an option's value.
    EXPECT_EQ(registry.login(event({{"mac", kMac}, {"ip", "10.0.0.5"}})), true);
    // (The test's own listings go through the shim too.)
    const auto removals = [&shim] {
        // Leaves out the plain listings made by entries(), so that what remains is what the script
        // ran.
        std::vector<std::string> lines;
        for (const auto& line : shim.lines("conntrack"))
            if (line != "conntrack -L") lines.push_back(line);
        return lines;
    };
    // Waiting for both removals first means the script has been started and recorded by the time
    // its calls are counted below.
    EXPECT_TRUE(eventually([&removals] { return removals().size() == 2; }))
        << ::testing::PrintToString(shim.lines());
    const auto script_calls = shim.calls("rmtrack.sh");
    ASSERT_EQ(script_calls.size(), 1u);
    EXPECT_EQ(script_calls[0].args, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(removals(), (std::vector<std::string>{"conntrack -D -s 10.0.0.5", "conntrack -D -d 10.0.0.5"}));
    EXPECT_TRUE(eventually(only_the_other_device_left));
}

// Here the script is run directly and waited for, so its exit status can be checked and the table
// read at once: 2 for a text that is no address, 0 for an address, whether or not it has entries.
TEST_F(Flush, TheScriptByHand) {
    // Each text that is no address: refused before any command runs.
    for (const auto& text : kHostile) {
        SCOPED_TRACE(platform::process::shell_quote(text));
        const auto result = platform::process::run_args({kScript, text}, 10);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(entries().size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/flush-x"));
    // Exactly one argument is accepted. With two valid addresses the script must fail without
    // removing the entries of either, which the count of three confirms.
    EXPECT_NE(platform::process::run_args({kScript}, 10).status, 0);
    EXPECT_NE(platform::process::run_args({kScript, "10.0.0.5", "10.0.0.50"}, 10).status, 0);
    EXPECT_EQ(entries().size(), 3u);

    // An address: its entries go; nothing left to remove is no failure.
    EXPECT_EQ(platform::process::run_args({kScript, "10.0.0.5"}, 10).status, 0);
    EXPECT_TRUE(only_the_other_device_left());
    EXPECT_EQ(platform::process::run_args({kScript, "10.0.0.5"}, 10).status, 0);

    // IPv6, with an embedded IPv4 form and in capitals.
    ASSERT_EQ(sh("conntrack -I -s 2001:db8::5 -d 2001:db8::9 -p tcp --sport 1 --dport 2 --state ESTABLISHED "
                 "-t 120")
                  .status,
              0);
    ASSERT_EQ(sh("conntrack -I -s 2001:db8::9 -d 2001:DB8::5 -p udp --sport 3 --dport 4 -t 120").status, 0);
    EXPECT_EQ(entries().size(), 3u);
    // This spelling differs from the ones the entries were made with but is the same address, so
    // the entries must be matched by value and not by text.
    EXPECT_EQ(platform::process::run_args({kScript, "2001:DB8:0::5"}, 10).status, 0);
    EXPECT_TRUE(only_the_other_device_left());
    for (const char* address : {"::", "::1", "1:2:3:4:5:6:7:8", "::ffff:10.0.0.9", "0.0.0.0"})
        EXPECT_EQ(platform::process::run_args({kScript, address}, 10).status, 0) << address;
    // Each breaks one rule of the notation: a second "::", three colons in a row, nine groups, a
    // group of five digits, an IPv4 tail of three parts, and a colon after an IPv4 address.
    for (const char* address : {"1::2::3", ":::", "1:2:3:4:5:6:7:8:9", "12345::", "::1.2.3", "1.2.3.4:"})
        EXPECT_EQ(platform::process::run_args({kScript, address}, 10).status, 2) << address;
}

}  // namespace
