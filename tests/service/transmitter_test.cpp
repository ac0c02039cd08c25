/*
 * Checks how a published answer becomes a record on a Kafka topic. The first tests call
 * response_event directly and compare the record it returns, or expect it to throw. The others run
 * a whole Transmitter on a thread of its own: a test publishes text on the in-process channel,
 * waits for a line in the shared log book and, where delivery is expected, reads the topic back.
 * Topic and settings must be ready before the transmitter is built, and the thread must be joined
 * before the fixture goes away.
 */
#include "service/transmitter.hpp"

#include "link_fakes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vesk::testing;
using namespace std::chrono_literals;
using service::transmitter::response_event;

// Builds a complete record and applies the changes as a JSON merge patch: objects are merged
// member by member, other values replace what was there, and null deletes a member. So a change of
// payload.data to "{}" leaves success and message as they were.
json answer(json changes = json::object()) {
    json record = {
        {"id", "ev-1"},
        {"sdn_id", 3},
        {"site_id", 4},
        {"type", "request"},
        {"event", "x.y"},
        {"status", "in_progress"},
        {"destination", {{"id", 12}, {"type", "node"}}},
        {"payload", {{"success", true}, {"message", {{"code", ""}, {"text", ""}}}, {"data", {{"a", 1}}}}},
        {"created_at", "2023-06-19T09:42:51123456+0000"}};
    record.merge_patch(changes);
    return record;
}

TEST(ResponseEvent, FromBothPublishedForms) {
    struct Case {
        const char* name;
        json published;
        json expected;  // the changed record
    };
    // Sets the type that every answer gets on its way out, so a case has to state just its status
    // and the text of its data.
    auto expected_answer = [](json changes) {
        auto record = answer(changes);
        record["type"] = "response";
        return record;
    };
    // The rules behind the cases: in_progress becomes completed while other statuses stay, and an
    // object in data becomes JSON text with a space after each comma and colon, while data that is
    // text already is not encoded a second time. In the last case the patch adds "name" beside the
    // existing "a", so both appear in the text.
    const std::vector<Case> cases = {
        {"wrapped task answer",
         {{"kwargs", answer()}, {"args", json::array()}},
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"bare in_progress acknowledgement", answer(),
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"delivered keeps its status", answer({{"status", "delivered"}}),
         expected_answer({{"status", "delivered"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"timeout keeps its status", answer({{"status", "timeout"}}),
         expected_answer({{"status", "timeout"}, {"payload", {{"data", "{\"a\": 1}"}}}})},
        {"data already text", answer({{"payload", {{"data", "{}"}}}}),
         expected_answer({{"status", "completed"}, {"payload", {{"data", "{}"}}}})},
        {"null payload",
         [] {
             // Assigned directly, because null in a merge patch would delete the payload, and a
             // record without one is refused rather than sent.
             auto r = answer();
             r["payload"] = nullptr;
             return r;
         }(),
         [&] {
             auto r = expected_answer({{"status", "completed"}});
             r["payload"] = nullptr;
             return r;
         }()},
        {"non-ASCII data escaped", answer({{"payload", {{"data", {{"name", "caf\u00e9"}}}}}}),
         expected_answer(
             {{"status", "completed"}, {"payload", {{"data", "{\"a\": 1, \"name\": \"caf\\u00e9\"}"}}}})},
    };
    for (const auto& c : cases) EXPECT_EQ(response_event(c.published.dump()), c.expected) << c.name;

    // The empty payload is assigned too, since merging an empty object would change nothing. It
    // must stay empty, with no data member added, and a status the other cases do not use must not
    // stop the record.
    json empty_payload = answer({{"status", "x"}});
    empty_payload["payload"] = json::object();
    EXPECT_EQ(response_event(empty_payload.dump())["payload"], json::object());
}

TEST(ResponseEvent, RecordsThatCannotBeSent) {
    // A missing payload is an error, unlike the null payload accepted above. The other texts are
    // not JSON, are JSON but no object, have a wrapper whose kwargs is a string, or contain a byte
    // that is not valid UTF-8.
    json no_payload = answer();
    no_payload.erase("payload");
    json no_status = answer();
    no_status.erase("status");
    for (const std::string& text : {no_payload.dump(), no_status.dump(), std::string("not json"),
                                    std::string("[1, 2]"), std::string("5"), std::string("\"text\""),
                                    json{{"kwargs", "x"}}.dump(), std::string("{\"a\": \"\xff\"}")})
        EXPECT_ANY_THROW(response_event(text)) << text;
}

TEST(ResponseEvent, EncodesUnderTheEventSchemaWithoutUnknownMembers) {
    auto schema = platform::avro::Schema::load(source_dir() / "schema/event.avsc");
    // The schema decides what is sent: a member it does not name is lost without an error and is
    // gone after decoding.
    auto record = response_event(answer({{"extra", "dropped"}}).dump());
    auto decoded = platform::avro::decode(schema, platform::avro::encode(schema, record));
    EXPECT_FALSE(decoded.contains("extra"));
    EXPECT_EQ(decoded["payload"]["data"], "{\"a\": 1}");
    // An array in data is not turned into text as an object is, so the record fails at encoding,
    // where the schema finds a value of the wrong type.
    EXPECT_THROW(
        platform::avro::encode(schema, response_event(answer({{"payload", {{"data", {1, 2}}}}}).dump())),
        platform::avro::Error);
}

// A transmitter on its own mock cluster, producing with `producer_config`
// added to the settings, fed through an in-process channel.
class TransmitterDelivery : public ::testing::Test {
protected:
    static constexpr std::int64_t kNode = 12;
    const std::string topic = "main.node_12";

    // Prepares topic, settings and collaborators, then runs start() on the thread. The flush wait
    // bounds how long stop() waits for undelivered answers, and the tests that do not pass one get
    // ten seconds.
    void start_transmitter(const json& producer_config, std::chrono::milliseconds flush_wait = 10s,
                           int partitions = 1) {
        // Created beforehand so that the topic has the number of partitions the test asks for.
        cluster.create_topic(topic, partitions);
        json settings = json::parse(read_file(files.settings()));
        // Lays the test's producer settings over those already in the file, so the others remain
        // in force.
        settings["producer"]["config"].update(producer_config);
        write_file(files.settings(), settings.dump());

        service::transmitter::Collaborators parts;
        parts.log = std::make_unique<RecordingLog>(book);
        parts.helper = std::make_unique<FixedIdentity>(kNode);
        // A factory, not a finished subscription: every call makes a new one on the same channel,
        // which the test publishes to.
        parts.redis = [this] { return std::make_unique<ChannelSubscription>(channel); };
        parts.registration_file = files.registration();
        parts.settings_file = files.settings();
        parts.schema_file = files.schema();
        // Returns at once, so waits that go through this collaborator cost the tests no time.
        parts.sleep = [](std::chrono::milliseconds) {};
        parts.flush_wait = flush_wait;
        transmitter = std::make_unique<service::transmitter::Transmitter>(std::move(parts));
        // Checked before the thread starts. If it fails, the thread is never made and the later
        // stop() has nothing to join.
        ASSERT_TRUE(transmitter->producer);
        thread = std::thread([this] { transmitter->start(); });
    }

    void TearDown() override { stop(); }

    // May be called twice: some tests stop the transmitter themselves and TearDown does so again.
    // After the first join the thread is no longer joinable and the call returns at once. Skipping
    // the join would end the process when the thread object is destroyed.
    void stop() {
        if (!thread.joinable()) return;
        transmitter->stop();
        thread.join();
    }

    // Looks every 20 ms, because delivery is reported some time after the publishing. It returns
    // as soon as the text appears, so the long limit costs time only when the line is missing.
    bool logged_within(const std::string& text, std::chrono::seconds within = 30s) const {
        for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms))
            if (book.contains(text)) return true;
        return false;
    }

    std::vector<std::string> ids_on_topic() {
        const auto schema = platform::avro::Schema::load(files.schema());
        std::vector<std::string> ids;
        // A record that does not decode to an object is listed by a word of its own, so it shows
        // up in the comparison instead of being passed over.
        for (const auto& record :
             kcat_topic_records(cluster.bootstrap_servers(), topic, schema, files.dir / "topic.out"))
            ids.push_back(record.is_object() ? record["id"].get<std::string>() : "undecodable");
        return ids;
    }

    // The order of the members counts: the files are made with the cluster's address, so the
    // cluster comes first. Transmitter and thread come last and are destroyed first, while the
    // channel and log book they use still exist.
    platform::kafka::MockCluster cluster;
    LinkFiles files = LinkFiles::make(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                      cluster.bootstrap_servers());
    Channel channel;
    LogBook book;
    std::unique_ptr<service::transmitter::Transmitter> transmitter;
    std::thread thread;
};

TEST_F(TransmitterDelivery, ADeliveredAnswerIsLoggedWithItsEventId) {
    start_transmitter(json::object());
    channel.publish(answer({{"id", "ev-delivered"}}).dump());
    EXPECT_TRUE(logged_within("Transmitter.produce: Message delivered to topic. Event id: \"ev-delivered\""));
    EXPECT_EQ(ids_on_topic(), std::vector<std::string>{"ev-delivered"});
    EXPECT_TRUE(book.messages("error").empty());
}

// The answers to one request lie on one partition of the topic, in the
// order they were published, whichever partitions the answers of others
// take: each is keyed by its event's id. (Without sticky batching every
// record would otherwise take a partition of its own choosing.)
TEST_F(TransmitterDelivery, EachRequestsAnswersKeepTheirOrderOnOnePartition) {
    start_transmitter({{"sticky.partitioning.linger.ms", 0}}, 10s, 4);
    json consumer_config = {{"bootstrap.servers", cluster.bootstrap_servers()}, {"group.id", "order-check"}};
    platform::kafka::Consumer reader(consumer_config);
    // Placed at the end of the topic before anything is published, so the reader sees this test's
    // twelve records and can wait for exactly that number.
    reader.assign_from_end(topic, 10s);
    const std::vector<std::string> ids = {"ev-a", "ev-b", "ev-c", "ev-d"};
    const std::vector<std::string> statuses = {"delivered", "in_progress", "completed"};
    // The statuses are the outer loop, so the three answers to one request are separated by those
    // of the other three requests.
    for (const auto& status : statuses)
        for (const auto& id : ids) channel.publish(answer({{"id", id}, {"status", status}}).dump());
    const auto schema = platform::avro::Schema::load(files.schema());
    std::map<std::string, std::vector<std::pair<int, std::string>>> seen;  // id: (partition, status) in order
    std::size_t count = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (count < ids.size() * statuses.size() && std::chrono::steady_clock::now() < until) {
        const auto record = reader.poll(200ms);
        // A poll may return nothing or an error. Neither counts as a record, and the time limit
        // keeps the loop from waiting forever.
        if (!record || record->error) continue;
        const json event = platform::avro::decode(schema, record->value);
        EXPECT_EQ(record->key, event["id"].get<std::string>());
        seen[event["id"].get<std::string>()].push_back(
            {record->partition, event["status"].get<std::string>()});
        ++count;
    }
    ASSERT_EQ(count, ids.size() * statuses.size());
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto& answers = seen[id];
        ASSERT_EQ(answers.size(), statuses.size());
        // Kafka keeps order within a partition, not across partitions. Sharing one is therefore
        // what makes the order checked below hold reliably.
        for (const auto& [partition, status] : answers) EXPECT_EQ(partition, answers[0].first);
        // "in_progress" goes out as the acknowledgement, "completed".
        EXPECT_EQ(answers[0].second, "delivered");
        EXPECT_EQ(answers[1].second, "completed");
        EXPECT_EQ(answers[2].second, "completed");
    }
}

TEST_F(TransmitterDelivery, AnAnswerTheClusterNeverTakesIsLoggedAsFailed) {
    // After 1.5 seconds the producer gives the message up, well within the 30 seconds the test
    // waits for the failure line.
    start_transmitter({{"message.timeout.ms", 1500}});
    cluster.set_broker_down(-1, true);
    channel.publish(answer({{"id", "ev-lost"}}).dump());
    ASSERT_TRUE(
        logged_within("Transmitter.produce: Message could not be delivered to topic. Event id: "
                      "\"ev-lost\". Err: "));
    // Queued, so the producing line still says so; it is not the last word.
    EXPECT_TRUE(book.contains("Transmitter.produce: Message produce to topic successfully"));
    EXPECT_FALSE(book.contains("Message delivered to topic"));
}

TEST_F(TransmitterDelivery, StopDeliversWhatTheProducerStillHolds) {
    // The producer would hold the answer for a minute before sending it.
    start_transmitter({{"linger.ms", 60000}});
    channel.publish(answer({{"id", "ev-held"}}).dump());
    ASSERT_TRUE(logged_within("Message produce to topic successfully"));
    // Shows that the answer is still held when stop() is called. Had it been sent already, the
    // rest would prove nothing about stopping.
    EXPECT_FALSE(book.contains("Message delivered to topic"));
    stop();
    // Checked without waiting: the delivery has to be reported and logged by the time the thread
    // is joined.
    EXPECT_TRUE(book.contains("Transmitter.produce: Message delivered to topic. Event id: \"ev-held\""));
    EXPECT_EQ(ids_on_topic(), std::vector<std::string>{"ev-held"});
}

TEST_F(TransmitterDelivery, StopGivesUpAfterTheFlushWaitAndSaysWhatWasLost) {
    // The message may live for five minutes but the stop waits half a second, so it is the flush
    // wait that ends first.
    start_transmitter({{"message.timeout.ms", 300000}}, 500ms);
    cluster.set_broker_down(-1, true);
    channel.publish(answer({{"id", "ev-stuck"}}).dump());
    ASSERT_TRUE(logged_within("Message produce to topic successfully"));
    stop();  // returns: the wait is bounded although the message would wait five minutes
    EXPECT_TRUE(book.contains(
        "Transmitter.stop: 1 answers were not delivered within 500 ms of the stop and are given up"));
    // The summary gives a number, this line the event's id. An answer given up at the stop still
    // gets its own failure report before the thread ends.
    EXPECT_TRUE(
        book.contains("Transmitter.produce: Message could not be delivered to topic. Event id: "
                      "\"ev-stuck\". Err: "));
}

}  // namespace
