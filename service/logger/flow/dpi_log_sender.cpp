// service.logger.flow.dpi_log_sender: the flow log uploader, as the daemon "dpi_log_sender"
// (pid file /tmp/dpi_log_sender.pid).

#include "library/helper/settings.hpp"
#include "library/log/dpi.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::flow::dpi_log_sender {
namespace {

constexpr const char* module_name = "service.logger.flow.dpi_log_sender";

// A normal return from run ends the daemon's body without a log line; only an exception is logged
// and passed on by SenderDaemon::run.
void body() {
    library::log::dpi::DpiLogSender sender;
    sender.run();
}

const runner::Runner sender{"dpi_log_sender",
                            library::helper::settings::Paths::Logs::Tags::dpi_flow_log.data(), &body};

void start() {
    sender.start();
}

void stop() {
    sender.stop();
}

void restart() {
    sender.restart();
}

// `vesk_log_runner flow start` maps `flow` to module_name and calls this entry; vesk_logger looks
// up the same string, so a rename has to be made in all three places.
const platform::module_loader::Registration start_entry{module_name, "start", &start};
const platform::module_loader::Registration stop_entry{module_name, "stop", &stop};
const platform::module_loader::Registration restart_entry{module_name, "restart", &restart};

}  // namespace
}  // namespace service::logger::flow::dpi_log_sender
