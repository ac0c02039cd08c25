// vesk_logger start|stop|restart: starts, stops and restarts the five log
// sender runners together. `start` brings up the daemon "vesk_logger",
// whose body starts the runners; `stop` and `restart` act on the runners
// from the command line first, then on the daemon.

#include <array>
#include <exception>
#include <iostream>

#include "library/helper/daemon.hpp"
#include "platform/module_loader.hpp"

namespace {

namespace daemon = library::helper::daemon;
namespace loader = platform::module_loader;

using Operation = void (*)();

struct RunnerModule {
    const char* module;
    const char* bound_as;  // the prefix its operations are known by here
    Operation start = nullptr;
    Operation stop = nullptr;
    Operation restart = nullptr;
};

// The order every operation calls them in.
std::array<RunnerModule, 5> runners = {{
    {"service.logger.system.interface_info", "interface_info"},
    {"service.logger.http.http_log_sender", "http_log_sender"},
    {"service.logger.flow.dpi_log_sender", "dpi_log_sender"},
    {"service.logger.firewall.drop_log_sender", "drop_log_sender"},
    {"service.logger.ids.alert_generator", "alert_log"},
}};

void bind_runners() {
    loader::load("library.helper.daemon");
    for (auto& runner : runners) loader::load(runner.module);
    for (auto& runner : runners) {
        runner.start = loader::entry<Operation>(runner.module, "start");
        runner.stop = loader::entry<Operation>(runner.module, "stop");
        runner.restart = loader::entry<Operation>(runner.module, "restart");
    }
}

}  // namespace

// The program's own operations: each calls that operation of the five
// runners, in order; an error of one ends the sequence there.
namespace vesk_logger {

void start() {
    for (const auto& runner : runners) runner.start();
}

void stop() {
    for (const auto& runner : runners) runner.stop();
}

void restart() {
    for (const auto& runner : runners) runner.restart();
}

}  // namespace vesk_logger

namespace {

class VeskLogger : public daemon::Daemon {
public:
    using Daemon::Daemon;
    void run() override { vesk_logger::start(); }
};

}  // namespace

int main(int argc, char** argv) {
    try {
        bind_runners();
    } catch (const std::exception& error) {
        std::cerr << "vesk_logger: " << error.what() << std::endl;
        return 1;
    }
    VeskLogger logger("vesk_logger");
    const auto action = daemon::read_action(argc, argv, std::cout);
    if (!action) return daemon::exit_usage;
    try {
        switch (*action) {
            case daemon::Action::start: logger.start(); break;
            case daemon::Action::stop:
                vesk_logger::stop();
                logger.stop();
                break;
            case daemon::Action::restart:
                vesk_logger::restart();
                logger.restart();
                break;
        }
    } catch (const std::exception& error) {
        std::cerr << "vesk_logger: " << error.what() << std::endl;
        return 1;
    }
    return daemon::exit_done;
}
