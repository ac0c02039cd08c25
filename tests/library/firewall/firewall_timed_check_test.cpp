// The timed rule check: a firewall rebuild, run by a real task worker, at
// every check while a scheduled rule is inside its window, once more when
// the window has closed, and none otherwise.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/taskq/app.hpp"
#include "tests/library/firewall/selection_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace firewall_test {
namespace {

using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

inline constexpr const char* kInfoLog = "/var/log/VESK/worker/info.log";

class TimedCheck : public SelectionTest {
protected:
    void SetUp() override {
        SelectionTest::SetUp();
        // The check's outcome is written as info lines.
        write_file("/etc/vesk/log_settings.json", R"({"log_level": "debug"})");
        write_file(kDevices, platform::json_text::compact(configuration()));
        // A port forward from 10:00 to 11:00 on Mondays, and a rule with no
        // schedule beside it.
        rule_file(json::array({rule(1, "user", 12, "ip", "8.8.8.8"), forward(2, "M@10:00-11:00")}));
        redis({"SET", "test:rebuild_result", R"({"rebuilt": 1})"});
        info_before_ = log_lines(kInfoLog).size();
    }

    // The records the stand-in rebuild ran with, oldest first.
    static std::vector<json> rebuilds() { return vesk::testing::redis_records("test:rebuild"); }
    static json stored_state() {
        return library::database::kvlink::RedisClient("config").connection().get("firewall_timed_check");
    }
    // How many "Firewall Reload Check" info lines since the test began say `text`.
    int said(const std::string& text) const {
        const auto lines = log_lines(kInfoLog);
        int count = 0;
        for (std::size_t n = std::min(info_before_, lines.size()); n < lines.size(); ++n)
            if (lines[n].find("INFO | Firewall Reload Check: " + text) != std::string::npos) ++count;
        return count;
    }
    // A check with a fresh caller record at `hour`:`minute` UTC on Monday.
    json check_at(Firewall& firewall, int hour, int minute) {
        clock_at(monday_at(hour, minute), "UTC");
        json caller = event_record("firewall.timed_check", {{"internal", false}, {"proxy", true}});
        last_caller_id_ = caller["id"];
        return firewall.timed_check(caller);
    }

    std::string last_caller_id_;
    std::size_t info_before_ = 0;
};

TEST_F(TimedCheck, EveryCheckInsideTheWindowThenOneAfterItThenNone) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_jobs"});
    Firewall firewall;
    EXPECT_EQ(check_at(firewall, 10, 30), json({{"rebuilt", 1}}));
    ASSERT_EQ(rebuilds().size(), 1u);
    const json first = rebuilds()[0];
    EXPECT_EQ(first["event"], "firewall.rebuild");
    EXPECT_EQ(first["initiator_event_id"], last_caller_id_);
    EXPECT_EQ(first["correlation_id"], last_caller_id_);
    // The payload is fixed, whatever the calling event carried.
    EXPECT_EQ(platform::json_text::compact(first["payload"]["data"]),
              R"({"internal": true, "proxy": false})");
    EXPECT_EQ(stored_state(), "true");

    // Still inside the window: again, with this check's event as parent.
    redis({"SET", "test:rebuild_result", "false"});
    EXPECT_EQ(check_at(firewall, 10, 59), json(false));  // the rebuild's own result
    ASSERT_EQ(rebuilds().size(), 2u);
    EXPECT_EQ(rebuilds()[1]["initiator_event_id"], last_caller_id_);
    EXPECT_EQ(said("Timed rule active. Refreshing"), 2);

    // The window has closed since: one rebuild takes the rule out.
    redis({"SET", "test:rebuild_result", R"({"rebuilt": 3})"});
    EXPECT_EQ(check_at(firewall, 11, 1), json({{"rebuilt", 3}}));
    ASSERT_EQ(rebuilds().size(), 3u);
    EXPECT_EQ(platform::json_text::compact(rebuilds()[2]["payload"]["data"]),
              R"({"internal": true, "proxy": false})");
    EXPECT_EQ(said("Timed rule window closed. Refreshing"), 1);
    EXPECT_EQ(stored_state(), "false");

    // And no more after that.
    EXPECT_EQ(check_at(firewall, 11, 30), json(false));
    EXPECT_EQ(check_at(firewall, 23, 0), json(false));
    EXPECT_EQ(rebuilds().size(), 3u);
    EXPECT_EQ(said("No timed rule active. Not Refreshing"), 2);
}

TEST_F(TimedCheck, NothingScheduledSendsNoTask) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_jobs"});
    rule_file(json::array({rule(1, "user", 12, "ip", "8.8.8.8"), forward(2, "T")}));
    Firewall firewall;
    EXPECT_EQ(check_at(firewall, 10, 30), json(false));
    EXPECT_EQ(said("No timed rule active. Not Refreshing"), 1);
    EXPECT_EQ(said("Timed rule active. Refreshing"), 0);
    EXPECT_EQ(stored_state(), "false");
    // Nothing reached the queue: the stand-in never ran.
    EXPECT_TRUE(rebuilds().empty());
}

TEST_F(TimedCheck, AFailedRebuildRaisesAndIsRequestedAgain) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_jobs"});
    Firewall firewall;
    EXPECT_EQ(check_at(firewall, 10, 30), json({{"rebuilt", 1}}));

    // The window closes, and the rebuild that would take the rule out fails.
    redis({"SET", "test:rebuild_fails", "1"});
    EXPECT_ANY_THROW(check_at(firewall, 11, 5));
    EXPECT_EQ(rebuilds().size(), 2u);
    EXPECT_EQ(stored_state(), "true");  // as it was

    redis({"DEL", "test:rebuild_fails"});
    EXPECT_EQ(check_at(firewall, 11, 10), json({{"rebuilt", 1}}));
    EXPECT_EQ(rebuilds().size(), 3u);
    EXPECT_EQ(said("Timed rule window closed. Refreshing"), 2);
    EXPECT_EQ(stored_state(), "false");
    EXPECT_EQ(check_at(firewall, 11, 15), json(false));
    EXPECT_EQ(rebuilds().size(), 3u);

    // Inside a window a failure raises too, and nothing is stored.
    redis({"SET", "test:rebuild_fails", "1"});
    EXPECT_ANY_THROW(check_at(firewall, 10, 0));
    EXPECT_EQ(stored_state(), "false");
}

TEST_F(TimedCheck, ASelectionErrorSendsNothing) {
    WorkerProcess worker({"--imports", "tests.library.firewall.rebuild_jobs"});
    write_file(kRuleFile, "[{");
    Firewall firewall;
    EXPECT_ANY_THROW(check_at(firewall, 10, 30));
    EXPECT_TRUE(rebuilds().empty());
    EXPECT_TRUE(stored_state().is_null());
}

}  // namespace
}  // namespace firewall_test
