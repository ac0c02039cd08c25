// The firewall's network inventory on a large node: interface rows with
// their configuration files and VPN rows in the sandbox's MariaDB; prints the
// median and the slowest of a number of builds.
//
//   inventory_bench [interfaces (500)] [vpn rows (500)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/firewall/firewall.hpp"
#include "platform/json_text.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Spells the low 16 bits of n as two octets, high byte first: 300 is 0x012c and gives "1.44".
// Values of n up to 65535 stay distinct; above that the masks make them wrap.
std::string octets(int n) {
    return std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

// Both counts have to be at least 1: a VALUES list without rows is not valid SQL, and the VPN rows
// take n modulo the interface count. Old rows go first, so the fixed ids from 1 upwards cannot
// collide with those of an earlier run.
void fill(int interfaces, int vpns) {
    vesk::testing::mysql("DELETE FROM network_interfaces");
    vesk::testing::mysql("DELETE FROM vpn");
    std::string values;
    for (int n = 1; n <= interfaces; ++n) {
        const json data = {{"port", 1000 + n % 50},
                           {"local_net", "10." + octets(n) + ".0/30"},
                           {"edge_networks", {"172.20." + std::to_string(n % 250) + ".0/24"}}};
        values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(n) + ", 'if" +
                  std::to_string(n) + "', 'bridge', '10." + octets(n) + ".1', '10." + octets(n) +
                  ".0/24', '172.16.0.0/24', '" + platform::json_text::compact(data) + "')";
        // Four /26 blocks starting at 0, 64, 128 and 192 tile the /24 that the row holds as its
        // edge network. As p stays below 10, the ids are unique: interface 12 gets 120 to 123.
        json privates = json::array();
        for (int p = 0; p < 4; ++p)
            privates.push_back({{"id", n * 10 + p},
                                {"type", "lan"},
                                {"network", "172.16.0." + std::to_string(p * 64) + "/26"},
                                {"data", {{"ssl_inspection", p % 2 == 0}}}});
        // The file is named after the row's id. Its outer "data" is JSON text held in a string,
        // while the private interfaces carry theirs as objects.
        vesk::testing::write_file("/etc/vesk/" + std::to_string(n) + ".config",
                                  platform::json_text::compact({{"data", R"({"ssl_inspection": false})"},
                                                                {"private_interfaces", privates}}));
    }
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network, edge_network, data) VALUES " + values);
    // The comma test relies on an empty string to recognise the first row, so the second list has
    // to start from nothing.
    values.clear();
    // The master interface is an id inserted above: with 500 interfaces, row 499 points to 500 and
    // row 500 wraps to 1.
    for (int n = 1; n <= vpns; ++n)
        values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(n) + ", 'tun" +
                  std::to_string(n) + "', 'udp', " + std::to_string(2000 + n) + ", " +
                  // one remote-access row per server type: the others have none
                  (n % 2 && n > 1 ? "NULL" : "'openvpn'") + ", '" + (n % 2 ? "client" : "edge") +
                  "', '10.200." + std::to_string(n % 250) + ".0/24', " + std::to_string(1 + n % interfaces) +
                  ")";
    vesk::testing::mysql(
        "INSERT INTO vpn (id, interface_name, protocol, port, vpn_type, purpose, network, master_interface) "
        "VALUES " +
        values);
}

}  // namespace

int main(int argc, char** argv) {
    const int interfaces = argc > 1 ? std::atoi(argv[1]) : 500;
    const int vpns = argc > 2 ? std::atoi(argv[2]) : 500;
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "bench", "client_secret": "s"})");
    vesk::testing::write_file("/opt/control.setvesk/version", "1.0\n");
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    fill(interfaces, vpns);

    library::firewall::firewall::Firewall firewall;
    firewall._get_network_information();  // warms the pool
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        const json record = firewall._get_network_information();
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Checked after the clock has stopped, so it costs no measured time. An inventory with too
        // few networks ends the program before a figure is printed.
        if (record["networks"]["internal_networks"].size() < static_cast<std::size_t>(interfaces)) return 1;
    }
    std::sort(runs.begin(), runs.end());
    // With 20 sorted runs the median is element 10, the upper of the two middle values.
    std::printf("inventory of %d interfaces, %d vpn rows: median %.2f ms, slowest %.2f ms (target 50 ms)\n",
                interfaces, vpns, runs[runs.size() / 2], runs.back());
    return 0;
}
