// Hostile values never reach a command line: every operation that builds one
// is run with a PATH whose host tools only record their arguments, and each
// hostile value must give the not-found result without running anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "library/helper/helper.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::Helper;
using library::helper::helper::ServiceSettings;
using vesk::testing::read_file;
using vesk::testing::write_file;

namespace {

const std::filesystem::path kShimDir = "/tmp/vk-hostile-shims";
const std::filesystem::path kMarker = "/tmp/vk-hostile-ran";
// Host programs replaced by recorders. A program missing from this list would really run, and its
// call would not show up in calls().
const std::vector<std::string> kTools = {"ip", "ifconfig", "arp", "curl", "ping", "ipset"};

// Puts a directory of recording scripts at the front of PATH for the length of one test. A script
// also prints the file <tool>.out if the test has written one, and it exits with 0, so Helper sees
// a successful call with chosen output.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(kShimDir);
        std::filesystem::create_directories(kShimDir);
        // Each call is recorded as the program's name and its arguments,
        // separated by \x1f, ended by \x1e (line ends inside arguments stay).
        const std::string shim =
            "#!/bin/sh\n"
            "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\036'; "
            "} "
            ">> " +
            (kShimDir / "calls").string() +
            "\n"
            "[ -f \"" +
            kShimDir.string() + "/${0##*/}.out\" ] && cat \"" + kShimDir.string() +
            "/${0##*/}.out\"\n"
            "exit 0\n";
        for (const auto& tool : kTools) {
            write_file(kShimDir / tool, shim);
            // The scripts are started by name through PATH, which needs the execute permission.
            std::filesystem::permissions(kShimDir / tool, std::filesystem::perms::owner_all);
        }
        saved_path_ = std::getenv("PATH");
        // The old PATH stays behind the new directory because the scripts themselves still need
        // programs such as cat.
        setenv("PATH", (kShimDir.string() + ":" + saved_path_).c_str(), 1);
        // A marker from an earlier run would look like an injected command that ran in this one.
        std::filesystem::remove(kMarker);
    }
    // PATH is put back before the directory is deleted, so later tests find the real tools again.
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(kShimDir);
    }

    // Splits the record file into calls and each call into words. For "ip\x1flink\x1e" the call
    // ends at 7 and the first separator is at 2, giving "ip" and then "link"; the next call would
    // start at 8.
    static std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> result;
        // The scripts create the file on their first call, so its absence means that none of them
        // ran.
        if (!std::filesystem::exists(kShimDir / "calls")) return result;
        const std::string text = read_file(kShimDir / "calls");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\x1e', start);
            std::vector<std::string> words;
            std::size_t word_start = start;
            while (true) {
                const auto sep = text.find('\x1f', word_start);
                // The search runs over the whole text, so the separator found may belong to a
                // later call; past the end of this one, what remains is its last word.
                if (sep == std::string::npos || sep > end) {
                    words.push_back(text.substr(word_start, end - word_start));
                    break;
                }
                words.push_back(text.substr(word_start, sep - word_start));
                word_start = sep + 1;
            }
            result.push_back(words);
            start = end + 1;
        }
        return result;
    }
    // The scripts append, so calls pile up until the file is removed.
    static void clear_calls() { std::filesystem::remove(kShimDir / "calls"); }

    std::string saved_path_;
};

// Each value must fail as an interface name, as an address and as a MAC alike, because
// operations() tries it in each of these roles. A new entry that is valid in one role would break
// the test: "abcdefghijklmnop" qualifies with its 16 characters, one more than Linux allows for an
// interface name.
const std::vector<std::string> kHostile = {
    "-h",
    "--help",
    "eth0\nid",
    "eth0;touch /tmp/vk-hostile-ran",
    "$(touch /tmp/vk-hostile-ran)",
    "`touch /tmp/vk-hostile-ran`",
    "abcdefghijklmnop",
    "a b",
    "eth0'",
    "eth0\"",
    "eth0|id",
    "eth0&",
    "../eth0",
    "02:00:00:00:00:05;id",
    "10.0.0.1;id",
    "10.0.0.1\n",
    "fe80::1%eth0",
    "-c1",
};

// Every operation that builds a command line, with the hostile value put in
// each of its text arguments in turn, and whether its result is "not found".
struct Operation {
    std::string name;
    // Gives true when the operation answered with its own not-found result, which differs between
    // operations: an empty string, nullopt or false.
    std::function<bool(const std::string&)> not_found_with;
};

std::vector<Operation> operations() {
    // Well-formed partners for the hostile value, so that a refusal can only be due to the hostile
    // one. The lambdas capture by value because they outlive this function.
    const std::string mac = "02:00:00:00:00:05", ip = "10.0.0.5", iface = "eth0";
    // An optional without a value does not equal an empty string, so this demands a present but
    // empty result and rejects nullopt.
    auto empty = [](const std::optional<std::string>& r) { return r == std::string(); };
    auto none = [](const std::optional<std::string>& r) { return !r.has_value(); };
    return {
        {"get_interface_mac_from_system",
         [=](auto v) { return empty(Helper::get_interface_mac_from_system(v)); }},
        {"get_interface_ip_from_system",
         [=](auto v) { return empty(Helper::get_interface_ip_from_system(v)); }},
        {"get_interface_by_ip_or_mac_from_system(ip)",
         [=](auto v) { return empty(Helper::get_interface_by_ip_or_mac_from_system(v, std::nullopt)); }},
        {"get_interface_by_ip_or_mac_from_system(mac)",
         [=](auto v) { return empty(Helper::get_interface_by_ip_or_mac_from_system(std::nullopt, v)); }},
        {"get_interface_by_ip_or_mac_from_system(ip, mac)",
         [=](auto v) { return empty(Helper::get_interface_by_ip_or_mac_from_system(ip, v)); }},
        {"get_ip_by_mac(mac)", [=](auto v) { return none(Helper::get_ip_by_mac(v)); }},
        {"get_ip_by_mac(mac, interface)", [=](auto v) { return none(Helper::get_ip_by_mac(mac, v)); }},
        {"_get_ip_by_mac(interface)", [=](auto v) { return none(Helper::_get_ip_by_mac(mac, v, true)); }},
        {"get_mac_by_ip(ip)", [=](auto v) { return none(Helper::get_mac_by_ip(v)); }},
        {"get_mac_by_ip(ip, interface)", [=](auto v) { return none(Helper::get_mac_by_ip(ip, v)); }},
        {"_get_mac_by_ip(ip)", [=](auto v) { return none(Helper::_get_mac_by_ip(v, iface, false)); }},
        {"get_wan_public_ip", [=](auto v) { return none(Helper::get_wan_public_ip(v)); }},
        {"ip_ping_check", [=](auto v) { return !Helper::ip_ping_check(v); }},
        {"device_ping_check", [=](auto v) { return !Helper::device_ping_check(v, 1, 1); }},
        {"get_network_statistics(interface)",
         [=](auto v) { return !Helper().get_network_statistics(v, "127.0.0.1").has_value(); }},
        {"get_network_statistics(destination)",
         [=](auto v) { return !Helper().get_network_statistics(iface, v).has_value(); }},
    };
}

}  // namespace

TEST_F(Hostile, ValuesThatFailTheirCheckRunNothing) {
    for (const auto& operation : operations()) {
        for (const auto& value : kHostile) {
            // Clears the record so that a call found below belongs to this very pair of operation
            // and value.
            clear_calls();
            EXPECT_TRUE(operation.not_found_with(value)) << operation.name << " with [" << value << "]";
            // The message reads calls().front(), which is valid because it is evaluated only on
            // failure, when there is at least one call.
            EXPECT_TRUE(calls().empty())
                << operation.name << " ran " << calls().front()[0] << " with [" << value << "]";
        }
    }
    // A second proof beside the recorded calls: touch is not replaced by a script, so a value
    // executed by a shell would leave this file.
    EXPECT_FALSE(std::filesystem::exists(kMarker));
}

// The counterpart to the refusals: unusual but valid values, with a dot, an underscore, a colon or
// IPv6 notation, must still get through. The results are ignored because the scripts print
// nothing.
TEST_F(Hostile, CheckedValuesArriveAsSingleArguments) {
    Helper::get_interface_mac_from_system("eth0.100");
    Helper::get_wan_public_ip("wan_1:0");
    Helper::device_ping_check("fe80::1", 1, 1);
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], (std::vector<std::string>{"ip", "link", "show", "eth0.100"}));
    EXPECT_EQ(recorded[1][0], "curl");
    // Index 4 is the value after "--interface", behind curl, "--max-time" and "3".
    EXPECT_EQ(recorded[1][4], "wan_1:0");
    EXPECT_EQ(recorded[2].back(), "fe80::1");
}

TEST_F(Hostile, TheWhatIsMyIpSettingIsQuoted) {
    const std::string saved = ServiceSettings::what_is_my_ip_url;
    // Holds a semicolon, an ampersand, a command substitution and a closing single quote, which
    // would end a naively quoted argument early.
    const std::string url =
        "http://example.invalid/ip?a=1;touch /tmp/vk-hostile-ran&b=$(touch /tmp/vk-hostile-ran)'";
    ServiceSettings::what_is_my_ip_url = url;
    Helper::get_wan_public_ip("eth0");
    // The setting is static and shared with other tests, so it is restored before the assertions,
    // which may leave the test early.
    ServiceSettings::what_is_my_ip_url = saved;
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    // The URL arrives unchanged as one word, its final quote included; a split at ";" or "&" would
    // alter this list.
    EXPECT_EQ(recorded[0], (std::vector<std::string>{"curl", "--max-time", "3", "--interface", "eth0", url}));
    EXPECT_FALSE(std::filesystem::exists(kMarker));
}

TEST_F(Hostile, ABridgeMasterNameFromTheHostIsCheckedToo) {
    // `ip link show` of the port names a "master" that is no interface name.
    write_file(kShimDir / "ip.out",
               "3: eth0: <UP> mtu 1500 master $(touch /tmp/vk-hostile-ran) state UP mode DEFAULT group "
               "default qlen 1000\n");
    // The script prints the same text for each call of ip, the neighbour listing too, so the
    // result means nothing and the recorded arguments are what counts.
    Helper::_get_ip_by_mac("02:00:00:00:00:05", "eth0", true);
    const auto recorded = calls();
    // The first call asks for the link and its master, the second reads the neighbours. As the
    // master name is refused, the second names eth0, the interface that was passed in.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1],
              (std::vector<std::string>{"ip", "neighbor", "show", "dev", "eth0", "nud", "reachable"}));
    EXPECT_FALSE(std::filesystem::exists(kMarker));
}

TEST(InterfaceNameRule, NamesAHostToolOrAPathCouldMisread) {
    using library::helper::helper::is_interface_name;
    // The last name has 15 characters, the longest that Linux accepts.
    for (const char* name : {"eth0", "eth1.20", "eth1:2", "br_lan-1", "a", "abcdefghijklmno"})
        EXPECT_TRUE(is_interface_name(name)) << name;
    // "." and ".." would be directories in a path and a leading "-" would read as an option; the
    // name of 16 letters is just too long.
    for (const char* name :
         {"", ".", "..", "-eth0", "abcdefghijklmnop", "eth0/x", "eth 0", "eth0\n", "$(id)", "a;b"})
        EXPECT_FALSE(is_interface_name(name)) << name;
}
