// vesk_log_runner SENDER start|stop|restart: what the log senders' service
// units run. SENDER is the word `vesk log` knows the sender by (alert,
// system, http, flow, dhcrelay); the program loads that sender's runner
// module and calls the operation, which starts or stops the sender's daemon.

#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "library/helper/daemon.hpp"
#include "platform/module_loader.hpp"
#include "service/logger/runner.hpp"

namespace {

const std::map<std::string, std::string> runner_of = {
    {"alert", "service.logger.ids.alert_generator"},      {"system", "service.logger.system.interface_info"},
    {"http", "service.logger.http.http_log_sender"},      {"flow", "service.logger.flow.dpi_log_sender"},
    {"dhcrelay", "service.logger.dhcrelay.dhcrelay_log"},
};

constexpr const char* operands = "alert|system|http|flow|dhcrelay start|stop|restart";

}  // namespace

int main(int argc, char** argv) {
    namespace daemon = library::helper::daemon;
    if (argc != 3) {
        daemon::print_usage(std::cout, argc > 0 ? argv[0] : "vesk_log_runner", operands);
        return daemon::exit_usage;
    }
    const auto runner = runner_of.find(argv[1]);
    const auto action = daemon::parse_action(argv[2]);
    if (runner == runner_of.end() || !action) {
        daemon::print_unknown_command(std::cout);
        return daemon::exit_usage;
    }
    try {
        using Operation = void (*)();
        platform::module_loader::entry<Operation>(runner->second, argv[2])();
        // The sender's daemon said on standard error why it did not come up.
        if (service::logger::runner::a_start_failed()) return 1;
    } catch (const std::exception& error) {
        std::cerr << "vesk_log_runner: " << error.what() << std::endl;
        return 1;
    }
    return daemon::exit_done;
}
