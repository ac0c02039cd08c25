/*
 * Sets up and clears the node state that the firewall manager's tests share. Before a test the
 * site id 7 is stored and leftover settings files are deleted; after it the files are deleted
 * again, before the base class tears down. Tests then write the files they need and script the
 * cloud's replies. JSON objects keep their insertion order here, so a record compared as text is
 * also checked for the order of its keys.
 */
#pragma once
// A node for the firewall manager's tests: the policy-rule base's node (cloud
// credentials, the configuration service at the stand-in cloud, an empty
// runtime folder) with a site id and no settings files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "library/firewall/firewall.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"

namespace firewall_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::firewall::firewall::Firewall;
using policy_test::log_lines;
using vesk::testing::CannedReply;
using vesk::testing::read_file;
using vesk::testing::write_file;

inline constexpr const char* kLogFiles = "/etc/vesk/log_files";
inline constexpr const char* kObjcache = "/etc/vesk/objcache_settings";
inline constexpr const char* kAntivirus = "/tmp/VESK_CONFIG/antivirus_settings";
inline constexpr const char* kFirewall = "/etc/vesk/firewall_settings";
inline constexpr const char* kProxy = "/etc/vesk/proxy_settings";
inline constexpr const char* kIps = "/etc/vesk/ips_settings";
inline constexpr const char* kDns = "/etc/vesk/dns_settings.json";
inline constexpr const char* kWhitelist = "/etc/vesk/squid_whitelist.txt";
// The whitelist is not in this list, so remove_settings() deletes it separately and
// settings_files() does not report it.
inline const char* const kSettingsFiles[] = {kLogFiles, kObjcache, kAntivirus, kFirewall, kProxy, kIps, kDns};

class FirewallTest : public policy_test::PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        // This id is what makes the manager ask for /sites/7, the path site_answer() scripts.
        library::database::kvlink::RedisClient("config").connection().json_set("credential", ".",
                                                                               json{{"site_id", 7}});
        remove_settings();
    }
    void TearDown() override {
        remove_settings();
        PolicyTest::TearDown();
    }
    static void remove_settings() {
        std::error_code ignored;
        // remove_all also deletes a directory that a test put in a file's place, and the error
        // code overload keeps a failed removal from throwing.
        for (const char* file : kSettingsFiles) fs::remove_all(file, ignored);
        fs::remove(kWhitelist, ignored);
    }
    // Every settings file's content, nothing for a missing one.
    static std::map<std::string, std::optional<std::string>> settings_files() {
        std::map<std::string, std::optional<std::string>> contents;
        // A missing file gives nullopt and an empty file gives an empty string, so the two stay
        // distinct; a directory counts as missing.
        for (const char* file : kSettingsFiles)
            contents[file] = fs::is_regular_file(file) ? std::optional(read_file(file)) : std::nullopt;
        return contents;
    }
    void site_answer(const json& answer, int status = 200) {
        cloud_.on("GET", "/sites/7", CannedReply{status, platform::json_text::compact(answer)});
    }
};

}  // namespace firewall_test
