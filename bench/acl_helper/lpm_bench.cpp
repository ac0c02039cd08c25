// The prefix table alone: what one request of the SSL-exemption helper
// costs when it builds a table from N networks and looks the client up
// after every insertion (as the helper does), beside one look-up in a table
// built once.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "acl_helper/lpm.hpp"

namespace {

using namespace acl_helper;

struct Network {
    std::uint8_t address[4];
    unsigned length;
};

std::vector<Network> networks(std::size_t count) {
    std::mt19937 random(static_cast<unsigned>(count));
    std::vector<Network> out(count);
    for (auto& network : out) {
        network.length = 12 + random() % 20;
        const std::uint32_t address =
            htonl((10u << 24 | (random() & 0xffffffu)) & (~0u << (32 - network.length)));
        std::memcpy(network.address, &address, 4);
    }
    return out;
}

void* const kExempt = reinterpret_cast<void*>(std::uintptr_t{256});
const std::uint8_t kClient[4] = {192, 0, 2, 1};

void PerRequestTable(benchmark::State& state) {
    const auto list = networks(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        lpm* table = lpm_new();
        void* found = nullptr;
        for (const auto& network : list) {
            lpm_insert(table, network.address, 4, network.length, kExempt);
            if ((found = lpm_lookup(table, kClient, 4)) == kExempt) break;
        }
        benchmark::DoNotOptimize(found);
        lpm_release(table);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PerRequestTable)->Arg(10)->Arg(1000)->Arg(10000);

void LookupInABuiltTable(benchmark::State& state) {
    const auto list = networks(static_cast<std::size_t>(state.range(0)));
    lpm* table = lpm_new();
    for (const auto& network : list) lpm_insert(table, network.address, 4, network.length, kExempt);
    for (auto _ : state) benchmark::DoNotOptimize(lpm_lookup(table, kClient, 4));
    lpm_release(table);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupInABuiltTable)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
