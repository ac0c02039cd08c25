// upsert_bridge adding 32 member taps to a new bridge, then delete_bridge,
// against real bridges and taps in the sandbox (ifupdown, bridge-utils,
// MariaDB). Prints, for each operation: wall time, the host commands run and
// the time in them, the regenerations asked for, the time spent waiting for
// the host in the down poller, and the agent's own time (wall time less host
// commands and waiting). Target: own time under 10 ms per member.
//
// Host command time is measured by interposing Helper::run_process (and the
// wait by interposing wait_for_down): this program defines both, exports
// them, and forwards to the library's definitions.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/network/network.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace helper = library::helper::helper;
namespace net = library::network::network;
using json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    int commands = 0;
    double command_seconds = 0;
    double waiting_seconds = 0;
    double stand_in_seconds = 0;
    int regenerations = 0;
};
Tally tally;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The library's definition of the function at `self` (this program's own).
template <typename Function>
Function next_definition(void* self) {
    Dl_info info{};
    if (dladdr(self, &info) == 0 || info.dli_sname == nullptr) {
        std::fprintf(stderr, "the interposer is not exported\n");
        std::exit(2);
    }
    void* next = dlsym(RTLD_NEXT, info.dli_sname);
    if (next == nullptr) {
        std::fprintf(stderr, "no library definition of %s\n", info.dli_sname);
        std::exit(2);
    }
    return reinterpret_cast<Function>(next);
}

}  // namespace

namespace library::helper::helper {
ShellProcess Helper::run_process(const std::string& command, double timeout) {
    using Real = ShellProcess (*)(const std::string&, double);
    static const Real real = next_definition<Real>(reinterpret_cast<void*>(&Helper::run_process));
    const auto start = Clock::now();
    ShellProcess result = real(command, timeout);
    tally.command_seconds += seconds_since(start);
    ++tally.commands;
    return result;
}
}  // namespace library::helper::helper

namespace library::network::network {
bool wait_for_down(const std::string& interface, double timeout) {
    using Real = bool (*)(const std::string&, double);
    static const Real real = next_definition<Real>(
        reinterpret_cast<void*>(static_cast<bool (*)(const std::string&, double)>(&wait_for_down)));
    const auto start = Clock::now();
    const bool result = real(interface, timeout);
    tally.waiting_seconds += seconds_since(start);
    return result;
}
}  // namespace library::network::network

namespace {

constexpr int kMembers = 32;

void report(const char* operation, double wall, const Tally& measured) {
    const double own = wall - measured.command_seconds - measured.waiting_seconds - measured.stand_in_seconds;
    std::printf(
        "%-14s wall %8.1f ms  host commands %4d (%8.1f ms)  regenerations %3d  waiting %7.1f ms  "
        "stand-in file %6.1f ms  own %7.1f ms = %5.2f ms per member %s\n",
        operation, wall * 1e3, measured.commands, measured.command_seconds * 1e3, measured.regenerations,
        measured.waiting_seconds * 1e3, measured.stand_in_seconds * 1e3, own * 1e3, own * 1e3 / kMembers,
        own * 1e3 / kMembers < 10 ? "(target met)" : "(over the 10 ms target)");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    // Quiet logs: only warnings and errors are written.
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    vesk::testing::network::PrivateHost host;
    std::vector<std::string> taps;
    for (int i = 0; i < kMembers; ++i) taps.push_back("vbt" + std::to_string(i));
    vesk::testing::network::RegenerationRecorder recorder([&](const std::string& name) {
        ++tally.regenerations;
        if (name != "configure_interfaces") return;
        const auto start = Clock::now();
        vesk::testing::network::PrivateHost::write(vesk::testing::network::interfaces_from_tables(taps));
        tally.stand_in_seconds += seconds_since(start);
    });
    std::printf("upsert_bridge with %d member taps on a new bridge, then delete_bridge; %d rounds\n",
                kMembers, rounds);
    for (int round = 0; round < rounds; ++round) {
        vesk::testing::empty_tables();
        vesk::testing::sh("rm -rf /run/network/*");
        for (const auto& tap : taps) {
            vesk::testing::network::delete_link(tap);
            vesk::testing::network::make_tap(tap);
        }
        vesk::testing::network::PrivateHost::write(vesk::testing::network::interfaces_from_tables(taps));
        json members = json::array();
        for (const auto& tap : taps) members.push_back({{"name", tap}});
        const json description = {
            {"id", 900}, {"name", "vbench0"}, {"network", "10.88.0.0/24"}, {"virtual_interfaces", members}};

        tally = {};
        auto start = Clock::now();
        net::upsert_bridge(description);
        report("upsert_bridge", seconds_since(start), tally);
        const auto enslaved = vesk::testing::mysql("SELECT COUNT(*) AS n FROM network_slave_interfaces");
        if (enslaved[0]["n"] != std::to_string(kMembers))
            std::printf("  only %s members recorded\n", enslaved[0]["n"].dump().c_str());

        tally = {};
        start = Clock::now();
        const bool deleted = net::delete_bridge(900);
        report("delete_bridge", seconds_since(start), tally);
        if (!deleted) std::printf("  delete_bridge reported failure\n");
        for (const auto& tap : taps) vesk::testing::network::delete_link(tap);
        vesk::testing::network::delete_link("vbench0");
    }
    return 0;
}
