// service.logger.dhcrelay.dhcrelay_log: the DHCP relay event parser, as the daemon "dhcrelay_log_daemon"
// (pid file /tmp/dhcrelay_log_daemon.pid).

#include "library/log/dhcrelay.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::dhcrelay::dhcrelay_log {
namespace {

constexpr const char* module_name = "service.logger.dhcrelay.dhcrelay_log";

// The parser is built here and not at namespace scope, so registering the module constructs
// nothing, and an exception from its constructor is logged by SenderDaemon::run like one from its
// loop.
void body() {
    library::log::dhcrelay::DhcrelayLogger parser;
    parser.run();
}

const runner::Runner sender{"dhcrelay_log_daemon", library::log::dhcrelay::DhcrelayLogger::log_tag.data(),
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

// vesk_log_runner finds these entries by module_name, which must equal the string in its runner_of
// map; vesk_logger does not list this module.
const platform::module_loader::Registration start_entry{module_name, "start", &start};
const platform::module_loader::Registration stop_entry{module_name, "stop", &stop};
const platform::module_loader::Registration restart_entry{module_name, "restart", &restart};

}  // namespace
}  // namespace service::logger::dhcrelay::dhcrelay_log
