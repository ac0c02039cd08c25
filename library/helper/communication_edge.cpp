// The edge transport over the edge node's own Kafka topic.

#include <algorithm>
#include <ctime>
#include <fstream>

#include "library/helper/api.hpp"
#include "library/helper/communication.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/avro.hpp"
#include "platform/json_text.hpp"
#include "platform/kafka.hpp"

namespace library::helper::communication {

namespace {

using namespace std::chrono_literals;

logger::Log& edge_log() {
    static logger::Log file_log{std::string(settings::Paths::Logs::Tags::communication)};
    return file_log;
}

std::string topic_of(std::int64_t node_id) {
    return "main.node_" + std::to_string(node_id);
}

std::int64_t receiver_of(const Task& task) {
    if (!task["receiver_id"].is_number_integer())
        throw std::invalid_argument("the task names no receiving node");
    return task["receiver_id"].get<std::int64_t>();
}

std::string task_id_of(const Task& task) {
    if (!task["task_id"].is_string()) throw std::invalid_argument("the task has no id");
    return task["task_id"].get<std::string>();
}

// Now in the form requests carry: six fraction digits right after the seconds, UTC.
std::string request_stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[48];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, "%06lld+0000", static_cast<long long>(micros));
    return text;
}

// A task named in a log line: method, receiver and id. Never its data, which
// can carry device lists and keys.
std::string task_named(const Task& task) {
    return logger::text_form(task["method"]) + " to node " + logger::text_form(task["receiver_id"]) +
           " (task " + logger::text_form(task["task_id"]) + ")";
}

json read_settings(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return json::parse(in);
}

}  // namespace

KafkaEdgeTransport::KafkaEdgeTransport() : KafkaEdgeTransport(Options{}) {}
KafkaEdgeTransport::KafkaEdgeTransport(Options options) : options_(std::move(options)) {}

json KafkaEdgeTransport::request_event(const Task& task) {
    const std::string id = task_id_of(task);
    const std::string now = request_stamp();
    const json& data = task["data"];
    return {{"id", id},
            {"sdn_id", nullptr},
            {"site_id", nullptr},
            {"correlation_id", id},
            {"initiator_event_id", nullptr},
            {"omitter_event_id", nullptr},
            {"type", MessageTypes::request},
            {"source", {{"id", task["sender_id"]}, {"type", "node"}}},
            {"destination", {{"id", receiver_of(task)}, {"type", "node"}}},
            {"event", task["method"]},
            {"status", "in_progress"},
            {"payload",
             {{"success", nullptr},
              {"message", nullptr},
              {"data", data.is_null() ? std::string("{}") : platform::json_text::compact(data)}}},
            {"is_async", nullptr},
            {"timeouts", nullptr},
            {"delay", 0},
            {"created_at", now},
            {"updated_at", now}};
}

// The client configuration of this node's settings file, with this node's
// cloud credentials as the Kafka user.
json KafkaEdgeTransport::client_config(const std::string& section) const {
    json config = read_settings(options_.settings_file).at(section).at("config");
    const auto cloud =
        options_.registration_file.empty() ? api::Cloud() : api::Cloud(options_.registration_file);
    config["sasl.username"] = cloud.id();
    config["sasl.password"] = cloud.secret();
    return config;
}

void KafkaEdgeTransport::produce(const Task& task) {
    const auto schema = platform::avro::Schema::load(options_.schema_file);
    const std::string value = platform::avro::encode(schema, request_event(task));
    platform::kafka::Producer producer(client_config("producer"));
    producer.produce(topic_of(receiver_of(task)), value);
    if (!producer.flush(options_.kafka_timeout))
        throw std::runtime_error("the broker did not take the task within " +
                                 std::to_string(options_.kafka_timeout.count()) + " ms");
}

bool KafkaEdgeTransport::hand_over(const Task& task) {
    try {
        produce(task);
        return true;
    } catch (const std::exception& error) {
        edge_log().error("Error occured while handing a task to an edge node: " + task_named(task) +
                             ". Err: " + error.what(),
                         "CommunicationHandler.task_to_message");
        return false;
    }
}

std::pair<int, std::optional<std::string>> KafkaEdgeTransport::hand_over_and_wait(const Task& task) {
    try {
        const std::string id = task_id_of(task);
        const std::string topic = topic_of(receiver_of(task));
        json config = client_config("consumer");
        // A group of its own, so the edge's consumer group loses nothing.
        config["group.id"] = "edge_tracker_" + id;
        config["enable.auto.commit"] = "false";
        platform::kafka::Consumer answers(config);
        answers.assign_from_end(topic, options_.kafka_timeout);
        produce(task);
        const auto schema = platform::avro::Schema::load(options_.schema_file);
        // Every run of the request on the edge answers "delivered", then
        // acknowledges with a success once the task is queued; the answer is
        // the success that follows all of those acknowledgements. A request
        // the edge read twice (a redelivery on its side) thus needs both
        // acknowledgements before a success counts as its answer. The edge
        // keys its answers by the request's id, so they lie on one partition
        // and come here in the order it sent them.
        int deliveries = 0;
        int acknowledgements = 0;
        const auto deadline = std::chrono::steady_clock::now() + options_.wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = answers.poll(200ms);
            if (!record || record->error) continue;
            json event;
            try {
                event = platform::avro::decode(schema, record->value);
            } catch (const platform::avro::Error&) {
                continue;
            }
            if (event["id"] != id || event["type"] != MessageTypes::response) continue;
            if (event["status"] == "delivered") {
                ++deliveries;
                continue;
            }
            const json& payload = event["payload"];
            const bool success = payload.is_object() && payload.value("success", json(nullptr)) == true;
            std::string text = "the edge node answered " + event["status"].dump();
            if (payload.is_object() && payload["message"].is_object() &&
                payload["message"]["text"].is_string())
                text = payload["message"]["text"].get<std::string>();
            if (event["status"] == "timeout") return {TaskStatus::fail, text};
            if (event["status"] != "completed") continue;
            if (!success) return {TaskStatus::fail, text};
            if (acknowledgements < std::max(1, deliveries)) {
                ++acknowledgements;
                continue;
            }
            return {TaskStatus::success, std::nullopt};
        }
        return {TaskStatus::fail, "No answer from node " + std::to_string(receiver_of(task)) + " to task " +
                                      id + " within " + std::to_string(options_.wait.count() / 1000) + " s"};
    } catch (const std::exception& error) {
        edge_log().error("Error occured while handing a task to an edge node: " + task_named(task) +
                             ". Err: " + error.what(),
                         "CommunicationHandler.tracked_task_to_message");
        return {TaskStatus::fail, error.what()};
    }
}

}  // namespace library::helper::communication
