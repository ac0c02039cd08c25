// The base classes' hooks called directly, the way the worker calls them.

#include "tasks/taskbase.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tasks/taskhub.hpp"
#include "tests/support/secret_names.hpp"
#include "tests/tasks/worker_fixture.hpp"

namespace {

using namespace vesk::testing;
using namespace tasks::taskbase;
using platform::taskq::Request;
using platform::taskq::RunScope;

// Calls the failure line writer and the after_return, lock_tasks and unlock_tasks hooks directly,
// with no worker between. A hook test declares a task on the shared executer, builds a request for
// the same task name and opens a RunScope over both before it calls a hook. The results are then
// read from outside: captured standard output, the answer found under the record's id, or the lock
// keys in redis.
class TaskbaseTest : public ServersTest {
protected:
    template <typename Base>
    Base& declare(const std::string& name, json options) {
        // The tests call only the hooks, so the body does nothing; what matters is the name and
        // the options, such as time_limit.
        return tasks::taskhub::executer().task<Base>(
            name, [](json&) { return nullptr; }, std::move(options));
    }
    Request request(const std::string& task, json properties = json::object()) {
        Request r;
        r.id = "id-1";
        r.task = task;
        r.properties = std::move(properties);
        r.run_token = "run-1";
        return r;
    }
    Answers answers;
};

TEST_F(TaskbaseTest, TheFailureLineHoldsIdArgumentsAndDetailsWithSecretsMasked) {
    ::testing::internal::CaptureStdout();
    // The key sits two levels down, under payload and data, so masking has to descend into nested
    // objects. The harmless name beside it must come through as it is.
    write_failure_line("id-1", json::array({1}),
                       {{"payload", {{"data", {{"private_key", "k"}, {"name", "wg0"}}}}}},
                       "TaskException: boom");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "    TASKID=id-1    ARGS=[1]    KWARGS={\"payload\": {\"data\": {\"private_key\": \"********\", "
        "\"name\": \"wg0\"}}}    ERR=TaskException: boom\n");
}

TEST_F(TaskbaseTest, TheFailureLineMasksEverySecretName) {
    ::testing::internal::CaptureStdout();
    // Here the record travels as a positional argument, so ARGS is masked too and not just KWARGS.
    write_failure_line("id-1", json::array({vesk::testing::secret_names_record()}), json::object(), "E");
    vesk::testing::expect_secret_names_masked(::testing::internal::GetCapturedStdout(), "failure line");
}

TEST_F(TaskbaseTest, AnUnsupportedStateIsReportedAndTheRecordGoesOutUnchanged) {
    auto& task = declare<BaseTask>("unit.retry", {{"publish_response", true}});
    const Request r = request("unit.retry");
    RunScope scope(task, r);
    const json record = event_record("unit.retry");
    ::testing::internal::CaptureStdout();
    task.after_return("RETRY", nullptr, r.id, json::array(), record, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "handle unsupported tasks.taskhub status: RETRY\n");
    // The answer is looked up by the id inside the event record, not by the request's own id-1.
    const auto answer = answers.of(record["id"]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json({{"kwargs", record}}));
}

TEST_F(TaskbaseTest, ARecordWithoutPayloadIsNotAnswered) {
    auto& task = declare<ThreadSafe>("unit.nopayload", {{"publish_response", true}});
    const Request r = request("unit.nopayload");
    RunScope scope(task, r);
    json record = event_record("unit.nopayload");
    // The id stays in the record, so an answer could still be found under it if one were sent.
    record.erase("payload");
    EXPECT_THROW(task.after_return("SUCCESS", nullptr, r.id, json::array(), record, ""), json::exception);
    EXPECT_FALSE(answers.of(record["id"], std::chrono::milliseconds(200)));
}

TEST_F(TaskbaseTest, LocksAreTakenInOneOrderAndReleasedOnlyWhileTheirTokenHolds) {
    // The dependencies are given as b, a and must be locked as a, b. With one common order, two
    // runs cannot each hold a lock that the other is waiting for.
    auto& task =
        declare<ThreadSafe>("unit.z", {{"time_limit", 5}, {"dependencies", task_set({"unit.b", "unit.a"})}});
    const Request r = request("unit.z");
    {
        RunScope scope(task, r);
        task.lock_tasks();
        EXPECT_EQ(std::vector<std::string>(task.task_lock_names().begin(), task.task_lock_names().end()),
                  (std::vector<std::string>{"task_lock:unit.a", "task_lock:unit.b", "task_lock:unit.z"}));
        // One of them expired and another run took it meanwhile.
        redis({"SET", "task_lock:unit.b", "run-2"}, kRedisPort, 4);
        task.unlock_tasks();
    }
    // Read after the scope has closed, so neither unlock_tasks nor the end of the run may remove
    // the other run's lock, while a and z must be gone.
    EXPECT_EQ(redis({"KEYS", "task_lock:*"}, kRedisPort, 4), "task_lock:unit.b");
    EXPECT_EQ(redis({"GET", "task_lock:unit.b"}, kRedisPort, 4), "run-2");
}

// A call sent with a time limit of its own holds its locks that long: a lock
// that expired before the run's hard limit would let a second run in.
TEST_F(TaskbaseTest, ALockLivesAsLongAsTheCallsOwnTimeLimit) {
    auto& task = declare<ThreadSafe>("unit.long", {{"time_limit", 5}});
    // PTTL answers in milliseconds, so a limit of 5 s gives at most 5000, and the lower bound
    // leaves one second for the read. A missing key or one without expiry gives a negative number
    // and fails as well.
    const struct {
        std::optional<double> call_limit;
        long long min_ms, max_ms;
    } cases[] = {{std::nullopt, 4000, 5000}, {900.0, 899000, 900000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call_limit ? std::to_string(*c.call_limit) : "no limit of the call");
        Request r = request("unit.long");
        r.time_limit = c.call_limit;
        RunScope scope(task, r);
        task.lock_tasks();
        const long long ttl = std::stoll(redis({"PTTL", "task_lock:unit.long"}, kRedisPort, 4));
        EXPECT_GE(ttl, c.min_ms);
        EXPECT_LE(ttl, c.max_ms);
        // The next case locks the same name, so the key has to be free again.
        task.unlock_tasks();
    }
}

}  // namespace
