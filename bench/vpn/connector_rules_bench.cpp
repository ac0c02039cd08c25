// The connector chains' rules of 20 connectors with 5 selector pairs each
// (one enabled tunnel of one local and five remote selectors), made with the
// real iptables and conntrack of the sandbox's namespace. Prints the wall time
// of making every connector's rules, then of removing them with their flows,
// and the processes started for each. Target: the rules of all 20 under 5 s.
//
//   bench/vpn/connector_run.sh [connectors] [pairs]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/vpn/connector.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::vpn::connector::ConnectorTunnel;

// The last process id handed out in the sandbox's PID namespace.
long last_pid() {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    in >> pid;
    return pid;
}

json record(int connector, int pairs) {
    json remotes = json::array();
    for (int r = 0; r < pairs; ++r)
        remotes.push_back({{"id", "10." + std::to_string(100 + connector) + "." + std::to_string(r) + ".0/24"}});
    return {{"name", "c" + std::to_string(connector)},
            {"local_peer", {{"id", 5}}},
            {"remote_peer", {{"id", "203.0.113." + std::to_string(connector + 1)}}},
            {"tunnels",
             {{{"phase2",
                {{"enabled", true},
                 {"local_networks", {{{"id", "192.168." + std::to_string(connector) + ".0/24"}}}},
                 {"remote_networks", remotes}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
    const int connectors = argc > 1 ? std::stoi(argv[1]) : 20;
    const int pairs = argc > 2 ? std::stoi(argv[2]) : 5;
    vesk::testing::empty_tables();
    vesk::testing::flush_redis();
    vesk::testing::mysql("INSERT INTO network_interfaces (id, name, type, ip) VALUES (5, 'wan0', 'wan', '198.51.100.1')");
    library::database::kvlink::RedisClient("wan").connection().json_set("5", ".", json{{"name", "wan0"}, {"mark", 3}});

    std::vector<ConnectorTunnel> tunnels;
    for (int c = 1; c <= connectors; ++c) tunnels.emplace_back(c, record(c, pairs), json{{"unused", "10.0.0.1"}});

    const auto measure = [](const char* what, auto&& body) {
        const long pid_before = last_pid();
        const auto started = std::chrono::steady_clock::now();
        body();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%-40s %8.3f s  %6ld processes\n", what, seconds, last_pid() - pid_before);
    };
    const std::string label = std::to_string(connectors) + " connectors x " + std::to_string(pairs) + " pairs";
    measure(("rules of " + label).c_str(), [&] {
        for (auto& tunnel : tunnels) tunnel.generate_fw_rules();
    });
    measure(("rules again over " + label).c_str(), [&] {
        for (auto& tunnel : tunnels) tunnel.generate_fw_rules();
    });
    measure(("removal with flows of " + label).c_str(), [&] {
        for (auto& tunnel : tunnels) tunnel._delete_fw_rules(true);
    });
    vesk::testing::sh("for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done");
    return 0;
}
