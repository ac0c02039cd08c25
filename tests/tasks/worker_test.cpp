// The worker of `executer` against the sandbox's Redis: queuing by name,
// results, count-down and expiry, answers on `event_responses`, task locks,
// time limits, crashes, nested waits and redelivery after a killed worker.

#include <gtest/gtest.h>

#include <future>

#include "platform/taskq/singleton.hpp"
#include "tasks/taskhub.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using namespace vesk::testing;
using namespace std::chrono_literals;
using platform::taskq::AsyncResult;
using platform::taskq::SendOptions;
using platform::taskq::TaskFailed;
using tasks::taskhub::executer;

// The fixture starts no worker itself. Each test builds its own WorkerProcess, so it can plant
// keys before the start, or kill and replace the worker half way.
class WorkerTest : public ServersTest {
protected:
    // The base set-up empties the stores first. The stub calls and syslog lines are cleared as
    // well because tests count them, such as one failure line or one restart of mysql, and
    // leftovers would spoil the count.
    void SetUp() override {
        ServersTest::SetUp();
        clear_stub_calls();
        syslog.clear();
    }

    // The record's own id becomes the task id, replacing any id already in the options. That
    // shared id lets a test find the result, the answer and the log line of one run from its
    // record. A record without a text id throws here.
    AsyncResult send(const std::string& name, const json& record, SendOptions options = {}) {
        options.task_id = record["id"].get<std::string>();
        return executer().send_task(name, record, options);
    }

    // The message's run has ended, hooks included, once it is acknowledged.
    static bool all_acknowledged() { return redis({"HLEN", "unacked"}, kRedisPort, 3) == "0"; }

    // Reads the whole list the test tasks write to, oldest entry first as the tests rely on.
    // Entries are split at line ends, and a missing list gives no notes.
    static std::vector<std::string> notes() {
        const std::string text = redis({"LRANGE", "test:log", "0", "-1"});
        std::vector<std::string> lines;
        std::stringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    // The sink is one shared instance that outlives a single test, which is why SetUp clears it.
    SyslogSink& syslog = SyslogSink::instance();
    Answers answers;
};

TEST_F(WorkerTest, RunsATaskByNameAndAnswersItsRecord) {
    WorkerProcess worker;
    const json record = event_record("test.echo", {{"x", 1}});
    AsyncResult handle = send("test.echo", record);
    EXPECT_EQ(handle.get(10), json({{"x", 1}}));
    EXPECT_TRUE(handle.successful());
    EXPECT_EQ(handle.state(), "SUCCESS");

    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    // The answer is an object whose one key is "kwargs"; a second key would fail here.
    ASSERT_EQ(answer->size(), 1u) << answer->dump();
    // Starting from the record that was sent and adding just the success flag makes the comparison
    // cover the whole record, so any other field changed on the way back fails the test.
    json expected = record;
    expected["payload"]["success"] = true;
    EXPECT_EQ((*answer)["kwargs"], expected);
}

TEST_F(WorkerTest, AFailedRunWritesItsFailureLineAndAnswersFalse) {
    WorkerProcess worker;
    const json record = event_record("test.fail");
    AsyncResult handle = send("test.fail", record);
    // get() throws for a failed run, so the line after it is reached only when the run wrongly
    // succeeded. An exception of another type is not caught and fails the test as well.
    try {
        handle.get(10);
        ADD_FAILURE() << "no failure";
    } catch (const TaskFailed& e) {
        EXPECT_EQ(e.result()["exc_type"], "TaskException");
        EXPECT_EQ(e.result()["exc_message"], json::array({"boom"}));
    }
    EXPECT_EQ(handle.state(), "FAILURE");
    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    const json& payload = (*answer)["kwargs"]["payload"];
    EXPECT_EQ(payload["success"], false);
    // The text joins the bare message after "retval: " and the type with the message after "einfo:
    // ", so "boom" appears twice.
    EXPECT_EQ(payload["message"]["text"], "retval: boom, einfo: TaskException: boom");
    EXPECT_EQ(payload["message"]["code"], "E1");
    EXPECT_EQ((*answer)["kwargs"]["status"], "in_progress");

    // The record travels as keyword arguments, so ARGS is empty and KWARGS opens with the record's
    // id. The text stops there, leaving the rest of the record unchecked.
    const std::string line = "    TASKID=" + record["id"].get<std::string>() + "    ARGS=[]    KWARGS={\"id\": ";
    // The log line reaches the sink apart from the result, so it is polled for. The next two
    // checks look once and rely on this wait.
    ASSERT_TRUE(eventually([&] { return syslog.has_line_containing(line); })) << worker.log();
    EXPECT_TRUE(syslog.has_line_containing("    ERR=TaskException: boom"));
    EXPECT_NE(worker.log().find("    ERR=TaskException: boom"), std::string::npos);

    // A task on the plain base writes exactly one failure line too.
    const json plain = event_record("test.plain_fail");
    // wait() returns the outcome of a failed run where get() would throw.
    send("test.plain_fail", plain).wait(10);
    ASSERT_TRUE(answers.of(plain["id"]));
    const std::string plain_line = "    TASKID=" + plain["id"].get<std::string>();
    // The count below needs at least one line to have arrived. Matching by task id keeps the lines
    // of the earlier test.fail run out of it.
    ASSERT_TRUE(eventually([&] { return syslog.has_line_containing(plain_line); }));
    const auto& lines = syslog.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(plain_line) != std::string::npos; }),
              1);
}

// A value in the message's properties is looked at before the one the task declares. A value of
// the wrong type, from either side, means no answer and a logged error, while the run itself goes
// on to its end.
TEST_F(WorkerTest, PublishResponseRules) {
    WorkerProcess worker;
    // The properties go into the message as sent. A null error means that the log is not checked
    // for that case.
    struct Case {
        const char* name;
        const char* task;
        json properties;
        bool answered;
        const char* error;  // in the worker's log
    };
    const std::vector<Case> cases = {
        {"request false wins over declared true", "test.echo", {{"publish_response", false}}, false, nullptr},
        {"request text is no boolean", "test.echo", {{"publish_response", "true"}}, false,
         "Type of requested publish_response field must be boolean!"},
        {"request true passes over a bad declaration", "test.bad_publish", {{"publish_response", true}}, true, nullptr},
        {"declared non-boolean", "test.bad_publish", json::object(), false,
         "Type of publish_response field of the decorator must be boolean!"},
        {"declared nothing", "test.silent", json::object(), false, nullptr},
        {"body result false still succeeds", "test.false_result", json::object(), true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json record = event_record(c.task);
        SendOptions options;
        options.properties = c.properties;
        send(c.task, record, options).wait(10);
        // Acknowledgement comes after the hooks, so from here on an answer has either been sent or
        // will not be. Without this wait a late answer could pass for a missing one.
        ASSERT_TRUE(eventually(all_acknowledged));
        // A case that expects no answer spends its whole wait, hence the short 200 ms. An expected
        // answer returns as soon as it is there and may take up to 5 s.
        const auto answer = answers.of(record["id"], c.answered ? 5000ms : 200ms);
        EXPECT_EQ(answer.has_value(), c.answered);
        if (answer) {
            EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], true);
        }
        if (c.error) {
            EXPECT_TRUE(eventually([&] { return worker.log().find(c.error) != std::string::npos; }));
        }
    }
}

// The body alters the record it was given, yet the answer must carry the event and data that were
// sent, here {"original": true}.
TEST_F(WorkerTest, ARunAnswersUnderItsOwnRecordWhateverTheBodyChanged) {
    WorkerProcess worker;
    const json record = event_record("test.mutate", {{"original", true}});
    send("test.mutate", record).get(10);
    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["kwargs"]["event"], "test.mutate");
    EXPECT_EQ((*answer)["kwargs"]["payload"]["data"], json({{"original", true}}));
}

TEST_F(WorkerTest, CountDownHoldsTheRunAndExpiryDropsIt) {
    WorkerProcess worker;
    // Taken before the send, so the measured time covers the whole count-down. The lower bound of
    // 1400 ms leaves 100 ms of slack under the 1.5 s asked for.
    const auto start = std::chrono::steady_clock::now();
    SendOptions later;
    later.countdown = 1.5;
    AsyncResult delayed = send("test.echo", event_record("test.echo"), later);
    // Held un-acknowledged by the worker while it waits.
    EXPECT_TRUE(eventually([] { return redis({"HLEN", "unacked"}, kRedisPort, 3) == "1"; }));
    delayed.get(10);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

    SendOptions gone;
    // The moment lies one second in the past, so the message has already expired when the worker
    // first sees it.
    gone.expires_at = platform::taskq::Clock::now() - 1s;
    const json expired = event_record("test.sleep");
    AsyncResult dropped = send("test.sleep", expired, gone);
    EXPECT_EQ(dropped.wait(10)["status"], "REVOKED");

    SendOptions expires_while_waiting;
    expires_while_waiting.countdown = 1;
    // Expiry after 0.5 s falls inside the count-down of 1 s, so the message is still good on
    // arrival and must be checked again when its wait is over.
    expires_while_waiting.expires_in = 0.5;
    const json waited = event_record("test.sleep");
    EXPECT_EQ(send("test.sleep", waited, expires_while_waiting).wait(10)["status"], "REVOKED");
    // Both expired messages name test.sleep because that task writes a note when it starts. The
    // earlier test.echo run writes none, so an empty log proves that neither ran.
    EXPECT_TRUE(notes().empty()) << "an expired task ran";
    EXPECT_FALSE(answers.of(expired["id"], 100ms));
    EXPECT_TRUE(eventually(all_acknowledged));
}

TEST_F(WorkerTest, AResultLivesOneSecond) {
    WorkerProcess worker;
    const json record = event_record("test.echo");
    send("test.echo", record).wait(10);
    const std::string key = "celery-task-meta-" + record["id"].get<std::string>();
    // Redis answers -1 for a key without expiry and -2 for a missing key, so the check for more
    // than 0 catches both. The key must be read within the second that it lives.
    const int pttl = std::stoi(redis({"PTTL", key}, kRedisPort, 4));
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 1000);
    // Longer than the full lifetime of 1000 ms, whatever was left of it when PTTL was read.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(redis({"EXISTS", key}, kRedisPort, 4), "0");
}

TEST_F(WorkerTest, AHardTimeLimitKillsTheRunWhichEndsThroughItsHooks) {
    WorkerProcess worker;
    // Thirty seconds is far beyond the task's limit of 2 s, so the run cannot end by itself within
    // the 10 s wait.
    const json record = event_record("test.sleep", {{"seconds", 30}});
    AsyncResult handle = send("test.sleep", record);
    // Seeing the lock first shows that the run has begun, and gives meaning to the later check
    // that the lock is gone.
    ASSERT_TRUE(eventually([] { return redis({"EXISTS", "task_lock:test.sleep"}, kRedisPort, 4) == "1"; }));
    EXPECT_THROW(handle.get(10), TaskFailed);
    EXPECT_EQ(handle.result()["exc_type"], "TimeLimitExceeded");
    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], false);
    EXPECT_NE((*answer)["kwargs"]["payload"]["message"]["text"].get<std::string>().find("Hard time limit (2s) exceeded"),
              std::string::npos);
    EXPECT_EQ(redis({"EXISTS", "task_lock:test.sleep"}, kRedisPort, 4), "0");
    EXPECT_EQ(notes().size(), 1u);  // started, never ended
    // The pool goes on.
    EXPECT_EQ(send("test.echo", event_record("test.echo", {{"after", "kill"}})).get(10), json({{"after", "kill"}}));
}

// A child that dies cannot report its own end, yet the run still gets a stored failure,
// WorkerLostError, and an answer with success false.
TEST_F(WorkerTest, ACrashedChildIsReplacedAndItsRunFails) {
    WorkerProcess worker;
    const json record = event_record("test.crash", {{"crash", true}});
    AsyncResult handle = send("test.crash", record);
    EXPECT_THROW(handle.get(10), TaskFailed);
    EXPECT_EQ(handle.result()["exc_type"], "WorkerLostError");
    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["kwargs"]["payload"]["success"], false);
    // Each get() returns before the next send, so these four runs go one after another. They name
    // the same task without the crash flag, which must now return normally.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(send("test.crash", event_record("test.crash")).get(10), "survived");
}

// Every level of a chain waits for the run below it. Four chains at once therefore need more
// children than the two at start, and a pool that did not grow would leave the waiting runs
// holding all of them until the 60 s ran out.
TEST_F(WorkerTest, NestedWaitsDoNotStarveThePool) {
    WorkerProcess worker;  // starts with 2 children, may grow to 24
    std::vector<std::future<json>> callers;
    // The async policy gives each caller its own thread. With a deferred one the chains would run
    // one by one inside the get() calls below and never compete for children.
    for (int i = 0; i < 4; ++i)
        callers.push_back(std::async(std::launch::async, [this] {
            return send("test.nested", event_record("test.nested", {{"depth", 4}})).get(60);
        }));
    // get() also rethrows what a caller's thread threw, so a timeout or a failed run ends the test
    // here.
    for (auto& caller : callers) EXPECT_EQ(caller.get(), 4);
}

TEST_F(WorkerTest, AMessageOfAKilledWorkerIsDeliveredAgainAfterRestart) {
    auto worker = std::make_unique<WorkerProcess>();
    const json record = event_record("test.sleep", {{"seconds", 1.5}});
    AsyncResult handle = send("test.sleep", record);
    // The start note shows that the message was taken and its run is under way. A kill before that
    // would test a message still in the queue instead.
    ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
    worker->kill();
    // The start-up burst's messages may still wait there for their batched
    // acknowledgement; the killed run's message must be there once.
    const std::string entries_holding =
        "local n = 0 for _, v in ipairs(redis.call('HVALS', KEYS[1])) do "
        "if string.find(v, ARGV[1], 1, true) then n = n + 1 end end return n";
    // The script counts the entries that contain the task id. The last argument of string.find
    // turns patterns off; the hyphens of an id would otherwise be read as pattern characters.
    EXPECT_EQ(redis({"EVAL", entries_holding, "1", "unacked", record["id"].get<std::string>()}, kRedisPort, 3),
              "1");
    // The killed run's lock outlives it until the next start clears it.
    EXPECT_EQ(redis({"EXISTS", "task_lock:test.sleep"}, kRedisPort, 4), "1");

    // The new worker is built before the old object is destroyed, which is harmless to the order
    // of events as the old process was already killed.
    worker = std::make_unique<WorkerProcess>();
    // The handle from before the kill still serves, because the message is delivered again under
    // the same task id.
    EXPECT_TRUE(handle.get(20));
    const auto log = notes();
    // The killed run left a start and no end; the second run adds its own start and end, which
    // makes three notes.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("start", 0), 0u);
    EXPECT_EQ(log[1].rfind("start", 0), 0u);
    EXPECT_EQ(log[2].rfind("end", 0), 0u);
    EXPECT_TRUE(eventually(all_acknowledged));
}

// The leftover lock must be set before the worker is built, as it is the start that clears it. The
// key "unrelated" shows that the locks are removed by name and the database is not simply emptied.
TEST_F(WorkerTest, AWorkerStartClearsLocksAndRestartsTheSqlServerOnce) {
    redis({"SET", "task_lock:test.echo", "left-behind"}, kRedisPort, 4);
    redis({"SET", "unrelated", "kept"}, kRedisPort, 4);
    WorkerProcess worker;
    // Checked without polling, so the constructor must not return before the start-up clearing is
    // done.
    EXPECT_EQ(redis({"EXISTS", "task_lock:test.echo"}, kRedisPort, 4), "0");
    EXPECT_EQ(redis({"GET", "unrelated"}, kRedisPort, 4), "kept");
    EXPECT_EQ(send("test.echo", event_record("test.echo")).get(10), json::object());
    // Children that are replaced or added run no start-up handler again.
    send("test.crash", event_record("test.crash", {{"crash", true}})).wait(10);
    send("test.echo", event_record("test.echo")).wait(10);
    const auto calls = stub_calls();
    // The crash above forces a new child, so a handler run per child would push this count past 1.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl restart mysql"), 1) << ::testing::PrintToString(calls);
}

TEST_F(WorkerTest, TheWorkersLoggersGoToSyslogWithFacilitySyslog) {
    WorkerProcess worker;
    // Facility 5 at information level: priority 5 * 8 + 6.
    EXPECT_TRUE(eventually([&] {
        // Both marks must be on the same line: the priority at its very start, and the logger's
        // text somewhere after it.
        for (const auto& line : syslog.lines())
            if (line.rfind("<46>", 0) == 0 && line.find(" taskq: INFO:celery:") != std::string::npos) return true;
        return false;
    })) << ::testing::PrintToString(syslog.lines());
    EXPECT_NE(worker.log().find("[INFO/MainProcess] "), std::string::npos) << worker.log();
}

TEST_F(WorkerTest, BadMessagesAndUnknownNamesAreDroppedAndTheWorkerGoesOn) {
    WorkerProcess worker;
    // This text has no task id, so there is no result to wait for. That it was dropped shows in
    // the later runs and in the empty queue at the end.
    redis({"LPUSH", "celery", "not json at all"}, kRedisPort, 3);
    platform::taskq::TaskMessage broken;
    broken.id = "broken-body";
    broken.task = "test.echo";
    // A valid message is encoded first and then only its body is spoilt. The envelope stays
    // readable, so the worker knows the id and can store a DecodeError under it.
    json envelope = json::parse(platform::taskq::encode(broken));
    envelope["body"] = "!!!";
    redis({"LPUSH", "celery", envelope.dump()}, kRedisPort, 3);
    // A content type that is no text is refused like any other, not the end
    // of the worker.
    platform::taskq::TaskMessage untyped = broken;
    untyped.id = "untyped";
    json typeless = json::parse(platform::taskq::encode(untyped));
    typeless["content-type"] = 5;
    redis({"LPUSH", "celery", typeless.dump()}, kRedisPort, 3);
    // The message was pushed by hand and not through send_task, so the handle is made from the id
    // alone.
    EXPECT_EQ(AsyncResult(executer(), "broken-body").wait(10)["result"]["exc_type"], "DecodeError");
    AsyncResult unknown = send("no.such.task", event_record("no.such.task"));
    EXPECT_EQ(unknown.wait(10)["result"]["exc_type"], "NotRegistered");
    EXPECT_EQ(send("test.echo", event_record("test.echo", {{"still", "here"}})).get(10), json({{"still", "here"}}));
    // Together with the empty queue below, this shows that no refused message was left held or put
    // back to be delivered again.
    EXPECT_TRUE(eventually(all_acknowledged));
    EXPECT_EQ(redis({"LLEN", "celery"}, kRedisPort, 3), "0");
}

TEST_F(WorkerTest, AWarmShutdownLetsRunsEndAndPutsBackWhatHasNotStarted) {
    WorkerProcess worker;
    AsyncResult running = send("test.sleep", event_record("test.sleep", {{"seconds", 0.5}}));
    SendOptions later;
    // A minute is longer than the test takes, so this message is held by the worker and has not
    // started when the stop comes.
    later.countdown = 60;
    send("test.echo", event_record("test.echo"), later);
    ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
    // Two held messages are the running one and the delayed one. Stopping earlier could find the
    // second still in the queue, and the final count of 1 would prove nothing.
    ASSERT_TRUE(eventually([] { return redis({"HLEN", "unacked"}, kRedisPort, 3) == "2"; }));
    // Waited for from before the stop: a result lives one second, and the
    // worker's exit may take longer than that after the run (a build with
    // the thread checker sleeps a second at every exit).
    auto outcome = std::async(std::launch::async, [&] { return running.wait(10); });
    const int status = worker.stop();
    // The status is that of wait(), so a worker ended by a signal fails here even if its runs were
    // finished.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(outcome.get()["status"], "SUCCESS");
    EXPECT_EQ(notes().size(), 2u);
    // The finished run was acknowledged and the delayed message went back: 2 held become 0, and
    // the queue grows from 0 to 1.
    EXPECT_EQ(redis({"HLEN", "unacked"}, kRedisPort, 3), "0");
    EXPECT_EQ(redis({"LLEN", "celery"}, kRedisPort, 3), "1");
}

// ---- task locks ----

class LockTest : public WorkerTest {};

TEST_F(LockTest, ARunHoldsItsOwnLockForItsTimeLimit) {
    WorkerProcess worker;
    send("test.sleep", event_record("test.sleep", {{"seconds", 1}}));
    ASSERT_TRUE(eventually([] { return redis({"EXISTS", "task_lock:test.sleep"}, kRedisPort, 4) == "1"; }));
    const int pttl = std::stoi(redis({"PTTL", "task_lock:test.sleep"}, kRedisPort, 4));
    // The run sleeps 1 s and its limit is 2 s. A remaining time above 1000 ms shows that the
    // lock's lifetime follows the limit and not the length of the run.
    EXPECT_GT(pttl, 1000);
    EXPECT_LE(pttl, 2000);
    EXPECT_EQ(redis({"KEYS", "task_lock:*"}, kRedisPort, 4), "task_lock:test.sleep");
    EXPECT_TRUE(eventually([] { return redis({"EXISTS", "task_lock:test.sleep"}, kRedisPort, 4) == "0"; }));
}

// Whether two runs started together overlapped, from their start/end notes.
bool overlapped(const std::vector<std::string>& notes) {
    // Notes of start, start, end, end give true, and start, end, start, end give false. Any count
    // other than four also gives false, so check that both runs succeeded first.
    return notes.size() == 4 && notes[0].rfind("start", 0) == 0 && notes[1].rfind("start", 0) == 0;
}

// The first run is under way before the second is sent. The second then starts beside it or waits,
// depending on whether their sets of locks meet.
TEST_F(LockTest, DependenciesExcludeAndRequestedOnesReplaceTheDeclared) {
    WorkerProcess worker;
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        json second_properties;
        bool overlap;
    };
    // The fourth case lists test.locked_b twice and the task's own name as well. Taking a lock
    // once per mention would make the run wait for a lock it already holds.
    const std::vector<Case> cases = {
        {"a names b", "test.locked_b", "test.locked_a", json::object(), false},
        {"both name b", "test.locked_a", "test.locked_c", json::object(), false},
        {"empty request list replaces the declared set", "test.locked_b", "test.locked_a",
         {{"dependencies", json::array()}}, true},
        {"request names b for a task that names nothing", "test.locked_b", "test.sleep",
         {{"dependencies", json::array({"test.locked_b", "test.sleep", "test.locked_b"})}}, false},
        {"same task twice", "test.locked_b", "test.locked_b", json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one worker and one log, and the checks below count notes from zero.
        redis({"DEL", "test:log"});
        AsyncResult first = send(c.first, event_record(c.first, {{"seconds", 0.6}}));
        ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
        SendOptions options;
        options.properties = c.second_properties;
        AsyncResult second = send(c.second, event_record(c.second, {{"seconds", 0.6}}), options);
        // The first outcome is read before waiting for the second, since a result lives for just
        // one second.
        EXPECT_TRUE(first.successful() || first.wait(10)["status"] == "SUCCESS");
        EXPECT_EQ(second.wait(10)["status"], "SUCCESS");
        EXPECT_EQ(overlapped(notes()), c.overlap) << ::testing::PrintToString(notes());
    }
}

TEST_F(LockTest, BadDependencyTypesFailBeforeAnyLock) {
    WorkerProcess worker;
    struct Case {
        const char* task;
        json properties;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"test.sleep", {{"dependencies", "test.locked_b"}}, "Type of requested dependencies field must be list!"},
        {"test.bad_deps", json::object(), "Type of dependencies field of the decorator must be set!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json record = event_record(c.task);
        SendOptions options;
        options.properties = c.properties;
        // The wrong type is reported as a failed run with an ordinary answer, in the same "retval,
        // einfo" form as an error thrown by a body.
        EXPECT_EQ(send(c.task, record, options).wait(10)["status"], "FAILURE");
        const auto answer = answers.of(record["id"]);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["kwargs"]["payload"]["message"]["text"],
                  std::string("retval: ") + c.text + ", einfo: runtime_error: " + c.text);
    }
    // No start note means that the body was never entered, and no key below means that no lock was
    // left behind.
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(redis({"KEYS", "task_lock:*"}, kRedisPort, 4), "");
}

TEST_F(LockTest, ALockOfADeadHolderExpiresAndIsNeverReleasedByAnotherRun) {
    WorkerProcess worker;
    // Left by a run that died: it goes when its time limit runs out.
    redis({"SET", "task_lock:test.echo", "dead-run", "PX", "800"}, kRedisPort, 4);
    const auto start = std::chrono::steady_clock::now();
    send("test.echo", event_record("test.echo")).get(10);
    // The lock had 800 ms to live and was set just before the clock was read, so the bound is 700
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);

    // From here the test process uses the lock functions itself, without the worker. The key's
    // value is the holder's id, and release compares it: "run-2" gets false and changes nothing,
    // "run-1" gets true.
    auto& store = platform::taskq::lock_store(executer());
    platform::taskq::acquire_lock(store, "task_lock:x", "run-1", 5s);
    EXPECT_FALSE(platform::taskq::release_lock(store, "task_lock:x", "run-2"));
    EXPECT_EQ(redis({"GET", "task_lock:x"}, kRedisPort, 4), "run-1");
    EXPECT_TRUE(platform::taskq::release_lock(store, "task_lock:x", "run-1"));
}

}  // namespace
