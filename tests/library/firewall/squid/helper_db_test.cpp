// The proxy helper database against redis-server (database 11): the key
// layout, which rules apply to which device, the failures that end the
// operation before anything is written, and readers that never see the sets
// emptied while a rebuild writes them.

#include <atomic>
#include <thread>

#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using library::firewall::helpers::rules::FirewallRule;
using vesk::testing::redis;

std::vector<std::string> members(const std::string& key) {
    std::vector<std::string> out;
    std::istringstream lines(redis({"SMEMBERS", key}, vesk::testing::kRedisPort, 11));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// Goes through the "proxy_helper" client, whereas members talks to database 11 by number. Both
// views have to name the same store for a test to compare sets and documents of one run.
json document(const std::string& key) {
    return library::database::kvlink::RedisClient("proxy_helper").connection().json_get(key);
}

// A proxy rule of `source_type` with `source_id` (set after construction, so
// that any value can be tried).
FirewallRule rule(long long id, const std::string& source_type, json source_id) {
    // The constructor gets values it accepts, and the two source fields are overwritten
    // afterwards. The log module is there so that the layout test can show it missing from the
    // stored record while the rule itself still holds it.
    FirewallRule made({{"id", id},
                       {"source_type", "any"},
                       {"source_id", "1"},
                       {"destination_type", "ip"},
                       {"destination_id", "8.8.8.8"},
                       {"action", "deny"},
                       {"destination_factor_type", "website"},
                       {"destination_factor_id", "example.com"},
                       {"module", {{"log", true}}}});
    made.source_type = source_type;
    made.source_id = std::move(source_id);
    return made;
}

// Keeps the stored order, so a comparison also checks that rules stay in the order they were
// configured. at() throws for a device without "rules", which means a device that was never tested
// against rules cannot pass as one that matched none.
std::vector<long long> rule_ids(const json& device) {
    std::vector<long long> ids;
    for (const auto& record : device.at("rules")) ids.push_back(record.at("rule_id").get<long long>());
    return ids;
}

using HelperDbTest = SquidTest;

TEST_F(HelperDbTest, WithoutConfigurationEverythingIsEmptied) {
    // Both sets are filled beforehand. Without that, the empty sets below would prove nothing,
    // since they would be empty even if the call did no work.
    redis({"SADD", "s_logged_in_devices", "10.0.0.1"}, vesk::testing::kRedisPort, 11);
    redis({"SADD", "s_rule_ips", "10.0.0.1"}, vesk::testing::kRedisPort, 11);
    Squid squid;
    // A missing configuration counts as a success: the call returns true, clears the data and
    // reports the reason as an information line.
    EXPECT_TRUE(squid.configure_proxy_helper_db());
    EXPECT_EQ(members("s_logged_in_devices"), std::vector<std::string>{});
    EXPECT_EQ(members("s_rule_ips"), std::vector<std::string>{});
    EXPECT_EQ(document("devices"), json::object());
    EXPECT_EQ(document("ip_rule_matches"), json::object());
    const auto lines = new_lines(kWorkerInfo);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "INFO | library.firewall.squid.configure_proxy_helper_db: Squid configuration not found."),
        lines.end());
}

TEST_F(HelperDbTest, KeyLayoutFollowsDevicesUsersAndGroups) {
    // Plants a value to show that a run with a configuration leaves this document alone, while a
    // run without one resets it to an empty object, as the test above expects.
    library::database::kvlink::RedisClient("proxy_helper")
        .connection()
        .json_set("ip_rule_matches", ".", json{{"k", 1}});
    Squid squid;
    squid.configuration = {
        {"Devices",
         {{"active", {{"aa:aa", "10.0.0.1"}, {"bb:bb", "10.0.0.2"}, {"ee:ee", ""}}},
          {"bypass", {{"cc:cc", "10.0.0.2"}}},
          {"local", {{"dd:dd", "10.0.0.9"}}}}},
        {"Users", {{"7", {{{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.3"}}, {{"mac", "x"}}}}}},
        {"Groups", {{"9", {{{"ip", "10.0.0.4"}}}}}},
        {"network", {{"ignored", true}}},
    };
    squid.rules = {rule(1, "any", "0")};
    EXPECT_TRUE(squid.configure_proxy_helper_db());
    EXPECT_EQ(members("s_logged_in_devices"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(members("s_rule_ips"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    const json devices = document("devices");
    // Fields the rule was not given are stored as null instead of being left out, and status comes
    // out as true.
    const json rule_record = {{"rule_id", 1},
                              {"source_type", "any"},
                              {"source_id", "0"},
                              {"destination_type", "ip"},
                              {"destination_id", "8.8.8.8"},
                              {"action", "deny"},
                              {"destination_factor_type", "website"},
                              {"destination_factor_id", "example.com"},
                              {"destination_factor_port_type", nullptr},
                              {"destination_factor_ports", nullptr},
                              {"status", true},
                              {"data", nullptr}};
    const json expected = {
        {"10.0.0.1", {{"mac", "aa:aa"}, {"user_id", "7"}, {"rules", {rule_record}}}},
        {"10.0.0.2", {{"mac", "cc:cc"}, {"rules", {rule_record}}}},  // bypass wins over active
        {"", {{"mac", "ee:ee"}}},                                    // stored, never logged in
        {"10.0.0.3", {{"user_id", "7"}}},                            // no mac: no rules tested
        {"null", {{"user_id", "7"}}},                                // a record without ip
        {"10.0.0.4", {{"group_id", "9"}}},
    };
    // Compared without member order (the store need not keep it).
    EXPECT_EQ(nlohmann::json::parse(devices.dump()), nlohmann::json::parse(expected.dump()))
        << devices.dump(1);
    EXPECT_EQ(document("ip_rule_matches"), json({{"k", 1}}));  // left as it was
    EXPECT_TRUE(squid.rules[0].module.has_value());            // the rule keeps its module

    // The same object runs again with its rules still set. The earlier devices have to disappear,
    // so the new content replaces the old and is not merged into it.
    squid.configuration = {{"Devices", {{"active", json::object()}}}};
    EXPECT_TRUE(squid.configure_proxy_helper_db());
    EXPECT_EQ(members("s_logged_in_devices"), std::vector<std::string>{});
    // EXISTS answers with the number of named keys that exist. Redis keeps no empty sets, so "0"
    // means both keys are gone.
    EXPECT_EQ(redis({"EXISTS", "s_logged_in_devices", "s_rule_ips"}, vesk::testing::kRedisPort, 11), "0");
    EXPECT_EQ(document("devices"), json::object());
}

TEST_F(HelperDbTest, RulesApplyBySourceType) {
    Squid squid;
    squid.configuration = {
        {"Devices",
         {{"active",
           {{"m1", "10.0.0.7"},
            {"m2", "10.0.1.7"},
            {"m3", "10.1.0.5"},
            {"m4", "10.2.3.4"},
            {"m5", "fd00::7"}}}}},
        {"Users", {{"42", {{{"ip", "10.0.0.7"}}}}}},
        {"Groups", {{"5", {{{"ip", "10.0.1.7"}}}}}},
        {"Tags", {{"t1", {"10.1.0.5", "10.2.0.0/16"}}, {"3", json::array({"10.0.0.7"})}}},
    };
    // Rule 2 carries the user id as an integer and still finds the key "42". Rule 11 carries an
    // integer too, but tags are looked up without that conversion, so tag "3" is not found
    // although it lists 10.0.0.7.
    squid.rules = {
        rule(1, "device", "m2"),      rule(2, "user", 42),       rule(3, "group", "5"),
        rule(4, "ip", "10.0.0.0/24"), rule(5, "ip", "10.0.0.7"), rule(6, "tag", "t1"),
        rule(7, "any", "0"),          rule(8, "site", "0"),      rule(9, "interface", "eth1"),
        rule(10, "network", "1"),     rule(11, "tag", 3),  // an integer finds no text id
        rule(12, "ip", "10.0.0.0/8"),
    };
    EXPECT_TRUE(squid.configure_proxy_helper_db());
    const json devices = document("devices");
    const std::vector<std::pair<std::string, std::vector<long long>>> expected = {
        {"10.0.0.7", {2, 4, 5, 7, 8, 12}},
        {"10.0.1.7", {1, 3, 7, 8, 12}},
        {"10.1.0.5", {6, 7, 8, 12}},
        {"10.2.3.4", {6, 7, 8, 12}},
        {"fd00::7", {7, 8}},
    };
    for (const auto& [address, ids] : expected) EXPECT_EQ(rule_ids(devices.at(address)), ids) << address;
    // A user rule against devices without user id: two lines per device.
    const auto warnings = new_lines(kWorkerErrors);
    const auto count = [&](const std::string& part) {
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("| SQUID REJECTED RULE: "), 4);
    EXPECT_EQ(count("| SQUID RULE: "), 4);
    EXPECT_EQ(members("s_rule_ips"),
              (std::vector<std::string>{"10.0.0.7", "10.0.1.7", "10.1.0.5", "10.2.3.4", "fd00::7"}));
}

TEST_F(HelperDbTest, BadDataEndsTheOperationBeforeAnyWrite) {
    // This address occurs in none of the configurations below, so finding it alone in the set
    // afterwards shows that nothing was written.
    redis({"SADD", "s_logged_in_devices", "10.9.9.9"}, vesk::testing::kRedisPort, 11);
    struct Case {
        const char* name;
        json configuration;
        std::vector<FirewallRule> rules;
    };
    const json active = {{"active", {{"m1", "10.1.0.5"}}}};
    const std::vector<Case> cases = {
        {"tag member a/b",
         {{"Devices", active}, {"Tags", {{"t", {"10.9.0.1", "a/b"}}}}},
         {rule(1, "tag", "t")}},
        {"tag member not text",
         {{"Devices", active}, {"Tags", {{"t", json::array({7})}}}},
         {rule(1, "tag", "t")}},
        {"Devices not a map", {{"Devices", json::array()}}, {}},
        {"a user's devices not a list", {{"Users", {{"1", {{"ip", "10.0.0.1"}}}}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Squid squid;
        squid.configuration = c.configuration;
        squid.rules = c.rules;
        EXPECT_ANY_THROW(squid.configure_proxy_helper_db());
        EXPECT_EQ(members("s_logged_in_devices"), std::vector<std::string>{"10.9.9.9"});
    }
    // A device the tag's single address matches never reads the bad network.
    Squid squid;
    // The same unreadable member as in the first case, but here the address before it equals the
    // device's. The search ends at the first match, so the order of the tag's members decides the
    // outcome.
    squid.configuration = {{"Devices", active}, {"Tags", {{"t", {"10.1.0.5", "a/b"}}}}};
    squid.rules = {rule(1, "tag", "t")};
    EXPECT_TRUE(squid.configure_proxy_helper_db());
}

TEST_F(HelperDbTest, AKeyOfTheWrongTypeMakesTheTransactionRaise) {
    // A string sits where a set belongs and a hash where a JSON document belongs. Redis runs the
    // remaining commands of a transaction even when one fails and reports the failure inside the
    // reply, so raising depends on looking at the single replies.
    redis({"SET", "s_rule_ips", "text"}, vesk::testing::kRedisPort, 11);
    redis({"HSET", "devices", "f", "v"}, vesk::testing::kRedisPort, 11);
    Squid squid;
    squid.configuration = {{"Devices", {{"active", {{"m1", "10.0.0.1"}}}}}};
    EXPECT_ANY_THROW(squid.configure_proxy_helper_db());
}

TEST_F(HelperDbTest, AReaderNeverMissesALoggedInAddressDuringRebuilds) {
    Squid squid;
    squid.configuration = {{"Devices", {{"active", {{"m1", "10.0.0.1"}, {"m2", "10.0.0.2"}}}}}};
    squid.rules = {rule(1, "any", "0")};
    // The first build must be complete before the reader starts, or the still empty set would be
    // counted as a miss.
    ASSERT_TRUE(squid.configure_proxy_helper_db());
    std::atomic<bool> done{false};
    std::atomic<int> misses{0}, reads{0};
    // The thread uses the local counters by reference and therefore has to be joined before they
    // go out of scope. They are atomic because both threads touch them.
    std::thread reader([&] {
        platform::redis::Pool pool({"localhost", vesk::testing::kRedisPort, 11});
        while (!done) {
            // SISMEMBER answers 1 for a member; every other reply counts as a miss.
            if (pool.command({"SISMEMBER", "s_logged_in_devices", "10.0.0.1"}) != 1) ++misses;
            ++reads;
        }
    });
    // Each rebuild writes the same two addresses, so the reader's address belongs to the set
    // before and after every round. Clearing and refilling in separate visible steps would open a
    // gap that the reader could hit.
    for (int i = 0; i < 1000; ++i) squid.configure_proxy_helper_db();
    done = true;
    reader.join();
    EXPECT_EQ(misses, 0) << "of " << reads << " reads";
    // Zero misses mean something only if the reader got to run at all.
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace squid_test
