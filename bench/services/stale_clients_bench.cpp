// One pass of the stale-client check over many devices of this node on a
// bridge with a tap port: half of them have a permanent neighbour entry, half
// have none, and nobody answers a ping. Prints the time of each pass.
//
//   stale_clients_bench [device counts (100 1000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "service/services.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;

std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    return text;
}

std::string address_of(int n) {
    return "10.90." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

// Removes nothing: a first pass only counts.
class Registry : public service::services::DeviceRegistry {
public:
    json upsert(json&) override { return true; }
    json remove(json&) override { return true; }
};

void run(const std::string& command) {
    const auto result = vesk::testing::sh(command);
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", command.c_str(), result.output.c_str());
        std::exit(1);
    }
}

void fill(int devices) {
    vesk::testing::empty_tables();
    vesk::testing::flush_redis();
    library::database::kvlink::RedisClient("config").connection().json_set(
        "credential", ".", json{{"sdn_id", 1}, {"site_id", 2}, {"node_id", 3}});
    vesk::testing::mysql(
        "INSERT INTO network_interfaces (name, type, network) VALUES "
        "('sbbr0', 'bridge', '10.90.0.0/16')");
    std::string values;
    for (int n = 0; n < devices; ++n)
        values +=
            std::string(values.empty() ? "" : ", ") + "('" + mac_of(n) + "', '" + address_of(n) + "', 2, 3)";
    vesk::testing::mysql("INSERT INTO device (mac, ip, site_id, node_id) VALUES " + values);
    vesk::testing::sh("ip neigh flush dev sbbr0");
    for (int n = 0; n < devices; n += 2)
        run("ip neigh replace " + address_of(n) + " lladdr " + mac_of(n) + " dev sbbr0 nud permanent");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000};

    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    run("ip link add sbbr0 type bridge && ip tuntap add sbtap0 mode tap && ip link set sbtap0 master sbbr0 "
        "&& "
        "ip link set sbtap0 up && ip link set sbbr0 up && ip addr add 10.90.0.1/16 dev sbbr0");
    for (const int devices : counts) {
        fill(devices);
        service::services::Services services;
        services.new_registry = [] { return std::make_unique<Registry>(); };
        json kwargs = {
            {"id", "bench"}, {"event", "device.client_check"}, {"payload", {{"data", json::object()}}}};
        const auto start = std::chrono::steady_clock::now();
        services.check_clients(kwargs);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const auto counted =
            library::database::kvlink::RedisClient("stale_device").connection().keys("*").size();
        std::printf("%5d devices (%d absent): one pass %.1f s, %zu counters written\n", devices, devices / 2,
                    took.count(), counted);
    }
    vesk::testing::sh("ip link del sbbr0; ip link del sbtap0");
    return 0;
}
