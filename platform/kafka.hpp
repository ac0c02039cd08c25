#pragma once
// Kafka clients on librdkafka, configured from a JSON map of the client's own
// property names. Values may be JSON text, numbers or flags; they are handed
// to the client as text. A property the client rejects fails construction.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::kafka {

using json = nlohmann::ordered_json;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One polled record: either an error (of the record or of the client) or a value.
struct Record {
    std::optional<std::string> error;
    std::string topic;
    std::string value;
    std::string key;     // empty: none
    int partition = -1;  // where the record lies
};

class Consumer {
public:
    explicit Consumer(const json& config);
    ~Consumer();
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Names of the cluster's topics; fails when the cluster does not answer in time.
    std::vector<std::string> list_topics(std::chrono::milliseconds timeout);
    void subscribe(const std::vector<std::string>& topics);
    // Reads every partition of `topic` from its current end, outside any
    // group rebalance: what is produced after this returns is seen, what was
    // there before is not. Fails when the cluster does not answer in time.
    void assign_from_end(const std::string& topic, std::chrono::milliseconds timeout);
    // Waits at most `wait`; nothing when no record came.
    std::optional<Record> poll(std::chrono::milliseconds wait);
    // Leaves the group and commits; the consumer is unusable afterwards.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The fate of one produced message, as the client reports it.
struct Delivery {
    std::uint64_t tag = 0;             // what produce() was given
    std::optional<std::string> error;  // nothing: the cluster took the message
};
using DeliveryReport = std::function<void(const Delivery&)>;

class Producer {
public:
    // `report` (optional) is called once for every produced message, from
    // poll(), flush() or purge() on the calling thread: when the cluster took
    // it, or when it failed for good (message time-out, a refusal, a purge).
    explicit Producer(const json& config, DeliveryReport report = {});
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Serves pending events (delivery reports, errors); returns how many.
    int poll(std::chrono::milliseconds wait);
    // Queues the value for the topic; fails when the client cannot take it
    // (its local queue is full, an unknown topic ...). Its delivery is
    // reported with `tag`. Without a key the record goes to any partition;
    // the records of one key go to one partition, so they keep their order.
    void produce(const std::string& topic, std::string_view value, std::uint64_t tag = 0,
                 std::string_view key = {});
    // Waits until everything queued was delivered; false on time-out.
    bool flush(std::chrono::milliseconds timeout);
    // Gives up every message not delivered yet and reports each as failed.
    void purge();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The client's in-process mock cluster: real Kafka-protocol brokers on
// loopback ports, for tests and the demo.
class MockCluster {
public:
    explicit MockCluster(int brokers = 1);
    ~MockCluster();
    MockCluster(const MockCluster&) = delete;
    MockCluster& operator=(const MockCluster&) = delete;

    std::string bootstrap_servers() const;  // "127.0.0.1:port,..."
    void create_topic(const std::string& topic, int partitions = 1);
    // A broker that is down refuses connections until it is up again; -1:
    // every broker.
    void set_broker_down(int broker_id, bool down);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The text a JSON property value is handed to the client as.
std::string property_text(const std::string& name, const json& value);

}  // namespace platform::kafka
