#pragma once
// The cloud event receiver: consumes the node's Kafka topic, decodes each
// record with the event schema, keeps the requests addressed to this node,
// acknowledges them ("delivered"), answers expired ones ("timeout") and hands
// the others to the message handler, which queues the task of the event's name.

#include "library/helper/api.hpp"
#include "platform/avro.hpp"
#include "platform/kafka.hpp"
#include "service/cloudlink.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace service::receiver {

using json = nlohmann::ordered_json;
using cloudlink::FileLog;
using cloudlink::NodeIdentity;
using cloudlink::SyslogLog;

// The two calls the receiver makes on the message handler. A message is the
// field map of the event's seventeen fields (make_message).
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // Writes the flag and text into the message's payload and the status into
    // the message, then publishes it for the transmitter. Never throws.
    virtual void send_to_transmitter(json& message, bool success, const std::string& msg_text,
                                     const std::string& status) = 0;
    // Sets "in_progress", queues the task named by `event` with the message's
    // fields as named arguments and its `id` as task id, and acknowledges it;
    // true when queued. On failure it answers the cloud itself and gives false.
    virtual bool add_task(json& message) = 0;
};

// The event's seventeen fields, in their order, taken from `params` by name
// (a missing one is null; members that are not fields are dropped).
json make_message(const json& params);

// The cause of a failure as a log line names it: the error's text, with any
// byte that is no part of well-formed UTF-8 text or a control character
// shown as \xNN; the error's type where the text is empty.
std::string cause_of(const std::exception& error);

// Everything the receiver is built from; the services' entries pass the
// system's own, tests pass fakes.
struct Collaborators {
    std::unique_ptr<FileLog> log;
    std::unique_ptr<SyslogLog> response_log;
    std::unique_ptr<NodeIdentity> helper;
    std::unique_ptr<MessageHandler> handler;
    std::filesystem::path registration_file = library::helper::api::Cloud::registration_file;
    std::filesystem::path settings_file = cloudlink::kafka_settings_file;
    std::filesystem::path schema_file = cloudlink::event_schema_file;
    cloudlink::Sleep sleep = cloudlink::real_sleep;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class Receiver {
public:
    // Fails when the node has no id or no cloud credentials.
    explicit Receiver(Collaborators parts);

    // The consume loop; returns when the schema or the consumer is missing,
    // or after stop().
    void start();
    // Asks start() to return after the pass in progress; safe from any thread
    // and from a signal handler.
    void stop() { stopping_ = true; }

    void process_message(json& cloud_message);
    std::optional<json> get_consumer_settings();
    std::unique_ptr<platform::kafka::Consumer> create_consumer();
    std::optional<platform::avro::Schema> get_avro_schema();
    bool is_expired_event(const json& message);
    void ignore_event(json& message);

    std::unique_ptr<FileLog> log;
    std::unique_ptr<SyslogLog> response_log;
    std::unique_ptr<NodeIdentity> helper;
    library::helper::api::Cloud cloud;
    std::int64_t node_id;
    std::optional<json> consumer_settings;
    std::unique_ptr<platform::kafka::Consumer> consumer;
    std::optional<platform::avro::Schema> avro_schema;

private:
    void run();
    void pass();
    bool addressed_to_this_node(const json& message);

    std::unique_ptr<MessageHandler> handler_;
    Collaborators paths_;  // files, sleep and clock (the owned parts are moved out)
    std::atomic<bool> stopping_{false};
};

}  // namespace service::receiver
