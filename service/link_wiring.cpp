#include "service/link_wiring.hpp"

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "platform/redis.hpp"

#include <atomic>
#include <csignal>

namespace service::link_wiring {

namespace {

using json = nlohmann::ordered_json;

std::optional<std::int64_t> credential_node_id() {
    library::database::kvlink::RedisClient config("config");
    auto value = config.connection().json_get("credential", "node_id");
    if ((value.is_string() && value.get<std::string>().empty()) ||
        !(value.is_string() || value.is_number_integer()))
        return std::nullopt;
    auto id = cloudlink::whole_number(value);
    if (id == 0) return std::nullopt;
    return id;
}

class PublishingHandler : public receiver::MessageHandler {
public:
    explicit PublishingHandler(std::unique_ptr<cloudlink::FileLog> log)
        : log_(std::move(log)), redis_(platform::redis::Endpoint{"localhost", 6379, 0}) {}

    void send_to_transmitter(json& message, bool success, const std::string& msg_text,
                             const std::string& status) override {
        try {
            auto& payload = message["payload"];
            json outcome = {{"code", ""}, {"text", msg_text}};
            if (payload.is_object() && !payload.empty()) {
                payload["success"] = success;
                payload["message"] = outcome;
            } else {
                payload = {{"success", success}, {"message", outcome}, {"data", "{}"}};
            }
            message["status"] = status;
            redis_.command({"PUBLISH", "event_responses", platform::json_text::compact(message)});
        } catch (const std::exception& error) {
            log_->error("Error occured while sending to transmitter: " + cloudlink::log_text(message) +
                            ". Err: " + error.what(),
                        "CommunicationHandler.send_to_transmitter");
        }
    }

    bool add_task(json& message) override {
        message["status"] = "in_progress";
        auto failure = "Error occured while sending task to the task queue: " + cloudlink::log_text(message) +
                       ". Err: the task queue is not available on this node";
        log_->error(failure, "CommunicationHandler.add_task");
        send_to_transmitter(message, false, failure, "completed");
        return false;
    }

private:
    std::unique_ptr<cloudlink::FileLog> log_;
    platform::redis::Pool redis_;
};

// Only lock-free atomics are touched in the handler.
std::atomic<void (*)(void*)> stop_function{nullptr};
std::atomic<void*> stop_target{nullptr};
std::atomic<bool> stop_signalled{false};

void on_stop_signal(int) {
    stop_signalled = true;
    if (auto stop = stop_function.load()) stop(stop_target.load());
}

}  // namespace

service::receiver::Collaborators receiver_parts() {
    service::receiver::Collaborators parts;
    parts.log = cloudlink::make_file_log();
    parts.response_log = cloudlink::make_syslog("communication-response");
    parts.helper = cloudlink::make_identity(credential_node_id);
    parts.handler = std::make_unique<PublishingHandler>(cloudlink::make_file_log());
    return parts;
}

service::transmitter::Collaborators transmitter_parts() {
    service::transmitter::Collaborators parts;
    parts.log = cloudlink::make_file_log();
    parts.helper = cloudlink::make_identity(credential_node_id);
    parts.redis = service::transmitter::redis_channel;
    return parts;
}

void install_stop_signals(void (*stop)(void*), void* service) {
    stop_target = service;
    stop_function = stop;
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
}

bool signalled() {
    return stop_signalled;
}

}  // namespace service::link_wiring
