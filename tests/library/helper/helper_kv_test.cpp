// Node identity, uplink state and statistics in the sandbox's Redis.

#include <gtest/gtest.h>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

using library::database::kvlink::RedisClient;
using library::helper::helper::Helper;
using library::helper::helper::json;
using vesk::testing::mysql;
using vesk::testing::sh;

namespace {

// The path "." is the root of the document, so a second put under the same key replaces the
// document whole and drops members it no longer has.
void put(const std::string& pool, const std::string& key, const json& document) {
    RedisClient(pool).connection().json_set(key, ".", document);
}

// The tests leave their documents behind while some begin by expecting none, so they count on
// ServersTest for an empty store at the start.
class KeyValue : public vesk::testing::ServersTest {
protected:
    Helper helper;
};

}  // namespace

TEST_F(KeyValue, NodeIdentityFromTheCredentialDocument) {
    EXPECT_EQ(helper.get_node_id(), std::nullopt);  // no document
    struct Case {
        json value;
        std::optional<long long> id;
    };
    // Whole numbers and text of digits give an id. Zero, empty text, null, fractions and
    // containers mean "no id" and do not throw.
    const std::vector<Case> cases = {
        {12, 12},
        {"12", 12},
        {0, std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {1.5, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        put("config", "credential", {{"node_id", c.value}, {"site_id", 7}, {"sdn_id", "9"}});
        EXPECT_EQ(helper.get_node_id(), c.id) << c.value.dump();
    }
    EXPECT_EQ(helper.get_site_id(), 7);
    EXPECT_EQ(helper.get_sdn_id(), 9);
    // This replaces the whole document, so site_id is gone as well. Text that is no number and a
    // missing member fail with different exceptions.
    put("config", "credential", {{"node_id", "abc"}});
    EXPECT_THROW(helper.get_node_id(), std::invalid_argument);
    EXPECT_THROW(helper.get_site_id(), library::database::kvlink::ResponseError);  // no such member
}

TEST_F(KeyValue, UplinkNameMarkAndId) {
    put("wan", "3", {{"name", "eth1"}, {"mark", 3}});
    // Stored under a key with a leading zero, to tell a look-up by the number 7 from one by the
    // text "07".
    put("wan", "07", {{"name", "eth7"}, {"mark", 7}});
    put("wan", "4", {{"name", ""}, {"mark", 0}});
    put("wan", "5", {{"name", "eth5"}, {"mark", nullptr}});
    put("wan", "6", {{"name", "eth6"}});  // no mark member
    EXPECT_EQ(helper.get_wan_name_by_id(3), "eth1");
    EXPECT_EQ(helper.get_wan_name_by_id("3"), "eth1");
    EXPECT_EQ(helper.get_wan_name_by_id("07"), "eth7");  // found under the second key
    // The number 7 leads to the key "7", which does not exist; nothing connects it with "07". The
    // result is JSON null.
    EXPECT_EQ(helper.get_wan_name_by_id(7), nullptr);
    EXPECT_EQ(helper.get_wan_name_by_id(4), nullptr);  // empty name
    EXPECT_EQ(helper.get_wan_name_by_id(99), nullptr);
    // There is no document "03", so the mark comes from the one stored under "3".
    EXPECT_EQ(helper.get_wan_mark_by_id("03"), 3);
    // A mark of 0, a null mark and a missing one are treated alike: no mark and no exception.
    EXPECT_EQ(helper.get_wan_mark_by_id(4), std::nullopt);
    EXPECT_EQ(helper.get_wan_mark_by_id(5), std::nullopt);
    EXPECT_EQ(helper.get_wan_mark_by_id(6), std::nullopt);
    EXPECT_EQ(helper.get_wan_name_by_id(6), "eth6");
    EXPECT_EQ(helper.get_wan_id_by_name("eth1"), "3");
    // Names are compared with regard to case.
    EXPECT_EQ(helper.get_wan_id_by_name("ETH1"), std::nullopt);
    // An id that cannot be read as a number is a caller's error and throws, whereas a well-formed
    // but unknown id such as 99 just finds nothing.
    for (const json& bad : {json("eth1"), json(nullptr), json::array()}) {
        EXPECT_THROW(helper.get_wan_name_by_id(bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(helper.get_wan_mark_by_id(bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(helper.get_wan_status_by_id(bad), std::invalid_argument) << bad.dump();
    }
}

TEST_F(KeyValue, UplinkNames) {
    EXPECT_EQ(helper.get_wan_names(), json::array());
    EXPECT_EQ(helper.get_wan_id_by_name("eth1"), std::nullopt);
    put("wan", "1", {{"name", "eth1"}, {"mark", 1}});
    put("wan", "2", {{"name", "eth1"}, {"mark", 2}});
    put("wan", "3", {{"name", "100"}, {"mark", 3}});
    put("wan", "4", {{"name", ""}, {"mark", 4}});
    json names = helper.get_wan_names();
    // The names come in no fixed order. In JSON's sort order numbers stand before strings, which
    // puts 100 first.
    std::sort(names.begin(), names.end());
    // Four documents give two names: the repeated "eth1" is listed once and the empty name is left
    // out.
    EXPECT_EQ(names, json::parse(R"([100, "eth1"])"));  // a name of digits reads back as a number
    // The comparison respects the type: the stored "100" reads back as the number 100, so the text
    // finds nothing and the number finds id "3".
    EXPECT_EQ(helper.get_wan_id_by_name("100"), std::nullopt);
    EXPECT_EQ(helper.get_wan_id_by_name(100), "3");
    // One document without a name makes the whole listing fail, unlike a missing mark, which is
    // tolerated.
    put("wan", "5", {{"mark", 5}});
    EXPECT_THROW(helper.get_wan_names(), library::database::kvlink::ResponseError);
}

TEST_F(KeyValue, UplinkStatus) {
    // Empty, null and unknown names count as offline and raise no error.
    EXPECT_FALSE(helper.get_wan_status(""));
    EXPECT_FALSE(helper.get_wan_status(nullptr));
    EXPECT_FALSE(helper.get_wan_status("eth1"));
    EXPECT_TRUE(helper.set_wan_status("eth1", true));
    // The flag is stored as the number 1, not as true.
    EXPECT_EQ(RedisClient("route").connection().json_get("eth1"), json::parse(R"({"status": 1})"));
    EXPECT_TRUE(helper.get_wan_status("eth1"));
    for (const json& offline : {json(0), json(nullptr), json(false)}) {
        EXPECT_TRUE(helper.set_wan_status("eth1", offline));
        EXPECT_FALSE(helper.get_wan_status("eth1")) << offline.dump();
    }
    put("route", "eth2", {{"status", "1"}});
    EXPECT_TRUE(helper.get_wan_status("eth2"));
    // Online means equal to 1, as number or text; another non-zero value such as 2 is offline.
    put("route", "eth2", {{"status", 2}});
    EXPECT_FALSE(helper.get_wan_status("eth2"));

    put("wan", "3", {{"name", "eth1"}, {"mark", 3}});
    EXPECT_FALSE(helper.get_wan_status_by_id(8));
    // The loop above left eth1 offline. The look-up by id goes from "3" to the name eth1 and from
    // there to this status.
    helper.set_wan_status("eth1", 1);
    EXPECT_TRUE(helper.get_wan_status_by_id("3"));
}

TEST_F(KeyValue, NetworkStatisticsAreReturnedAndStored) {
    sh("ip link del vkst0 2>/dev/null");
    ASSERT_EQ(
        sh("ip link add vkst0 type bridge && ip link set vkst0 up && ip addr add 1.1.1.1/32 dev vkst0 && "
           "ip addr add 10.107.2.1/24 dev vkst0")
            .status,
        0);
    const auto record = helper.get_network_statistics(std::nullopt, "");  // the default destination, 1.1.1.1
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 4u);
    // No interface was given, so the name is null while the measured values are still present.
    EXPECT_EQ((*record)["name"], nullptr);
    EXPECT_TRUE((*record)["jitter"].is_number());
    EXPECT_TRUE((*record)["latency"].is_number());
    EXPECT_EQ((*record)["loss"], 0.0);
    const auto keys = RedisClient("wan_stats").connection().keys("*");
    ASSERT_EQ(keys.size(), 1u);
    // npos means that no character other than a digit occurs in the key.
    EXPECT_EQ(keys[0].find_first_not_of("0123456789"), std::string::npos);
    // The stored record must match the returned one member for member.
    EXPECT_EQ(RedisClient("wan_stats").connection().json_get(keys[0]), *record);

    // The address lies in the bridge's subnet but nobody holds it, so no reply arrives. Loss is
    // then 100, latency is null because there is nothing to average, and jitter is 0, as
    // get_jitter gives for an empty list.
    const auto silent = helper.get_network_statistics("vkst0", "10.107.2.9");
    ASSERT_TRUE(silent);
    EXPECT_EQ((*silent)["name"], "vkst0");
    EXPECT_EQ((*silent)["jitter"], 0);
    EXPECT_EQ((*silent)["latency"], nullptr);
    EXPECT_EQ((*silent)["loss"], 100.0);
    sh("ip link del vkst0");
}
