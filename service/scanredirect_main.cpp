// scanredirect start|stop|restart
//
// The antivirus block-page redirector (port 9999), run as the daemon
// "av-redir" (pid file /tmp/av-redir.pid, which the service watchdog reads).

#include <iostream>

#include "library/helper/daemon.hpp"
#include "service/redirector.hpp"

namespace {

namespace daemon = library::helper::daemon;

class AppDaemon : public daemon::Daemon {
public:
    using Daemon::Daemon;
    void run() override { service::redirector::start_app(); }
};

}  // namespace

int main(int argc, char** argv) {
    AppDaemon app_daemon("av-redir");
    return daemon::run_command_line(argc, argv, app_daemon, std::cout);
}
