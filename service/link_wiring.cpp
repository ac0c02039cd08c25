#include "service/link_wiring.hpp"

#include "library/database/kvlink.hpp"
#include "library/helper/communication.hpp"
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

// The receiver's seam onto the system's message handler.
class CommunicationHandlerSeam : public receiver::MessageHandler {
public:
    void send_to_transmitter(json& message, bool success, const std::string& msg_text,
                             const std::string& status) override {
        library::helper::communication::CommunicationHandler::send_to_transmitter(message, success, msg_text,
                                                                                  status);
    }
    bool add_task(json& message) override {
        return library::helper::communication::CommunicationHandler::add_task(message);
    }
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
    parts.handler = std::make_unique<CommunicationHandlerSeam>();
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
