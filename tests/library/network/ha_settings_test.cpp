// The HA settings record: defaults, parameters, the settings file (checked
// against Python's own JSON writer) and the plain keys of database 15 with
// the background save, on the sandbox's real Redis.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/network/hakeeper.hpp"
#include "tests/library/network/lansvc_support.hpp"
#include "tests/support/servers.hpp"

namespace ha = library::network::hakeeper;
using lansvc_test::fs::path;
using vesk::testing::kRedisPort;
using vesk::testing::redis;
using vesk::testing::sh;
using json = nlohmann::ordered_json;

namespace {

const path kFile = "/etc/vesk/ha_config.json";

std::string plain(const std::string& key) {
    return redis({"GET", key}, kRedisPort, 15);
}

// A member of INFO's answer, as text.
std::string info_field(const std::string& section, const std::string& field) {
    const std::string text = redis({"INFO", section});
    const auto at = text.find(field + ":");
    if (at == std::string::npos) return "";
    const auto end = text.find_first_of("\r\n", at);
    return text.substr(at + field.size() + 1, end - at - field.size() - 1);
}

void wait_for_no_save() {
    for (int i = 0; i < 300 && info_field("persistence", "rdb_bgsave_in_progress") != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

long long forks() {
    wait_for_no_save();
    return std::stoll(info_field("stats", "total_forks"));
}

const json kDefaults = json::parse(R"({
    "mode": "ap", "status": 0, "passphrase": "", "ka_interval": 1, "ka_attempts": 5, "hb_interval": 10,
    "hb_attempts": 3, "monitor_ports": "", "revert_to_initial_master": 1, "sync_sessions": 1,
    "sync_sessions_interval": 10, "sync_dhcp": 1, "sync_dhcp_interval": 10, "sync_arp": 0,
    "sync_arp_interval": 0, "primary_master": null, "master_node_id": null, "spare_node_id": null,
    "current_master_node_id": null, "failover_conditions": [{"ka": false, "hb": false, "failover": true}],
    "links": []})");

class HaSettings : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        std::filesystem::remove_all(kFile);
    }
};

TEST_F(HaSettings, DefaultsParamsAndTheFileOverThem) {
    ha::HAConfiguration first;
    EXPECT_EQ(first.settings().dump(), kDefaults.dump());  // values and the order of the table
    EXPECT_EQ(first.configuration_path, kFile.string());
    EXPECT_EQ(first.ha_rc.pool_name(), "ha");
    EXPECT_EQ(json(ha::HAConfiguration::field_names()).size(), 21u);

    // Each record has lists of its own.
    first.failover_conditions[0]["ka"] = true;
    first.links.push_back("x");
    ha::HAConfiguration second;
    EXPECT_EQ(second.failover_conditions, kDefaults["failover_conditions"]);
    EXPECT_EQ(second.links, json::array());

    // Parameters, a member holding null, a member that names no field.
    ha::HAConfiguration given({{"ka_interval", 2}, {"mode", nullptr}, {"colour", "red"}});
    EXPECT_EQ(given.ka_interval, 2);
    EXPECT_EQ(given.mode, nullptr);
    EXPECT_FALSE(given.settings().contains("colour"));

    // The file beats the parameters, also with defaults where it is silent;
    // members of another version are not loaded.
    vesk::testing::write_file(kFile, R"({"passphrase": "from the file", "ka_attempts": 9, "old_member": 1})");
    ha::HAConfiguration fetched({{"ka_interval", 2}, {"passphrase", "given"}}, true);
    EXPECT_EQ(fetched.ka_interval, 1);
    EXPECT_EQ(fetched.passphrase, "from the file");
    EXPECT_EQ(fetched.ka_attempts, 9);
    EXPECT_FALSE(fetched.settings().contains("old_member"));
    ha::HAConfiguration not_fetched(json{{"ka_interval", 2}});
    EXPECT_EQ(not_fetched.ka_interval, 2);

    // A file that is no JSON object fails the read and leaves the fields.
    for (const std::string bad : {"[1, 2]", "{\"mode\": ", "", "\"ap\""}) {
        SCOPED_TRACE(bad);
        vesk::testing::write_file(kFile, bad);
        EXPECT_ANY_THROW(ha::HAConfiguration(json::object(), true));
        ha::HAConfiguration record(json{{"mode", "aa"}});
        EXPECT_ANY_THROW(record.read_from_file());
        EXPECT_EQ(record.mode, "aa");
    }
}

TEST_F(HaSettings, SaveWritesTheFileThePlainKeysAndAsksForABackgroundSave) {
    redis({"SET", "current_master_node_id", "8"}, kRedisPort, 15);
    vesk::testing::write_file(kFile, R"({"old_member": true})");
    ha::HAConfiguration record({{"mode", "aa \u00e9\u4e2d"},
                                {"status", 1},
                                {"passphrase", "p'a$(s)\""},
                                {"primary_master", 3},
                                {"master_node_id", 3},
                                {"spare_node_id", "4"},
                                {"links", {"hal0"}}});
    const long long before = forks();
    record.save();
    EXPECT_EQ(forks(), before + 1);

    // Python's own writer lays the file out the same way: sorted keys,
    // indent 4, non-ASCII escaped, null for nothing.
    const std::string text = vesk::testing::read_file(kFile);
    const auto python =
        sh("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
           "indent=4, sort_keys=True), end=\"\")' " +
           kFile.string());
    EXPECT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(text, python.output);
    EXPECT_EQ(text.rfind("{\n    \"current_master_node_id\": null,\n", 0), 0u) << text;
    EXPECT_NE(text.find("    \"mode\": \"aa \\u00e9\\u4e2d\",\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 34), "    \"sync_sessions_interval\": 10\n}");
    EXPECT_EQ(text.find("old_member"), std::string::npos);
    EXPECT_EQ(text.find("ha_rc"), std::string::npos);
    EXPECT_EQ(text.find("configuration_path"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(kFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Read back: the same 21 values, node ids keep their kinds.
    ha::HAConfiguration again(json::object(), true);
    // (Keys of nested maps come back sorted, as written.)
    EXPECT_EQ(nlohmann::json::parse(again.settings().dump()),
              nlohmann::json::parse(record.settings().dump()));
    EXPECT_TRUE(again.master_node_id.is_number_integer());
    EXPECT_TRUE(again.spare_node_id.is_string());

    // The plain keys; a field holding nothing leaves no key behind.
    EXPECT_EQ(plain("status"), "1");
    EXPECT_EQ(plain("master_node_id"), "3");
    EXPECT_EQ(plain("spare_node_id"), "4");
    EXPECT_EQ(plain("passphrase"), "p'a$(s)\"");
    EXPECT_EQ(plain("current_master_node_id"), "(nil)");
    EXPECT_EQ(redis({"EXISTS", "primary_master", "mode"}, kRedisPort, 15), "0");
}

TEST_F(HaSettings, ASaveAlreadyRunningIsNoFailure) {
    // A slow background save of a hundred keys is running when ours asks.
    for (int i = 0; i < 100; ++i) redis({"SET", "slow" + std::to_string(i), "x"}, kRedisPort, 14);
    redis({"CONFIG", "SET", "rdb-key-save-delay", "20000"});
    ASSERT_EQ(redis({"BGSAVE"}), "Background saving started");
    ha::HAConfiguration record(json{{"status", 2}});
    EXPECT_NO_THROW(record.save());
    EXPECT_EQ(plain("status"), "2");
    redis({"CONFIG", "SET", "rdb-key-save-delay", "0"});
    wait_for_no_save();
}

TEST_F(HaSettings, AFileThatCannotBeWrittenSetsNoKey) {
    std::filesystem::create_directories(kFile);  // a folder where the file should be
    ha::HAConfiguration record({{"status", 1}, {"master_node_id", 3}, {"passphrase", "secret"}});
    const long long before = forks();
    EXPECT_ANY_THROW(record.save());
    EXPECT_EQ(redis({"DBSIZE"}, kRedisPort, 15), "0");
    EXPECT_EQ(forks(), before);
    std::filesystem::remove_all(kFile);
}

}  // namespace
