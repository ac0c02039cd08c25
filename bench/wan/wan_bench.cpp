// update_wan_routes with 4 marked uplinks (taps) and 500 rows in the VPN
// table, in the sandbox against the test servers' MariaDB. Prints, per
// uplink: the time to render the init script alone, the agent's own time in
// create_routing_table (query, render, writes: wall time less the host
// commands) and the time the host commands (the script run) took. Target:
// rendering under 5 ms per uplink.
//
// Host command time is measured by interposing Helper::run_process: this
// program defines it, exports it, and forwards to the library's definition.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/wan.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace helper = library::helper::helper;
namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::helper::settings::Paths;

namespace {

using Clock = std::chrono::steady_clock;

// Both counters are fed by run_process below and set back to zero before each timed update.
int commands = 0;
double command_seconds = 0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Function>
Function next_definition(void* self) {
    // Finds the symbol name of the function at this address, then asks the dynamic linker for the
    // next definition of that name after this program. Going by address avoids spelling out the
    // mangled C++ name by hand.
    Dl_info info{};
    // The name is null when the function is missing from the dynamic symbol table. The library's
    // calls would then not reach this program's definition, so the run stops instead of printing
    // wrong times.
    if (dladdr(self, &info) == 0 || info.dli_sname == nullptr) {
        std::fprintf(stderr, "the interposer is not exported\n");
        std::exit(2);
    }
    void* next = dlsym(RTLD_NEXT, info.dli_sname);
    if (next == nullptr) {
        std::fprintf(stderr, "no library definition of %s\n", info.dli_sname);
        std::exit(2);
    }
    // The cast is unchecked: Function must have exactly the signature of the function whose
    // address was passed.
    return reinterpret_cast<Function>(next);
}

// The printed averages divide by this count, and the setup loop makes exactly this many uplinks.
constexpr int kUplinks = 4;
constexpr int kVpnRows = 500;

}  // namespace

namespace library::helper::helper {
// Stands in for the library's function of the same name, so the signature must stay identical to
// the library's for the symbols to match. The result is passed on unchanged. If the real function
// throws, neither counter moves.
ShellProcess Helper::run_process(const std::string& command, double timeout) {
    using Real = ShellProcess (*)(const std::string&, double);
    // The lookup runs once, at the first call, and before the clock starts, so it is not counted
    // as command time.
    static const Real real = next_definition<Real>(reinterpret_cast<void*>(&Helper::run_process));
    const auto start = Clock::now();
    ShellProcess result = real(command, timeout);
    command_seconds += seconds_since(start);
    ++commands;
    return result;
}
}  // namespace library::helper::helper

int main(int argc, char** argv) {
    // Three rounds by default; each is printed on its own line, with no median taken.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    vesk::testing::network::PrivateHost host;
    vesk::testing::private_tmpfs(std::string(Paths::System::iproute));
    fs::create_directories(std::string(Paths::Assets::network));
    fs::copy_file(vesk::testing::source_dir() / "templates/network/route_script.template",
                  fs::path(std::string(Paths::Assets::network)) / "route_script.template",
                  fs::copy_options::overwrite_existing);
    vesk::testing::empty_tables();
    // Removing the link first lets the program start again after a run that ended before its
    // cleanup.
    vesk::testing::network::delete_link("wbvpn");
    vesk::testing::network::make_tap("wbvpn");
    vesk::testing::sh("ip link set wbvpn up");
    std::string values;
    for (int i = 0; i < kVpnRows; ++i)
        values += std::string(i ? ", " : "") + "('wbvpn', '10." + std::to_string(100 + i / 250) + "." +
                  std::to_string(i % 250) + ".1', '10." + std::to_string(100 + i / 250) + "." +
                  std::to_string(i % 250) + ".0/24', 'edge')";
    vesk::testing::mysql("INSERT INTO vpn (interface_name, ip, network, purpose) VALUES " + values);
    std::vector<net::WAN> uplinks;
    for (int i = 0; i < kUplinks; ++i) {
        const std::string name = "wb" + std::to_string(i);
        const std::string net3 = "10.60." + std::to_string(i);
        vesk::testing::network::delete_link(name);
        vesk::testing::network::make_tap(name);
        vesk::testing::sh("ip link set " + name + " up && ip addr add " + net3 + ".2/24 dev " + name);
        vesk::testing::mysql(
            "INSERT INTO network_interfaces (id, name, type, ip, network, gateway, data) VALUES (" +
            std::to_string(500 + i) + ", '" + name + "', 'wan', '" + net3 + ".2', '" + net3 + ".0/24', '" +
            net3 + ".1', '{\"routing_mark\": " + std::to_string(i + 1) + "}')");
    }

    // The script's data as create_routing_table hands it over, for the
    // render-only measurement.
    json local_networks = json::array();
    for (const auto& row : vesk::testing::mysql("SELECT interface_name, ip, network FROM vpn"))
        local_networks.push_back(row);
    // These values repeat what the setup loop stored for i = 0 and must be changed together with
    // it. The render measurement uses this one set for all its passes.
    const json data = {{"name", "wb0"},
                       {"mark", 1},
                       {"gateway", "10.60.0.1"},
                       {"ip", "10.60.0.2"},
                       {"network", "10.60.0.0/24"},
                       {"local_networks", local_networks}};
    platform::templates::Options options;
    options.strict = true;
    // A template value piped through "sh" comes out quoted for the shell.
    options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
    const auto template_file = fs::path(std::string(Paths::Assets::network)) / "route_script.template";

    std::printf("update_wan_routes with %d uplinks and %d VPN rows; %d rounds\n", kUplinks, kVpnRows, rounds);
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // Adding up the sizes gives the average script length for the report.
        std::size_t size = 0;
        for (int i = 0; i < kUplinks; ++i)
            size += platform::templates::render_file(template_file, data, options).size();
        // Average seconds for one render; the report turns it into milliseconds.
        const double render = seconds_since(start) / kUplinks;

        // Without this reset, commands of earlier rounds would be subtracted from this round's
        // wall time.
        commands = 0;
        command_seconds = 0;
        start = Clock::now();
        net::update_wan_routes();
        const double wall = seconds_since(start);
        // Own time is the wall time less the command time, shared among the uplinks: with 0.9 s
        // wall and 0.7 s in commands, four uplinks give 50 ms own and 175 ms script run each. The
        // target is judged on the render time alone.
        std::printf(
            "round %d: render %6.2f ms per uplink (%zu bytes) %s; update_wan_routes wall %8.1f ms, own %6.2f "
            "ms "
            "per uplink, script run %7.1f ms per uplink (%d commands)\n",
            round + 1, render * 1e3, size / kUplinks,
            render * 1e3 < 5 ? "(target met)" : "(over the 5 ms target)", wall * 1e3,
            (wall - command_seconds) * 1e3 / kUplinks, command_seconds * 1e3 / kUplinks, commands);
    }
    for (int i = 0; i < kUplinks; ++i) vesk::testing::network::delete_link("wb" + std::to_string(i));
    vesk::testing::network::delete_link("wbvpn");
    return 0;
}
