#pragma once
// The response transmitter: reads every record published on the channel
// `event_responses` (the message handler's acknowledgements, bare, and the
// tasks' answers, wrapped under `kwargs`), turns it into a response event,
// encodes it with the event schema and produces it to the node's topic,
// keyed by the event's id.

#include "library/helper/api.hpp"
#include "platform/avro.hpp"
#include "platform/kafka.hpp"
#include "service/cloudlink.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace service::transmitter {

using json = nlohmann::ordered_json;
using cloudlink::FileLog;
using cloudlink::NodeIdentity;

inline constexpr const char* responses_channel = "event_responses";

// A publish/subscribe connection of its own to the local Redis server.
class ResponseChannel {
public:
    virtual ~ResponseChannel() = default;
    virtual void subscribe(const std::string& channel) = 0;
    // The next published message, waiting at most `wait`; nothing when none
    // came. A lost connection throws.
    virtual std::optional<std::string> next(std::chrono::milliseconds wait) = 0;
};
using ChannelFactory = std::function<std::unique_ptr<ResponseChannel>()>;

// A subscription of its own on the local Redis server (localhost:6379,
// database 0); the connection is made when it subscribes.
std::unique_ptr<ResponseChannel> redis_channel();

// The record a published item carries, changed into the response event that
// goes to the cloud. Throws when the item is not JSON, not a map, or lacks
// `payload` or `status`.
json response_event(const std::string& published);

struct Collaborators {
    std::unique_ptr<FileLog> log;
    std::unique_ptr<NodeIdentity> helper;
    ChannelFactory redis;
    std::filesystem::path registration_file = library::helper::api::Cloud::registration_file;
    std::filesystem::path settings_file = cloudlink::kafka_settings_file;
    std::filesystem::path schema_file = cloudlink::event_schema_file;
    cloudlink::Sleep sleep = cloudlink::real_sleep;
    // How long a stop waits for the answers the producer still holds.
    std::chrono::milliseconds flush_wait = std::chrono::seconds(10);
};

class Transmitter {
public:
    // Fails when the node has no id or no cloud credentials.
    explicit Transmitter(Collaborators parts);

    // The response loop; returns when the schema or the producer is missing,
    // or after stop(), once the answers still queued are delivered or the
    // flush wait has passed (those are then given up). Every answer's
    // delivery or failure is logged with its event id.
    void start();
    void stop() { stopping_ = true; }

    std::optional<json> get_producer_settings();
    std::unique_ptr<platform::kafka::Producer> create_producer();
    std::optional<platform::avro::Schema> get_avro_schema();

    std::unique_ptr<FileLog> log;
    std::unique_ptr<NodeIdentity> helper;
    library::helper::api::Cloud cloud;
    std::int64_t node_id;
    std::optional<json> producer_settings;
    std::unique_ptr<platform::kafka::Producer> producer;
    std::optional<platform::avro::Schema> avro_schema;

private:
    struct Encoded {
        std::string value;
        std::string event_id;  // as log lines show it
        // The event's id as the record's key: the answers to one request go
        // to one partition, so its reader sees them in the order they were
        // sent ("delivered" before the acknowledgement that follows it).
        std::string key;
    };
    void run();
    void handle(const std::string& item, const std::string& topic);
    std::optional<Encoded> encode(const std::string& item);
    void produce(const Encoded& answer, const std::string& topic);
    void delivered(const platform::kafka::Delivery& delivery);
    void deliver_pending();

    ChannelFactory redis_;
    Collaborators paths_;
    std::atomic<bool> stopping_{false};
    // Event ids of the answers produced and not reported yet, by tag. Only
    // the thread in start() touches them: reports come from its polls.
    std::map<std::uint64_t, std::string> undelivered_;
    std::uint64_t next_tag_ = 0;
};

}  // namespace service::transmitter
