// A daemon program as the node's daemon programs are built: the frame of
// library.helper.daemon around a daemon named "fixture" that notes each start
// of its body in /tmp/fixture.runs and then waits to be stopped.
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "library/helper/daemon.hpp"

namespace {

class FixtureDaemon : public library::helper::daemon::Daemon {
public:
    FixtureDaemon() : Daemon("fixture") {}
    void run() override {
        std::ofstream("/tmp/fixture.runs", std::ios::app) << ::getpid() << "\n";
        for (;;) ::pause();
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    return library::helper::daemon::run_command_line(
        argc, argv, [] { return std::make_unique<FixtureDaemon>(); }, std::cout);
}
