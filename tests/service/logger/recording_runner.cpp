// A runner module that only notes its calls, built under each runner's
// name (RUNNER_MODULE, RUNNER_NAME) into a folder of its own that the tests
// put first on VESK_MODULE_PATH. Each call appends "<name> <operation>
// <pid> <vesk_logger daemon running: 0|1>" to the file VESK_RUNNER_RECORD.
// VESK_RUNNER_FAIL "<name> <operation>" makes that call throw;
// VESK_RUNNER_HOLD "<name> <operation>" makes it wait without end (so the
// daemon that made it keeps running).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/module_loader.hpp"

namespace {

bool named(const char* variable, const std::string& call) {
    const char* value = std::getenv(variable);
    return value != nullptr && call == value;
}

void note(const char* operation) {
    const std::string call = std::string(RUNNER_NAME) + " " + operation;
    if (const char* record = std::getenv("VESK_RUNNER_RECORD")) {
        std::ofstream out(record, std::ios::app);
        out << call << " " << ::getpid() << " " << std::filesystem::exists("/tmp/vesk_logger.pid") << "\n";
    }
    if (named("VESK_RUNNER_FAIL", call)) throw std::runtime_error(call + " failed");
    while (named("VESK_RUNNER_HOLD", call)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void start() {
    note("start");
}
void stop() {
    note("stop");
}
void restart() {
    note("restart");
}

const platform::module_loader::Registration start_entry{RUNNER_MODULE, "start", &start};
const platform::module_loader::Registration stop_entry{RUNNER_MODULE, "stop", &stop};
const platform::module_loader::Registration restart_entry{RUNNER_MODULE, "restart", &restart};

}  // namespace
