// The route manager's rebuild and its missing-file request, with a real task
// worker running stand-ins of the routing tasks (route_jobs.cpp). The
// routing script runs in the sandbox's network, where this test runs alone.

#include <gtest/gtest.h>

#include <string>

#include "tests/library/firewall/route/route_fixture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace route_test {
namespace {

using vesk::testing::event_record;
using vesk::testing::read_file;
using vesk::testing::redis;
using vesk::testing::sh;
using vesk::testing::WorkerProcess;

json entry(int id, long long mark, const char* source_type, const json& source_id) {
    return {{"rule_id", id},
            {"parent_id", 0},
            {"source_type", source_type},
            {"source_id", source_id},
            {"destination_type", nullptr},
            {"destination_id", nullptr},
            {"interface_type", "cloud"},
            {"interface_id", 1},
            {"fallback_conditions", nullptr},
            {"modules", nullptr},
            {"mark", mark}};
}

json selection_with(const char* bucket, const json& one) {
    json selection = json::object();
    for (const char* name : library::firewall::route::kBuckets) selection[name] = json::array();
    selection[bucket].push_back(one);
    return selection;
}

class RecreateTest : public RouteTest {
protected:
    void TearDown() override {
        sh(kFlushScript);
        RouteTest::TearDown();
    }
    static json noted() { return vesk::testing::redis_records("test:route"); }
    static void answer_selection(const json& selection) {
        redis({"SET", "test:route_selection", platform::json_text::compact(selection)});
    }
    static std::string mangle() { return sh("iptables -t mangle -S VESK_ROUTES").output; }
};

TEST_F(RecreateTest, SelectsBacksUpFlushesAppliesAndRollsBack) {
    WorkerProcess worker({"--imports", "tests.library.firewall.route.route_jobs"});
    Routes routes;

    // A first rebuild: the selection, then the flush, chained from the caller.
    answer_selection(selection_with("ip", entry(1, 3, "ip", "198.51.100.2")));
    json caller = event_record("route.recreate_rules");
    const std::string caller_id = caller["id"];
    EXPECT_TRUE(routes.recreate_rules(caller));
    json records = noted();
    ASSERT_EQ(records.size(), 2u) << records.dump();
    EXPECT_EQ(records[0]["event"], "route.get_active_rules");
    EXPECT_EQ(records[0]["initiator_event_id"], caller_id);
    EXPECT_EQ(records[0]["payload"]["data"], json::object());
    EXPECT_EQ(records[1]["event"], "route.flush_current_ruleset");
    EXPECT_EQ(records[1]["initiator_event_id"], records[0]["id"]);
    EXPECT_EQ(records[1]["id"], caller["id"]);
    const std::string good_script = read_file(kScript);
    const std::string good_rules = mangle();
    EXPECT_NE(good_rules.find("-s 198.51.100.2/32"), std::string::npos) << good_rules;

    // A selection whose script fails (a set that does not exist): the
    // failed script is kept aside, the one in force before comes back and runs.
    answer_selection(selection_with("user", entry(2, 4, "user", "99")));
    json second = event_record("route.recreate_rules");
    EXPECT_FALSE(routes.recreate_rules(second));
    EXPECT_NE(read_file(kFailCopy).find("u_99"), std::string::npos);
    EXPECT_EQ(read_file(kBackup), good_script);
    EXPECT_EQ(read_file(kScript), good_script);
    EXPECT_EQ(mangle(), good_rules);
    EXPECT_EQ(noted().size(), 4u);

    // A failing selection: raised, no flush sent, the script as it was.
    redis({"SET", "test:route_fail", "1"});
    json third = event_record("route.recreate_rules");
    EXPECT_ANY_THROW(routes.recreate_rules(third));
    records = noted();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[4]["event"], "route.get_active_rules");
    EXPECT_EQ(read_file(kScript), good_script);
    EXPECT_EQ(mangle(), good_rules);
}

TEST_F(RecreateTest, AMissingRuleFileIsRequestedOnceAndThenRead) {
    WorkerProcess worker({"--imports", "tests.library.firewall.route.route_jobs"});
    uplink(1, "up1", 3);
    redis({"SET", "test:route_rules",
           R"([{"id": 4, "parent_id": 0, "source_type": "ip", "source_id": "10.0.0.4", )"
           R"("interface_type": "cloud", "interface_id": 1}])"});
    Routes routes;
    json caller = event_record("route.get_active_rules");
    const std::string caller_id = caller["id"];
    const json selection = routes.get_active_rules(caller);
    EXPECT_EQ(platform::json_text::compact(bucket_ids(selection)), R"({"ip": [4]})");
    json records = noted();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "route.request_rules");
    EXPECT_EQ(records[0]["initiator_event_id"], caller_id);

    // With the file there, nothing is requested.
    routes.get_active_rules(caller);
    EXPECT_EQ(noted().size(), 1u);
}

}  // namespace
}  // namespace route_test
