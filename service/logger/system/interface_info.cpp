// service.logger.system.interface_info: the interface statistics logger, as the daemon "interface_logger"
// (pid file /tmp/interface_logger.pid).

#include <chrono>
#include <exception>
#include <thread>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/log/interfaces.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace service::logger::system::interface_info {
namespace {

constexpr const char* module_name = "service.logger.system.interface_info";

constexpr const char* kDefiner = "Interface Log";
// The pause between two reads of the node's ids while they are missing.
constexpr std::chrono::seconds kIdPause{5};

// The node's ids, read again until the store gives both: a logger built
// while Redis did not answer (or before the node was registered) has none,
// and without them it would post nothing for good.
void read_missing_ids(library::log::interfaces::InterfaceInfoLogger& sender) {
    bool said = false;
    for (;;) {
        try {
            const library::helper::helper::Helper helper;
            if (!sender.sdn_id) sender.sdn_id = helper.get_sdn_id();
            if (!sender.node_id) sender.node_id = helper.get_node_id();
        } catch (const std::exception& error) {
            sender.log.warning(std::string("Cannot read the node's ids: ") + error.what(), kDefiner);
        }
        if (sender.sdn_id && sender.node_id) {
            if (said) sender.log.info("The node's ids are read, sending", kDefiner);
            return;
        }
        if (!said)
            sender.log.warning("No SDN or node id is stored yet, reading them again until there is",
                               kDefiner);
        said = true;
        std::this_thread::sleep_for(kIdPause);
    }
}

void body() {
    library::log::interfaces::InterfaceInfoLogger sender;
    read_missing_ids(sender);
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
