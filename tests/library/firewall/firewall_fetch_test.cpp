// get_firewall_settings when a settings file is missing: the fetch runs as a
// sub-task of the caller's event in a real task worker.

#include <gtest/gtest.h>

#include <string>

#include "platform/taskq/app.hpp"
#include "tests/library/firewall/firewall_fixture.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace firewall_test {
namespace {

using vesk::testing::event_record;
using vesk::testing::redis;
using vesk::testing::WorkerProcess;

// Both tests leave the antivirus settings file unusable, so get_firewall_settings has to start a
// fetch job, wait for it and then go by its outcome.
class FetchTest : public FirewallTest {
protected:
    // The records add up within a test, one for each fetch job that ran, so their number tells how
    // often a fetch was started.
    static json noted_records() { return vesk::testing::redis_records("test:get_settings"); }
    void write_three_files() {
        write_file(kFirewall, R"({"mode": "statefull"})");
        write_file(kProxy, R"({"active": true})");
        write_file(kIps, R"({"active": true})");
    }
};

TEST_F(FetchTest, AMissingFileFetchesOnceAsASubTaskAndWaits) {
    // The worker has to run before the settings are asked for, since the call waits for a job that
    // only a worker carries out.
    WorkerProcess worker({"--imports", "tests.library.firewall.settings_jobs"});
    write_three_files();  // the antivirus file is missing
    // The answer differs from the files on purpose: ips is active on disk but an empty map here,
    // and the expected "ips": false shows that the fetched values win. The text "false" for
    // antivirus also counts as false.
    site_answer({{"configurations",
                  {{"antivirus", {{"active", "false"}, {"x", 1}}},
                   {"firewall", R"({"mode": "statefull", "ts_enabled": false})"},
                   {"proxy", {{"active", true}}},
                   {"ips", json::object()}}}});
    json caller = event_record("firewall.rebuild");
    // The id is copied before the call because the call rewrites the caller's record: afterwards
    // caller["id"] is the sub-task's id, and the old one is left only as initiator and correlation
    // id.
    const std::string caller_id = caller["id"];
    Firewall firewall;
    const json settings = firewall.get_firewall_settings(caller);
    EXPECT_EQ(
        platform::json_text::compact(settings),
        R"({"mode": "statefull", "ts_enabled": false, "proxy": true, "ips": false, "antivirus": false})");

    const json records = noted_records();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["event"], "system.get_settings");
    EXPECT_EQ(records[0]["initiator_event_id"], caller_id);
    EXPECT_EQ(records[0]["correlation_id"], caller_id);
    EXPECT_EQ(records[0]["id"], caller["id"]);  // the caller's record was derived in place
    EXPECT_EQ(request_paths(), std::vector<std::string>{"GET /sites/7"});

    // A fetch that reports failure gives an empty map and reads nothing.
    fs::remove(kAntivirus);
    cloud_.on("GET", "/sites/7", CannedReply{404, "{}"});
    json second = event_record("firewall.rebuild");
    EXPECT_EQ(firewall.get_firewall_settings(second), json::object());
    EXPECT_EQ(noted_records().size(), 2u);
}

TEST_F(FetchTest, ANonFileCountsAsMissingAndAnEmptyCallerIsFresh) {
    WorkerProcess worker({"--imports", "tests.library.firewall.settings_jobs"});
    write_three_files();
    // create_directory makes just the last part of the path, so the parent folder has to exist
    // already.
    fs::create_directory(kAntivirus);  // not a regular file
    cloud_.on("GET", "/sites/7", CannedReply{404, "{}"});
    json caller = json::object();
    Firewall firewall;
    EXPECT_EQ(firewall.get_firewall_settings(caller), json::object());
    const json records = noted_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["initiator_event_id"], "") << records[0].dump();
    // An empty caller is not filled in, unlike the event record in the test above, which takes on
    // the sub-task's id.
    EXPECT_EQ(caller, json::object());
}

}  // namespace
}  // namespace firewall_test
