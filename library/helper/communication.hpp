#pragma once
// The message handler between the cloud link and the task queue: a cloud
// event in memory (`Message`), the queuing of a request as the task of the
// event's name (`add_task`), acknowledgements and answers published on
// `event_responses` for the transmitter (`send_to_transmitter`), and tasks
// handed to edge nodes (`Task`, `task_to_message`, `tracked_task_to_message`)
// through an exchangeable edge transport.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace library::helper::communication {

using json = nlohmann::ordered_json;

inline constexpr const char* kResponseChannel = "event_responses";

// The seventeen fields of an event record, in their order.
inline constexpr std::array<const char*, 17> kMessageFields = {"id",
                                                               "sdn_id",
                                                               "site_id",
                                                               "correlation_id",
                                                               "initiator_event_id",
                                                               "omitter_event_id",
                                                               "type",
                                                               "source",
                                                               "destination",
                                                               "event",
                                                               "status",
                                                               "payload",
                                                               "is_async",
                                                               "timeouts",
                                                               "delay",
                                                               "created_at",
                                                               "updated_at"};

struct MessageTypes {
    static constexpr const char* request = "request";
    static constexpr const char* response = "response";
    static constexpr const char* event = "event";
};

struct TaskStatus {
    static constexpr int waiting = 0;
    static constexpr int success = 1;
    static constexpr int fail = -1;
};

// A cloud event: the field map of its seventeen fields, each taken from
// `params` by name (a missing one is null; other members are dropped).
class Message {
public:
    explicit Message(const json& params = nullptr);
    json& field_map() { return fields_; }
    const json& field_map() const { return fields_; }

private:
    json fields_;
};

// A unit of work handed to an edge node. Fields, in order: sender_id,
// receiver_id, task_id, issued_at, completed_at, method, status, data,
// result, exception. A key present in `params` keeps its value, null
// included; a missing one takes its default (a new object id for task_id,
// now in whole seconds for issued_at, 0 for status, null otherwise).
class Task {
public:
    explicit Task(const json& params = nullptr);
    const json& fields() const { return fields_; }
    const json& operator[](const char* name) const { return fields_.at(name); }

private:
    json fields_;
};

// A new object identifier of the BSON kind as 24 hexadecimal digits: the
// creation second, a random value fixed per process, a counter.
std::string new_object_id();

// How a task reaches an edge node and how the edge's answer comes back.
class EdgeTransport {
public:
    virtual ~EdgeTransport() = default;
    // True when the task was handed over; does not wait for the edge.
    virtual bool hand_over(const Task& task) = 0;
    // Hands the task over and waits for the edge's final answer: the
    // TaskStatus of the run and the error text when it failed.
    virtual std::pair<int, std::optional<std::string>> hand_over_and_wait(const Task& task) = 0;
};

// The edge node's own link: the task goes out as a request event (method as
// event name, task id as event id, data as payload data) produced to the
// edge's topic, Avro-encoded with the event schema, with this node's Kafka
// producer settings. The tracked form reads the edge's topic from its end
// before producing and waits for the answers the edge's transmitter sends
// for that event id: "timeout", or "completed" with success false, is a
// failure; a "completed" with success true is a success once every run of
// the request the edge announced ("delivered", at least one) has had its
// first success, the acknowledgement that the task was queued. No final
// answer within `wait` is a failure.
class KafkaEdgeTransport : public EdgeTransport {
public:
    struct Options {
        std::filesystem::path settings_file = "/etc/vesk/kafka_settings.json";
        std::filesystem::path schema_file = "/etc/vesk/event.avsc";
        std::filesystem::path registration_file;  // empty: the Cloud client's default
        std::chrono::milliseconds wait{std::chrono::minutes(2)};
        std::chrono::milliseconds kafka_timeout{std::chrono::seconds(15)};
    };
    KafkaEdgeTransport();
    explicit KafkaEdgeTransport(Options options);

    bool hand_over(const Task& task) override;
    std::pair<int, std::optional<std::string>> hand_over_and_wait(const Task& task) override;

    // The request event a task becomes.
    static json request_event(const Task& task);

private:
    json client_config(const std::string& section) const;
    void produce(const Task& task);
    Options options_;
};

class CommunicationHandler {
public:
    CommunicationHandler() = delete;

    // Sets "in_progress", queues the task named by `event` with the message's
    // fields as named arguments and its id as task id, then acknowledges it.
    // On failure answers "completed" with success false and gives false.
    static bool add_task(json& message);
    static bool add_task(Message& message) { return add_task(message.field_map()); }

    // Writes the flag and text into the payload and the status into the
    // message, then publishes it on `event_responses`. Never throws.
    static void send_to_transmitter(json& cloud_message, bool success, const std::string& msg_text,
                                    const std::string& status);
    static void send_to_transmitter(Message& cloud_message, bool success, const std::string& msg_text,
                                    const std::string& status) {
        send_to_transmitter(cloud_message.field_map(), success, msg_text, status);
    }

    static bool task_to_message(const Task& task);
    static std::pair<int, std::optional<std::string>> tracked_task_to_message(const Task& task);

    // The transport behind the two edge operations (KafkaEdgeTransport until
    // another is set).
    static void set_edge_transport(std::shared_ptr<EdgeTransport> transport);
};

// The text an unknown task's request is answered with.
std::string unknown_task_text(const std::string& name);

// Makes the worker of `executer` answer a request for a task that no loaded
// module declares: "completed" with success false and unknown_task_text,
// so the cloud is not left waiting after the acknowledgement.
void answer_unknown_tasks();

}  // namespace library::helper::communication
