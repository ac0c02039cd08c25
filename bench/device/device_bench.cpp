// The device registry on a large node: 50,000 device rows and 500 interface
// rows in MariaDB. Measures upsert without rebuild or device event (updates
// that move a device to a free address, so the repeated-address clean-up
// runs each time, and additions of new devices) and the branch-network
// check; prints operations per second and the 99th percentile.
//
//   device_bench [devices (50000)] [interfaces (500)] [operations (2000)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "library/database/sqllink.hpp"
#include "module/device.hpp"
#include "platform/json_text.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// Devices live in 10.0.0.0/8, one address each; moved devices take
// addresses from 11.0.0.0/8.
std::string address_of(int base, int n) {
    return std::to_string(base) + "." + std::to_string((n >> 16) & 0xff) + "." +
           std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

void fill(int devices, int interfaces) {
    vesk::testing::empty_tables();
    vesk::testing::flush_redis();
    for (int start = 0; start < devices; start += 1000) {
        std::string values;
        for (int n = start; n < std::min(devices, start + 1000); ++n)
            values += std::string(values.empty() ? "" : ", ") + "('" + mac_of(n) + "', '" +
                      address_of(10, n) + "', 2, 3)";
        vesk::testing::mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES " + values);
    }
    // Every fifth interface has an edge network, every third a data object
    // with two edge networks; none holds the addresses looked for below
    // until the last rows.
    std::string rows;
    for (int n = 0; n < interfaces; ++n) {
        const std::string network =
            "172." + std::to_string(16 + n / 256) + "." + std::to_string(n % 256) + ".0/24";
        const std::string edge = n % 5 == 0 ? "'192.168." + std::to_string(n % 256) + ".0/24'" : "NULL";
        const std::string data = n % 3 == 0
                                     ? "'{\"edge_networks\": [\"100.64." + std::to_string(n % 256) +
                                           ".0/24\", \"100.65." + std::to_string(n % 256) + ".0/24\"]}'"
                                     : "NULL";
        rows += std::string(rows.empty() ? "" : ", ") + "('if" + std::to_string(n) + "', 'bridge', '" +
                network + "', " + edge + ", " + data + ")";
    }
    vesk::testing::mysql("INSERT INTO network_interfaces (name, type, network, edge_network, data) VALUES " +
                         rows);
}

struct Figures {
    double per_second;
    double p99_ms;
};

template <typename Body>
Figures measure(int operations, Body body) {
    std::vector<double> times;
    times.reserve(operations);
    const auto begin = Clock::now();
    for (int i = 0; i < operations; ++i) {
        const auto start = Clock::now();
        body(i);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(times.begin(), times.end());
    return {operations / total, times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int interfaces = argc > 2 ? std::atoi(argv[2]) : 500;
    const int operations = argc > 3 ? std::atoi(argv[3]) : 2000;
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    fill(devices, interfaces);
    module::device::Device registry;
    std::mt19937 random(7);

    const Figures update = measure(operations, [&](int i) {
        const int device = static_cast<int>(random() % static_cast<unsigned>(devices));
        json kwargs = {{"mac", mac_of(device)}, {"ip", address_of(11, i)}, {"site_id", 2}, {"node_id", 3}};
        if (registry.upsert(kwargs) != true) std::abort();
    });
    const Figures add = measure(operations, [&](int i) {
        json kwargs = {
            {"mac", mac_of(devices + i)}, {"ip", address_of(12, i)}, {"site_id", 2}, {"node_id", 3}};
        if (registry.upsert(kwargs) != true) std::abort();
    });
    // Half the addresses lie in the last interface's network (every row is
    // read), half in no branch network.
    const std::string last = "172." + std::to_string(16 + (interfaces - 1) / 256) + "." +
                             std::to_string((interfaces - 1) % 256) + ".";
    const Figures check = measure(operations, [&](int i) {
        const std::string ip = i % 2 ? last + std::to_string(1 + i % 250) : address_of(10, i);
        const auto found = registry._check_ip_to_networks(ip);
        if (found.has_value() != (i % 2 == 1)) std::abort();
    });

    // The floor under these figures on this machine: one round trip to
    // MariaDB, and the interface rows alone.
    const auto statement = [](const char* sql) {
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(sql);
        return block.cursor().json();
    };
    const Figures trip = measure(operations, [&](int) { statement("SELECT 1"); });
    const Figures rows = measure(operations, [&](int) {
        statement("SELECT `network`, `edge_network`, `data` FROM `network_interfaces`");
    });

    std::printf("device registry, %d devices, %d interfaces, %d operations each (target p99 5 ms)\n", devices,
                interfaces, operations);
    std::printf("  upsert, update     %8.0f ops/s  p99 %.2f ms\n", update.per_second, update.p99_ms);
    std::printf("  upsert, new device %8.0f ops/s  p99 %.2f ms\n", add.per_second, add.p99_ms);
    std::printf("  branch-network check %6.0f ops/s  p99 %.2f ms\n", check.per_second, check.p99_ms);
    std::printf(
        "  for comparison: one SQL round trip %.0f/s, p99 %.2f ms; the interface rows read %.0f/s, p99 %.2f "
        "ms\n",
        trip.per_second, trip.p99_ms, rows.per_second, rows.p99_ms);
    return 0;
}
