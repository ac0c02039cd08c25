/*
 * Checks the parts of Helper that read and write state outside the process: the DNS settings file,
 * the extra-route files per branch, and the kernel's loaded ipsets. Each test puts the state in
 * place itself, calls Helper, and compares both the returned value and, for routes, the bytes left
 * on disk. The tests share fixed paths under /etc/vesk and global set names, so they must not run
 * at the same time as one another, and they remove what they created.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/helper/helper.hpp"
#include "tests/support/sandbox.hpp"

using library::helper::helper::Helper;
using library::helper::helper::json;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::write_file;

namespace {

const std::filesystem::path kDnsSettings = "/etc/vesk/dns_settings.json";
const std::filesystem::path kRoutesDir = "/etc/vesk/extra_routes";

// Takes the list by value, so the caller's copy keeps its order. Routes pass through a set and
// come back in no fixed order, hence the sorting before a comparison.
json sorted(json list) {
    std::sort(list.begin(), list.end());
    return list;
}

}  // namespace

TEST(GetDnsSettings, Table) {
    // Without the file the defaults apply, so a leftover from an earlier run must go first.
    std::filesystem::remove(kDnsSettings);
    EXPECT_EQ(Helper::get_dns_settings(),
              json::parse(R"({"dns_servers": ["1.1.1.1", "1.0.0.1"], "domain": false})"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"dns": "8.8.8.8"})", R"({"dns_servers": ["8.8.8.8"], "domain": false})"},
        {R"({"dns": ""})", R"({"dns_servers": ["1.1.1.1", "1.0.0.1"], "domain": false})"},
        {R"({"dns": "8.8.8.8, 9.9.9.9"})", R"({"dns_servers": ["8.8.8.8", " 9.9.9.9"], "domain": false})"},
        {R"({"dns": "8.8.8.8,,9.9.9.9"})", R"({"dns_servers": ["8.8.8.8", "", "9.9.9.9"], "domain": false})"},
        {R"({"domain": "corp.example"})", R"({"dns_servers": ["1.1.1.1", "1.0.0.1"], "domain": false})"},
        {R"({"dchp": "corp.example, lab.example", "other": 1})",
         R"({"dns_servers": ["1.1.1.1", "1.0.0.1"], "domain": "corp.example, lab.example"})"},
        {R"({"dchp": {"a": 1}})", R"({"dns_servers": ["1.1.1.1", "1.0.0.1"], "domain": {"a": 1}})"},
    };
    for (const auto& [content, expected] : cases) {
        write_file(kDnsSettings, content);
        EXPECT_EQ(Helper::get_dns_settings(), json::parse(expected)) << content;
    }
    // These throw instead of falling back to the defaults: an array at the top, broken JSON, and a
    // "dns" that is not a string.
    for (const std::string bad : {R"(["8.8.8.8"])", "{not json", R"({"dns": ["8.8.8.8"]})"}) {
        write_file(kDnsSettings, bad);
        EXPECT_ANY_THROW(Helper::get_dns_settings()) << bad;
    }
    std::filesystem::remove(kDnsSettings);
}

TEST(ExtraRoutes, WrittenAsASetUnionAndReadBack) {
    std::filesystem::remove_all(kRoutesDir);
    std::filesystem::create_directories(kRoutesDir);
    EXPECT_EQ(Helper::get_extra_routes("branch1"), json::array());

    Helper::set_extra_routes("branch1", json::array({"10.9.0.0/24", "192.0.2.1"}));
    const std::string first = read_file(kRoutesDir / "branch1.json");
    // Either order is right, but the text must have a blank after the comma, so the check is on
    // bytes and not on parsed JSON.
    EXPECT_TRUE(first == R"(["10.9.0.0/24", "192.0.2.1"])" || first == R"(["192.0.2.1", "10.9.0.0/24"])")
        << first;

    Helper::set_extra_routes("branch1", json::array({"192.0.2.1", "198.51.100.0/24", "198.51.100.0/24"}));
    EXPECT_EQ(sorted(Helper::get_extra_routes("branch1")),
              json::array({"10.9.0.0/24", "192.0.2.1", "198.51.100.0/24"}));
    // The file ends with the bracket itself, without a line end.
    EXPECT_EQ(read_file(kRoutesDir / "branch1.json").back(), ']');

    // JSON values that count as empty read back as an empty list, even when they are not arrays.
    for (const std::string empty : {"[]", "null", "\"\"", "0", "false"}) {
        write_file(kRoutesDir / "branch2.json", empty);
        EXPECT_EQ(Helper::get_extra_routes("branch2"), json::array()) << empty;
    }
    write_file(kRoutesDir / "branch2.json", "{broken");
    EXPECT_ANY_THROW(Helper::get_extra_routes("branch2"));
    // Writing merges with the stored routes, so a file that cannot be parsed stops the write too.
    EXPECT_ANY_THROW(Helper::set_extra_routes("branch2", json::array({"10.0.0.1"})));
    EXPECT_EQ(read_file(kRoutesDir / "branch2.json"), "{broken");  // left as it was

    write_file(kRoutesDir / "branch3.json", "[]");
    // A list inside the list and a bare string are both refused, and the stored "[]" shows that
    // the failure comes before the file is touched.
    EXPECT_ANY_THROW(Helper::set_extra_routes("branch3", json::array({json::array({"nested"})})));
    EXPECT_ANY_THROW(Helper::set_extra_routes("branch3", json("10.0.0.1")));
    EXPECT_EQ(read_file(kRoutesDir / "branch3.json"), "[]");
    std::filesystem::remove_all(kRoutesDir);
}

TEST(ExtraRoutes, RefusedBranchNamesTouchNothing) {
    std::filesystem::remove_all(kRoutesDir);
    std::filesystem::create_directories(kRoutesDir / "sub");
    // This is where "../outside" would lead once ".json" is appended, so a changed file would
    // reveal an escape from the directory.
    write_file("/etc/vesk/outside.json", R"(["10.0.0.1"])");
    // The explicit length 3 keeps the zero byte; without it the string would end after "a".
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../outside", "sub/x", std::string("a\0b", 3)}) {
        Helper::set_extra_routes(name, json::array({"10.0.0.9"}));
        EXPECT_EQ(Helper::get_extra_routes(name), json::array()) << name;
    }
    EXPECT_EQ(read_file("/etc/vesk/outside.json"), R"(["10.0.0.1"])");
    EXPECT_TRUE(std::filesystem::is_empty(kRoutesDir / "sub"));
    // The one entry left is "sub". A count of two would mean that a name such as "" had produced a
    // file like ".json".
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kRoutesDir), {}), 1);
    std::filesystem::remove("/etc/vesk/outside.json");
    std::filesystem::remove_all(kRoutesDir);
}

TEST(AppliedIpsetSites, LoadedSiteSetsInListingOrder) {
    // Sets are global to the kernel's network namespace, so earlier site sets would spoil the
    // exact comparisons below.
    sh("for s in $(ipset list -n | grep site_); do ipset destroy $s; done");
    EXPECT_EQ(Helper::get_applied_ipset_sites(), std::vector<long long>{});
    ASSERT_EQ(
        sh("ipset create vk_other hash:net && ipset create site_3 hash:net && ipset create site_12 hash:ip")
            .status,
        0);
    EXPECT_EQ(Helper::get_applied_ipset_sites(), (std::vector<long long>{3, 12}));
    // A set with letters after "site_" is no site set; the others still count.
    ASSERT_EQ(sh("ipset create site_3x hash:net && ipset create site_7 hash:net").status, 0);
    // 7 follows 12 because the listing order is kept and the numbers are not sorted.
    EXPECT_EQ(Helper::get_applied_ipset_sites(), (std::vector<long long>{3, 12, 7}));
    sh("ipset destroy site_3; ipset destroy site_12; ipset destroy site_3x; ipset destroy site_7; ipset "
       "destroy vk_other");
}
