// service.logger.firewall.drop_log_sender: the firewall drop-log sender's
// place among the runners. No such sender is built: its operations do
// nothing, and no unit or pid file stands behind it.

#include "platform/module_loader.hpp"

namespace service::logger::firewall::drop_log_sender {
namespace {

constexpr const char* module_name = "service.logger.firewall.drop_log_sender";

void start() {}
void stop() {}
void restart() {}

const platform::module_loader::Registration start_entry{module_name, "start", &start};
const platform::module_loader::Registration stop_entry{module_name, "stop", &stop};
const platform::module_loader::Registration restart_entry{module_name, "restart", &restart};

}  // namespace
}  // namespace service::logger::firewall::drop_log_sender
