/*
 * Runs the Producer and Consumer of platform::kafka against a MockCluster, and against kcat as an
 * independent peer. A round trip creates a topic, produces a value, flushes so that it has left
 * the local queue, then polls a consumer that starts at the earliest offset. Values hold NUL,
 * newline and non-ASCII bytes, since they must pass through as raw bytes. Bad settings, an
 * unreachable cluster and a full queue must show up as Error.
 */
#include "platform/kafka.hpp"

#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using platform::kafka::Consumer;
using platform::kafka::Error;
using platform::kafka::json;
using platform::kafka::MockCluster;
using platform::kafka::Producer;
using vesk::testing::sh;

// Polls in slices of 500 ms because a new consumer has to join its group before records arrive, so
// early polls may well come back empty. Records that carry an error are passed over; nothing is
// returned once the time is up.
std::optional<platform::kafka::Record> poll_value(Consumer& consumer, std::chrono::seconds within = 20s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        auto record = consumer.poll(500ms);
        if (record && !record->error) return record;
    }
    return std::nullopt;
}

// The tests produce before the group exists, so it has no committed offset; without "earliest" the
// consumer would start behind those records and wait in vain.
json consumer_config(const MockCluster& cluster, const std::string& group) {
    return {{"bootstrap.servers", cluster.bootstrap_servers()},
            {"group.id", group},
            {"auto.offset.reset", "earliest"},
            {"enable.auto.commit", true},
            {"session.timeout.ms", 6000}};
}

TEST(Kafka, ProducedValueReachesSubscribedConsumer) {
    MockCluster cluster;
    cluster.create_topic("main.node_34");
    Producer producer(
        json{{"bootstrap.servers", cluster.bootstrap_servers()}, {"queue.buffering.max.messages", 10}});
    // The length is given because the value begins with a NUL byte, where a plain C string would
    // end.
    const std::string value("\x00\x02id\xff", 5);
    producer.poll(0ms);
    producer.produce("main.node_34", value);
    // produce() just queues the record; flush() waits for delivery, so the consumer does not look
    // at a topic that is still empty.
    ASSERT_TRUE(producer.flush(10s));

    Consumer consumer(consumer_config(cluster, "node_34"));
    auto topics = consumer.list_topics(15s);
    EXPECT_NE(std::find(topics.begin(), topics.end(), "main.node_34"), topics.end());
    consumer.subscribe({"main.node_34"});
    auto record = poll_value(consumer);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value, value);
    EXPECT_EQ(record->topic, "main.node_34");
}

TEST(Kafka, InteroperatesWithKcat) {
    MockCluster cluster;
    cluster.create_topic("t");
    auto dir = vesk::testing::sandbox_dir() / "kcat";
    std::filesystem::create_directories(dir);
    const std::string value("\x01\x00binary\n\x7f", 10);
    vesk::testing::write_file(dir / "in.bin", value);
    // Given a file, kcat sends its whole content as one message; read from standard input it would
    // be split at the newline.
    auto sent = sh("kcat -P -b " + cluster.bootstrap_servers() + " -t t " + (dir / "in.bin").string());
    ASSERT_EQ(sent.status, 0) << sent.output;

    Consumer consumer(consumer_config(cluster, "g"));
    consumer.subscribe({"t"});
    auto record = poll_value(consumer);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value, value);

    Producer producer(json{{"bootstrap.servers", cluster.bootstrap_servers()}});
    producer.produce("t", "second");
    ASSERT_TRUE(producer.flush(10s));
    // Reads one record from offset 1, the one after the binary value, and prints its payload with
    // no newline added. That counts on both records being in the same partition.
    auto read = sh("kcat -C -b " + cluster.bootstrap_servers() + " -t t -o 1 -c 1 -e -f '%s' > " +
                   (dir / "out.bin").string());
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(vesk::testing::read_file(dir / "out.bin"), "second");
}

TEST(Kafka, RejectedConfigurationAndUnreachableClusterAreErrors) {
    // Three kinds of bad setting: an unknown name, text where a number belongs, and an array,
    // which has no text form.
    EXPECT_THROW(Consumer(json{{"no.such.property", "x"}, {"group.id", "g"}}), Error);
    EXPECT_THROW(Producer(json{{"queue.buffering.max.messages", "many"}}), Error);
    EXPECT_THROW(Producer(json{{"bootstrap.servers", json::array()}}), Error);

    // Creating a consumer needs no broker, so the error comes from list_topics, and it has to come
    // near the 1 s asked for; 10 s leaves room for a slow machine.
    Consumer consumer(json{{"bootstrap.servers", "127.0.0.1:1"}, {"group.id", "g"}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(consumer.list_topics(1s), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Kafka, FullLocalQueueRefusesProduce) {
    Producer producer(json{{"bootstrap.servers", "127.0.0.1:1"}, {"queue.buffering.max.messages", 1}});
    // With no broker to take it, the first record stays in the queue and fills its single place,
    // so the second is refused at once and not held until there is room.
    producer.produce("t", "one");
    EXPECT_THROW(producer.produce("t", "two"), Error);
}

TEST(Kafka, PropertyValuesAsText) {
    EXPECT_EQ(platform::kafka::property_text("a", true), "true");
    EXPECT_EQ(platform::kafka::property_text("a", 5000), "5000");
    EXPECT_EQ(platform::kafka::property_text("a", "x:1"), "x:1");
    EXPECT_THROW(platform::kafka::property_text("a", nullptr), Error);
}

}  // namespace
