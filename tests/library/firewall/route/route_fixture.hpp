#pragma once
// A node for the route manager's tests: the policy-rule base's node, with
// uplinks in the `wan` pool (name and routing mark), their states in the
// `route` pool, and helpers for the route rule file and the selection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/firewall/route.hpp"
#include "platform/json_text.hpp"
#include "tests/library/firewall/helpers/policy_fixture.hpp"

namespace route_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::firewall::route::Routes;

inline constexpr const char* kRuleFile = "/etc/vesk/routes.json";
inline constexpr const char* kScript = "/etc/vesk/routes.rules";
inline constexpr const char* kBackup = "/etc/vesk/routes.rules.backup";
inline constexpr const char* kFailCopy = "/tmp/routes.fail";
inline constexpr const char* kFlushScript = "/opt/control.setvesk/scripts/route_rules_flush.sh";

inline long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class RouteTest : public policy_test::PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        for (const char* file : {kRuleFile, kScript, kBackup, kFailCopy}) fs::remove(file);
    }
    void TearDown() override {
        for (const char* file : {kRuleFile, kScript, kBackup, kFailCopy}) fs::remove(file);
        PolicyTest::TearDown();
    }

    // The uplink `id` with its interface name and mark (no mark: null).
    static void uplink(int id, const std::string& name, const json& mark) {
        json document = {{"name", name}};
        if (!mark.is_null()) document["mark"] = mark;
        RedisClient("wan").connection().json_set(std::to_string(id), ".", document);
    }
    static void uplink_status(const std::string& name, int status) {
        RedisClient("route").connection().json_set(name, ".", json{{"status", status}});
    }
    static void quality(const std::string& name, const json& document) {
        RedisClient("wan_quality").connection().json_set(name, ".", document);
    }
    static json stored_quality(const std::string& name) {
        return RedisClient("wan_quality").connection().json_get(name);
    }
    static void rule_file(const json& rules) {
        policy_test::write_file(kRuleFile, platform::json_text::compact(rules));
    }
    static void devices_config(const json& users, const json& groups) {
        json configuration = json::object();
        if (!users.is_null()) configuration["Users"] = users;
        if (!groups.is_null()) configuration["Groups"] = groups;
        policy_test::write_file(policy_test::kDevices, platform::json_text::compact(configuration));
    }
};

// The rule ids of each non-empty bucket: {"ip": [1, 2], ...}.
inline json bucket_ids(const json& selection) {
    json ids = json::object();
    for (const auto& [bucket, entries] : selection.items()) {
        if (entries.empty()) continue;
        for (const auto& entry : entries) ids[bucket].push_back(entry["rule_id"]);
    }
    return ids;
}

}  // namespace route_test
