// The VPN tasks: their registrations, what they hand the facade, how runs
// of them overlap and how a false result is answered.

#include "platform/module_loader.hpp"
#include "tasks/taskbase.hpp"
#include "tests/tasks/netjobs/jobs_fixture.hpp"

namespace netjobs_test {
namespace {

TEST_F(JobsTest, VpnRegistrations) {
    // The lookups below go to the task registry of this process, so the module has to be loaded
    // here first; the test starts no worker of its own.
    platform::module_loader::load("tasks.vpnjobs");
    const auto* sync = tasks::taskhub::executer().find("vpn.sync");
    const auto* renew = tasks::taskhub::executer().find("vpn.renew_ca");
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(renew, nullptr);
    // A dynamic_cast on a pointer gives null when the object is not of that type, so these two
    // lines pin the base classes. The ThreadSafe base of the renewal goes with the turn-taking
    // that the last test of the file observes.
    EXPECT_NE(dynamic_cast<const tasks::taskbase::BaseTask*>(sync), nullptr);
    EXPECT_NE(dynamic_cast<const tasks::taskbase::ThreadSafe*>(renew), nullptr);
    // The whole option text is compared, so an added, missing or reordered option fails the test
    // just as a changed number does.
    EXPECT_EQ(platform::json_text::compact(sync->options()),
              R"({"time_limit": 30, "lock_expiry": 5, "publish_response": true, "throws": ["TaskException"]})");
    EXPECT_EQ(platform::json_text::compact(renew->options()),
              R"({"time_limit": 300, "lock_expiry": 10, "publish_response": true, "throws": ["TaskException"]})");
}

TEST_F(JobsTest, VpnTasksHandOnWhatTheFacadeTakes) {
    Answers answers;
    vesk::testing::WorkerProcess worker({"--imports", std::string("tasks.vpnjobs,") + kRecording});

    // vpn.sync: the facade gets nothing of the record, its payload included.
    json answer = run(answers, event_record("vpn.sync", {{"peers", "ignored"}}));
    EXPECT_EQ(answer["payload"]["success"], true);
    auto notes = calls();
    // One facade call leaves two notes, a start and an end. calls() does not empty the list, so
    // the renewal further down brings it to four and its start note sits at index 2.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["op"], "vpn.sync_client_vpn");
    EXPECT_EQ(notes[0]["kwargs"], nullptr);

    // vpn.renew_ca: the whole record.
    const json record = event_record("vpn.renew_ca", {{"reason", "expiry"}});
    answer = run(answers, record);
    EXPECT_EQ(answer["payload"]["success"], true);
    notes = calls();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[2]["op"], "vpn.renew_ca");
    EXPECT_EQ(notes[2]["kwargs"]["id"], record["id"]);
    EXPECT_EQ(notes[2]["kwargs"]["payload"]["data"], record["payload"]["data"]);
    EXPECT_EQ(notes[2]["kwargs"]["created_at"], record["created_at"]);

    // A sync or renewal that did not happen fails the run; so does an error.
    struct Case {
        // `op` is the facade method whose answer is set and `task` the event that is sent; they
        // differ for the sync. `answer` is JSON text or the word "raise", and `text` is a fragment
        // the failure message must contain.
        const char* op;
        const char* task;
        const char* answer;
        const char* text;
    };
    // For a renewal null counts like false: noted() parses "null" to a JSON null and the run still
    // ends with "was not renewed". With "raise" the facade throws, and the text of its exception
    // has to reach the answer.
    for (const Case& c : {Case{"vpn.sync_client_vpn", "vpn.sync", "false", "did not take the peers"},
                          Case{"vpn.renew_ca", "vpn.renew_ca", "false", "was not renewed"},
                          Case{"vpn.renew_ca", "vpn.renew_ca", "null", "was not renewed"},
                          Case{"vpn.renew_ca", "vpn.renew_ca", "raise", "stand-in failed"}}) {
        SCOPED_TRACE(std::string(c.task) + " " + c.answer);
        answer_with(c.op, c.answer);
        answer = run(answers, event_record(c.task));
        EXPECT_EQ(answer["payload"]["success"], false);
        // With 0 as the start position rfind can match only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(failure_text(answer).rfind("retval: ", 0), 0u) << failure_text(answer);
        EXPECT_NE(failure_text(answer).find(c.text), std::string::npos) << failure_text(answer);
    }
    // The failed renewal left no lock behind.
    answer_with("vpn.renew_ca", "true");
    EXPECT_EQ(run(answers, event_record("vpn.renew_ca"))["payload"]["success"], true);
}

TEST_F(JobsTest, RenewalsTakeTurnsWhileASyncRunsBeside) {
    Answers answers;
    vesk::testing::WorkerProcess worker({"--imports", std::string("tasks.vpnjobs,") + kRecording});
    // Each facade call now lasts 1.5 seconds between its two notes, long enough for an overlap, or
    // the lack of one, to show in their order.
    redis({"SET", "test:netjobs:seconds", "1.5"});
    const json first = event_record("vpn.renew_ca");
    const json second = event_record("vpn.renew_ca");
    const json sync = event_record("vpn.sync");
    send(first);
    send(second);
    // The sync is sent only once a renewal is inside the facade. Sent earlier, it could start
    // before the renewal and prove nothing about the lock.
    ASSERT_TRUE(vesk::testing::eventually([] { return !calls().empty(); }));
    send(sync);
    for (const json* record : {&first, &second, &sync})
        EXPECT_EQ(answer_of(answers, *record)["payload"]["success"], true);

    const auto notes = calls();
    const long first_start = position(notes, "vpn.renew_ca", "start");
    const long first_end = position(notes, "vpn.renew_ca", "end");
    // Searching from one past the first start skips the first renewal, whichever of the two
    // records that was.
    const long second_start = position(notes, "vpn.renew_ca", "start", first_start + 1);
    const long sync_start = position(notes, "vpn.sync_client_vpn", "start");
    ASSERT_GE(first_start, 0);
    ASSERT_GE(second_start, 0);
    // A passing list can read renewal start 0, sync start 1, renewal end 2, second renewal start
    // 3: the second start lies after the first end, the sync start before it.
    EXPECT_GT(second_start, first_end) << "the second renewal waited for the first";
    EXPECT_LT(sync_start, first_end) << "the sync did not wait for the renewal's lock";
}

}  // namespace
}  // namespace netjobs_test
