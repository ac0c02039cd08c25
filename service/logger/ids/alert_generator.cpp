// service.logger.ids.alert_generator: the IDS alert relay, as the daemon "alert_generator"
// (pid file /tmp/alert_generator.pid); SIGINT ends the relay cleanly.

#include "library/helper/settings.hpp"
#include "library/log/alert.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::ids::alert_generator {
namespace {

constexpr const char* module_name = "service.logger.ids.alert_generator";

void body() {
    library::log::alert::Alerter alerter;
    alerter.listen();
}

const runner::Runner sender{"alert_generator", library::helper::settings::Paths::Logs::Tags::alert_log.data(),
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

const platform::module_loader::Registration start_entry{module_name, "start", &start};
const platform::module_loader::Registration stop_entry{module_name, "stop", &stop};
const platform::module_loader::Registration restart_entry{module_name, "restart", &restart};

}  // namespace
}  // namespace service::logger::ids::alert_generator
