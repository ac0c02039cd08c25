/*
 * Turns a sender's plain function into a daemon: each Runner operation builds a fresh SenderDaemon
 * from the same name, tag and body and forwards to it. Failed starts are gathered in one
 * process-wide flag.
 */
#include "service/logger/runner.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "library/helper/logger.hpp"

namespace service::logger::runner {

namespace {

std::atomic<bool> start_failed{false};

}  // namespace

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
    SenderDaemon daemon(daemon_name, log_tag, body);
    daemon.start();
    // The flag is only ever set, so a later successful start does not hide an earlier failure.
    if (daemon.start_failed()) start_failed = true;
}

void Runner::stop() const {
    SenderDaemon(daemon_name, log_tag, body).stop();
}

void Runner::restart() const {
    SenderDaemon daemon(daemon_name, log_tag, body);
    daemon.restart();
    if (daemon.start_failed()) start_failed = true;
}

bool a_start_failed() {
    return start_failed;
}

}  // namespace service::logger::runner
