// hapulse start|stop|restart
//
// The HA heartbeat web service on port 8082, run as the daemon "hapulse".

#include <iostream>

#include "library/helper/daemon.hpp"
#include "service/hapulse/heartbeat.hpp"

namespace {

namespace daemon = library::helper::daemon;

class HAHeartBeatDaemon : public daemon::Daemon {
public:
    using Daemon::Daemon;
    void run() override { service::hapulse::heartbeat::start_app(); }
};

}  // namespace

int main(int argc, char** argv) {
    HAHeartBeatDaemon pulse("hapulse");
    return daemon::run_command_line(argc, argv, pulse, std::cout);
}
