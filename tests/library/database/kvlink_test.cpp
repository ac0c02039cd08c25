/*
 * Checks the Redis client from its table of named pools down to single commands. A RedisClient
 * picks a pool by name, its connection() yields a RedisObject, and commands go through that
 * object. The KvLinkTable cases look at names, options and pool identity and run without the
 * server fixture, while the KvLink cases talk to two live servers. Results are often checked
 * through the separate redis helper, so a mistake in the client cannot hide itself. Some cases
 * change settings or functions on the server, and the fixture's TearDown puts these back.
 */
#include "library/database/kvlink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/servers.hpp"

using namespace library::database::kvlink;
using vesk::testing::kRedisPort;
using vesk::testing::kSecondRedisPort;
using vesk::testing::redis;

namespace {

class KvLink : public vesk::testing::ServersTest {
protected:
    // Runs even after a failed assertion, so a slowed save or the echo library does not reach the
    // next test.
    void TearDown() override {
        redis({"CONFIG", "SET", "rdb-key-save-delay", "0"});
        redis({"FUNCTION", "FLUSH"});
    }
};

// Stands in for the function library so that JSON.GET answers with any text
// the test wants: the text is the key's name.
constexpr const char* kEchoLibrary =
    "#!lua name=vesk_json\n"
    "redis.register_function('vesk_json_get', function(keys) return keys[1] end)\n";

// INFO reports this field as 1 while a background save is running and as 0 otherwise.
bool save_running() {
    return redis({"INFO", "persistence"}).find("rdb_bgsave_in_progress:1") != std::string::npos;
}

}  // namespace

// The position in the table is checked along with the content; host is the same for every pool, so
// it is not part of the expected rows.
TEST(KvLinkTable, FourteenPoolsInOrder) {
    const std::vector<std::tuple<std::string, int, int>> expected = {
        {"default", 6379, 0},  {"config", 6379, 1},       {"task_result_backend", 6379, 4},
        {"wan", 6379, 6},      {"wan_stats", 6379, 7},     {"wan_quality", 6379, 8},
        {"route", 6379, 9},    {"node", 6379, 10},         {"proxy_helper", 6379, 11},
        {"stale_device", 6379, 12}, {"active_device", 6379, 13}, {"user_authentication", 6379, 14},
        {"ha", 6379, 15},      {"squid_ext_acl", 6378, 1},
    };
    const auto& table = RedisClient::pool_table();
    // Stops the test on a different size, since the loop indexes expected by the table's
    // positions.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].first, std::get<0>(expected[i]));
        EXPECT_EQ(table[i].second.host, "localhost") << table[i].first;
        EXPECT_EQ(table[i].second.port, std::get<1>(expected[i])) << table[i].first;
        EXPECT_EQ(table[i].second.db, std::get<2>(expected[i])) << table[i].first;
    }
}

TEST(KvLinkTable, UnknownPoolFailsAtConstruction) {
    // Names are matched exactly: another case, a trailing blank and the empty string are all
    // refused, with no fallback to the default pool.
    for (const char* name : {"Config", "", "broker", "config ", "DEFAULT"})
        EXPECT_THROW(RedisClient{name}, UnknownPool) << name;
    try {
        RedisClient client("Config");
    } catch (const UnknownPool& e) {
        // The message is the bare name that was asked for, without any text around it.
        EXPECT_STREQ(e.what(), "Config");
    }
}

TEST(KvLinkTable, ClientsAndConnectionsOpenNothing) {
    RedisClient client("config", {{"decode_responses", true}});
    EXPECT_EQ(client.pool_name(), "config");
    // The caller gave only decode_responses, so this entry was filled in by the client.
    EXPECT_EQ(client.options().at("charset"), "utf-8");
    // The name that selects the pool is kept apart from the options.
    EXPECT_EQ(client.options().count("pool_name"), 0u);
    RedisObject first = client.connection();
    RedisObject second = client.connection();
    // Compares addresses: both objects must share one pool, not hold two equal ones.
    EXPECT_EQ(&first.pool(), &second.pool());
    EXPECT_EQ(first.pool().idle_connections(), 0u);
    // A new client without the decode option still gets the same pool, so the pool depends on the
    // name and not on the options.
    EXPECT_EQ(&RedisClient("config").connection().pool(), &first.pool());
}

// The constructor accepts any option name; the refusal comes only when connection() is called.
TEST(KvLinkTable, OptionTheClientDoesNotKnowFailsAtConnection) {
    RedisClient client("config", {{"no_such_option", 1}});
    EXPECT_THROW(client.connection(), std::invalid_argument);
}

TEST_F(KvLink, PoolsReachTheirServersAndDatabases) {
    RedisClient().connection().set("where", "default");
    RedisClient("squid_ext_acl").connection().set("where", "acl");
    RedisClient("config", {{"decode_responses", true}}).connection().set("where", "config");
    // Each read names port and database itself, which shows where the value really landed. Three
    // pools write the same key, so a mix-up of databases would overwrite a value and be seen.
    EXPECT_EQ(redis({"GET", "where"}, kRedisPort, 0), "default");
    EXPECT_EQ(redis({"GET", "where"}, kSecondRedisPort, 1), "acl");
    EXPECT_EQ(redis({"GET", "where"}, kRedisPort, 1), "config");
    // Database 0 of the second server must stay empty: the acl pool has to use both its own port
    // and its own database.
    EXPECT_EQ(redis({"GET", "where"}, kSecondRedisPort, 0), "(nil)");
    EXPECT_EQ(RedisClient("config").connection().get("where"), "config");
}

TEST_F(KvLink, PlainCommands) {
    RedisObject r = RedisClient("wan").connection();
    EXPECT_EQ(r.set("a", "1"), true);
    EXPECT_TRUE(r.exists("a"));
    EXPECT_FALSE(r.exists("b"));
    r.set("b", "2");
    auto keys = r.keys("*");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    // The reply counts keys really removed: "c" never existed, so three names give 2.
    EXPECT_EQ(r.del({"a", "b", "c"}), 2);
    // A missing key reads as JSON null, not as an empty string or an error.
    EXPECT_EQ(r.get("a"), nullptr);
    // PUBLISH replies with the number of receivers, and nobody subscribes here.
    EXPECT_EQ(r.publish("event_responses", "{}"), 0);
}

// A SCAN walk in small steps meets every matching key once and no other.
TEST_F(KvLink, ScanWalksEveryMatchingKeyOnce) {
    RedisObject r = RedisClient("wan").connection();
    std::vector<std::string> words = {"MSET"};
    // Writes 600 keys, of which the 300 ending in .match are wanted.
    for (int i = 0; i < 300; ++i) {
        words.insert(words.end(),
                     {"k" + std::to_string(i) + ".match", "1", "k" + std::to_string(i) + ".other", "1"});
    }
    r.execute_command(words);
    std::vector<std::string> seen;
    std::string cursor = "0";
    int steps = 0;
    do {
        // The 10 is a hint for the work per step, not a page size. A step may return no keys and
        // still have a cursor to go on with, so only cursor "0" ends the walk.
        auto [next, keys] = r.scan(cursor, "*.match", 10);
        seen.insert(seen.end(), keys.begin(), keys.end());
        cursor = next;
        ++steps;
    } while (cursor != "0");
    // Without this a server that returned everything at once would pass, and the handing on of the
    // cursor would go untested.
    EXPECT_GT(steps, 1);
    std::sort(seen.begin(), seen.end());
    // adjacent_find sees only neighbours, so the sort above is what makes it find every duplicate.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    ASSERT_EQ(seen.size(), 300u);
    for (const auto& key : seen) EXPECT_TRUE(key.ends_with(".match")) << key;
}

// The text of a JSON.GET reply, as the command path hands it over.
TEST_F(KvLink, JsonGetRepliesArePostProcessed) {
    RedisObject r = RedisClient().connection();
    r.execute_command({"JSON.GET", "warm-up"});  // loads the real library into the pool
    // REPLACE is needed because a library of that name is already loaded by the call above; that
    // call must come first.
    redis({"FUNCTION", "LOAD", "REPLACE", kEchoLibrary});
    struct Case {
        std::string text;
        json value;
    };
    // Text that parses as JSON becomes that value, and other text stays a string. Empty text gives
    // null, whereas a quoted empty string parses to an empty string.
    const std::vector<Case> cases = {
        {"", nullptr},
        {"null", nullptr},
        {"42", 42},
        {"true", true},
        {"\"abc\"", "abc"},
        {"\"\"", ""},
        {"[1, 2]", json::array({1, 2})},
        {R"({"b": 1, "a": 2})", json::parse(R"({"b": 1, "a": 2})")},
        {"abc", "abc"},
        {"{not json", "{not json"},
    };
    for (const auto& c : cases) {
        const json got = r.execute_command({"JSON.GET", c.text});
        EXPECT_EQ(got, c.value) << "'" << c.text << "'";
        EXPECT_STREQ(got.type_name(), c.value.type_name()) << "'" << c.text << "'";
    }
    // Only the exact spelling JSON.GET is post-processed. Other spellings return the raw text, so
    // "[1, 2]" stays a string and an empty reply is not turned into null.
    EXPECT_EQ(r.execute_command({"json.get", "[1, 2]"}), "[1, 2]");
    EXPECT_EQ(r.execute_command({"Json.Get", ""}), "");
}

TEST_F(KvLink, JsonDocumentReadParsesFirst) {
    RedisObject r = RedisClient("config").connection();
    const json doc = json::parse(R"({"n": null, "null_text": "null", "empty": "", "abc": "abc",
        "list_text": "[1, 2]", "number_text": "42", "obj": {"y": 1, "x": [true]}, "id": 7})");
    EXPECT_EQ(r.json_set("credential", ".", doc), true);
    struct Case {
        std::string path;
        json value;
    };
    // json_get parses the reply and then treats a resulting string as JSON text again: the stored
    // string "42" comes back as the number 42, and the strings "null" and "" both come back as
    // null.
    const std::vector<Case> cases = {
        {"n", nullptr},
        {"null_text", nullptr},
        {"empty", nullptr},
        {"abc", "abc"},
        {"list_text", json::array({1, 2})},
        {"number_text", 42},
        {".obj", doc["obj"]},
        {"id", 7},
    };
    for (const auto& c : cases) {
        const json got = r.json_get("credential", c.path);
        EXPECT_EQ(got, c.value) << c.path;
        EXPECT_STREQ(got.type_name(), c.value.type_name()) << c.path;
    }
    EXPECT_EQ(r.json_get("credential").dump(), doc.dump());
    // A missing document is null, but a missing path inside an existing document, as in the next
    // line, is an error.
    EXPECT_EQ(r.json_get("no-such-document", "id"), nullptr);
    EXPECT_THROW(r.json_get("credential", "site_id"), ResponseError);
    EXPECT_EQ(r.execute_command({"JSON.GET", "credential", "obj"}), doc["obj"]);
    // The direct command parses only once, so the stored empty string stays "" here, while
    // json_get above gives null for the same path.
    EXPECT_EQ(r.execute_command({"JSON.GET", "credential", "empty"}), "");
}

TEST_F(KvLink, JsonWritesAndDeletes) {
    RedisObject r = RedisClient("route").connection();
    // A path below the root cannot create a document; the root "." has to be written first.
    EXPECT_THROW(r.json_set("wan1", ".status", 1), ResponseError);
    EXPECT_EQ(r.json_set("wan1", ".", {{"status", 1}, {"name", "wan1"}}), true);
    EXPECT_EQ(r.json_set("wan1", ".status", 0), true);
    EXPECT_EQ(r.execute_command({"JSON.GET", "wan1"}), json::parse(R"({"status": 0, "name": "wan1"})"));
    EXPECT_EQ(r.json_del("wan1", "name"), 1);
    EXPECT_EQ(r.json_get("wan1"), json::parse(R"({"status": 0})"));
    // Without a path the whole document goes, so the read that follows gives null.
    EXPECT_EQ(r.json_del("wan1"), 1);
    EXPECT_EQ(r.json_get("wan1"), nullptr);
    r.set("text", "x");
    EXPECT_THROW(r.json_get("text", "status"), ResponseError);
}

TEST_F(KvLink, BgsaveGivesNothingWhileAnotherSaveRuns) {
    RedisObject r = RedisClient("ha").connection();
    // At 50 ms per key these 40 keys stretch the later save to about two seconds, long enough for
    // the checks made while it runs.
    for (int i = 0; i < 40; ++i) r.set("k" + std::to_string(i), "v");
    EXPECT_EQ(r.bgsave(), true);
    while (save_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    redis({"CONFIG", "SET", "rdb-key-save-delay", "50000"});  // 50 ms per key
    ASSERT_EQ(redis({"BGSAVE"}).rfind("Background saving started", 0), 0u);
    ASSERT_TRUE(save_running());
    // A save already in progress is reported as an empty optional and not as an exception,
    // whichever argument is passed.
    EXPECT_EQ(r.bgsave(), std::nullopt);
    EXPECT_EQ(r.bgsave(false), std::nullopt);
    // Lifted before the wait below, so later saves run at full speed.
    redis({"CONFIG", "SET", "rdb-key-save-delay", "0"});
    redis({"FLUSHALL"});  // also stops the running save
    // Gives up after 500 rounds of 10 ms, about five seconds, so a save that does not end cannot
    // hang the test.
    for (int i = 0; i < 500 && save_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(KvLink, BgsaveStillReportsConnectionErrors) {
    // A pool made by hand, outside the table, pointing at port 1. The failed connection must
    // surface as an error and not look like the empty result for a running save.
    platform::redis::Pool nowhere({"localhost", 1, 0});
    EXPECT_THROW(RedisObject(nowhere).bgsave(), ConnectionError);
}
