// vesk_tolvar start|stop|restart: the service watchdog's daemon.

#include <iostream>
#include <memory>
#include <string>

#include "library/helper/daemon.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/helper/tolvar.hpp"

namespace {

using library::helper::daemon::Daemon;
using library::helper::settings::Paths;

class TolvarDaemon : public Daemon {
public:
    using Daemon::Daemon;

    void run() override {
        library::helper::logger::Log log(std::string(Paths::Logs::Tags::tolvar));
        log.info("Starting daemon", "Tolvar");
        // Built inside run rather than as a member, so that creating the daemon object for a
        // command such as stop does not create a watchdog.
        library::helper::tolvar::Tolvar tolvar;
        tolvar.run();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Passes a factory instead of an object, which leaves it to run_command_line when the daemon
    // is built.
    return library::helper::daemon::run_command_line(
        argc, argv, [] { return std::make_unique<TolvarDaemon>("vesk_tolvar"); }, std::cout);
}
