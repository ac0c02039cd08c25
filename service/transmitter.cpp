/*
 * Turns records published on a Redis channel into Avro-encoded Kafka messages and follows their
 * delivery. The constructor loads settings, producer and schema once, and start() refuses to loop
 * without a producer or a schema. Within run(), a record passes through handle(), encode() and
 * produce(), while polls of the producer bring reports back to delivered(). produce() and
 * delivered() share undelivered_, which maps a tag to the event id shown in the log. A record that
 * cannot be encoded or produced is logged and dropped, whereas an exception that escapes run()
 * makes start() begin a new one.
 */
#include "service/transmitter.hpp"

#include "platform/json_text.hpp"
#include "platform/redis.hpp"

#include <stdexcept>

namespace service::transmitter {

namespace {

using namespace std::chrono_literals;

// Turns a missing id into an exception, which leaves the Transmitter constructor, so no
// Transmitter exists without an id.
std::int64_t node_id_of(NodeIdentity& helper) {
    auto id = helper.get_node_id();
    if (!id) throw std::runtime_error("this node has no node id");
    return *id;
}

class RedisSubscription : public ResponseChannel {
public:
    RedisSubscription() : subscriber_(platform::redis::Endpoint{"localhost", 6379, 0}) {}
    void subscribe(const std::string& channel) override { subscriber_.subscribe({channel}); }
    std::optional<std::string> next(std::chrono::milliseconds wait) override {
        auto message = subscriber_.next(wait);
        // Nothing came within the wait; run() uses this to poll the producer and to look at
        // stopping_ again.
        if (!message) return std::nullopt;
        return std::move(message->data);
    }

private:
    platform::redis::Subscriber subscriber_;
};

}  // namespace

std::unique_ptr<ResponseChannel> redis_channel() {
    return std::make_unique<RedisSubscription>();
}

// For example, {"kwargs": {"id": "a", "payload": {"data": {"x": 1}}, "status": "in_progress"}}
// gives a map with the same id, the data as a string of JSON text, status "completed" and type
// "response".
json response_event(const std::string& published) {
    auto parsed = json::parse(published);
    if (!parsed.is_object()) throw std::invalid_argument("the published record is not a map");
    // Copies the inner map, so keys that stand beside kwargs are left behind.
    json record = parsed.contains("kwargs") ? parsed["kwargs"] : parsed;
    if (!record.is_object()) throw std::invalid_argument("the published kwargs are not a map");

    auto payload = record.find("payload");
    if (payload == record.end()) throw std::invalid_argument("the record has no payload");
    if (payload->is_object() && !payload->empty()) {
        auto data = payload->find("data");
        // Only a map under data becomes text; a string, number, list or null stays as it came.
        if (data != payload->end() && data->is_object()) *data = platform::json_text::compact(*data);
    }
    auto status = record.find("status");
    if (status == record.end()) throw std::invalid_argument("the record has no status");
    if (*status == "in_progress") *status = "completed";
    // Comes last because adding a key to an ordered_json can move its elements and invalidate the
    // payload and status iterators. A type already in the record is overwritten.
    record["type"] = "response";
    return record;
}

// Members are initialised in the order the class declares them. node_id is read through the member
// helper because parts.helper has been moved from by then, and paths_ takes what remains of parts
// last, after the log, helper and redis have been taken out.
Transmitter::Transmitter(Collaborators parts)
    : log(std::move(parts.log)),
      helper(std::move(parts.helper)),
      cloud(parts.registration_file),
      node_id(node_id_of(*helper)),
      redis_(std::move(parts.redis)),
      paths_(std::move(parts)) {
    // Not on a node that is not registered: its credentials are needed from the start.
    cloud.require_credentials();
    // These calls stand in the body because they read paths_, which the initialiser list fills
    // last. The settings must be stored before create_producer() reads them.
    producer_settings = get_producer_settings();
    producer = create_producer();
    avro_schema = get_avro_schema();
}

// Failure gives an empty result instead of an exception, so construction still completes;
// create_producer() then returns null and start() logs that and returns.
std::optional<json> Transmitter::get_producer_settings() {
    try {
        return cloudlink::complete_settings(paths_.settings_file, "producer", node_id, cloud, false);
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while getting kafka settings. Err ") + error.what(),
                   "Transmitter.get_producer_settings");
        return std::nullopt;
    }
}

// The report callback holds a plain pointer to this Transmitter, so the returned producer must not
// be given to an owner that outlives it.
std::unique_ptr<platform::kafka::Producer> Transmitter::create_producer() {
    if (!producer_settings) return nullptr;
    try {
        return std::make_unique<platform::kafka::Producer>(
            (*producer_settings)["config"],
            [this](const platform::kafka::Delivery& delivery) { delivered(delivery); });
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while creating Producer instance. Err ") + error.what(),
                   "Transmitter.create_producer");
        return nullptr;
    }
}

std::optional<platform::avro::Schema> Transmitter::get_avro_schema() {
    try {
        return platform::avro::Schema::load(paths_.schema_file);
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while getting Avro schema. Err ") + error.what(),
                   "Transmitter.get_avro_schema");
        return std::nullopt;
    }
}

void Transmitter::start() {
    if (!avro_schema) {
        log->error("Could not start reading loop from kafka topic because Avro schema could not be get",
                   "Transmitter.start");
        return;
    }
    if (!producer) {
        log->error("Could not start reading loop from kafka topic because no Kafka producer object was found",
                   "Transmitter.start");
        return;
    }
    // Each failed cycle is replaced by a new one with a new subscription.
    while (!stopping_) {
        try {
            run();
        } catch (const std::exception& error) {
            log->error(std::string("Error occured while starting producing loop. Err: ") + error.what(),
                       "Transmitter.produce");
            // Keeps a lasting failure from filling the log in a tight loop. stopping_ is read
            // again only after this pause, so a stop can take that much longer.
            paths_.sleep(5s);
        }
    }
    // Reached only after stop(), since run() returns normally only once stopping_ is set.
    deliver_pending();
}

void Transmitter::deliver_pending() {
    if (producer->flush(paths_.flush_wait)) return;
    log->error(std::to_string(undelivered_.size()) + " answers were not delivered within " +
                   std::to_string(paths_.flush_wait.count()) + " ms of the stop and are given up",
               "Transmitter.stop");
    producer->purge();
}

void Transmitter::delivered(const platform::kafka::Delivery& delivery) {
    const auto answer = undelivered_.find(delivery.tag);
    // Copies the id before the entry is erased, as the iterator is invalid afterwards.
    const std::string event_id = answer == undelivered_.end() ? "unknown" : answer->second;
    if (answer != undelivered_.end()) undelivered_.erase(answer);
    if (delivery.error)
        log->error(
            "Message could not be delivered to topic. Event id: " + event_id + ". Err: " + *delivery.error,
            "Transmitter.produce");
    else
        log->info("Message delivered to topic. Event id: " + event_id, "Transmitter.produce");
}

void Transmitter::run() {
    log->info("Producer starting.", "Transmitter.start");
    // A topic that is missing or not a string throws here, so start() logs it and tries again.
    auto topic = producer_settings->at("topic").get<std::string>();
    log->debug("Producing to topic: " + topic, "Transmitter.start");
    auto channel = redis_();
    // Redis does not keep published messages for absent subscribers, so records published before
    // this call are not received.
    channel->subscribe(responses_channel);
    while (!stopping_) {
        // The one-second wait bounds how long a stop() or a delivery report goes unnoticed on a
        // quiet channel.
        auto item = channel->next(1s);
        if (item) handle(*item, topic);
        producer->poll(0ms);  // delivery reports, also while no answer comes
    }
}

void Transmitter::handle(const std::string& item, const std::string& topic) {
    if (item.empty()) return;
    // json(item) wraps the text as a JSON string without parsing it, so a malformed record is
    // logged before encode() rejects it.
    log->info("Read a message from the event_responses channel: " + cloudlink::log_text(json(item)),
              "Transmitter.produce");
    if (auto answer = encode(item)) produce(*answer, topic);
}

std::optional<Transmitter::Encoded> Transmitter::encode(const std::string& item) {
    try {
        auto record = response_event(item);
        log->debug("Response data encoding with avro scheme. Data: " + cloudlink::log_text(record),
                   "Transmitter.produce");
        // A missing id becomes JSON null. An id that is not a string still appears in the log, but
        // the key stays empty.
        const json& id = record.value("id", json());
        return Encoded{platform::avro::encode(*avro_schema, record), cloudlink::log_text(id),
                       id.is_string() ? id.get<std::string>() : ""};
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while encoding message by avro schema. Err: ") + error.what(),
                   "Transmitter.produce");
        return std::nullopt;
    }
}

void Transmitter::produce(const Encoded& answer, const std::string& topic) {
    try {
        log->debug("Message producing to topic", "Transmitter.produce");
        producer->poll(0ms);
        // The first tag is 1 and tags are not reused, so a late report cannot be matched to
        // another answer.
        const std::uint64_t tag = ++next_tag_;
        // Entered before the call so that a report can find its tag, and taken out again if the
        // call throws, so deliver_pending() does not count an answer the producer refused.
        undelivered_[tag] = answer.event_id;
        try {
            producer->produce(topic, answer.value, tag, answer.key);
        } catch (...) {
            undelivered_.erase(tag);
            throw;
        }
        log->info("Message produce to topic successfully", "Transmitter.produce");
    } catch (const std::exception& error) {
        log->error(std::string("Error occured while event producing to topic. Err: ") + error.what(),
                   "Transmitter.produce");
    }
}

}  // namespace service::transmitter
