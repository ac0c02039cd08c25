// conntrackd: the port list read from the HA link records (real Redis), the
// configuration it gives, started by the real conntrackd in a namespace of
// the test's own on macvlans over a tap the test holds open, and the service
// commands against a recording `service` and `systemctl`.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/network/hakeeper.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/held_tap.hpp"
#include "tests/support/servers.hpp"

namespace ha = library::network::hakeeper;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using lansvc_test::LogMark;
using lansvc_test::Services;
using vesk::testing::read_file;
using vesk::testing::sh;

namespace {

const fs::path kConfig = "/etc/conntrackd/conntrackd.conf";

library::database::kvlink::RedisObject ha_store() {
    return library::database::kvlink::RedisClient("ha").connection();
}

// A record as the HA link port writes it.
json record(const std::string& ip, long long group, const json& priority) {
    // The numbers derive from the group: group 3 gives conntrack_id 3783 and multicast address
    // 225.0.0.53. The tests below rely on these two values.
    return {{"id", group},
            {"ip", ip},
            {"pair_ip", nullptr},
            {"group_id", group},
            {"conntrack_id", group + 3780},
            {"multicast_ip", "225.0.0." + std::to_string(group + 50)},
            {"priority", priority},
            {"heartbeat", 1},
            {"keepalive", 1},
            {"hb_fail_count", 0},
            {"ka_fail_count", 0}};
}

// Stores the record under the link's name and adds the name to the set s_links, from which the
// port list starts. A null document adds the name alone, which gives a link with no record behind
// it.
void link(const std::string& name, const json& document) {
    if (!document.is_null()) ha_store().json_set(name, ".", document);
    ha_store().execute_command({"SADD", "s_links", name});
}

// The entry expected from ha_ports for a link made by record with the same arguments. The member
// names differ on purpose: multicast_ip becomes multicast_address and conntrack_id becomes
// conntack_id, and the test compares them in exactly this spelling.
json port(const std::string& name, const std::string& ip, long long group, long long priority) {
    return {{"name", name},
            {"priority", priority},
            {"ip", ip},
            {"multicast_address", "225.0.0." + std::to_string(group + 50)},
            {"conntack_id", group + 3780}};
}

// The ports by name (the store gives set members in no fixed order).
std::map<std::string, json> by_name(const json& ports) {
    std::map<std::string, json> out;
    for (const auto& entry : ports) out[entry["name"].get<std::string>()] = entry;
    return out;
}

class HaConntrack : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // remove_all and not remove, because one test puts a directory at this path.
        fs::remove_all(kConfig);
    }
    Services services;
};

TEST_F(HaConntrack, PortListTakesTheLinksWithFourValidValues) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::map<std::string, json> expected;
    };
    const std::vector<Case> cases = {
        {"no s_links", [] {}, {}},
        {"two links, the second with priority 0",
         [] {
             // Only hal0 is expected: a priority of 0 counts as no priority, while 1, used further
             // down, is valid.
             link("hal0", record("10.80.0.1", 3, 100));
             link("hal1", record("10.81.0.1", 4, 0));
         },
         {{"hal0", port("hal0", "10.80.0.1", 3, 100)}}},
        {"priority null, ip null",
         [] {
             link("hal0", record("10.80.0.1", 3, nullptr));
             json no_ip = record("10.81.0.1", 4, 100);
             no_ip["ip"] = nullptr;
             link("hal1", no_ip);
             link("hal2", record("10.82.0.1", 5, 7));
         },
         {{"hal2", port("hal2", "10.82.0.1", 5, 7)}}},
        {"a name without a document", [] { link("hal0", nullptr); }, {}},
        {"members under other names count for nothing",
         [] {
             // The names used in the port list are not accepted in the stored record, so each of
             // these links lacks one of its four values and is left out.
             json renamed = record("10.80.0.1", 3, 100);
             renamed.erase("conntrack_id");
             renamed["conntack_id"] = 3783;
             link("hal0", renamed);
             json other = record("10.81.0.1", 4, 100);
             other.erase("multicast_ip");
             other["multicast_address"] = "225.0.0.54";
             link("hal1", other);
         },
         {}},
        {"numbers as text are read as numbers",
         [] {
             // The stored texts "3783" and "100" must come out as numbers, since the expected
             // entry holds numbers and a JSON text never equals a number.
             json texts = record("10.80.0.1", 3, 100);
             texts["conntrack_id"] = "3783";
             texts["priority"] = "100";
             link("hal0", texts);
         },
         {{"hal0", port("hal0", "10.80.0.1", 3, 100)}}},
        {"values that would change the file, and bad names",
         [] {
             // Builds a record that is valid except for the one member given, so a link that is
             // left out was refused for that member.
             const auto with = [](const char* key, const json& value) {
                 json bad = record("10.80.0.1", 3, 100);
                 bad[key] = value;
                 return bad;
             };
             link("hb0", with("ip", "10.80.0.1\n}\nGeneral {"));
             link("hb1", with("multicast_ip", "225.0.0.53 }"));
             link("hb2", with("conntrack_id", "3783\nSync"));
             link("hb3", with("conntrack_id", 3783.5));
             link("hb4", with("priority", "high"));
             link("hb5", with("ip", "10.80.0.256"));
             link("hb6", with("conntrack_id", -3));
             // Here the records are valid and only the link names are unfit, one with a blank and
             // one with a leading dash.
             link("bad name", record("10.80.0.1", 3, 100));
             link("-x", record("10.80.0.1", 3, 100));
             // One good link among the bad ones shows that a refused entry does not empty the
             // list.
             link("hal9", record("10.89.0.1", 9, 1));
         },
         {{"hal9", port("hal9", "10.89.0.1", 9, 1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Links of the case before would otherwise still be in s_links.
        vesk::testing::flush_redis();
        c.arrange();
        const json ports = ha::Conntrack::ha_ports();
        EXPECT_EQ(by_name(ports), c.expected);
        // The order of the members is checked too, as ordered_json keeps them in the order they
        // were added.
        for (const auto& entry : ports) {
            std::vector<std::string> keys;
            for (const auto& [key, value] : entry.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "priority", "ip", "multicast_address",
                                                      "conntack_id"}));
        }
    }
}

TEST_F(HaConntrack, ConfigureWritesTheFileThenEnablesAndRestarts) {
    link("hal0", record("10.80.0.1", 3, 100));
    ha::Conntrack::configure();
    const std::string text = read_file(kConfig);
    EXPECT_NE(text.find("\tMulticast Default {\n\t\tIPv4_address 225.0.0.53\n\t\tGroup 3783\n"
                        "\t\tIPv4_interface 10.80.0.1\n\t\tInterface hal0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"systemctl enable conntrackd", "service conntrackd restart"}));

    // No link: the file is still written (no Sync section), and conntrackd
    // is still enabled and restarted; a failed restart is only logged.
    vesk::testing::flush_redis();
    services.clear_calls();
    services.script("service", "conntrackd restart", 1, "", "Job for conntrackd.service failed.");
    LogMark mark;
    EXPECT_NO_THROW(ha::Conntrack::configure());
    EXPECT_EQ(read_file(kConfig).find("Sync {"), std::string::npos);
    EXPECT_EQ(services.lines(),
              (std::vector<std::string>{"systemctl enable conntrackd", "service conntrackd restart"}));
    EXPECT_EQ(mark.lines(),
              std::vector<std::string>{"ERROR | conntrackd.restart: Job for conntrackd.service failed."});

    // A file that cannot be written: raised, nothing enabled or restarted.
    fs::remove_all(kConfig);
    // A directory at the file's own path makes the write fail, even for root.
    fs::create_directories(kConfig);
    services.clear_calls();
    EXPECT_ANY_THROW(ha::Conntrack::configure());
    EXPECT_TRUE(services.lines().empty());
    fs::remove_all(kConfig);
}

TEST_F(HaConntrack, ControlsLogUnderTheirDefinersAndTheSwitchesLogNothing) {
    // The third member is the name that starts the error line. It is null for enable and disable,
    // which report failure only through their return value. info logs under conntrackd.status,
    // after the command and not the method.
    const std::vector<std::tuple<const char*, std::function<bool()>, const char*>> ops = {
        {"service conntrackd start", [] { return ha::Conntrack::start(); }, "conntrackd.start"},
        {"service conntrackd stop", [] { return ha::Conntrack::stop(); }, "conntrackd.stop"},
        {"service conntrackd restart", [] { return ha::Conntrack::restart(); }, "conntrackd.restart"},
        {"service conntrackd status", [] { return ha::Conntrack::info().has_value(); }, "conntrackd.status"},
        {"systemctl enable conntrackd", [] { return ha::Conntrack::enable(); }, nullptr},
        {"systemctl disable conntrackd", [] { return ha::Conntrack::disable(); }, nullptr},
    };
    for (const auto& [command, call, definer] : ops) {
        SCOPED_TRACE(command);
        services.clear_script();
        services.clear_calls();
        LogMark quiet;
        EXPECT_TRUE(call());
        EXPECT_EQ(services.lines(), std::vector<std::string>{command});
        EXPECT_TRUE(quiet.lines().empty());

        // Both commands are made to fail, so the same two lines serve each row of the table. The
        // marks are separate because the successful call must have logged nothing.
        services.script("service", "*", 1, "", "failed here");
        services.script("systemctl", "*", 1, "", "failed here");
        LogMark failing;
        EXPECT_FALSE(call());
        EXPECT_EQ(failing.lines(),
                  definer == nullptr
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"ERROR | " + std::string(definer) + ": failed here"});
    }
}

// The namespace "hact" with macvlans hal0 and hal1 (bridge mode) on a tap
// whose file the test holds open, so their carrier is up.
class HaConntrackd : public HaConntrack {
protected:
    void SetUp() override {
        HaConntrack::SetUp();
        // Removes what an aborted run may have left; the result is ignored because normally there
        // is nothing to remove.
        sh("ip netns del hact 2>/dev/null; ip link del hactap 2>/dev/null");
        tap_ = vesk::testing::HeldTap("hactap");
        ASSERT_TRUE(tap_.held());
        // The macvlans are made next to the tap and then moved into the namespace. Addresses are
        // added only after the move, since a link loses them when it changes namespace. The &&
        // chain stops at the first failing step, whose output the assertion shows.
        const auto made =
            sh("ip link set hactap up && ip netns add hact && "
               "ip link add hal0 link hactap type macvlan mode bridge && "
               "ip link add hal1 link hactap type macvlan mode bridge && "
               "ip link set hal0 netns hact && ip link set hal1 netns hact && "
               "ip netns exec hact sh -c 'ip link set lo up && ip addr add 10.80.0.1/24 dev hal0 && "
               "ip addr add 10.81.0.1/24 dev hal1 && ip link set hal0 up && ip link set hal1 up' && "
               "mkdir -p /run/lock");
        ASSERT_EQ(made.status, 0) << made.output;
        // `service conntrackd status` tells the state of the real daemon.
        services.run_instead("service", "conntrackd status",
                             "ip netns exec hact conntrackd -C " + kConfig.string() +
                                 " -s >/dev/null 2>&1 && echo 'conntrackd is running' && exit 0; "
                                 "echo 'conntrackd is not running' >&2; exit 3");
    }
    // The daemon is stopped first, because deleting the namespace does not end a process in it,
    // and a test that failed halfway may have left one running. The tap goes last, after the links
    // that sit on it.
    void TearDown() override {
        sh("ip netns exec hact conntrackd -C " + kConfig.string() + " -k >/dev/null 2>&1");
        sh("ip netns del hact; ip link del hactap 2>/dev/null");
        tap_.close();
    }
    // Waits up to five seconds, 100 tries of 50 ms, for the process to go. pgrep exits with
    // non-zero once no process has that exact name.
    static bool stopped() {
        for (int i = 0; i < 100; ++i) {
            if (sh("pgrep -x conntrackd").status != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    vesk::testing::HeldTap tap_;
};

TEST_F(HaConntrackd, EveryRenderedFileStartsTheRealDaemon) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no channel", [] {}},
        {"one channel", [] { link("hal0", record("10.80.0.1", 3, 100)); }},
        {"two channels",
         [] {
             link("hal0", record("10.80.0.1", 3, 100));
             link("hal1", record("10.81.0.1", 4, 50));
         }},
    };
    // The number of links in the current case. It is raised once per turn, so the cases must stay
    // ordered as zero, one and two links.
    std::size_t channels = 0;
    for (const auto& [what, arrange] : cases) {
        SCOPED_TRACE(what);
        vesk::testing::flush_redis();
        arrange();
        // The restart in here only reaches the recording service, so no daemon runs until the test
        // starts one below.
        ha::Conntrack::configure();
        const std::string text = read_file(kConfig);
        std::size_t defaults = 0, others = 0;
        // The two search texts cannot match at the same place, so each section is counted once.
        // With two links one section is the default and the other a plain one, 1 + 1 = 2.
        for (auto at = text.find("Multicast Default {"); at != std::string::npos;
             at = text.find("Multicast Default {", at + 1))
            ++defaults;
        for (auto at = text.find("Multicast {"); at != std::string::npos;
             at = text.find("Multicast {", at + 1))
            ++others;
        EXPECT_EQ(defaults, channels > 0 ? 1u : 0u) << text;
        EXPECT_EQ(defaults + others, channels) << text;

        LogMark mark;
        // The daemon is not up yet, so the status command exits with 3 and info is empty. On later
        // turns this also depends on the previous daemon being gone.
        EXPECT_FALSE(ha::Conntrack::info().has_value());
        EXPECT_EQ(mark.lines(),
                  std::vector<std::string>{"ERROR | conntrackd.status: conntrackd is not running"});

        // -d puts the daemon in the background, so the call returns, and its status tells whether
        // the file was accepted.
        const auto started = sh("ip netns exec hact conntrackd -C " + kConfig.string() + " -d");
        ASSERT_EQ(started.status, 0) << started.output << text;
        EXPECT_EQ(ha::Conntrack::info(), std::optional<std::string>("conntrackd is running"));
        const auto links = sh("ip netns exec hact conntrackd -C " + kConfig.string() + " -s link");
        for (const char* name : {"hal0", "hal1"}) {
            // hal0 is there from one link on and hal1 only with two; the daemon must not list a
            // link that was not configured.
            const bool wanted = std::string(name) == "hal0" ? channels >= 1 : channels >= 2;
            EXPECT_EQ(links.output.find(std::string("device=") + name) != std::string::npos, wanted)
                << links.output;
        }
        const auto killed = sh("ip netns exec hact conntrackd -C " + kConfig.string() + " -k");
        EXPECT_EQ(killed.status, 0) << killed.output;
        // The kill request may return before the process has ended, so the test waits here before
        // the next turn expects no daemon.
        EXPECT_TRUE(stopped());
        ++channels;
    }
}

}  // namespace
