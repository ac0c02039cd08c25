/*
 * Builds the collaborators that the receiver and transmitter are constructed from, as thin
 * adapters that forward each call to the node's library classes, and routes termination signals to
 * the service being run. The signal handler reaches that service through process-wide atomics, so
 * one process serves one target: a second install_stop_signals replaces the first one's. The
 * signals have to be installed before the service starts, as run_until_signalled does, and
 * signalled is read after the service has returned.
 */
#include "service/link_wiring.hpp"

#include "library/helper/communication.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/helper/syslogsink.hpp"

#include <atomic>
#include <csignal>

namespace service::link_wiring {

namespace {

using json = nlohmann::ordered_json;

// The file logger of the tag `communication`.
class CommunicationLog : public cloudlink::FileLog {
public:
    CommunicationLog() : log_(std::string(library::helper::settings::Paths::Logs::Tags::communication)) {}
    void info(const std::string& message, const std::string& definer) override {
        log_.info(message, definer);
    }
    void debug(const std::string& message, const std::string& definer) override {
        log_.debug(message, definer);
    }
    void error(const std::string& message, const std::string& definer) override {
        log_.error(message, definer);
    }

private:
    library::helper::logger::Log log_;
};

class SystemLog : public cloudlink::SyslogLog {
public:
    explicit SystemLog(const std::string& identifier) : log_(identifier) {}
    void debug(const std::string& message) override { log_.debug(message); }

private:
    library::helper::syslogsink::Log log_;
};

class HelperIdentity : public cloudlink::NodeIdentity {
public:
    // A node id of zero is no id: no request is ever addressed to it, so
    // neither service is built for it.
    std::optional<std::int64_t> get_node_id() override {
        auto id = helper_.get_node_id();
        if (id && *id == 0) return std::nullopt;
        return id;
    }

private:
    library::helper::helper::Helper helper_;
};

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
    // The flag is set before stop is called, so once the stopped service returns from start,
    // signalled is already true and run_until_signalled gives 0 instead of 1.
    stop_signalled = true;
    if (auto stop = stop_function.load()) stop(stop_target.load());
}

}  // namespace

// The log, identity and handler seams are filled here; the file paths, clock and sleep that
// Receiver takes from the same struct keep the defaults of Collaborators.
service::receiver::Collaborators receiver_parts() {
    service::receiver::Collaborators parts;
    parts.log = std::make_unique<CommunicationLog>();
    parts.response_log = std::make_unique<SystemLog>("communication-response");
    parts.helper = std::make_unique<HelperIdentity>();
    parts.handler = std::make_unique<CommunicationHandlerSeam>();
    return parts;
}

service::transmitter::Collaborators transmitter_parts() {
    service::transmitter::Collaborators parts;
    parts.log = std::make_unique<CommunicationLog>();
    parts.helper = std::make_unique<HelperIdentity>();
    parts.redis = service::transmitter::redis_channel;
    return parts;
}

void install_stop_signals(void (*stop)(void*), void* service) {
    // The target is stored before the function, because the handler takes a non-null function as
    // the sign that there is something to stop. The handlers are registered last, so the first
    // signal they catch finds the pair complete.
    stop_target = service;
    stop_function = stop;
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
}

bool signalled() {
    return stop_signalled;
}

}  // namespace service::link_wiring
