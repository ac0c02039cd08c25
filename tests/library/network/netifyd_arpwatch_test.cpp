// netifyd and arpwatch: their rendered files (golden files for netifyd,
// `sh` for arpwatch's list, which its unit sources), the restart that
// follows, and the service commands with their definers and logs.

#include <gtest/gtest.h>

#include <chrono>

#include "library/network/arpwatch.hpp"
#include "library/network/netifyd.hpp"
#include "tests/library/network/lansvc_support.hpp"

using library::network::arpwatch::Arpwatch;
using library::network::netifyd::Netifyd;
using namespace lansvc_test;

namespace {

// These are the real absolute paths under /etc, and the tests overwrite them, so the suite needs
// an environment where those files may be replaced.
const fs::path kInterfaces = "/etc/netifyd/interfaces.conf";
const fs::path kConf = "/etc/netifyd.conf";
const fs::path kArpwatch = "/etc/vesk/arpwatch.conf";

// The expected text comes from the source tree and is compared whole, so any change to a
// template's wording or spacing needs the golden file changed with it.
std::string golden(const std::string& name) {
    return vt::read_file(vt::source_dir() / "tests/library/network/golden" / name);
}

// Both files start as "# before\n", so a test can tell an untouched file from a rewritten one. The
// pause between stop and start is replaced by a recorder, which keeps restarts from really
// waiting.
class Analyser : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(kInterfaces.parent_path());
        vt::write_file(kInterfaces, "# before\n");
        vt::write_file(kConf, "# before\n");
        previous_ = library::network::netifyd::set_pause([this](std::chrono::seconds pause) {
            pauses.push_back(pause.count());
            // The number of service calls made so far places the pause in the sequence: 1 means
            // the stop has run and the start has not.
            calls_at_pause.push_back(services.lines().size());
        });
    }
    // The recorder captures this fixture by pointer, so the earlier pause function must be back
    // before the fixture is destroyed.
    void TearDown() override { library::network::netifyd::set_pause(previous_); }

    std::vector<long> pauses;
    std::vector<std::size_t> calls_at_pause;  // the pause comes after the stop, before the start
    Services services;
    LogMark mark;
    library::network::netifyd::Pause previous_;
};

TEST_F(Analyser, ConfigureWritesBothFilesThenStopsPausesAndStarts) {
    EXPECT_TRUE(Netifyd::configure({{"internal_networks", {"br0", "eth0.20", "10.20.0.0/16"}}}));
    EXPECT_EQ(vt::read_file(kInterfaces), golden("netifyd.interfaces"));
    EXPECT_EQ(vt::read_file(kConf), golden("netifyd.conf"));
    EXPECT_EQ(services.lines(), (std::vector<std::string>{"service netifyd stop", "service netifyd start"}));
    // One restart asks for a single pause of 2 seconds, and one command had run by then.
    EXPECT_EQ(pauses, std::vector<long>{2});
    EXPECT_EQ(calls_at_pause, std::vector<std::size_t>{1});
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});

    // An empty list still writes both files and restarts; the configuration
    // file keeps 300 whatever the caller passes.
    services.clear_calls();
    EXPECT_TRUE(Netifyd::configure({{"internal_networks", json::array()}, {"update_interval", 5}}));
    // "[internal]\n" is 11 characters long, so finding it at size - 11 means the section header
    // ends the file and no interface line follows it.
    EXPECT_EQ(vt::read_file(kInterfaces).find("[internal]\n"), vt::read_file(kInterfaces).size() - 11);
    EXPECT_EQ(vt::read_file(kConf), golden("netifyd.conf"));
    EXPECT_EQ(services.lines().size(), 2u);
}

TEST_F(Analyser, AFailedStopStillStartsAndTheStartDecides) {
    // This scripted failure stays in force for the rest of the test, which is why the configure
    // call further down logs a failed stop as well.
    services.script("service", "netifyd stop", 1, "", "stop failed\n");
    EXPECT_TRUE(Netifyd::restart());
    EXPECT_EQ(mark.lines(), std::vector<std::string>{"ERROR | netifyd.stop: stop failed"});
    EXPECT_EQ(pauses, std::vector<long>{2});

    services.script("service", "netifyd start", 1, "", "start failed\n");
    // A second mark leaves out the stop failure already logged by the restart above, so only the
    // lines from configure are compared.
    LogMark here;
    EXPECT_FALSE(Netifyd::configure({{"internal_networks", {"br0"}}}));
    EXPECT_EQ(here.lines(), (std::vector<std::string>{"ERROR | netifyd.stop: stop failed",
                                                      "ERROR | netifyd.start: start failed"}));
    EXPECT_EQ(vt::read_file(kInterfaces).find("br0\n") != std::string::npos, true);  // the files stay
}

TEST_F(Analyser, AMissingConfigurationTemplateLeavesTheNewListWithoutRestart) {
    // The interface list is written before the configuration template is needed. The exception
    // therefore leaves a new list beside the old configuration, and no service command runs.
    HiddenTemplate hidden("netifyd.conf.template");
    EXPECT_ANY_THROW(Netifyd::configure({{"internal_networks", {"br0", "eth0.20", "10.20.0.0/16"}}}));
    EXPECT_EQ(vt::read_file(kInterfaces), golden("netifyd.interfaces"));
    EXPECT_EQ(vt::read_file(kConf), "# before\n");
    EXPECT_EQ(services.lines(), std::vector<std::string>{});

    // A value without JSON text fails before either file.
    vt::write_file(kInterfaces, "# before\n");
    // The byte 0xff is not valid UTF-8, so the value cannot be serialised. The template is still
    // hidden here and would cause a throw by itself; the unchanged interface file is what shows
    // that this failure comes earlier.
    EXPECT_ANY_THROW(Netifyd::configure({{"internal_networks", {std::string("br\xff")}}}));
    EXPECT_EQ(vt::read_file(kInterfaces), "# before\n");
}

TEST_F(Analyser, AValueWithALineBreakNeverReachesTheFile) {
    // Written as it stands, this value would end its own line and open a second section in the
    // file.
    EXPECT_ANY_THROW(Netifyd::configure({{"internal_networks", {"br0\n[netifyd]"}}}));
    EXPECT_EQ(vt::read_file(kInterfaces), "# before\n");
}

// The stop may take up to 40 s; a stop of 11 s is waited for.
TEST_F(Analyser, TheStopIsWaitedForBeyondTheUsualTenSeconds) {
    // The replacement command really sleeps, so this test takes at least 11 seconds.
    services.run_instead("service", "netifyd stop", "sleep 11; exit 0");
    EXPECT_TRUE(Netifyd::stop());
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

TEST_F(Analyser, StartStopAndTheStatusQueryInTheGeneralLog) {
    EXPECT_TRUE(Netifyd::start());
    EXPECT_TRUE(Netifyd::stop());
    EXPECT_EQ(services.lines(), (std::vector<std::string>{"service netifyd start", "service netifyd stop"}));
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});

    // The blanks and the newline around the output are trimmed, so " running \n" is reported as
    // "running".
    services.script("service", "netifyd status", 0, " running \n");
    EXPECT_EQ(Netifyd::info(), library::network::netifyd::Status(std::string("running")));
    services.clear_script();
    services.script("service", "netifyd status", 3, "", "inactive\n");
    // A failed status query is logged apart from start and stop failures, so it needs a mark on
    // the general log.
    LogMark general(kGeneralLog);
    EXPECT_EQ(Netifyd::info(), library::network::netifyd::Status(false));
    const auto lines = general.lines();
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR | netifyd.info: inactive");
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});  // not in the worker log
}

// Unlike the netifyd fixture this one has no pause to replace, because arpwatch is restarted with
// a single service command.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override { vt::write_file(kArpwatch, "# before\n"); }
    Services services;
    LogMark mark;
};

TEST_F(Watcher, ConfigureWritesTheListAsOneShellWordThenRestarts) {
    Arpwatch::configure(json{"br0", "eth0.20", "wg0"});
    // The syntax check comes before sourcing, and a failure prints the rendered file.
    EXPECT_EQ(syntax_check(kArpwatch), 0) << vt::read_file(kArpwatch);
    // The brackets mark where the value begins and ends: the three names arrive as one variable
    // separated by single spaces, with no quotes left in it.
    EXPECT_EQ(sourced(kArpwatch, {"INTERFACES"}), "INTERFACES=[br0 eth0.20 wg0]\n");
    EXPECT_EQ(services.lines(), std::vector<std::string>{"service arpwatch restart"});

    services.clear_calls();
    Arpwatch::configure(json::array());
    EXPECT_EQ(sourced(kArpwatch, {"INTERFACES"}), "INTERFACES=[]\n");
    EXPECT_EQ(services.lines(), std::vector<std::string>{"service arpwatch restart"});
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

TEST_F(Watcher, AFailedRestartIsOnlyLoggedAndTheNewFileStays) {
    services.script("service", "arpwatch restart", 1, "", "no such unit\n");
    // configure gives its caller no sign of the failed restart; the log line is the only trace.
    EXPECT_NO_THROW(Arpwatch::configure(json{"br0"}));
    EXPECT_EQ(sourced(kArpwatch, {"INTERFACES"}), "INTERFACES=[br0]\n");
    EXPECT_EQ(mark.lines(), std::vector<std::string>{"ERROR | arpwatch.restart: no such unit"});
}

TEST_F(Watcher, HostileNamesAreLeftOut) {
    const fs::path marker = "/tmp/lansvc-arpwatch-marker";
    // A marker left by an earlier run would make the final check fail, so it is removed first.
    fs::remove(marker);
    // Only "br0" is kept. The other six are a closing quote with a command, a command
    // substitution, a line break, a leading dash, a space, and a number instead of a string.
    Arpwatch::configure(json{"br0", "x'; touch " + marker.string() + "; '",
                             "$(touch " + marker.string() + ")", "br1\ntouch " + marker.string(), "-i",
                             "br 2", 5});
    EXPECT_EQ(syntax_check(kArpwatch), 0) << vt::read_file(kArpwatch);
    EXPECT_EQ(sourced(kArpwatch, {"INTERFACES"}), "INTERFACES=[br0]\n");
    // This check belongs after the file has been sourced, since that is when an injected touch
    // would run.
    EXPECT_FALSE(fs::exists(marker));
    const auto lines = mark.lines();
    // There is one line for each rejected entry. The name with a line break also gives just one,
    // or there would be a seventh line without the prefix.
    EXPECT_EQ(lines.size(), 6u);
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("ERROR | arpwatch.configure: Interface left out: ", 0), 0u);
}

TEST_F(Watcher, AMissingTemplateTouchesNothing) {
    // The template is needed before the file is written or the service restarted, so a failure
    // here changes neither.
    HiddenTemplate hidden("arpwatch.conf.template");
    EXPECT_ANY_THROW(Arpwatch::configure(json{"br0"}));
    EXPECT_EQ(vt::read_file(kArpwatch), "# before\n");
    EXPECT_EQ(services.lines(), std::vector<std::string>{});
}

// The unit's start script watches the listed interfaces and only those.
TEST_F(Watcher, TheStartScriptFollowsTheRenderedList) {
    services.script("service", "*", 0);
    Arpwatch::configure(json{"br0", "eth0.20"});
    // The running units are eth9, which is not in the list, and br0, which is. eth0.20 is listed
    // but not running.
    services.script("systemctl", "list-units *", 0,
                    "arpwatch@eth9.service loaded active running arpwatch service on interface eth9\n"
                    "arpwatch@br0.service loaded active running arpwatch service on interface br0\n");
    // Drops the restart issued by configure, so that only the script's own systemctl calls are
    // compared.
    services.clear_calls();
    const auto result =
        vt::sh((vt::source_dir() / "scripts/arpwatch_units.sh").string() + " " + kArpwatch.string());
    EXPECT_EQ(result.status, 0) << result.output;
    // The unlisted eth9 is stopped before any start. Each listed interface is then started in list
    // order, br0 included, as starting an active unit does nothing.
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"systemctl list-units --plain --no-legend --all arpwatch@*.service",
                                        "systemctl stop arpwatch@eth9.service",
                                        "systemctl start --no-block arpwatch@br0.service",
                                        "systemctl start --no-block arpwatch@eth0.20.service"}));
}

TEST_F(Watcher, SwitchesRunOneCommandAndLogTheErrorTextOnFailure) {
    // The verb builds both the expected command and the expected log tag, so one loop body covers
    // all three switches.
    struct Case {
        std::string verb;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"start", Arpwatch::start}, {"stop", Arpwatch::stop}, {"restart", Arpwatch::restart}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        services.clear_script();
        services.clear_calls();
        // A fresh mark in each round keeps the previous verb's error out of the comparison. The
        // successful call must add no line, since only the failure is expected.
        LogMark here;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(services.lines(), std::vector<std::string>{"service arpwatch " + c.verb});
        services.script("service", "arpwatch " + c.verb, 1, "", "bad\n");
        EXPECT_FALSE(c.call());
        EXPECT_EQ(here.lines(), std::vector<std::string>{"ERROR | arpwatch." + c.verb + ": bad"});
    }
    services.clear_script();
    // Success without output gives an empty string, which is a different status from the false
    // returned when the command fails.
    services.script("service", "arpwatch status", 0, "");
    EXPECT_EQ(Arpwatch::info(), library::network::arpwatch::Status(std::string()));
    services.clear_script();
    services.script("service", "arpwatch status", 3, "", "inactive\n");
    EXPECT_EQ(Arpwatch::info(), library::network::arpwatch::Status(false));
}

}  // namespace
