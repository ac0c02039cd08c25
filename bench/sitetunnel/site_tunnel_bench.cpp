// Tunnel.save of a WireGuard site tunnel with restart true, against 1, 4 and
// 8 marked uplinks (taps with addresses, one routing table each), in the
// sandbox against the test servers' MariaDB and Redis; the tunnel runs on
// wireguard-go. Prints per round the wall time, the pauses (the tunnel's 2 s
// and the WireGuard server's 3 s), the host commands' time (and how many
// ran), the logger's "chown -R" apart, and the agent's own time: wall time
// less the pauses and the host commands. Target: the agent's time under
// 50 ms.
//
// Host command time is measured by interposing the process runner's two
// entry points (every command of the agent passes one of them): this program
// defines them, exports them, and forwards to the library's definitions.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "library/network/wan.hpp"
#include "platform/process.hpp"
#include "tests/library/network/network_fixture.hpp"
#include "tests/library/network/site_tunnel_support.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
namespace vt = vesk::testing;
using json = nlohmann::ordered_json;
using library::helper::settings::Paths;

namespace {

using Clock = std::chrono::steady_clock;

int commands = 0;
double command_seconds = 0;
double chown_seconds = 0;
double pause_seconds = 0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

void count(Clock::time_point start, bool chown) {
    const double spent = seconds_since(start);
    (chown ? chown_seconds : command_seconds) += spent;
    ++commands;
}

constexpr int kTunnelId = 900;
constexpr const char* kTunnel = "wgbench0";

void make_uplinks(int uplinks) {
    vt::mysql("DELETE FROM network_interfaces WHERE type = 'wan'");
    for (int i = 0; i < 8; ++i) vt::network::delete_link("sbw" + std::to_string(i));
    for (int i = 0; i < uplinks; ++i) {
        const std::string name = "sbw" + std::to_string(i);
        const std::string net3 = "10.70." + std::to_string(i);
        vt::network::make_tap(name);
        vt::sh("ip link set " + name + " up && ip addr add " + net3 + ".2/24 dev " + name);
        // A stored uplink carries its MAC address.
        vt::mysql("INSERT INTO network_interfaces (id, name, type, mac, ip, network, gateway, data) VALUES (" +
                  std::to_string(800 + i) + ", '" + name + "', 'wan', '02:00:00:00:70:0" + std::to_string(i) +
                  "', '" + net3 + ".2', '" + net3 + ".0/24', '" + net3 + ".1', '{\"routing_mark\": " +
                  std::to_string(i + 1) + "}')");
    }
}

}  // namespace

namespace platform::process {
Result run_shell(const std::string& command, double timeout_seconds) {
    using Real = Result (*)(const std::string&, double);
    static const Real real = next_definition<Real>(reinterpret_cast<void*>(&run_shell));
    const auto start = Clock::now();
    Result result = real(command, timeout_seconds);
    count(start, command.rfind("chown ", 0) == 0);
    return result;
}
Result run_args(const std::vector<std::string>& argv, double timeout_seconds) {
    using Real = Result (*)(const std::vector<std::string>&, double);
    static const Real real = next_definition<Real>(reinterpret_cast<void*>(&run_args));
    const auto start = Clock::now();
    Result result = real(argv, timeout_seconds);
    count(start, false);
    return result;
}
}  // namespace platform::process

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    vt::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    vt::network::PrivateHost host;
    vt::private_tmpfs(std::string(Paths::System::iproute));
    vt::site_tunnel::private_folders();
    vt::empty_tables();
    vt::network::lan_services_stand_in();
    const auto server = vt::site_tunnel::key_pair();
    const auto edge = vt::site_tunnel::key_pair();
    vt::site_tunnel::insert_tunnel({kTunnelId, kTunnel, "tunnel", "10.80.0.1", "10.80.0.0/30",
                                    json{{"port", 51900}, {"public_key", edge.public_key}}, "21", server.public_key,
                                    server.private_key});
    // The pauses are slept, and measured to be taken off.
    net::Tunnel::pause = [](std::chrono::seconds wait) {
        const auto start = Clock::now();
        std::this_thread::sleep_for(wait);
        pause_seconds += seconds_since(start);
    };

    std::printf("Tunnel.save (WireGuard, restart true); %d rounds per uplink count; target: agent under 50 ms\n",
                rounds);
    bool within = true;
    for (const int uplinks : {1, 4, 8}) {
        make_uplinks(uplinks);
        std::vector<double> agent_times;
        for (int round = 0; round < rounds; ++round) {
            commands = 0;
            command_seconds = chown_seconds = pause_seconds = 0;
            net::Tunnel tunnel(kTunnelId);
            const auto start = Clock::now();
            const bool saved = tunnel.save(true);
            const double wall = seconds_since(start);
            const double agent = wall - pause_seconds - command_seconds - chown_seconds;
            agent_times.push_back(agent);
            std::printf(
                "%d uplinks, round %d: %s; wall %8.1f ms, pauses %6.0f ms, host commands %7.1f ms (%d), "
                "chown -R %6.1f ms; agent %6.2f ms\n",
                uplinks, round + 1, saved ? "saved" : "save FALSE", wall * 1e3, pause_seconds * 1e3,
                command_seconds * 1e3, commands, chown_seconds * 1e3, agent * 1e3);
        }
        // Where the time that grows with the uplinks goes: the routing
        // tables rewritten, and one read of the uplink list (the WireGuard
        // server reads it twice per save).
        const auto agent_of = [](const std::function<void()>& step) {
            commands = 0;
            command_seconds = chown_seconds = 0;
            const auto start = Clock::now();
            step();
            return seconds_since(start) - command_seconds - chown_seconds;
        };
        const double routes = agent_of([] { net::update_wan_routes(); });
        const double uplink_list = agent_of([] { net::get_wans(); });
        std::printf("%d uplinks: of which update_wan_routes %6.2f ms, one get_wans %6.2f ms (agent)\n", uplinks,
                    routes * 1e3, uplink_list * 1e3);
        std::sort(agent_times.begin(), agent_times.end());
        const double median = agent_times[agent_times.size() / 2];
        within = within && median < 0.050;
        std::printf("%d uplinks: agent median %6.2f ms, worst %6.2f ms %s\n", uplinks, median * 1e3,
                    agent_times.back() * 1e3, median < 0.050 ? "(within the target)" : "(OVER the target)");
    }
    vt::sh(std::string("ip link del ") + kTunnel);
    make_uplinks(0);
    return within ? 0 : 1;
}
