/*
 * Drives the receiver in-process, with its log, identity, handler, clock and sleep replaced by
 * fakes. `make` wires them up so that handler calls land in `calls` and log lines in `book`, and
 * the tests read both to check what was done and in which order. Most tests hand a record straight
 * to `process_message`; the last two go through `start` and its loop. The test changes `now`,
 * `on_sleep` and the files to steer a case, the files before `make` is called.
 */
#include "service/receiver.hpp"

#include "link_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace std::chrono;
using namespace vesk::testing;
using service::receiver::Receiver;

constexpr std::int64_t kNode = 12;

// 2023-06-19 12:00:00 UTC
const system_clock::time_point kNoon = sys_days(year{2023} / June / 19) + hours(12);

// The parts given to a receiver refer back to members of this fixture, so a receiver must not
// outlive the test body that made it.
class ReceiverTest : public ::testing::Test {
protected:
    // Nothing is expected to listen on port 1, so these tests reach no broker and the loop's
    // connection failure can be provoked.
    void SetUp() override { files = LinkFiles::make("receiver-unit", "127.0.0.1:1"); }

    std::unique_ptr<Receiver> make(std::optional<std::int64_t> node = kNode) {
        service::receiver::Collaborators parts;
        parts.log = std::make_unique<RecordingLog>(book);
        parts.response_log = std::make_unique<RecordingLog>(book);
        parts.helper = std::make_unique<FixedIdentity>(node);
        auto publishing = std::make_unique<PublishingHandler>(channel, calls, calls_mutex);
        // The plain pointer is taken before ownership moves to the receiver. It is valid only as
        // long as that receiver lives, and the next `make` replaces it.
        handler = publishing.get();
        parts.handler = std::move(publishing);
        parts.registration_file = files.registration();
        parts.settings_file = files.settings();
        parts.schema_file = files.schema();
        // The clock is read through the fixture at each call, so a test can still move the time
        // after the receiver is built.
        parts.now = [this] { return now; };
        // No real time passes here. The wait is noted, and `on_sleep` gives a test a point inside
        // the loop from which it can stop the receiver.
        parts.sleep = [this](milliseconds wait) {
            sleeps.push_back(wait);
            if (on_sleep) on_sleep();
        };
        return std::make_unique<Receiver>(std::move(parts));
    }

    // Without changes this is a request the receiver accepts: it is meant for node 12 and was
    // created at 11:59:30, 30 s before the fixture's noon, with 60 s allowed for delivery. The
    // digits after the seconds in `created_at` are a fraction written without a point.
    static json request(json changes = json::object()) {
        json record = {{"id", "ev-1"},
                       {"sdn_id", 3},
                       {"site_id", "4"},
                       {"correlation_id", nullptr},
                       {"initiator_event_id", nullptr},
                       {"omitter_event_id", nullptr},
                       {"type", "request"},
                       {"source", {{"id", 1}, {"type", "cloud"}}},
                       {"destination", {{"id", kNode}, {"type", "node"}}},
                       {"event", "system.set_log_level"},
                       {"status", "new"},
                       {"payload",
                        {{"success", nullptr},
                         {"message", {{"code", "C1"}, {"text", "t"}}},
                         {"data", R"({"log_level": "debug"})"}}},
                       {"is_async", false},
                       {"timeouts", {{"delivery", 60}, {"task", 30}}},
                       {"delay", 0},
                       {"created_at", "2023-06-19T11:59:30123456+0000"},
                       {"updated_at", "2023-06-19T11:59:30Z"}};
        // A merge patch goes into nested objects and removes a key whose new value is null. So
        // {"destination": {"id": 13}} keeps the destination's type, while {"type": null} leaves a
        // record without any type.
        record.merge_patch(changes);
        return record;
    }

    // Queueing shows up as "add_task" and an answer as its status, so one list holds the order of
    // both.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.call == "add_task" ? "add_task" : call.status);
        return out;
    }

    LinkFiles files;
    LogBook book;
    Channel channel;
    std::vector<HandlerCall> calls;
    std::mutex calls_mutex;
    PublishingHandler* handler = nullptr;
    std::vector<milliseconds> sleeps;
    std::function<void()> on_sleep;
    system_clock::time_point now = kNoon;
};

TEST_F(ReceiverTest, AcceptedRequestIsAcknowledgedThenQueuedWithDecodedData) {
    auto receiver = make();
    EXPECT_EQ(receiver->consumer_settings->at("topic"), "main.node_12");
    auto record = request();
    receiver->process_message(record);
    // The order is the point: the cloud hears "delivered" before the queue is touched, and
    // "in_progress" only after the task was accepted.
    ASSERT_EQ(statuses(), (std::vector<std::string>{"delivered", "add_task", "in_progress"}));
    EXPECT_TRUE(calls[0].success);
    // The request came with code "C1" and text "t"; the acknowledgement replaces both with empty
    // text.
    EXPECT_EQ(calls[0].message["payload"]["message"], json::parse(R"({"code": "", "text": ""})"));
    const auto& queued = calls[1].message;
    EXPECT_EQ(queued["payload"]["data"], json::parse(R"({"log_level": "debug"})"));
    // The acknowledgement's payload changes travel with the queued request.
    EXPECT_EQ(queued["payload"]["success"], true);
    EXPECT_EQ(queued["payload"]["message"], json::parse(R"({"code": "", "text": ""})"));
    // All 17 keys of the request arrive, including those that are null, because an empty patch
    // removes nothing.
    EXPECT_EQ(queued.size(), 17u);
    EXPECT_EQ(queued["id"], "ev-1");
}

TEST_F(ReceiverTest, WhoTheRequestIsFor) {
    struct Case {
        const char* name;
        json changes;
        bool accepted;
    };
    // An id may be a number or its text, so "12" matches node 12. A null in the patch removes the
    // field, which tests an absent id and an absent destination; zero and empty text are refused
    // in the same way.
    const std::vector<Case> cases = {
        {"destination id as text", {{"destination", {{"id", "12"}}}}, true},
        {"another node", {{"destination", {{"id", 13}}}}, false},
        {"no destination id", {{"destination", {{"id", nullptr}}}}, false},
        {"destination id zero", {{"destination", {{"id", 0}}}}, false},
        {"empty destination id", {{"destination", {{"id", ""}}}}, false},
        {"no destination", {{"destination", nullptr}}, false},
    };
    for (const auto& c : cases) {
        auto receiver = make();
        calls.clear();
        book.clear();
        auto record = request(c.changes);
        receiver->process_message(record);
        // A request for someone else gets no answer at all, not even "delivered", so an empty call
        // list is the sign of refusal.
        EXPECT_EQ(!calls.empty(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(
                book.contains("The event will passed because the receiver id and the node id are not the "
                              "same. Receiver id: "))
                << c.name;
        }
    }
}

TEST_F(ReceiverTest, DestinationThatIsNoNumberFailsBeforeAnyAnswer) {
    auto receiver = make();
    auto record = request({{"destination", {{"id", "abc"}}}});
    // Unlike an empty id, which is passed over with a log line, text that is no number raises.
    // This happens before the acknowledgement, so the cloud hears nothing.
    EXPECT_THROW(receiver->process_message(record), std::invalid_argument);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReceiverTest, ResponsesAndEmptyRecordsGoToSyslogOnly) {
    auto receiver = make();
    // The three records are a response, an object without any field, and a request whose type the
    // null patch has removed. Each must leave one syslog line and raise nothing.
    for (json record : {request({{"type", "response"}}), json::object(), request({{"type", nullptr}})}) {
        receiver->process_message(record);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(book.messages("syslog").size(), 3u);
    EXPECT_TRUE(book.contains("Message type is not request. Message: "));
}

TEST_F(ReceiverTest, ExpiredRequestIsDeliveredThenTimedOutAndNotQueued) {
    auto receiver = make();
    now = kNoon;
    auto record = request({{"created_at", "2023-06-19T11:58:20000001Z"}});  // 100 s ago, delivery 60
    receiver->process_message(record);
    // Lateness does not suppress the acknowledgement. The request was created at 11:58:20, so its
    // 60 s ended at 11:59:20, and at noon "timeout" takes the place of queueing.
    ASSERT_EQ(statuses(), (std::vector<std::string>{"delivered", "timeout"}));
    EXPECT_FALSE(calls[1].success);
    EXPECT_EQ(calls[1].text, "Event is ignored, because it timeout.");
    EXPECT_TRUE(book.contains("Receiver.process_message: Event ignored because it timeout. id: ev-1)"));
}

TEST_F(ReceiverTest, ExpiryComparesWholeSecondsStrictly) {
    auto receiver = make();
    // `error_line` separates the two ways to get false: the request is still in time, or its
    // expiry could not be worked out and the error was logged.
    struct Case {
        const char* name;
        json timeouts;
        const char* created_at;
        system_clock::time_point now;
        bool expired;
        bool error_line;
    };
    const auto noon = kNoon;
    // In the first case 12:00:00.9 loses its fraction, the limit is 12:01:00, and 12:01:00.5 is
    // past it; with the fraction kept it would not be. In the third, 06:59:51-05:00 is 11:59:51
    // UTC, and 10 s more gives 12:00:01, equal to now and so not expired. Without timeouts the
    // unreadable "garbage" date does no harm and logs nothing. A missing or non-numeric delivery,
    // or a point before the fraction, logs an error and lets the request live.
    const std::vector<Case> cases = {
        {"fraction dropped: past 12:01:00 counts",
         {{"delivery", 60}},
         "2023-06-19T12:00:00900000Z",
         noon + 60s + 500ms,
         true,
         false},
        {"equal is not expired", {{"delivery", 60}}, "2023-06-19T12:00:00900000Z", noon + 60s, false, false},
        {"no fraction digits: second 51, not 5",
         {{"delivery", "10"}},
         "2023-06-19T06:59:51-05:00",
         noon + 1s,
         false,
         false},
        {"offset counts", {{"delivery", 10}}, "2023-06-19T13:00:00+01:00", noon + 11s, true, false},
        {"no timeouts", nullptr, "garbage", noon + 1000s, false, false},
        {"empty timeouts", json::object(), "garbage", noon + 1000s, false, false},
        {"no delivery", {{"task", 5}}, "2023-06-19T12:00:00Z", noon + 1000s, false, true},
        {"point before fraction", {{"delivery", 1}}, "2023-06-19T12:00:00.5Z", noon + 1000s, false, true},
        {"delivery not a number", {{"delivery", "soon"}}, "2023-06-19T12:00:00Z", noon + 1000s, false, true},
    };
    for (const auto& c : cases) {
        book.clear();
        now = c.now;
        auto message = service::receiver::make_message(request({{"created_at", c.created_at}}));
        // The timeouts are set here and not through `request`, because its merge would keep the
        // default delivery of 60 beside {"task": 5} and the case without a delivery could not
        // arise.
        message["timeouts"] = c.timeouts;
        EXPECT_EQ(receiver->is_expired_event(message), c.expired) << c.name;
        EXPECT_EQ(
            book.contains("Receiver.is_expired_event: Error occured while checking event has expired. Err "),
            c.error_line)
            << c.name;
    }
}

TEST_F(ReceiverTest, PayloadData) {
    struct Case {
        const char* name;
        json data;
        bool fails;
        json queued;
    };
    // Text is parsed before queueing, while data that already is a map goes through as it is.
    // Empty text counts as broken JSON, not as missing data.
    const std::vector<Case> cases = {
        {"object text", R"({"a": [1, {"b": null}]})", false, json::parse(R"({"a": [1, {"b": null}]})")},
        {"already a map", {{"a", 1}}, false, {{"a", 1}}},
        {"not JSON", "{a: 1}", true, nullptr},
        {"empty text", "", true, nullptr},
        {"too deep", std::string(10000, '['), true, nullptr},
    };
    for (const auto& c : cases) {
        auto receiver = make();
        calls.clear();
        auto record = request({{"payload", {{"data", nullptr}}}});
        record["payload"]["data"] = c.data;
        if (c.fails) {
            // The acknowledgement is already out when the data is parsed. The error then reaches
            // the caller, and neither a task nor a further answer follows.
            EXPECT_ANY_THROW(receiver->process_message(record)) << c.name;
            EXPECT_EQ(statuses(), (std::vector<std::string>{"delivered"})) << c.name;
        } else {
            receiver->process_message(record);
            ASSERT_EQ(statuses().size(), 3u) << c.name;
            EXPECT_EQ(calls[1].message["payload"]["data"], c.queued) << c.name;
        }
    }
}

// What an error line names as the cause: never nothing, and never bytes
// that would break the line or its text.
TEST(ReceiverCause, EveryErrorNamesItsCause) {
    // An empty `cause` stands for "exactly what the exception says", which spares the test from
    // repeating the JSON library's own wording.
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string cause;
    };
    // The line break becomes the visible text \x0a. In the next case 0xff is never valid UTF-8 and
    // 0xc3 lacks its second byte, so both are escaped, whereas 0xc3 0xa9 is one whole character
    // and stays.
    const std::vector<Case> cases = {
        {"a text", [] { throw std::invalid_argument("not a whole number: true"); },
         "not a whole number: true"},
        {"an empty text", [] { throw std::runtime_error(""); }, "std::runtime_error without a text"},
        {"blanks only", [] { throw std::out_of_range("  "); }, "std::out_of_range without a text"},
        {"a line break", [] { throw std::runtime_error("bad\nline"); }, "bad\\x0aline"},
        {"no UTF-8", [] { throw std::runtime_error("last read: '\xff\xc3'"); }, "last read: '\\xff\\xc3'"},
        {"UTF-8 kept", [] { throw std::runtime_error("caf\xc3\xa9"); }, "caf\xc3\xa9"},
        {"a JSON parse error", [] { [[maybe_unused]] const json parsed = json::parse("{a"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& error) {
            // The error arrives as a std::exception reference, yet for blank text the result must
            // name the type that was thrown, such as std::out_of_range.
            const std::string cause = service::receiver::cause_of(error);
            if (c.cause.empty()) {
                EXPECT_EQ(cause, error.what());
            } else {
                EXPECT_EQ(cause, c.cause);
            }
        }
    }
}

TEST_F(ReceiverTest, TaskThatCannotBeQueuedIsLogged) {
    auto receiver = make();
    handler->accept_tasks = false;
    auto record = request();
    receiver->process_message(record);
    // When the handler refuses the task, "completed" is sent instead of "in_progress", so the
    // cloud is not left waiting for work that never starts.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"delivered", "add_task", "completed"}));
    EXPECT_TRUE(book.contains("Receiver.process_message: Failed to add task to worker"));
}

TEST_F(ReceiverTest, ConstructionNeedsNodeIdAndCredentials) {
    // The registration file still exists here, so it is the missing node id that fails. The file
    // is removed only afterwards, to test the credentials on their own.
    EXPECT_ANY_THROW(make(std::nullopt));
    std::filesystem::remove(files.registration());
    EXPECT_THROW(make(), library::helper::api::MissingCredentials);
}

TEST_F(ReceiverTest, MissingSchemaOrSettingsStopStartAtOnce) {
    std::filesystem::remove(files.schema());
    auto without_schema = make();
    // `start` has to return by itself here, since nothing in this test calls `stop`. A missing
    // schema therefore does not fail construction but ends the start.
    without_schema->start();
    EXPECT_TRUE(book.contains("Receiver.get_avro_schema: Error occured while getting Avro schema. Err "));
    EXPECT_TRUE(
        book.contains("Receiver.start: Could not start reading loop from kafka topic because Avro schema "
                      "could not be get"));

    // The log is emptied and the files are made anew, which brings the schema back; the second
    // half then fails for the missing consumer settings alone.
    book.clear();
    files = LinkFiles::make("receiver-unit", "127.0.0.1:1");
    write_file(files.settings(), R"({"producer": {"config": {}}})");
    auto without_consumer = make();
    without_consumer->start();
    EXPECT_TRUE(
        book.contains("Receiver.get_consumer_settings: Error occured while getting consumer settings. Err "));
    EXPECT_TRUE(book.contains("Receiver.start: Could not start reading loop from kafka topic because "));
    // The consumer is still null, so the start gave up before building one.
    EXPECT_EQ(without_consumer->consumer, nullptr);
}

TEST_F(ReceiverTest, UnreachableClusterRestartsTheRunAfterFiveSeconds) {
    auto receiver = make();
    // Stopping from within the sleep lets exactly one failed round happen; otherwise `start` would
    // go on to the next one.
    on_sleep = [&] { receiver->stop(); };
    auto started = steady_clock::now();
    receiver->start();
    // This measures real time, as the fixture's `now` stands still. One second of slack is left
    // below the 15 s wait.
    EXPECT_GE(steady_clock::now() - started, 14s);  // the topic listing waited its 15 s
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{5000ms}));
    auto errors = book.messages("error");
    ASSERT_FALSE(errors.empty());
    // A search that begins at position 0 and finds the text there checks the beginning only,
    // because the cause after it may vary.
    EXPECT_EQ(errors.back().rfind("Receiver.consume: Error occured while starting consumer loop. Err: ", 0),
              0u);
    EXPECT_TRUE(book.contains("Receiver.consume: Stopping kafka consumer"));
    EXPECT_TRUE(book.contains("Receiver.start: Consumer loop starting: "));
    // The run has read the registration and the settings by now, so neither of these values may
    // turn up in a log line.
    EXPECT_FALSE(book.contains("s3cret-value"));
    EXPECT_FALSE(book.contains("file-secret"));
}

}  // namespace
