// The DHCP relay: what it collects from the relay part of the DHCP
// configuration record, the defaults file it writes (checked by `sh`, and
// sourced as the init script does), and the service commands it runs.

#include <gtest/gtest.h>

#include "library/network/relayagent.hpp"
#include "tests/library/network/lansvc_support.hpp"

using library::network::relayagent::DhcpRelay;
using namespace lansvc_test;

namespace {

// SetUp leaves the marker line "# before" here, so a test can tell a save that wrote the file from
// one that stopped earlier.
const fs::path kDefaults = "/etc/default/isc-dhcp-relay";

// All three values are json rather than text, so a test can pass one of the wrong type, such as
// the number 7 for a name. The name and the server interface both end up in INTERFACES, the server
// address in SERVERS.
json entry(const json& name, const json& server, const json& server_interface) {
    return {
        {"name", name},
        {"dhcp",
         {{"mode", "relay"}, {"relay", {{"server_ip", server}, {"server_interface", server_interface}}}}}};
}

json three_interfaces() {
    return {{"vlans", {entry("eth0.20", "192.0.2.20", "eth2")}},
            {"bridges", {entry("br0", "192.0.2.10", "eth1"), entry("br1", "192.0.2.10", "eth1")}}};
}

// Both keys are present with empty lists. Leaving a key out is a different case:
// configure_interfaces then throws.
const json kNothing = {{"vlans", json::array()}, {"bridges", json::array()}};

// googletest builds a new fixture for each test, so relay starts without a configuration and
// nothing collected in one test reaches the next.
class Relay : public ::testing::Test {
protected:
    void SetUp() override { vt::write_file(kDefaults, "# before\n"); }
    Services services;
    LogMark mark;
    DhcpRelay relay;
};

TEST_F(Relay, CollectsBridgesThenVlansAndSavesTheThreeInterfaceCase) {
    relay.configure_interfaces(three_interfaces());
    EXPECT_EQ(json(*relay.servers), json({"192.0.2.10", "192.0.2.10", "192.0.2.20"}));
    EXPECT_EQ(json(*relay.interfaces), json({"br0", "eth1", "br1", "eth1", "eth0.20", "eth2"}));

    EXPECT_TRUE(relay.save());
    // The start comes first and decides whether save goes on at all. Only after it succeeds does
    // the configuration choose between restart with enable and stop with disable.
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"service isc-dhcp-relay start", "service isc-dhcp-relay restart",
                                        "systemctl enable isc-dhcp-relay"}));
    EXPECT_EQ(syntax_check(kDefaults), 0) << vt::read_file(kDefaults);
    // The brackets mark where each value begins and ends, so a stray blank at either end of the
    // joined list would show.
    EXPECT_EQ(sourced(kDefaults, {"SERVERS", "INTERFACES", "OPTIONS"}),
              "SERVERS=[192.0.2.10 192.0.2.10 192.0.2.20]\n"
              "INTERFACES=[br0 eth1 br1 eth1 eth0.20 eth2]\n"
              "OPTIONS=[]\n");
    EXPECT_EQ(mark.lines(), std::vector<std::string>{});
}

TEST_F(Relay, NothingToRelayStopsAndDisables) {
    relay.configure_interfaces(kNothing);
    EXPECT_EQ(json(*relay.servers), json::array());
    EXPECT_TRUE(relay.save());
    // An empty configuration still begins with the start. Stop and disable then take the place of
    // restart and enable, and save counts this as success.
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"service isc-dhcp-relay start", "service isc-dhcp-relay stop",
                                        "systemctl disable isc-dhcp-relay"}));
    EXPECT_EQ(sourced(kDefaults, {"SERVERS", "INTERFACES"}), "SERVERS=[]\nINTERFACES=[]\n");
}

TEST_F(Relay, SaveWithoutConfigurationRunsNothingAndWritesNothing) {
    // A relay that was never configured differs from one configured with nothing: save refuses
    // before the file is touched and before a command runs.
    EXPECT_FALSE(relay.save());
    EXPECT_EQ(services.lines(), std::vector<std::string>{});
    EXPECT_EQ(vt::read_file(kDefaults), "# before\n");
    EXPECT_EQ(mark.lines(),
              std::vector<std::string>{"ERROR | DhcpRelay.save: No configuration has been made"});
}

TEST_F(Relay, ASecondConfigurationReplacesTheFirstAndAMissingKeyIsRaised) {
    relay.configure_interfaces(three_interfaces());
    // The lists are begun anew at each call, so the three entries of the first configuration leave
    // no trace.
    relay.configure_interfaces({{"vlans", json::array()}, {"bridges", {entry("br7", "192.0.2.7", "eth7")}}});
    EXPECT_EQ(json(*relay.servers), json({"192.0.2.7"}));
    EXPECT_EQ(json(*relay.interfaces), json({"br7", "eth7"}));

    json lacking = entry("br9", "192.0.2.9", "eth9");
    lacking["dhcp"]["relay"].erase("server_interface");
    EXPECT_THROW(relay.configure_interfaces({{"vlans", json::array()}, {"bridges", {lacking}}}),
                 json::exception);
    EXPECT_EQ(json(*relay.servers), json({"192.0.2.9"}));
    EXPECT_EQ(json(*relay.interfaces), json({"br9"}));
    EXPECT_THROW(relay.configure_interfaces({{"bridges", json::array()}}), json::exception);
}

// Debian's package leaves SERVERS empty, so the relay cannot start before it
// has been given a file: the new file goes in place first.
TEST_F(Relay, AStartThatFailsOverDebiansDefaultsLeavesTheNewFile) {
    vt::write_file(kDefaults,
                   "# sourced by /etc/init.d/isc-dhcp-relay\nSERVERS=\"\"\nINTERFACES=\"\"\nOPTIONS=\"\"\n");
    // The last two texts are standard output and standard error. The message goes to the second,
    // which is where the switches take their log text from.
    services.script("service", "isc-dhcp-relay start", 1, "", "No servers specified.\n");
    relay.configure_interfaces(three_interfaces());
    EXPECT_FALSE(relay.save());
    // A failed start ends save: neither restart nor enable is tried.
    EXPECT_EQ(services.lines(), std::vector<std::string>{"service isc-dhcp-relay start"});
    EXPECT_EQ(sourced(kDefaults, {"SERVERS"}), "SERVERS=[192.0.2.10 192.0.2.10 192.0.2.20]\n");
    // Two lines are due, the switch's own with the program's text trimmed of its line break, then
    // the one save adds for a failed start.
    EXPECT_EQ(mark.lines(),
              (std::vector<std::string>{"ERROR | DhcpRelay.start: No servers specified.",
                                        "ERROR | DhcpRelay.save: isc-dhcp-relay could not started"}));
}

TEST_F(Relay, ALaterSwitchThatFailsMakesSaveFalse) {
    // Here failing is the argument text handed to `service`, and commands ends with the command
    // that fails, since save runs nothing after it.
    struct Case {
        json relay;
        std::string failing;
        std::vector<std::string> commands;
        std::string line;
    };
    const std::vector<Case> cases = {
        {three_interfaces(),
         "isc-dhcp-relay restart",
         {"service isc-dhcp-relay start", "service isc-dhcp-relay restart"},
         "ERROR | DhcpRelay.restart: no"},
        {kNothing,
         "isc-dhcp-relay stop",
         {"service isc-dhcp-relay start", "service isc-dhcp-relay stop"},
         "ERROR | DhcpRelay.stop: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Without these two resets the failure scripted for the previous round would still hold,
        // and its commands would be counted again.
        services.clear_script();
        services.clear_calls();
        services.script("service", c.failing, 3, "", "no\n");
        LogMark here;
        DhcpRelay fresh;
        fresh.configure_interfaces(c.relay);
        EXPECT_FALSE(fresh.save());
        EXPECT_EQ(services.lines(), c.commands);
        // Only the switch logs. Unlike after a failed start, save adds no line of its own.
        EXPECT_EQ(here.lines(), std::vector<std::string>{c.line});
        EXPECT_NE(vt::read_file(kDefaults), "# before\n");
    }
    services.clear_script();
    services.clear_calls();
    // This fails the very last command, so all three commands are recorded and save is still
    // false.
    services.script("systemctl", "disable *", 1, "", "cannot disable\n");
    DhcpRelay fresh;
    fresh.configure_interfaces(kNothing);
    EXPECT_FALSE(fresh.save());
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"service isc-dhcp-relay start", "service isc-dhcp-relay stop",
                                        "systemctl disable isc-dhcp-relay"}));
}

TEST_F(Relay, SwitchesRunOneCommandAndLogTheErrorTextOnFailure) {
    // The definer is the method name that stands in front of the log text.
    struct Case {
        std::string name;
        std::function<bool(DhcpRelay&)> call;
        std::string command;
        std::string definer;
    };
    const std::vector<Case> cases = {
        {"start", [](DhcpRelay& r) { return r.start(); }, "service isc-dhcp-relay start", "DhcpRelay.start"},
        {"stop", [](DhcpRelay& r) { return r.stop(); }, "service isc-dhcp-relay stop", "DhcpRelay.stop"},
        {"restart", [](DhcpRelay& r) { return r.restart(); }, "service isc-dhcp-relay restart",
         "DhcpRelay.restart"},
        {"enable", [](DhcpRelay& r) { return r.enable(); }, "systemctl enable isc-dhcp-relay",
         "DhcpRelay.enable"},
        {"disable", [](DhcpRelay& r) { return r.disable(); }, "systemctl disable isc-dhcp-relay",
         "DhcpRelay.disable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.clear_script();
        services.clear_calls();
        LogMark here;
        // The fixture's relay is never configured in this test: the switches work without a
        // configuration, only save needs one.
        EXPECT_TRUE(c.call(relay));
        EXPECT_EQ(services.lines(), std::vector<std::string>{c.command});
        EXPECT_EQ(here.lines(), std::vector<std::string>{});

        // Splits at the first blank into program and arguments, the form the script takes:
        // "service isc-dhcp-relay stop" becomes "service" and "isc-dhcp-relay stop".
        const auto space = c.command.find(' ');
        services.script(c.command.substr(0, space), c.command.substr(space + 1), 1, "", "  it failed \n");
        EXPECT_FALSE(c.call(relay));
        EXPECT_EQ(here.lines(), std::vector<std::string>{"ERROR | " + c.definer + ": it failed"});
    }

    // The status text, or the empty text after an error line under "start".
    services.clear_script();
    services.script("service", "isc-dhcp-relay status", 0, "  running \n");
    EXPECT_EQ(relay.info(), "running");
    services.clear_script();
    services.script("service", "isc-dhcp-relay status", 3, "", "not running\n");
    LogMark here;
    EXPECT_EQ(relay.info(), "");
    EXPECT_EQ(here.lines(), std::vector<std::string>{"ERROR | DhcpRelay.start: not running"});
}

// The defaults file is sourced by root: an entry whose interface names or
// server address would be anything but one plain word is left out.
TEST_F(Relay, HostileEntriesNeverReachTheDefaultsFile) {
    // A file that appears only if one of the embedded touch commands runs while the defaults are
    // sourced. It is removed first so that one left by an earlier run cannot fail the test.
    const fs::path marker = "/tmp/lansvc-relay-marker";
    fs::remove(marker);
    const std::vector<std::pair<std::string, json>> hostile = {
        {"quote in a name", entry("br0'; touch " + marker.string() + "; '", "192.0.2.1", "eth1")},
        {"command in a server", entry("br2", "$(touch " + marker.string() + ")", "eth1")},
        {"newline in the far side", entry("br3", "192.0.2.3", "eth1\ntouch " + marker.string())},
        {"leading dash", entry("-br4", "192.0.2.4", "eth1")},
        {"blank in a server", entry("br5", "192.0.2.5 192.0.2.6", "eth1")},
        {"IPv6 server", entry("br6", "2001:db8::1", "eth1")},
        {"not a text", entry(7, "192.0.2.7", "eth1")},
    };
    json bridges = json::array({entry("br1", "192.0.2.10", "eth1")});
    for (const auto& [what, e] : hostile) bridges.push_back(e);
    relay.configure_interfaces({{"vlans", json::array()}, {"bridges", bridges}});
    // Leaving entries out does not make save fail, as the remaining one is still written and the
    // service switched.
    EXPECT_TRUE(relay.save());
    EXPECT_EQ(syntax_check(kDefaults), 0) << vt::read_file(kDefaults);
    // An entry goes as a whole: br3 has a usable name and server, yet neither appears because its
    // far side is refused.
    EXPECT_EQ(sourced(kDefaults, {"SERVERS", "INTERFACES"}), "SERVERS=[192.0.2.10]\nINTERFACES=[br1 eth1]\n");
    EXPECT_FALSE(fs::exists(marker));
    const auto lines = mark.lines();
    // One line for each entry left out, so seven here, and none for br1.
    EXPECT_EQ(lines.size(), hostile.size());
    // rfind with position 0 compares only the beginning of the line, which leaves the rest of the
    // message open.
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("ERROR | DhcpRelay.save: Relay entry left out", 0), 0u) << line;
}

}  // namespace
