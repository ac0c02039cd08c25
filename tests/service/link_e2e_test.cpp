// The cloud link over a real Kafka-protocol broker (the client's mock
// cluster on loopback): requests produced by kcat, the receiver, the message
// handler's answers carried to the transmitter, and the answers read back
// from the node's topic by kcat and decoded with the event schema.

#include "service/receiver.hpp"
#include "service/transmitter.hpp"

#include "link_fakes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vesk::testing;

// The same id is written out as literals in the topic name, in the expected destination JSON and
// in the expected "Node id: 34." log text, so a change here has to be made in all of them.
constexpr std::int64_t kNode = 34;
const std::string kTopic = "main.node_34";

// Builds a complete, fresh request for this node; a test passes only the fields it wants to
// differ. Ids should be unique across the suite, because answers and handler calls are looked up
// by id in stores that no test clears.
json request(const std::string& id, json changes = json::object()) {
    json record = {
        {"id", id},
        {"sdn_id", 1},
        {"site_id", 2},
        {"type", "request"},
        {"source", {{"id", 1}, {"type", "cloud"}}},
        {"destination", {{"id", kNode}, {"type", "node"}}},
        {"event", "system.set_log_level"},
        {"status", "new"},
        {"payload", {{"success", nullptr}, {"message", nullptr}, {"data", R"({"level": "debug"})"}}},
        {"timeouts", {{"delivery", 60}, {"task", 30}}},
        {"delay", 0},
        {"created_at", cloud_stamp(std::chrono::system_clock::now())},
        {"updated_at", cloud_stamp(std::chrono::system_clock::now())}};
    // A merge patch works key by key inside nested objects, so {"destination": {"id": "35"}}
    // changes the id and keeps "type": "node". A null in the patch removes the key instead of
    // setting it to null.
    record.merge_patch(changes);
    return record;
}

// One broker, one receiver and one transmitter serve the whole suite, with both services running
// on their own threads while the tests execute. Log books, handler calls and recorded sleeps
// therefore accumulate from test to test.
class CloudLink : public ::testing::Test {
protected:
    // The order matters: the cluster must exist before its address goes into the files, the schema
    // is loaded from those files, and the channel has to be there before either service is wired
    // to it.
    static void SetUpTestSuite() {
        cluster = new platform::kafka::MockCluster();
        cluster->create_topic(kTopic);
        files = new LinkFiles(LinkFiles::make("e2e", cluster->bootstrap_servers()));
        schema = new platform::avro::Schema(platform::avro::Schema::load(files->schema()));
        channel = new Channel();

        service::transmitter::Collaborators tx;
        tx.log = std::make_unique<RecordingLog>(tx_book);
        tx.helper = std::make_unique<FixedIdentity>(kNode);
        // A factory rather than a single object, so the transmitter can obtain a new subscription
        // after losing one. All of them attach to the same channel that the receiver's handler is
        // given.
        tx.redis = [] { return std::make_unique<ChannelSubscription>(*channel); };
        tx.registration_file = files->registration();
        tx.settings_file = files->settings();
        tx.schema_file = files->schema();
        // Records the requested wait and returns at once, so a retry pause costs the tests no time
        // and its length can still be checked.
        tx.sleep = [](std::chrono::milliseconds wait) { sleeps.push_back(wait); };
        transmitter = new service::transmitter::Transmitter(std::move(tx));

        service::receiver::Collaborators rx;
        rx.log = std::make_unique<RecordingLog>(rx_book);
        // Both receiver logs end up in one book, so a match in rx_book does not tell which of the
        // two wrote the line.
        rx.response_log = std::make_unique<RecordingLog>(rx_book);
        rx.helper = std::make_unique<FixedIdentity>(kNode);
        rx.handler = std::make_unique<PublishingHandler>(*channel, calls, calls_mutex);
        rx.registration_file = files->registration();
        rx.settings_file = files->settings();
        rx.schema_file = files->schema();
        receiver = new service::receiver::Receiver(std::move(rx));

        transmitter_thread = std::thread([] { transmitter->start(); });
        receiver_thread = std::thread([] { receiver->start(); });
    }

    // Both services are stopped and their threads joined before anything is deleted, since the
    // threads use these objects until they end. The channel, files and cluster go after the
    // services that were built on them.
    static void TearDownTestSuite() {
        receiver->stop();
        transmitter->stop();
        receiver_thread.join();
        transmitter_thread.join();
        delete receiver;
        delete transmitter;
        delete channel;
        delete schema;
        delete files;
        delete cluster;
    }

    static void send_with_kcat(const std::string& name, const std::string& value) {
        kcat_produce(cluster->bootstrap_servers(), kTopic, files->dir / (name + ".bin"), value);
    }

    // The id must be a string, or get throws; it also names the file that kcat sends from.
    static void send(const json& record) {
        send_with_kcat(record["id"].get<std::string>(), platform::avro::encode(*schema, record));
    }

    static std::vector<json> responses(const std::string& id, size_t count,
                                       std::chrono::seconds within = 40s) {
        return kcat_responses(cluster->bootstrap_servers(), kTopic, *schema, files->dir / "topic.out", id,
                              count, within);
    }

    // Takes the lock because the handler records calls while tests run, and returns copies in
    // recorded order, so the caller can inspect them without holding it.
    static std::vector<HandlerCall> calls_for(const std::string& id) {
        std::lock_guard lock(calls_mutex);
        std::vector<HandlerCall> out;
        for (const auto& call : calls)
            if (call.message["id"] == id) out.push_back(call);
        return out;
    }

    // Plain pointers let set-up and tear-down decide when each object is created and destroyed,
    // instead of leaving it to static destruction at program exit.
    static inline platform::kafka::MockCluster* cluster = nullptr;
    static inline LinkFiles* files = nullptr;
    static inline platform::avro::Schema* schema = nullptr;
    static inline Channel* channel = nullptr;
    static inline LogBook rx_book;
    static inline LogBook tx_book;
    static inline std::vector<HandlerCall> calls;
    static inline std::mutex calls_mutex;
    static inline std::vector<std::chrono::milliseconds> sleeps;
    static inline service::transmitter::Transmitter* transmitter = nullptr;
    static inline service::receiver::Receiver* receiver = nullptr;
    static inline std::thread transmitter_thread;
    static inline std::thread receiver_thread;
};

TEST_F(CloudLink, RequestIsDeliveredQueuedAndAcknowledged) {
    send(request("req-ok"));
    auto answers = responses("req-ok", 2);
    // A fatal check, because the code below indexes answers[1].
    ASSERT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed"}));
    for (const auto& answer : answers) {
        EXPECT_EQ(answer["payload"]["success"], true);
        EXPECT_EQ(answer["payload"]["message"], json::parse(R"({"code": "", "text": ""})"));
        EXPECT_EQ(answer["destination"], json::parse(R"({"id": 34, "type": "node"})"));
        EXPECT_EQ(answer["event"], "system.set_log_level");
    }
    // The acknowledgement of the queued task carries its data as JSON text again.
    EXPECT_EQ(answers[1]["payload"]["data"], "{\"level\": \"debug\"}");

    auto handed = calls_for("req-ok");
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[1].call, "add_task");
    EXPECT_EQ(handed[1].message["payload"]["data"], json::parse(R"({"level": "debug"})"));
    EXPECT_EQ(handed[1].message["status"], "in_progress");
    EXPECT_EQ(handed[1].message["sdn_id"], 1);
    // The request has 13 top-level fields, so 17 means the queued message carries four more than
    // were sent.
    EXPECT_EQ(handed[1].message.size(), 17u);

    // The node's own answers came back on the topic and were only noted in syslog.
    EXPECT_TRUE(rx_book.contains("Message type is not request. Message: "));
}

TEST_F(CloudLink, ExpiredRequestIsDeliveredThenTimedOut) {
    auto old = std::chrono::system_clock::now() - 100s;
    // At 100 s old the request exceeds both its timeouts, 60 s and 30 s, and even their sum of 90
    // s. Only created_at is moved back; updated_at stays current, so the expiry cannot come from
    // that field.
    send(request("req-old", {{"created_at", cloud_stamp(old)}}));
    auto answers = responses("req-old", 2);
    ASSERT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "timeout"}));
    EXPECT_EQ(answers[1]["payload"]["success"], false);
    EXPECT_EQ(answers[1]["payload"]["message"]["text"], "Event is ignored, because it timeout.");
    for (const auto& call : calls_for("req-old")) EXPECT_NE(call.call, "add_task");
}

TEST_F(CloudLink, BadJsonDataIsAnsweredCompletedFalse) {
    // The record itself still encodes, as data is just a string to the schema; it is the text
    // inside that fails to parse, after "delivered" has gone out.
    send(request("req-bad-json", {{"payload", {{"data", "{not json"}}}}));
    auto answers = responses("req-bad-json", 2);
    ASSERT_EQ(statuses_of(answers), (std::vector<std::string>{"delivered", "completed"}));
    EXPECT_EQ(answers[1]["payload"]["success"], false);
    auto text = answers[1]["payload"]["message"]["text"].get<std::string>();
    // rfind from position 0 tests for a prefix only, leaving the parser's own wording after it
    // unchecked.
    EXPECT_EQ(text.rfind("Error occured while inside the consumer loop. Err: ", 0), 0u) << text;
    for (const auto& call : calls_for("req-bad-json")) EXPECT_NE(call.call, "add_task");
}

TEST_F(CloudLink, GarbageAndOtherNodesGetNoAnswerAndTheLoopGoesOn) {
    // Bypasses the schema encoder, so the receiver gets raw bytes that no request produced.
    send_with_kcat("garbage", std::string("\x02\xff\xff\xff\xff\x0f", 6));
    send(request("req-other-node", {{"destination", {{"id", "35"}}}}));
    send(request("req-after"));
    ASSERT_EQ(responses("req-after", 2).size(), 2u);
    // Expecting nothing means waiting out the limit, hence 1 s in place of the default 40 s, and
    // only once the later request has been answered.
    EXPECT_TRUE(responses("req-other-node", 1, 1s).empty());
    EXPECT_TRUE(calls_for("req-other-node").empty());
    EXPECT_TRUE(rx_book.contains("Receiver.consume: Error occured while processing message. Err: "));
    EXPECT_TRUE(
        rx_book.contains("Receiver.process_message: The event will passed because the receiver id and the "
                         "node id are not the same. Receiver id: 35, Node id: 34."));
}

TEST_F(CloudLink, TransmitterSendsTaskAnswersAndSurvivesALostSubscription) {
    json task_answer = request("task-answer");
    task_answer["status"] = "in_progress";
    // Assignment replaces the whole payload, unlike the merge in request(). Here data is an
    // object, not text.
    task_answer["payload"] = {
        {"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}};
    channel->publish(json{{"kwargs", task_answer}}.dump());
    channel->publish("not json");
    auto answers = responses("task-answer", 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["status"], "completed");
    // The object comes back as text with a space after the colon, where a plain dump() would give
    // {"a":1}; the comparison covers the spacing too.
    EXPECT_EQ(answers[0]["payload"]["data"], "{\"a\": 1}");
    EXPECT_TRUE(
        tx_book.contains("Transmitter.produce: Error occured while encoding message by avro schema. Err: "));

    int before = channel->subscriptions;
    channel->break_connection();
    task_answer["id"] = "after-restart";
    // Polls for up to 100 x 50 ms = 5 s. The count is read before the break, and the next message
    // is published only once the new subscription exists.
    for (int i = 0; i < 100 && channel->subscriptions == before; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(channel->subscriptions, before + 1);
    EXPECT_TRUE(
        tx_book.contains("Transmitter.produce: Error occured while starting producing loop. Err: Connection "
                         "closed by server."));
    EXPECT_EQ(sleeps.back(), 5000ms);
    channel->publish(json{{"kwargs", task_answer}}.dump());
    EXPECT_EQ(responses("after-restart", 1).size(), 1u);
}

// The books cover the whole suite, so lines logged by tests that ran earlier are searched as well.
TEST_F(CloudLink, SecretsNeverReachTheLog) {
    send(request("req-secret",
                 {{"payload", {{"data", R"({"private_key": "pk-VALUE", "password": "pw-VALUE"})"}}}}));
    // Both answers are awaited first, so the request has been handled by the receiver and the
    // transmitter before their books are read.
    ASSERT_EQ(responses("req-secret", 2).size(), 2u);
    for (const auto* book : {&rx_book, &tx_book})
        for (const auto& line : book->lines())
            for (const char* secret : {"s3cret-value", "file-secret", "pk-VALUE", "pw-VALUE"})
                EXPECT_EQ(line.message.find(secret), std::string::npos)
                    << line.definer << ": " << line.message;
    // Shows that the book really was recording; with an empty one the search above would pass
    // without checking anything.
    EXPECT_TRUE(rx_book.contains("Receiver.start: Consumer loop starting: "));
}

}  // namespace
