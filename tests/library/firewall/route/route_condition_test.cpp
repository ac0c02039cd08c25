// The fallback test of an uplink: its state in the `route` pool, its stored
// quality in `wan_quality`, and a real measurement through a link of the
// test's own when the stored quality is missing or old.

#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/firewall/helpers/rules.hpp"
#include "tests/library/firewall/route/route_fixture.hpp"
#include "tests/support/held_tap.hpp"
#include "tests/support/sandbox.hpp"

namespace route_test {
namespace {

using library::firewall::helpers::rules::RouteRule;
using vesk::testing::sh;

RouteRule rule_on(int uplink_id, const json& conditions = nullptr) {
    json rule = {{"id", 1}, {"parent_id", 0}, {"interface_type", "cloud"}, {"interface_id", uplink_id}};
    if (!conditions.is_null()) rule["fallback_conditions"] = conditions;
    return RouteRule(rule);
}

json threshold(const char* name, const json& value) {
    return json::array({{{"condition", name}, {"threshold", value}}});
}

std::string shown(const std::optional<bool>& held) {
    return held ? (*held ? "true" : "false") : "nothing";
}

class ConditionTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        uplink(1, "up1", 1);
        uplink(2, "nostate", 2);
        uplink(3, "down3", 3);
        RedisClient("wan").connection().json_set("4", ".", json{{"mark", 4}});  // no name
        uplink_status("up1", 1);
        uplink_status("down3", 0);
    }
};

TEST_F(ConditionTest, NetworkDownFollowsTheUplinkState) {
    Routes routes;
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "false"}, {3, "true"}, {2, "true"}, {4, "true"}, {9, "true"}};
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE("uplink " + std::to_string(id));
        EXPECT_EQ(shown(routes.check_condition("network_down", rule_on(id))), expected);
    }
    EXPECT_EQ(shown(routes.check_condition("latency", rule_on(1, threshold("latency", 1)))), "nothing");
}

TEST_F(ConditionTest, StoredQualityAgainstTheThreshold) {
    struct Case {
        std::string name;
        std::string condition;
        json threshold;
        json stored;  // the document of up1
        std::string expected;
    };
    const long long now = now_seconds();
    const json loss5 = {{"jitter", 2.67}, {"latency", 9}, {"loss", 5}, {"time", now}};
    const std::vector<Case> cases = {
        {"loss at the threshold", "loss", 5, loss5, "true"},
        {"loss below the threshold", "loss", 5.01, loss5, "false"},
        {"threshold as text", "loss", "5", loss5, "true"},
        {"text threshold rounded to two places", "loss", "5.004", loss5, "true"},
        {"number threshold not rounded", "loss", 5.004, loss5, "false"},
        {"halves of the exact value: 2.675 is 2.67", "jitter", "2.675", loss5, "true"},
        {"the same as a number", "jitter", 2.675, loss5, "false"},
        {"value as text, rounded", "loss", 5, json{{"loss", "4.996"}, {"time", now}}, "true"},
        {"document stored as JSON text", "loss", 7,
         json(R"({"jitter": 1, "latency": 2, "loss": 7, "time": )" + std::to_string(now) + "}"), "true"},
    };
    Routes routes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quality("up1", c.stored);
        EXPECT_EQ(shown(routes.check_condition(c.condition,
                                               rule_on(1, threshold(c.condition.c_str(), c.threshold)))),
                  c.expected);
    }

    // Without a threshold, or with one that is no number, nothing is decided.
    quality("up1", loss5);
    EXPECT_ANY_THROW(routes.check_condition("loss", rule_on(1, json::array({{{"condition", "loss"}}}))));
    EXPECT_ANY_THROW(routes.check_condition("loss", rule_on(1, threshold("loss", "five"))));
    // An uplink without a name holds its condition; nothing is measured or stored.
    EXPECT_EQ(shown(routes.check_condition("jitter", rule_on(4, threshold("jitter", 1000)))), "true");
    EXPECT_EQ(vesk::testing::redis({"DBSIZE"}, vesk::testing::kRedisPort, 8), "1");
}

// A tap whose file this test holds open (so its carrier is up), two
// bridge-mode macvlans on it: the uplink here, the measuring destination in
// a namespace of its own that drops every second echo request.
class MeasureTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        tap_ = vesk::testing::HeldTap("rqtap0");
        ASSERT_TRUE(tap_.held());
        const auto made =
            sh("ip link set rqtap0 up && "
               "ip link add rqmv0 link rqtap0 type macvlan mode bridge && "
               "ip link add rqmv1 link rqtap0 type macvlan mode bridge && "
               "ip netns add rqpeer && ip link set rqmv1 netns rqpeer && "
               "ip addr add 198.51.100.1/24 dev rqmv0 && ip link set rqmv0 up && "
               "ip netns exec rqpeer ip addr add 198.51.100.2/24 dev rqmv1 && "
               "ip netns exec rqpeer ip link set rqmv1 up");
        ASSERT_EQ(made.status, 0) << made.output;
        uplink(1, "rqmv0", 1);
    }
    void TearDown() override {
        sh("ip netns del rqpeer; ip link del rqmv0");
        tap_.close();
        RouteTest::TearDown();
    }
    // Every second echo request of the next ones is dropped: 2 of 5, 40 %.
    static void drop_every_second() {
        sh("ip netns exec rqpeer iptables -F INPUT");
        const auto added =
            sh("ip netns exec rqpeer iptables -A INPUT -p icmp --icmp-type echo-request "
               "-m statistic --mode nth --every 2 --packet 1 -j DROP");
        ASSERT_EQ(added.status, 0) << added.output;
    }

    vesk::testing::HeldTap tap_;
};

TEST_F(MeasureTest, MissingEmptyOrOldQualityIsMeasuredAndStored) {
    Routes routes;
    routes.measuring_destination = "198.51.100.2";
    const auto at = [&](const json& limit) {
        return shown(routes.check_condition("loss", rule_on(1, threshold("loss", limit))));
    };

    drop_every_second();
    EXPECT_EQ(at(40), "true");
    const json measured = stored_quality("rqmv0");
    ASSERT_TRUE(measured.is_object()) << measured.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : measured.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"jitter", "latency", "loss", "time"}));
    EXPECT_EQ(measured["loss"], 40);
    EXPECT_NEAR(measured["time"].get<double>(), now_seconds(), 30);

    // The fresh document decides without a new measurement.
    EXPECT_EQ(at(40.01), "false");
    EXPECT_EQ(at(39.99), "true");
    EXPECT_EQ(stored_quality("rqmv0"), measured);

    // An old or an empty document is measured anew; a fresh one is not.
    for (const json& stale :
         {json{{"jitter", 0}, {"latency", 0}, {"loss", 0}, {"time", now_seconds() - 1000}}, json::object()}) {
        SCOPED_TRACE(stale.dump());
        quality("rqmv0", stale);
        drop_every_second();
        EXPECT_EQ(at(40), "true");
        EXPECT_EQ(stored_quality("rqmv0")["loss"], 40);
        EXPECT_NEAR(stored_quality("rqmv0")["time"].get<double>(), now_seconds(), 30);
    }
    const json fresh = {{"jitter", 0}, {"latency", 0}, {"loss", 0}, {"time", now_seconds()}};
    quality("rqmv0", fresh);
    EXPECT_EQ(at(40), "false");
    EXPECT_EQ(stored_quality("rqmv0"), fresh);
}

}  // namespace
}  // namespace route_test
