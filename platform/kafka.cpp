/*
 * Wraps librdkafka's consumer, producer and mock cluster, keeping the library's types inside Impl
 * structs. Configuration comes as a JSON map whose values are turned into property text before a
 * client is created. Failed setup and requests raise Error, but a failed read travels inside the
 * Record and a failed delivery inside the Delivery. Producing only queues a message; its outcome
 * reaches the caller's function through DeliveryRelay while poll, flush or purge serves the
 * client.
 */
#include "platform/kafka.hpp"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

namespace platform::kafka {

namespace {

// librdkafka takes timeouts as int, so the count must fit one: with 32 bits that is a little under
// 25 days.
int to_ms(std::chrono::milliseconds duration) {
    return static_cast<int>(duration.count());
}

// Stops at the first property the library refuses and passes on its own explanation. The clients
// copy the settings when they are created, so the returned object may be freed right after.
std::unique_ptr<RdKafka::Conf> make_conf(const json& config) {
    if (!config.is_object()) throw Error("Kafka configuration is not a map");
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string problem;
    for (const auto& [name, value] : config.items()) {
        if (conf->set(name, property_text(name, value), problem) != RdKafka::Conf::CONF_OK)
            throw Error(problem);
    }
    return conf;
}

}  // namespace

std::string property_text(const std::string& name, const json& value) {
    // Text is taken as it is, because dump would put quotes around it. Numbers go through dump, so
    // 5000 becomes "5000"; null, lists and maps are refused with the property's name.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return value.dump();
    throw Error("Kafka property \"" + name + "\" must be text, a number or a flag");
}

// ---------------------------------------------------------------- consumer

struct Consumer::Impl {
    std::unique_ptr<RdKafka::KafkaConsumer> client;
};

Consumer::Consumer(const json& config) : impl_(std::make_unique<Impl>()) {
    auto conf = make_conf(config);
    std::string problem;
    impl_->client.reset(RdKafka::KafkaConsumer::create(conf.get(), problem));
    if (!impl_->client) throw Error(problem);
}

Consumer::~Consumer() {
    // The consumer has to be closed before its client is deleted, so that it leaves its group
    // properly. The tests allow for an object without an Impl or client.
    if (impl_ && impl_->client) impl_->client->close();
}

std::vector<std::string> Consumer::list_topics(std::chrono::milliseconds timeout) {
    RdKafka::Metadata* raw = nullptr;
    auto code = impl_->client->metadata(true, nullptr, &raw, to_ms(timeout));
    // The caller owns the metadata, so it is wrapped before the code is checked and gets freed
    // when the throw below is taken. The names are copied because they must outlive it.
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (code != RdKafka::ERR_NO_ERROR) throw Error("listing topics failed: " + RdKafka::err2str(code));
    std::vector<std::string> names;
    for (const auto* topic : *metadata->topics()) names.push_back(topic->topic());
    return names;
}

// Replaces an earlier subscription. Partitions are handed out by the group later, while the
// consumer is being polled.
void Consumer::subscribe(const std::vector<std::string>& topics) {
    auto code = impl_->client->subscribe(topics);
    if (code != RdKafka::ERR_NO_ERROR) throw Error("subscribing failed: " + RdKafka::err2str(code));
}

// Takes all partitions of the topic directly, without the group's balancing, each from its current
// end. The timeout applies to each request separately, so a topic with three partitions may take
// up to four times as long.
void Consumer::assign_from_end(const std::string& topic, std::chrono::milliseconds timeout) {
    RdKafka::Metadata* raw = nullptr;
    std::string problem;
    std::unique_ptr<RdKafka::Topic> handle(
        RdKafka::Topic::create(impl_->client.get(), topic, nullptr, problem));
    if (!handle) throw Error("no handle for topic " + topic + ": " + problem);
    auto code = impl_->client->metadata(false, handle.get(), &raw, to_ms(timeout));
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (code != RdKafka::ERR_NO_ERROR)
        throw Error("reading topic metadata failed: " + RdKafka::err2str(code));
    std::vector<RdKafka::TopicPartition*> partitions;
    for (const auto* described : *metadata->topics()) {
        // The request as a whole can succeed while the topic's own entry carries an error, for
        // instance for an unknown topic. Such an entry is skipped, and the empty list is reported
        // below.
        if (described->topic() != topic || described->err() != RdKafka::ERR_NO_ERROR) continue;
        for (const auto* partition : *described->partitions()) {
            int64_t low = 0, high = 0;
            code =
                impl_->client->query_watermark_offsets(topic, partition->id(), &low, &high, to_ms(timeout));
            if (code != RdKafka::ERR_NO_ERROR) {
                // The vector holds raw pointers, so the entries made so far must be freed by hand
                // before throwing.
                RdKafka::TopicPartition::destroy(partitions);
                throw Error("reading the end of " + topic + " failed: " + RdKafka::err2str(code));
            }
            // The high watermark is the offset the next record will get: with records 0 to 41 it
            // is 42, and reading starts there.
            partitions.push_back(RdKafka::TopicPartition::create(topic, partition->id(), high));
        }
    }
    if (partitions.empty()) throw Error("topic " + topic + " has no partitions");
    code = impl_->client->assign(partitions);
    // The client keeps its own copy of the list. Freeing it before the code is checked covers both
    // success and failure.
    RdKafka::TopicPartition::destroy(partitions);
    if (code != RdKafka::ERR_NO_ERROR)
        throw Error("assigning " + topic + " failed: " + RdKafka::err2str(code));
}

// Has three outcomes: nothing when the wait runs out, a record with error set, or a record with
// data. Callers must look at error before using value or key.
std::optional<Record> Consumer::poll(std::chrono::milliseconds wait) {
    std::unique_ptr<RdKafka::Message> message(impl_->client->consume(to_ms(wait)));
    if (!message || message->err() == RdKafka::ERR__TIMED_OUT) return std::nullopt;
    Record record;
    record.topic = message->topic_name();
    record.partition = message->partition();
    if (message->err() != RdKafka::ERR_NO_ERROR) {
        record.error = message->errstr();
        return record;
    }
    // Copies by length, so zero bytes inside the data survive. A message without a payload, such
    // as a Kafka tombstone, leaves value empty.
    if (message->payload()) record.value.assign(static_cast<const char*>(message->payload()), message->len());
    if (message->key_pointer())
        record.key.assign(static_cast<const char*>(message->key_pointer()), message->key_len());
    return record;
}

void Consumer::close() {
    impl_->client->close();
}

// ---------------------------------------------------------------- producer

// Hands the client's delivery reports to the caller's function.
class DeliveryRelay : public RdKafka::DeliveryReportCb {
public:
    explicit DeliveryRelay(DeliveryReport report) : report_(std::move(report)) {}
    // Runs on the thread that is serving the client, inside poll or flush. The opaque pointer is
    // the tag given to produce, turned back into a number, which lets the caller match report and
    // message.
    void dr_cb(RdKafka::Message& message) override {
        Delivery delivery{reinterpret_cast<std::uintptr_t>(message.msg_opaque()), std::nullopt};
        if (message.err() != RdKafka::ERR_NO_ERROR) delivery.error = message.errstr();
        report_(delivery);
    }

private:
    DeliveryReport report_;
};

struct Producer::Impl {
    std::unique_ptr<DeliveryRelay> relay;  // outlives the client, which calls it
    // Must stay declared after relay: members are destroyed in reverse order, so the client goes
    // first and cannot call a relay that is gone.
    std::unique_ptr<RdKafka::Producer> client;
};

Producer::Producer(const json& config, DeliveryReport report) : impl_(std::make_unique<Impl>()) {
    auto conf = make_conf(config);
    std::string problem;
    // Without a report function no callback is registered. The relay has to be set before the
    // client is created, since the client takes its settings at that moment, and the settings hold
    // only a pointer to it.
    if (report) {
        impl_->relay = std::make_unique<DeliveryRelay>(std::move(report));
        if (conf->set("dr_cb", impl_->relay.get(), problem) != RdKafka::Conf::CONF_OK) throw Error(problem);
    }
    impl_->client.reset(RdKafka::Producer::create(conf.get(), problem));
    if (!impl_->client) throw Error(problem);
}

Producer::~Producer() = default;

int Producer::poll(std::chrono::milliseconds wait) {
    return impl_->client->poll(to_ms(wait));
}

// A normal return means the message is queued, not delivered. RK_MSG_COPY makes the library copy
// the value, so the caller's buffer may go away afterwards; the const_cast merely satisfies the
// signature. No partition is fixed, so the partitioner chooses one, and an empty key is sent as no
// key at all.
void Producer::produce(const std::string& topic, std::string_view value, std::uint64_t tag,
                       std::string_view key) {
    auto code = impl_->client->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                       const_cast<char*>(value.data()), value.size(),
                                       key.empty() ? nullptr : key.data(), key.size(), 0,
                                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag)));
    if (code != RdKafka::ERR_NO_ERROR) throw Error(RdKafka::err2str(code));
}

// False means that messages were still outstanding when the time ran out; they stay with the
// client.
bool Producer::flush(std::chrono::milliseconds timeout) {
    return impl_->client->flush(to_ms(timeout)) == RdKafka::ERR_NO_ERROR;
}

void Producer::purge() {
    // Drops both waiting messages and those sent but not yet acknowledged. One of the latter may
    // have reached the broker although its report says it failed.
    impl_->client->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    // The purged messages' reports are queued by the client's own threads;
    // flushing serves them, and after a purge it has nothing left to wait for.
    impl_->client->flush(1000);
}

// ---------------------------------------------------------------- mock cluster

struct MockCluster::Impl {
    rd_kafka_t* handle = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
};

MockCluster::MockCluster(int brokers) : impl_(std::make_unique<Impl>()) {
    char problem[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", problem, sizeof problem);
    impl_->handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, problem, sizeof problem);
    if (!impl_->handle) throw Error(std::string("cannot start the mock cluster's client: ") + problem);
    impl_->cluster = rd_kafka_mock_cluster_new(impl_->handle, brokers);
    // A constructor that throws gets no destructor call, so the handle must be destroyed here.
    if (!impl_->cluster) {
        rd_kafka_destroy(impl_->handle);
        throw Error("cannot start the Kafka mock cluster");
    }
}

MockCluster::~MockCluster() {
    // The cluster was created on the handle and has to go before it.
    rd_kafka_mock_cluster_destroy(impl_->cluster);
    rd_kafka_destroy(impl_->handle);
}

std::string MockCluster::bootstrap_servers() const {
    return rd_kafka_mock_cluster_bootstraps(impl_->cluster);
}

void MockCluster::set_broker_down(int broker_id, bool down) {
    auto code = down ? rd_kafka_mock_broker_set_down(impl_->cluster, broker_id)
                     : rd_kafka_mock_broker_set_up(impl_->cluster, broker_id);
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR)
        throw Error("cannot change broker " + std::to_string(broker_id) + ": " + rd_kafka_err2str(code));
}

void MockCluster::create_topic(const std::string& topic, int partitions) {
    // The replication factor is 1, so a cluster with a single broker is enough.
    auto code = rd_kafka_mock_topic_create(impl_->cluster, topic.c_str(), partitions, 1);
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR)
        throw Error("cannot create topic " + topic + ": " + rd_kafka_err2str(code));
}

}  // namespace platform::kafka
