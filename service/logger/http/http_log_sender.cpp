// service.logger.http.http_log_sender: the web proxy's log uploader, as the daemon "http_log_sender"
// (pid file /tmp/http_log_sender.pid).

#include "library/helper/settings.hpp"
#include "library/log/proxylogship.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::http::http_log_sender {
namespace {

constexpr const char* module_name = "service.logger.http.http_log_sender";

void body() {
    library::log::proxylogship::HttpLogSender sender;
    sender.run();
}

// Runner keeps bare pointers, so the tag's characters must be null-terminated and outlive it;
// SenderDaemon copies both strings when an operation runs.
const runner::Runner sender{"http_log_sender", library::helper::settings::Paths::Logs::Tags::http_log.data(),
                            &body};

void start() {
    sender.start();
}

void stop() {
    sender.stop();
}

void restart() {
    sender.restart();
}

// The function type must stay `void (*)()`, the Operation type that both vesk_log_runner (as
// `http`) and vesk_logger ask the module loader for.
const platform::module_loader::Registration start_entry{module_name, "start", &start};
const platform::module_loader::Registration stop_entry{module_name, "stop", &stop};
const platform::module_loader::Registration restart_entry{module_name, "restart", &restart};

}  // namespace
}  // namespace service::logger::http::http_log_sender
