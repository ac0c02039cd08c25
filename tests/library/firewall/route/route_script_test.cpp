// The routing script: rendered from a selection, checked value by value,
// run twice in a network namespace of the test's own against the uplinks'
// mark rules and tables, removed again by the flush script; the apply's
// failure copy and rollback; the users and groups behind their lock.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "library/firewall/helpers/common.hpp"
#include "tests/library/firewall/route/route_fixture.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/held_tap.hpp"

namespace route_test {
namespace {

using vesk::testing::read_file;
using vesk::testing::sh;

json entry(int id, long long mark, const json& source_type, const json& source_id,
           const json& destination_type = nullptr, const json& destination_id = nullptr) {
    return {{"rule_id", id},
            {"parent_id", 0},
            {"source_type", source_type},
            {"source_id", source_id},
            {"destination_type", destination_type},
            {"destination_id", destination_id},
            {"interface_type", "cloud"},
            {"interface_id", mark},
            {"fallback_conditions", nullptr},
            {"modules", nullptr},
            {"mark", mark}};
}

// Gives each name in kBuckets an empty array, so a test can push entries straight away and the
// buckets it leaves alone are still present.
json empty_selection() {
    json selection = json::object();
    for (const char* bucket : library::firewall::route::kBuckets) selection[bucket] = json::array();
    return selection;
}

// The values are tied to the network set up below: marks 3 and 4 have tables 103 and 104, rsmv0 is
// a link there, and u_5 and g_8 are sets made there. Change one side and the other has to follow.
json sample_selection() {
    json selection = empty_selection();
    selection["no_source"].push_back(entry(5, 3, nullptr, nullptr, "ip", "203.0.113.0/24"));
    selection["ip"].push_back(entry(1, 3, "ip", "198.51.100.2"));
    // An entry in the device bucket already carries addresses: its source type is "ip", not
    // "device".
    selection["device"].push_back(entry(7, 3, "ip", "10.1.0.5", "ip", "10.1.0.6"));
    selection["user"].push_back(entry(2, 4, "user", "5", "network", "172.16.0.0/12"));
    // A set on both sides: g_8 has to match the source and u_5 the destination of the same packet.
    selection["group"].push_back(entry(3, 3, "group", 8, "user", "5"));
    selection["interface"].push_back(entry(4, 4, "interface", "rsmv0", "ip", "192.0.2.0/24"));
    selection["network"].push_back(entry(6, 4, "ip", "10.9.0.0/16"));
    return selection;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, so a rule that gained or lost a match does not pass, as it could with a
// substring search.
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

using ScriptTest = RouteTest;

// The script is written here, but run in a child that has its own network. The child only collects
// command output and returns it as JSON text; the checks on the rules are made afterwards in this
// process.
TEST_F(ScriptTest, RunsTwiceMarksAndRoutesAndIsFlushedExactly) {
    Routes routes;
    routes.rules = sample_selection();
    routes.write_configuration();
    // bash -n only parses, so a syntax error shows up before a single rule is touched.
    ASSERT_EQ(sh(std::string("bash -n ") + kScript).status, 0) << read_file(kScript);
    struct stat st {};
    ASSERT_EQ(::stat(kScript, &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    const std::string report = vesk::testing::run_in_child([&] {
        // The commands started by the child inherit this namespace, while the test process keeps
        // its own. The early returns give plain text instead of JSON, which the parse further down
        // turns into a test failure.
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
        vesk::testing::HeldTap tap("rstap0");
        if (!tap.held()) return std::string("no tap");
        const auto made =
            sh("ip link set lo up && ip link set rstap0 up && sysctl -qw net.ipv4.ip_forward=1 && "
               "ip link add rsmv0 link rstap0 type macvlan mode bridge && "
               "ip link add rsmv1 link rstap0 type macvlan mode bridge && "
               "ip netns add rspeer && ip link set rsmv1 netns rspeer && "
               "ip addr add 198.51.100.1/24 dev rsmv0 && ip link set rsmv0 up && "
               "ip netns exec rspeer ip addr add 198.51.100.2/24 dev rsmv1 && "
               "ip netns exec rspeer ip link set rsmv1 up && "
               // The uplinks' own routing: table 100 + mark, and the mark rule.
               "ip route add default via 198.51.100.254 dev rsmv0 onlink table 103 && "
               "ip rule add fwmark 3 table 103 && "
               "ip link add rsup4 link rstap0 type macvlan mode bridge && ip link set rsup4 up && "
               "ip route add default dev rsup4 table 104 && ip rule add fwmark 4 table 104 && "
               // What others keep in the mangle table, and the users' and groups' sets.
               "iptables -t mangle -A PREROUTING -s 203.0.113.9 -j ACCEPT && "
               "ipset create u_5 hash:ip && ipset create g_8 hash:ip");
        json seen = json::object();
        // A named namespace is kept as a mount under /run/netns and outlives the child, so it is
        // deleted on this path too; a leftover would make the next "ip netns add rspeer" fail.
        if (made.status != 0) {
            sh("ip netns del rspeer");
            return "set-up failed: " + made.output;
        }
        // Taken after the foreign ACCEPT rule was added, so the comparison after the flush also
        // shows that this rule survived.
        seen["before"] = sh("iptables -t mangle -S").output;
        seen["rules_before"] = sh("ip rule show").output;
        // This object is given no selection: what it applies is the script already on disk.
        Routes runner;
        seen["first"] = runner.apply_config();
        seen["after_first"] = sh("iptables -t mangle -S").output;
        // Run again without a flush in between: a script that merely appended would now show its
        // rules or its jump twice.
        seen["second"] = runner.apply_config();
        seen["after_second"] = sh("iptables -t mangle -S").output;
        seen["rules_after"] = sh("ip rule show").output;
        seen["ping"] = sh("ip netns exec rspeer ping -c 2 -W 1 198.51.100.1").status;
        seen["counters"] = sh("iptables-save -c -t mangle").output;
        // A route lookup does not pass through iptables, so the mark is given by hand. The two
        // lookups differ only in the mark, which makes it the reason for a different uplink.
        seen["route3"] = sh("ip route get 192.0.2.77 from 198.51.100.2 iif rsmv0 mark 3").output;
        seen["route4"] = sh("ip route get 192.0.2.77 from 198.51.100.2 iif rsmv0 mark 4").output;
        seen["flush"] = sh(kFlushScript).status;
        seen["after_flush"] = sh("iptables -t mangle -S").output;
        seen["flush_again"] = sh(kFlushScript).status;
        sh("ip netns del rspeer");
        tap.close();
        return seen.dump();
    });
    json seen;
    // Set-up failures arrive as plain text such as "no tap"; parsing throws and the text itself
    // becomes the failure message.
    try {
        seen = json::parse(report);
    } catch (const std::exception&) {
        FAIL() << report;
    }
    EXPECT_EQ(seen["first"], true) << new_errors().size();
    EXPECT_EQ(seen["second"], true);
    const std::string applied = seen["after_first"];
    EXPECT_EQ(seen["after_second"], applied) << "a second run changed the rules";
    EXPECT_EQ(seen["rules_after"], seen["rules_before"]);
    // The lines are spelled as iptables -S prints them, not as the script writes them: a single
    // address gains /32 and mark 3 reads 0x3/0xffffffff. Entry 5 is checked with both its lines
    // because MARK does not end the walk through the chain; the RETURN after it keeps a later rule
    // from setting another mark.
    for (const char* line : {
             "-A PREROUTING -s 203.0.113.9/32 -j ACCEPT",
             "-A PREROUTING -j VESK_ROUTES",
             "-A VESK_ROUTES -d 203.0.113.0/24 -m comment --comment route-5 -j MARK --set-xmark "
             "0x3/0xffffffff",
             "-A VESK_ROUTES -d 203.0.113.0/24 -m comment --comment route-5 -j RETURN",
             "-A VESK_ROUTES -s 198.51.100.2/32 -m comment --comment route-1 -j MARK --set-xmark "
             "0x3/0xffffffff",
             "-A VESK_ROUTES -s 10.1.0.5/32 -d 10.1.0.6/32 -m comment --comment route-7 -j MARK --set-xmark "
             "0x3/0xffffffff",
             "-A VESK_ROUTES -d 172.16.0.0/12 -m set --match-set u_5 src -m comment --comment route-2 -j "
             "MARK "
             "--set-xmark 0x4/0xffffffff",
             "-A VESK_ROUTES -m set --match-set g_8 src -m set --match-set u_5 dst -m comment --comment "
             "route-3 -j "
             "MARK --set-xmark 0x3/0xffffffff",
             "-A VESK_ROUTES -d 192.0.2.0/24 -i rsmv0 -m comment --comment route-4 -j MARK --set-xmark "
             "0x4/0xffffffff",
             "-A VESK_ROUTES -s 10.9.0.0/16 -m comment --comment route-6 -j MARK --set-xmark 0x4/0xffffffff",
         }) {
        EXPECT_TRUE(has_line(applied, line)) << line << "\n" << applied;
    }
    // The peer's echo requests passed the mark of their rule, and marked
    // traffic follows its uplink's table.
    EXPECT_EQ(seen["ping"], 0);
    // iptables-save -c puts [packets:bytes] before each rule, for example [2:168] for two pings of
    // 84 bytes. The pattern ends in "-j MARK" so that the RETURN line of the same rule is not
    // taken, and group 1 is the packet count.
    const std::regex marked(
        R"(\[([0-9]+):[0-9]+\] -A VESK_ROUTES -s 198\.51\.100\.2/32 .*route-1 -j MARK.*)");
    std::smatch match;
    // The match results point into this string, so it needs a name and has to live as long as they
    // are read.
    const std::string counters = seen["counters"];
    ASSERT_TRUE(std::regex_search(counters, match, marked)) << counters;
    // Two requests were sent; other IPv4 packets from the peer would count as well, hence at least
    // 2 and not exactly 2.
    EXPECT_GE(std::stoi(match[1]), 2);
    EXPECT_NE(seen["route3"].get<std::string>().find("dev rsmv0 table 103"), std::string::npos)
        << seen["route3"];
    EXPECT_NE(seen["route4"].get<std::string>().find("dev rsup4 table 104"), std::string::npos)
        << seen["route4"];
    // The flush removes exactly what the script made, and nothing is success.
    EXPECT_EQ(seen["flush"], 0);
    EXPECT_EQ(seen["after_flush"], seen["before"]);
    EXPECT_EQ(seen["flush_again"], 0);
}

// Each case puts one bad entry with id 9 beside a good one with id 1. The bad one has to vanish
// from the script with a single log line naming the problem, and the good one has to stay.
TEST_F(ScriptTest, HostileValuesLeaveTheirRuleOut) {
    struct Case {
        std::string name;
        const char* bucket;
        json hostile;  // rule id 9
        std::string problem;
    };
    // The last field is a part of the expected log message. A destination interface is refused
    // even with a harmless name, because the rules hang in PREROUTING, where the outgoing
    // interface is not yet known.
    const std::vector<Case> cases = {
        {"newline in an address", "ip", entry(9, 3, "ip", "10.0.0.1\nreboot"), "is no IPv4 address"},
        {"command list", "ip", entry(9, 3, "ip", "10.0.0.1;reboot"), "is no IPv4 address"},
        {"command substitution", "no_source", entry(9, 3, nullptr, nullptr, "ip", "$(reboot)"),
         "is no IPv4 address"},
        {"leading dash", "ip", entry(9, 3, "ip", "-j"), "is no IPv4 address"},
        {"no address", "ip", entry(9, 3, "ip", "example.org"), "is no IPv4 address"},
        {"address and options", "network", entry(9, 3, "ip", "10.0.0.0/8 -j DROP"), "is no IPv4 address"},
        {"IPv6 address", "ip", entry(9, 3, "ip", "2001:db8::1"), "is no IPv4 address"},
        {"user id with a command", "user", entry(9, 3, "user", "5;reboot"), "names no user set"},
        {"negative group id", "group", entry(9, 3, "group", -8), "names no group set"},
        {"interface with a leading dash", "interface", entry(9, 3, "interface", "-o"),
         "is no interface name"},
        {"interface with blanks", "interface", entry(9, 3, "interface", "eth0 up"), "is no interface name"},
        {"destination interface", "ip", entry(9, 3, "ip", "10.0.0.1", "interface", "eth1"),
         "cannot be matched before routing"},
        {"application with a leading dash", "ip", entry(9, 3, "ip", "10.0.0.1", "application", "-x"),
         "is no protocol name"},
        {"mark as text", "ip",
         [] {
             // The helper takes only whole numbers for the id and the mark, so wrong types are put
             // in afterwards.
             json e = entry(9, 3, "ip", "10.0.0.1");
             e["mark"] = "3;reboot";
             return e;
         }(),
         "is no routing mark"},
        {"no mark", "ip",
         [] {
             json e = entry(9, 3, "ip", "10.0.0.1");
             e["mark"] = nullptr;
             return e;
         }(),
         "is no routing mark"},
        {"rule id as text", "ip",
         [] {
             json e = entry(9, 3, "ip", "10.0.0.1");
             e["rule_id"] = "9 -j DROP";
             return e;
         }(),
         "is no whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error list keeps growing from case to case, so each case counts from its own
        // starting point.
        const std::size_t before = new_errors().size();
        Routes routes;
        routes.rules = empty_selection();
        // In the "ip" cases the good entry shares its bucket with the bad one, so dropping the
        // whole bucket would be noticed.
        routes.rules["ip"].push_back(entry(1, 3, "ip", "10.0.0.1"));
        routes.rules[c.bucket].push_back(c.hostile);
        routes.write_configuration();
        const std::string script = read_file(kScript);
        EXPECT_EQ(sh(std::string("bash -n ") + kScript).status, 0);
        // The line holds rule id, mark and match; the leading blanks and the line end pin it down
        // completely.
        EXPECT_NE(script.find("    route 1 3 -s 10.0.0.1/32\n"), std::string::npos) << script;
        EXPECT_EQ(script.find("reboot"), std::string::npos);
        EXPECT_EQ(script.find("route 9"), std::string::npos) << script;
        const auto errors = new_errors();
        // An assertion, because back() on an empty list is undefined; a wrong count therefore also
        // ends the remaining cases.
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_NE(errors.back().find("left out of the routing script"), std::string::npos) << errors.back();
        EXPECT_NE(errors.back().find(c.problem), std::string::npos) << errors.back();
    }
}

// Here the bad value comes from the device table instead of the entry: the rule names only a MAC,
// and the address stored for it carries extra options.
TEST_F(ScriptTest, AHostileDeviceAddressIsLeftOutOfTheScript) {
    uplink(1, "up1", 3);
    vesk::testing::mysql(
        "INSERT INTO device (mac, ip) VALUES ('02:00:00:00:00:01', '10.0.0.7 -j DROP'), "
        "('02:00:00:00:00:02', '10.0.0.8')");
    // The rule holds no mark. The 3 in "route 2 3" below comes from uplink 1, stored above with
    // that mark.
    const auto rule = [](int id, const char* mac) {
        return json{{"id", id},
                    {"parent_id", 0},
                    {"source_type", "device"},
                    {"source_id", mac},
                    {"interface_type", "cloud"},
                    {"interface_id", 1}};
    };
    rule_file(json::array({rule(1, "02:00:00:00:00:01"), rule(2, "02:00:00:00:00:02")}));
    Routes routes;
    json caller = json::object();
    routes.rules = routes.get_active_rules(caller);
    // Both devices are still selected, which shows that the bad address is dropped only when the
    // script is written.
    ASSERT_EQ(routes.rules["device"].size(), 2u);
    routes.write_configuration();
    const std::string script = read_file(kScript);
    EXPECT_NE(script.find("route 2 3 -s 10.0.0.8"), std::string::npos) << script;
    EXPECT_EQ(script.find("route 1 "), std::string::npos) << script;
    EXPECT_EQ(script.find("DROP"), std::string::npos) << script;
    const auto errors = new_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("route rule 1 left out"), std::string::npos) << errors.back();
}

// The steps build on each other through the files on disk: the fixture starts without script,
// backup or failure copy, and the backup must not appear before the step that needs it.
TEST_F(ScriptTest, ApplyFailureCopyAndRestore) {
    Routes routes;
    // No script: false, nothing copied.
    EXPECT_FALSE(routes.apply_config());
    EXPECT_FALSE(fs::exists(kFailCopy));

    // iptables' complaint about a line without a command is no failure.
    vesk::testing::write_file(kScript, "#!/bin/sh\necho 'line 3: no command specified' >&2\nexit 1\n");
    ::chmod(kScript, 0755);
    // The script exits with 1, so it is the message and not the exit status that makes this a
    // success.
    EXPECT_TRUE(routes.apply_config());
    EXPECT_FALSE(fs::exists(kFailCopy));

    // A failing script without a backup: its line, its copy (never written
    // through a link planted at the copy's path), and false.
    vesk::testing::write_file("/tmp/route-victim", "keep\n");
    // Writing through the link would overwrite the victim. The checks below want the victim
    // unchanged and a regular file with the script's text in place of the link.
    fs::create_symlink("/tmp/route-victim", kFailCopy);
    const std::string failing = "#!/bin/sh\necho 'it broke' >&2\nexit 2\n";
    vesk::testing::write_file(kScript, failing);
    ::chmod(kScript, 0755);
    const std::size_t before = new_errors().size();
    EXPECT_FALSE(routes.apply_config());
    EXPECT_EQ(read_file("/tmp/route-victim"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(kFailCopy));
    EXPECT_EQ(read_file(kFailCopy), failing);
    auto errors = new_errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_NE(errors.back().find("routes.apply: it broke"), std::string::npos) << errors.back();
    fs::remove("/tmp/route-victim");

    // With a backup: it is put in place and run; the apply still says false.
    vesk::testing::write_file(kBackup, "#!/bin/sh\ntouch /tmp/route-backup-ran\n");
    ::chmod(kBackup, 0755);
    // The script on disk is still the failing one from the step before, so this run fails first
    // and only then turns to the backup.
    EXPECT_FALSE(routes.apply_config());
    EXPECT_TRUE(fs::exists("/tmp/route-backup-ran"));
    // The backup is copied, not moved: both files exist afterwards with the same text.
    EXPECT_EQ(read_file(kScript), read_file(kBackup));
    fs::remove("/tmp/route-backup-ran");

    // A failing backup is logged as the restore's.
    vesk::testing::write_file(kBackup, "#!/bin/sh\necho 'backup broke' >&2\nexit 1\n");
    EXPECT_FALSE(routes.restore());
    errors = new_errors();
    EXPECT_NE(errors.back().find("routes.restore: backup broke"), std::string::npos) << errors.back();
}

TEST_F(ScriptTest, UsersAndGroupsUnderTheDevicesLock) {
    // No configuration: empty lists and no lock taken.
    fs::remove(policy_test::kDevices);
    // Removed first, so that its absence after the read proves that the read did not create it.
    fs::remove(std::string(policy_test::kDevices) + ".lock");
    EXPECT_EQ(platform::json_text::compact(Routes::get_user_group()), R"({"users": [], "groups": []})");
    EXPECT_FALSE(fs::exists(std::string(policy_test::kDevices) + ".lock"));

    // The null leaves "Groups" out of the file altogether; the missing key reads as an empty list,
    // while the users stay an object keyed by id.
    devices_config(json{{"5", json::array({"10.1.0.5"})}}, nullptr);
    EXPECT_EQ(platform::json_text::compact(Routes::get_user_group()),
              R"({"users": {"5": ["10.1.0.5"]}, "groups": []})");

    // flock(1) holds the lock: the read gives up after 30 s of waiting.
    const auto started = sh(std::string("setsid flock ") + policy_test::kDevices +
                            ".lock sleep 120 >/dev/null 2>&1 & echo $!");
    // The shell printed the id of its background job, which setsid made the leader of a process
    // group of its own.
    const std::string pid = started.output.substr(0, started.output.find_first_of("\n"));
    ASSERT_FALSE(pid.empty());
    bool held = false;
    // The background flock may not have the lock yet, and without it the read below would simply
    // succeed. flock -n fails as soon as the lock is taken; 500 tries with 10 ms between them give
    // it about 5 s.
    for (int i = 0; i < 500 && !held; ++i) {
        held = sh(std::string("flock -n ") + policy_test::kDevices + ".lock true").status != 0;
        if (!held) ::usleep(10000);
    }
    double waited = 0;
    library::firewall::route::LockWait wait;
    // Replaces the real sleep by a sum, so the test sees 30 s of waiting without spending them.
    wait.sleep = [&](double seconds) { waited += seconds; };
    EXPECT_THROW(Routes::get_user_group(wait), library::firewall::helpers::common::LockTimeout);
    // The minus sign addresses the whole process group, so flock and the sleep it started both end
    // and the lock is released.
    sh("kill -- -" + pid);
    EXPECT_TRUE(held);
    // The total is a sum of floating-point steps, hence the small tolerance.
    EXPECT_NEAR(waited, 30, 0.01);
}

}  // namespace
}  // namespace route_test
