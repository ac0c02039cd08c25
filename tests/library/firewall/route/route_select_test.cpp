// Which route rules are in force: the fallback, time, presence and bucket
// gates against real uplink, state and quality documents in Redis, devices
// and interfaces in MariaDB and the devices configuration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/firewall/helpers/module.hpp"
#include "tests/library/firewall/route/route_fixture.hpp"
#include "tests/support/servers.hpp"

namespace route_test {
namespace {

using library::firewall::helpers::module::set_time_source;
using library::firewall::helpers::module::TimeSource;

// Monday 14 December 2026, 10:00 UTC.
constexpr std::time_t kMonday10 = 1797242400;

// Sets up the node the rules are judged against: uplinks 1 and 2 are up, uplink 3 is down, and the
// database and the devices configuration hold the ids that rules may name. The expected results
// below rest on these exact values, so a change here can shift cases that do not mention it.
class SelectTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        // The fixed clock falls on a Monday inside the 09:00-11:00 window, which the time cases
        // need, and the explicit UTC keeps the host's own zone from moving it.
        set_time_source(TimeSource{[] { return kMonday10; }, "UTC"});
        uplink(1, "up1", 1);
        uplink(2, "up2", 2);
        uplink(3, "down3", 3);
        uplink_status("up1", 1);
        uplink_status("up2", 1);
        uplink_status("down3", 0);
        // Only up1 gets a quality document, so a loss condition on uplink 3 has no figure to
        // compare, which rule 100 relies on. The values sit at the edge of the thresholds: loss 5
        // meets a threshold of 5 (rule 31 steps aside), while jitter 12.5 stays below 12.51 (rule
        // 33 is kept).
        quality("up1", json{{"jitter", 12.5}, {"latency", 30}, {"loss", 5}, {"time", now_seconds()}});
        vesk::testing::mysql(
            "INSERT INTO device (mac, ip) VALUES ('02:00:00:00:00:01', '10.1.0.5'), "
            "('02:00:00:00:00:02', '10.1.0.6')");
        // Interface 11 alone resolves to a network for a rule. Interface 12 has an empty network
        // and 13 has a network but the type lan, so rules 78 and 79 are left out for different
        // reasons.
        vesk::testing::mysql(
            "INSERT INTO network_interfaces (id, name, type, network) VALUES "
            "(11, 'br0', 'bridge', '192.168.10.0/24'), (12, 'vlan12', 'vlan', ''), "
            "(13, 'eth9', 'lan', '172.20.0.0/16')");
        // User 5 and group 8 have an address each. User 6 is absent on purpose: rule 83 names it
        // and must drop out.
        devices_config(json{{"5", json::array({"10.1.0.5"})}}, json{{"8", json::array({"10.1.0.6"})}});
    }
    void TearDown() override {
        // The time source is set by a free function, not held by the fixture, so without this
        // reset the fixed Monday would outlive the test.
        set_time_source({});
        RouteTest::TearDown();
    }

    // Passes the rules through the rule file and asks a new Routes object, so nothing kept in an
    // object carries over from one call to the next. The result is an object with one list per
    // bucket.
    json select(const json& rules) {
        rule_file(rules);
        Routes routes;
        json caller = json::object();
        return routes.get_active_rules(caller);
    }
};

// A rule on uplink 1 with source ip 10.9.0.1 unless `changes` say otherwise.
json rule(int id, int parent, const json& changes = json::object()) {
    json base = {{"id", id},
                 {"parent_id", parent},
                 {"source_type", "ip"},
                 {"source_id", "10.9.0.1"},
                 {"interface_type", "cloud"},
                 {"interface_id", 1}};
    // A null in `changes` is stored as a JSON null and does not remove the key; rules 80 and 81
    // use this to have no source type.
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

json condition(const char* name, const json& threshold = nullptr) {
    json entry = {{"condition", name}};
    // Without a threshold the key is absent rather than null. A threshold may be a number or a
    // numeric string, as "12.51" in rule 33.
    if (!threshold.is_null()) entry["threshold"] = threshold;
    return json::array({entry});
}

struct Case {
    std::string name;
    json rules;
    std::string expected;  // bucket_ids of the selection
};

// A rule whose fallback condition holds steps aside, and its children are then judged by their own
// uplinks. With uplink 3 down, network_down takes out rule 10; child 11 on uplink 1 comes in, 12
// on uplink 3 does not, and 12 in turn lets 13 on uplink 2 through. Under an active parent such as
// rule 20, the plain child 21 stays out, while 22 with its own condition is kept. File order
// counts: 41 stands before its parent 40, still finds it active and is dropped.
TEST_F(SelectTest, GatesAndBuckets) {
    // An empty condition list differs from none at all: a top-level rule with this list is not
    // selected, while one without the key is.
    const json none = json::array();
    // The braces around the rules give a JSON array, because the elements are objects and not key
    // and value pairs. User ids depend on their JSON type: "5" finds the user and the number 5
    // (rule 75) does not. Rule 80 has neither source nor destination and drops out; 81 has a
    // destination only and lands in no_source. Rule 50 stays although the measured latency of 30
    // exceeds its threshold of 1. Modules may also arrive as JSON text, as in rule 63.
    const std::vector<Case> cases = {
        {"interface source without conditions",
         {rule(1, 0, {{"source_type", "interface"}, {"source_id", "eth2"}})},
         R"({"interface": [1]})"},
        {"top-level rule with an empty condition list", {rule(1, 0, {{"fallback_conditions", none}})}, "{}"},
        {"parent down: children judged by their own uplinks",
         {rule(10, 0, {{"fallback_conditions", condition("network_down")}, {"interface_id", 3}}),
          rule(11, 10), rule(12, 10, {{"interface_id", 3}}), rule(13, 12, {{"interface_id", 2}}),
          rule(14, 12, {{"interface_id", 3}})},
         R"({"ip": [11, 13]})"},
        {"parent up: plain child out, child with a condition beside it",
         {rule(20, 0, {{"fallback_conditions", condition("network_down")}}), rule(21, 20),
          rule(22, 20, {{"fallback_conditions", condition("loss", 1)}})},
         R"({"ip": [20, 22]})"},
        {"child with a holding condition under an inactive parent",
         {rule(30, 0, {{"fallback_conditions", condition("network_down")}, {"interface_id", 3}}),
          rule(31, 30, {{"fallback_conditions", condition("loss", 5)}}), rule(32, 31, {{"interface_id", 2}}),
          rule(33, 30, {{"fallback_conditions", condition("jitter", "12.51")}})},
         R"({"ip": [32, 33]})"},
        {"a child listed before its parent finds it active",
         {rule(41, 40),
          rule(40, 0, {{"fallback_conditions", condition("network_down")}, {"interface_id", 3}})},
         "{}"},
        {"latency or no condition key passes",
         {rule(50, 0, {{"fallback_conditions", condition("latency", 1)}}),
          rule(51, 0, {{"fallback_conditions", json::array({{{"threshold", 1}}})}}),
          rule(52, 50, {{"fallback_conditions", condition("latency", 1)}})},
         R"({"ip": [50, 51, 52]})"},
        {"time windows",
         {rule(60, 0, {{"modules", {{"time", "M@09:00-11:00"}}}}),
          rule(61, 0, {{"modules", {{"time", "T"}}}}), rule(62, 0, {{"modules", {{"limit", 3}}}}),
          rule(63, 0, {{"modules", R"({"time": "X@09:30-10:30"})"}})},
         R"({"ip": [60, 62, 63]})"},
        {"sources and destinations",
         {rule(70, 0), rule(71, 0, {{"destination_type", "application"}, {"destination_id", "ssh"}}),
          rule(72, 0, {{"source_type", "device"}, {"source_id", "02:00:00:00:00:01"}}),
          rule(73, 0, {{"source_type", "device"}, {"source_id", "02:00:00:00:00:99"}}),
          rule(74, 0, {{"source_type", "user"}, {"source_id", "5"}}),
          rule(75, 0, {{"source_type", "user"}, {"source_id", 5}}),
          rule(76, 0, {{"source_type", "group"}, {"source_id", "8"}}),
          rule(77, 0, {{"source_type", "network"}, {"source_id", "11"}}),
          rule(78, 0, {{"source_type", "network"}, {"source_id", 12}}),
          rule(79, 0, {{"source_type", "network"}, {"source_id", 13}}),
          rule(80, 0, {{"source_type", nullptr}}),
          rule(81, 0, {{"source_type", nullptr}, {"destination_type", "ip"}, {"destination_id", "1.2.3.4"}}),
          rule(82, 0, {{"source_type", "application"}}),
          rule(83, 0, {{"destination_type", "user"}, {"destination_id", "6"}}),
          rule(84, 0, {{"destination_type", "group"}, {"destination_id", "8"}}),
          rule(85, 0, {{"destination_type", "network"}, {"destination_id", 12}})},
         R"({"no_source": [81], "ip": [70, 71, 84], "device": [72], "user": [74], "group": [76], )"
         R"("network": [77]})"},
        {"refused rules and broken schedules are left out alone",
         {rule(90, 0), json{{"id", 91}}, rule(92, 0, {{"interface_type", "Cloud"}}),
          rule(93, 0, {{"modules", {{"time", "Q@99"}}}}), rule(94, 0)},
         R"({"ip": [90, 94]})"},
        {"an uplink that cannot be measured holds its condition",
         {rule(100, 0, {{"fallback_conditions", condition("loss", 5)}, {"interface_id", 3}}),
          rule(101, 100, {{"interface_id", 2}}), rule(102, 0)},
         R"({"ip": [101, 102]})"},
        {"a rule whose gates meet an unreadable value is left out alone",
         {rule(110, 0, {{"fallback_conditions", "[5]"}}), rule(111, 0),
          rule(112, 0, {{"source_type", "network"}, {"source_id", "x12"}}),
          rule(113, 0, {{"destination_type", "network"}, {"destination_id", "x12"}}), rule(114, 0)},
         R"({"ip": [111, 114]})"},
    };
    // All cases share one test because the check after the loop counts the error lines they leave
    // together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json selection = select(c.rules);
        // The expected text is parsed and written again so that its spacing does not count. Empty
        // buckets do not appear in bucket_ids, hence "{}" where nothing is selected.
        EXPECT_EQ(platform::json_text::compact(bucket_ids(selection)),
                  platform::json_text::compact(json::parse(c.expected)));
    }
    // The two refusals, the broken schedule and the three unreadable values
    // each left a line naming their rule.
    std::vector<std::string> left_out;
    for (const auto& line : new_errors())
        if (line.find("routes.get_active_rules") != std::string::npos) left_out.push_back(line);
    // Rules that an ordinary gate drops, such as 73 with its unknown device, must leave no line,
    // or the count would exceed six. The assertion stops the test here because the loop below
    // indexes up to left_out[5].
    ASSERT_EQ(left_out.size(), 6u);
    const char* unreadable[] = {"route rule 110 left out: ", "route rule 112 left out: ",
                                "route rule 113 left out: "};
    // The first three lines belong to rules 91, 92 and 93, whose case stands earlier in the table.
    // Reordering those two cases would break the offset of 3.
    for (std::size_t n = 0; n < 3; ++n)
        EXPECT_NE(left_out[3 + n].find(unreadable[n]), std::string::npos) << left_out[3 + n];
}

TEST_F(SelectTest, EntriesCarryTheRewritesInFieldOrder) {
    const json selection =
        select(json::array({rule(1, 0,
                                 {{"source_type", "device"},
                                  {"source_id", "02:00:00:00:00:01"},
                                  {"destination_type", "network"},
                                  {"destination_id", "11"}}),
                            rule(2, 0,
                                 {{"source_type", "network"},
                                  {"source_id", 11},
                                  {"destination_type", "device"},
                                  {"destination_id", "02:00:00:00:00:02"},
                                  {"fallback_conditions", R"([{"condition": "latency"}])"}})}));
    // Comparing text rather than JSON values pins the order of the fields, and shows that
    // conditions and modules the rule did not set come out as null.
    EXPECT_EQ(
        platform::json_text::compact(selection["device"]),
        R"([{"rule_id": 1, "parent_id": 0, "source_type": "ip", "source_id": "10.1.0.5", )"
        R"("destination_type": "network", "destination_id": "192.168.10.0/24", "interface_type": "cloud", )"
        R"("interface_id": 1, "fallback_conditions": null, "modules": null, "mark": 1}])");
    // The conditions went in as a JSON string and come out as a list. The mark is 1 for rule 2 as
    // well, so it does not follow the rule id.
    EXPECT_EQ(
        platform::json_text::compact(selection["network"]),
        R"([{"rule_id": 2, "parent_id": 0, "source_type": "ip", "source_id": "192.168.10.0/24", )"
        R"("destination_type": "ip", "destination_id": "10.1.0.6", "interface_type": "cloud", )"
        R"("interface_id": 1, "fallback_conditions": [{"condition": "latency"}], "modules": null, "mark": 1}])");
}

TEST_F(SelectTest, PresenceGatesWithoutUsersGroupsOrDevices) {
    // Removes what SetUp stored, so that rules 1 to 4 find no user, group or device. They must
    // drop out without an exception, leaving rule 5 selected.
    fs::remove(policy_test::kDevices);
    vesk::testing::mysql("DELETE FROM device");
    const json selection = select(json::array(
        {rule(1, 0, {{"source_type", "user"}, {"source_id", "5"}}),
         rule(2, 0, {{"destination_type", "user"}, {"destination_id", "5"}}),
         rule(3, 0, {{"destination_type", "group"}, {"destination_id", "8"}}),
         rule(4, 0, {{"destination_type", "device"}, {"destination_id", "02:00:00:00:00:01"}}), rule(5, 0)}));
    EXPECT_EQ(platform::json_text::compact(bucket_ids(selection)), R"({"ip": [5]})");
}

TEST_F(SelectTest, FileShapes) {
    // An empty object counts as no rules just like an empty list, and every bucket is still
    // present as an empty list.
    for (const char* text : {"[]", "{}"}) {
        SCOPED_TRACE(text);
        policy_test::write_file(kRuleFile, text);
        Routes routes;
        json caller = json::object();
        const json selection = routes.get_active_rules(caller);
        EXPECT_EQ(platform::json_text::compact(selection),
                  R"({"no_source": [], "ip": [], "device": [], "user": [], "group": [], "interface": [], )"
                  R"("network": []})");
    }
    Routes routes;
    json caller = json::object();
    // An object with members is no rule list and must throw, as must the truncated text below;
    // neither may pass for an empty selection.
    policy_test::write_file(kRuleFile, R"({"a": 1})");
    EXPECT_ANY_THROW(routes.get_active_rules(caller));
    policy_test::write_file(kRuleFile, "[1,");
    EXPECT_ANY_THROW(routes.get_active_rules(caller));
}

TEST_F(SelectTest, TheRuleDocumentComesFromTheManagersEndpoint) {
    const std::string rules = R"([{"id": 1, "parent_id": 0, "interface_type": "cloud", "interface_id": 1}])";
    cloud_.on("GET", "/qos", vesk::testing::CannedReply{200, rules});
    cloud_.on("GET", "/routes", vesk::testing::CannedReply{200, "[]"});
    Routes routes;
    EXPECT_EQ(routes.endpoint, "/qos");  // the installation's default
    routes.request_rules();
    // The stored document is compared as JSON, so its formatting is left open here.
    EXPECT_EQ(json::parse(vesk::testing::read_file(kRuleFile)), json::parse(rules));
    // Changing the member on the same object is enough: the next request goes to the new path and
    // its answer replaces the file.
    routes.endpoint = "/routes";
    routes.request_rules();
    EXPECT_EQ(vesk::testing::read_file(kRuleFile), "[]");
    // The exact list also proves that each request_rules call makes one GET and nothing more.
    EXPECT_EQ(request_paths(), (std::vector<std::string>{"GET /qos", "GET /routes"}));
}

}  // namespace
}  // namespace route_test
