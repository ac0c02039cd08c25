#include "service/logger/runner.hpp"

#include <exception>
#include <utility>

#include "library/helper/logger.hpp"

namespace service::logger::runner {

SenderDaemon::SenderDaemon(std::string name, std::string log_tag, std::function<void()> body)
    : Daemon(std::move(name)), log_tag_(std::move(log_tag)), body_(std::move(body)) {}

void SenderDaemon::run() {
    try {
        body_();
    } catch (const std::exception& error) {
        library::helper::logger::Log(log_tag_).exception(error, name());
        throw;
    }
}

void Runner::start() const {
    SenderDaemon(daemon_name, log_tag, body).start();
}

void Runner::stop() const {
    SenderDaemon(daemon_name, log_tag, body).stop();
}

void Runner::restart() const {
    SenderDaemon(daemon_name, log_tag, body).restart();
}

}  // namespace service::logger::runner
