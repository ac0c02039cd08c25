// The DHCP server's two costly steps: cutting pools around 5,000
// reservations in a /16, and a save with 1,000 reservations against a real
// kea (bench/leasesrv/run.sh starts one in the sandbox). The save's own part
// is the CPU time of the thread that runs it: building, encoding and parsing
// the documents and the exchanges, without the waits for kea's answers and
// for the service commands.

#include <benchmark/benchmark.h>

#include <time.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include "library/network/leasesrv.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"

using library::network::leasesrv::DhcpServer;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBridge = "br-bench";

// `count` distinct addresses of 10.20.0.0/16 (never the bridge's own .0.1).
json reservations(std::size_t count) {
    std::mt19937 random(42);
    std::set<unsigned> picked;
    while (picked.size() < count) picked.insert(2 + random() % 65530);
    json list = json::array();
    for (unsigned n : picked) {
        char address[32], mac[32];
        std::snprintf(address, sizeof address, "10.20.%u.%u", n / 256, n % 256);
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", n / 256, n % 256);
        list.push_back({{"hw-address", mac}, {"ip-address", address}});
    }
    return list;
}

json bridge_entry() {
    return {{"name", kBridge},
            {"ip", "10.20.0.1"},
            {"mac", "02:00:00:00:00:01"},
            {"dhcp",
             {{"server",
               {{"domain_name_servers", {{"DNS1", "10.20.0.1"}, {"DNS2", ""}}},
                {"gateway", "10.20.0.1"},
                {"netmask", "255.255.0.0"},
                {"pools", {{{"pool", "10.20.0.2-10.20.255.254"}}}},
                {"lease_time", 3600}}}}}};
}

double pools_ms = 0;
double save_ms = 0;
double own_ms = 0;

void BM_CalculatePools5000(benchmark::State& state) {
    DhcpServer server;
    const json entry = bridge_entry();
    const json reserved = reservations(5000);
    std::size_t pools = 0;
    Clock::duration total{};
    for (auto _ : state) {
        const auto began = Clock::now();
        const json result = server.calculate_pools(entry, reserved);
        total += Clock::now() - began;
        pools = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["pools"] = static_cast<double>(pools);
    pools_ms =
        std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CalculatePools5000)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread: what the agent itself spends, without the
// waits for kea's answers and for the service commands.
Clock::duration thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void BM_Save1000(benchmark::State& state) {
    const json reserved = reservations(1000);
    Clock::duration total{}, own{};
    for (auto _ : state) {
        DhcpServer server;
        server.reservations = json{{"10.20.0.0/16", reserved}};
        server.configure_interfaces({{"bridges", json::array({bridge_entry()})}, {"vlans", json::array()}});
        const auto began = Clock::now();
        const auto cpu_began = thread_cpu_time();
        if (!server.save()) {
            state.SkipWithError("save failed: is kea running (bench/leasesrv/run.sh)?");
            return;
        }
        own += thread_cpu_time() - cpu_began;
        total += Clock::now() - began;
    }
    const auto n = static_cast<double>(state.iterations());
    save_ms = std::chrono::duration<double, std::milli>(total).count() / n;
    own_ms = std::chrono::duration<double, std::milli>(own).count() / n;
    state.counters["own_ms"] = own_ms;
}
BENCHMARK(BM_Save1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("calculate_pools, 5000 reservations in a /16: %.2f ms (target < 20 ms)\n", pools_ms);
    if (save_ms > 0)
        std::printf(
            "save, 1000 reservations: %.2f ms in all, the agent's own part %.2f ms (target < 50 ms)\n",
            save_ms, own_ms);
    return 0;
}
