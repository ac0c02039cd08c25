// The firewall manager's settings: the object's attributes, the site
// settings fetch into seven files and the four protection-settings readers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"

namespace firewall_test {
namespace {

TEST_F(FirewallTest, ObjectNamesItsFilesAndTouchesNone) {
    // The folder has to be gone first, or the check at the end could not tell whether the
    // constructor created it.
    fs::remove_all(policy_test::kFolder);
    Firewall firewall;
    EXPECT_EQ(firewall.name, "firewall");
    EXPECT_EQ(firewall.firewall_settings_file, kFirewall);
    EXPECT_EQ(firewall.proxy_settings_file, kProxy);
    EXPECT_EQ(firewall.ips_settings_file, kIps);
    EXPECT_EQ(firewall.dns_settings_file, kDns);
    EXPECT_EQ(firewall.antivirus_settings_file, kAntivirus);
    EXPECT_EQ(firewall.config_path, policy_test::kRuleFile);
    // These four hold no value in a fresh object, in contrast to the paths above.
    EXPECT_FALSE(firewall.json_config_path);
    EXPECT_FALSE(firewall.backup_config_path);
    EXPECT_FALSE(firewall.template_name);
    EXPECT_FALSE(firewall.flush_script);
    EXPECT_TRUE(firewall.rules.is_null());
    EXPECT_FALSE(fs::exists(policy_test::kFolder));
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(FirewallTest, RetrieveWritesTheSevenFilesSortedIndentedAndAscii) {
    fs::remove_all(policy_test::kFolder);  // as after a boot
    // Sections may arrive as objects or as JSON text, here "objcache" and "firewall", and both
    // must be written in the same form. "ips" is present but null and is written as null, while a
    // section that is absent gets the default list.
    site_answer(
        {{"id", 7},
         {"configurations",
          {{"log", {{"interval_interface", 60}, {"interval_http_log", 30}, {"interval_dpi_flow", 300}}},
           {"objcache", R"({"nested": {"b": 1, "a": [1, {}, []]}, "cache_mode": "network"})"},
           {"antivirus", {{"active", true}}},
           {"firewall", R"({"ts_enabled": false, "mode": "statefull"})"},
           {"proxy", {{"name", "Z\u00fcrich \U0001F600"}, {"active", "false"}}},
           {"ips", nullptr}}}});
    Firewall firewall;
    ASSERT_TRUE(firewall.retrieve_settings()) << testing::PrintToString(new_errors());

    const std::map<std::string, std::optional<std::string>> expected = {
        {kLogFiles,
         "{\n    \"interval_dpi_flow\": 300,\n    \"interval_http_log\": 30,\n    \"interval_interface\": "
         "60\n}"},
        {kObjcache,
         "{\n    \"cache_mode\": \"network\",\n    \"nested\": {\n        \"a\": [\n            1,\n            "
         "{},\n"
         "            []\n        ],\n        \"b\": 1\n    }\n}"},
        {kAntivirus, "{\n    \"active\": true\n}"},
        {kFirewall, "{\n    \"mode\": \"statefull\",\n    \"ts_enabled\": false\n}"},
        {kProxy, "{\n    \"active\": \"false\",\n    \"name\": \"Z\\u00fcrich \\ud83d\\ude00\"\n}"},
        {kIps, "null"},
        {kDns, "[\n    {}\n]"},
    };
    EXPECT_EQ(settings_files(), expected);
    struct stat st {};
    // lstat does not follow links, so this proves that the path itself is a folder and not a link
    // to one.
    ASSERT_EQ(::lstat(policy_test::kFolder, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits besides the permissions, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(::stat(kAntivirus, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second writer of the same layout agrees byte for byte (it ends with
    // a line break, the files do not).
    for (const char* file : kSettingsFiles) {
        // jq sorts, escapes to ASCII and indents by four with these options, so any difference in
        // layout shows up as a difference in bytes.
        const auto jq =
            platform::process::run_shell("jq -S -a --indent 4 . " + platform::process::shell_quote(file), 10);
        ASSERT_EQ(jq.status, 0) << file << jq.err;
        EXPECT_EQ(jq.out, read_file(file) + "\n") << file;
    }
    const auto requests = request_paths();
    // One request brings all seven sections, for the site id 7 held in the credential.
    EXPECT_EQ(requests, std::vector<std::string>{"GET /sites/7"});
}

TEST_F(FirewallTest, RetrieveWithoutConfigurationsWritesTheDefaultEverywhere) {
    site_answer({{"id", 7}});
    Firewall firewall;
    // An absent "configurations" member counts as success, whereas the same member set to null is
    // a failure in the next test.
    ASSERT_TRUE(firewall.retrieve_settings());
    for (const auto& [file, content] : settings_files()) EXPECT_EQ(content, "[\n    {}\n]") << file;
    EXPECT_TRUE(new_errors().empty());
}

TEST_F(FirewallTest, RetrieveFailuresChangeNoFile) {
    // `site_id` false means that the case runs with a credential that holds no site id.
    struct Case {
        const char* name;
        int status;
        json answer;
        bool site_id = true;
    };
    // Among the broken sections, the "network" case matters most: its "log" section is fine, so
    // the failure must be found before the first file is written. The size case is one above the
    // limit, 1099511627777, and the shift is done in 64 bits because 1 << 40 does not fit an int.
    const std::vector<Case> cases = {
        {"no answer", 200, nullptr},
        {"an array", 200, json::array({1})},
        {"configurations null", 200, {{"configurations", nullptr}}},
        {"configurations a list", 200, {{"configurations", json::array()}}},
        {"configurations a text", 200, {{"configurations", "{}"}}},
        {"last section not JSON", 200, {{"configurations", {{"log", json::object()}, {"network", "{nope"}}}}},
        {"first section not JSON", 200, {{"configurations", {{"log", "["}}}}},
        {"not found", 404, json::object()},
        {"no site id", 200, {{"configurations", json::object()}}, false},
        // Web-cache values squid.conf cannot take, as the web cache's own
        // fetch refuses them.
        {"an object size past 2^40",
         200,
         {{"configurations", {{"objcache", {{"max_object_size", (std::int64_t{1} << 40) + 1}}}}}}},
        {"a negative size in a list", 200, {{"configurations", {{"objcache", R"([{"min_object_size": -5}])"}}}}},
        {"a cache mode with a line feed",
         200,
         {{"configurations", {{"objcache", {{"cache_mode", "dist\nhttp_access allow all"}}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Known content in all seven files makes even a partial write visible.
        for (const char* file : kSettingsFiles) write_file(file, "old");
        if (!c.site_id)
            library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                                   json::object());
        site_answer(c.answer, c.status);
        // new_errors() still returns the lines of earlier cases, so their number is noted here and
        // cut off below.
        const auto before = new_errors().size();
        Firewall firewall;
        EXPECT_FALSE(firewall.retrieve_settings());
        for (const auto& [file, content] : settings_files()) EXPECT_EQ(content, "old") << file;
        auto errors = new_errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(before));
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("libfirewall_retreive"), std::string::npos) << errors[0];
        // Without a site id the call fails before asking the cloud. The credential is put back
        // because later cases in the table need it to get as far as their own failure.
        if (!c.site_id) {
            EXPECT_TRUE(cloud_.requests().empty());
            library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                                   json{{"site_id", 7}});
        }
        // The case without a site id expects an empty request list, which the requests of the
        // cases before it would spoil.
        cloud_.clear();
    }
}

TEST_F(FirewallTest, RetrieveStopsAtAFileThatCannotBeWritten) {
    for (const char* file : kSettingsFiles) write_file(file, "old");
    // A folder cannot be opened for writing as a file, so the third write fails whoever runs the
    // test.
    fs::remove(kAntivirus);
    fs::create_directory(kAntivirus);  // a folder in the way of the third file
    site_answer({{"configurations", {{"log", {{"a", 1}}}, {"firewall", {{"mode", "x"}}}}}});
    Firewall firewall;
    EXPECT_FALSE(firewall.retrieve_settings());
    // The first two files are already new and stay so; nothing is rolled back. Bad content is
    // found before any write, but a write that fails leaves the files before it changed and those
    // after it old.
    EXPECT_EQ(read_file(kLogFiles), "{\n    \"a\": 1\n}");
    EXPECT_EQ(read_file(kObjcache), "[\n    {}\n]");
    for (const char* file : {kFirewall, kProxy, kIps, kDns}) EXPECT_EQ(read_file(file), "old") << file;
    EXPECT_EQ(new_errors().size(), 1u);
}

TEST_F(FirewallTest, RetrieveWritesNothingWhereALinkAtTheRuntimeFolderPoints) {
    fs::remove_all(policy_test::kFolder);
    fs::create_directory("/tmp/elsewhere");
    // The link stands where the runtime folder should be, so files written by path alone would
    // land in the other folder.
    fs::create_directory_symlink("/tmp/elsewhere", policy_test::kFolder);
    site_answer({{"configurations", json::object()}});
    Firewall firewall;
    // The result is not checked, as the test is about where files end up and not about success.
    firewall.retrieve_settings();
    // The link gave way to root's own folder; nothing went through it.
    EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
    // is_directory follows links and would also accept a link to a folder, so this check has to go
    // with the next one.
    EXPECT_FALSE(fs::is_symlink(policy_test::kFolder));
    EXPECT_TRUE(fs::is_directory(policy_test::kFolder));
    // Both paths are fixed, so what is left there would be found by later tests.
    fs::remove_all(policy_test::kFolder);
    fs::remove_all("/tmp/elsewhere");
}

// The readers' table: content of each file, what the record holds, whether
// one error line is written.
TEST_F(FirewallTest, ReadersGiveTheirDefaultsOnBadContent) {
    struct Case {
        const char* content;
        json active;         // what the proxy, IPS and antivirus readers give
        json support;        // what the firewall file's reader gives
        std::size_t errors;  // error lines of the four readers together
    };
    const json defaults = {{"mode", "stateful"}, {"ts_enabled", true}};
    // An object with other members but no "active" gives true, while {}, null and false give false
    // without an error. Text that is no JSON, or a list, costs one line per reader, 4 in all. "yes
    // please" costs 3, since the fourth reader ignores "active". With "maybe" only ts_enabled
    // falls back to its default; the mode is kept.
    const std::vector<Case> cases = {
        {R"({"active": true})", true, defaults, 0},
        {R"({"active": "false", "other": 1})", false, defaults, 0},
        {R"({"active": null})", nullptr, defaults, 0},
        {R"({"other": 1})", true, defaults, 0},
        {"{}", false, defaults, 0},
        {"null", false, defaults, 0},
        {"false", false, defaults, 0},
        {"", false, defaults, 4},
        {"{bad", false, defaults, 4},
        {"[{}]", false, defaults, 4},
        {R"({"active": "yes please"})", false, defaults, 3},
        {R"({"mode": "statefull+icmp", "ts_enabled": "false"})",
         true,
         {{"mode", "statefull+icmp"}, {"ts_enabled", false}},
         0},
        {R"({"ts_enabled": false})", true, {{"mode", "stateful"}, {"ts_enabled", false}}, 0},
        {R"({"mode": "statefull", "ts_enabled": "maybe"})",
         true,
         {{"mode", "statefull"}, {"ts_enabled", true}},
         1},
    };
    Firewall firewall;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("content: ") + c.content);
        // All four files get the same content, so one row tests every reader at once.
        for (const char* file : {kFirewall, kProxy, kIps, kAntivirus}) write_file(file, c.content);
        const auto before = new_errors().size();
        EXPECT_EQ(firewall._get_proxy_settings(), json({{"proxy", c.active}}));
        EXPECT_EQ(firewall._get_ips_settings(), json({{"ips", c.active}}));
        EXPECT_EQ(firewall._get_antivirus_settings(), json({{"antivirus", c.active}}));
        EXPECT_EQ(firewall._get_technical_support_settings(), c.support);
        auto errors = new_errors();
        errors.erase(errors.begin(), errors.begin() + static_cast<long>(before));
        EXPECT_EQ(errors.size(), c.errors) << testing::PrintToString(errors);
        for (const auto& line : errors)
            EXPECT_NE(line.find("libfirewall: Failed reading "), std::string::npos) << line;
    }
}

TEST_F(FirewallTest, AMissingFileIsTheCallersError) {
    // An absent file throws, unlike an empty one, which gives the defaults and an error line.
    Firewall firewall;
    EXPECT_ANY_THROW(firewall._get_proxy_settings());
    EXPECT_ANY_THROW(firewall._get_technical_support_settings());
}

TEST_F(FirewallTest, AllFourFilesPresentSendNothing) {
    // Texts and booleans are mixed on purpose: "true" and "false" must come out as real booleans.
    write_file(kFirewall, R"({"mode": "statefull", "ts_enabled": "true"})");
    write_file(kProxy, R"({"active": true})");
    write_file(kIps, R"({"active": "false"})");
    write_file(kAntivirus, R"({"active": true})");
    json kwargs = json::object();
    Firewall firewall;
    const json settings = firewall.get_firewall_settings(kwargs);
    // Comparing the text and not the JSON value also fixes the order of the members.
    EXPECT_EQ(platform::json_text::compact(settings),
              R"({"mode": "statefull", "ts_enabled": true, "proxy": true, "ips": false, "antivirus": true})");
    EXPECT_EQ(kwargs, json::object());
    // Redis reports length 0 for a list that does not exist, so this proves that no task was
    // queued.
    EXPECT_EQ(vesk::testing::redis({"LLEN", "celery"}, vesk::testing::kRedisPort, 3), "0");
}

}  // namespace
}  // namespace firewall_test
