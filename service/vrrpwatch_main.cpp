// vrrpwatch <interface> start|stop|restart
//
// The advertisement watcher of one HA link, run as the daemon
// "<interface>-vrrplistner": it records in the link's HA record whether the
// peer's advertisements arrive.

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "library/helper/daemon.hpp"
#include "library/helper/logger.hpp"
#include "library/network/hakeeper.hpp"
#include "platform/redis.hpp"

namespace {

namespace daemon = library::helper::daemon;

constexpr std::chrono::seconds kStorePause{2};

class VRRPListnerDaemon : public daemon::Daemon {
public:
    VRRPListnerDaemon(std::string name, std::string interface)
        : Daemon(std::move(name)), interface_name(std::move(interface)) {}

    // A store that fails (a Redis restart) is waited for: the watcher is
    // built again, reading the link's record afresh, after a pause and a
    // line. Any other error (the capture) ends the daemon.
    void run() override {
        for (;;) {
            try {
                library::network::hakeeper::VRRPListner listener(interface_name);
                listener.sniff();
                return;
            } catch (const platform::redis::Error& error) {
                library::helper::logger::Log().error("The HA store failed for " + interface_name + ": " +
                                                         error.what() + "; watching again in " +
                                                         std::to_string(kStorePause.count()) + " s",
                                                     "vrrpwatch");
            }
            std::this_thread::sleep_for(kStorePause);
        }
    }

    std::string interface_name;
};

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "vrrpwatch";
    if (argc != 3) {
        daemon::print_usage(std::cout, program, "interface start|stop|restart");
        return daemon::exit_usage;
    }
    try {
        const std::string interface = argv[1];
        VRRPListnerDaemon watcher(interface + "-vrrplistner", interface);
        const auto action = daemon::parse_action(argv[2]);
        if (!action) {
            daemon::print_unknown_command(std::cout);
            return daemon::exit_usage;
        }
        return daemon::exit_status_of(watcher, *action);
    } catch (const std::invalid_argument& refused) {
        std::cerr << refused.what() << '\n';
        return daemon::exit_usage;
    }
}
