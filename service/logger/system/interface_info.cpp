// service.logger.system.interface_info: the interface statistics logger, as the daemon "interface_logger"
// (pid file /tmp/interface_logger.pid).

#include "library/helper/settings.hpp"
#include "library/log/interfaces.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::system::interface_info {
namespace {

constexpr const char* module_name = "service.logger.system.interface_info";

void body() {
    library::log::interfaces::InterfaceInfoLogger sender;
    sender.run();
}

const runner::Runner sender{"interface_logger",
                            library::helper::settings::Paths::Logs::Tags::interface_log.data(), &body};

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
}  // namespace service::logger::system::interface_info
