// Round trips per second through a pool: plain GET/SET, JSON document writes
// and member reads, and pipelined writes, from one and from eight threads.
// The server's port comes from VESK_BENCH_REDIS_PORT (default 6379); the
// benchmark writes keys "bench:*" in database 0.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/redis.hpp"

namespace {

using platform::redis::Pool;

// The static is built on the first call, and C++ makes that initialisation thread-safe, so the
// eight-thread runs share one pool. The port is read at that moment only; changing the variable
// later has no effect. getenv is tested before atoi because atoi must not be given a null pointer.
Pool& pool() {
    static Pool shared({"localhost", std::getenv("VESK_BENCH_REDIS_PORT") ? std::atoi(std::getenv("VESK_BENCH_REDIS_PORT")) : 6379, 0});
    return shared;
}

const std::string kDocument =
    R"({"node_id": 1042, "site_id": "77", "sdn_id": 5, "name": "wan1", "mark": 101, "status": 1, "ip": "203.0.113.9"})";

// The command words are built before the loop, so an iteration times the round trip and not the
// making of the vector.
void Set(benchmark::State& state) {
    const std::vector<std::string> words{"SET", "bench:plain", "xxx"};
    for (auto _ : state) benchmark::DoNotOptimize(pool().command(words));
    state.SetItemsProcessed(state.iterations());
}

void Get(benchmark::State& state) {
    // Thread 0 alone seeds the key. The library holds the threads at the start of the loop until
    // all have arrived, so no timed GET runs before this SET is answered.
    if (state.thread_index() == 0) pool().command({"SET", "bench:plain", "xxx"});
    const std::vector<std::string> words{"GET", "bench:plain"};
    for (auto _ : state) benchmark::DoNotOptimize(pool().command(words));
    state.SetItemsProcessed(state.iterations());
}

void JsonSetDocument(benchmark::State& state) {
    const std::vector<std::string> words{"JSON.SET", "bench:doc", ".", kDocument};
    for (auto _ : state) benchmark::DoNotOptimize(pool().command(words));
    state.SetItemsProcessed(state.iterations());
}

void JsonSetMember(benchmark::State& state) {
    // The whole document must exist first: JSON.SET refuses a path other than the root on a key
    // that does not exist.
    if (state.thread_index() == 0) pool().command({"JSON.SET", "bench:doc", ".", kDocument});
    const std::vector<std::string> words{"JSON.SET", "bench:doc", ".status", "0"};
    for (auto _ : state) benchmark::DoNotOptimize(pool().command(words));
    state.SetItemsProcessed(state.iterations());
}

void JsonGetMember(benchmark::State& state) {
    if (state.thread_index() == 0) pool().command({"JSON.SET", "bench:doc", ".", kDocument});
    const std::vector<std::string> words{"JSON.GET", "bench:doc", "mark"};
    for (auto _ : state) benchmark::DoNotOptimize(pool().command(words));
    state.SetItemsProcessed(state.iterations());
}

void PipelinedSet(benchmark::State& state) {
    const std::vector<std::vector<std::string>> batch(16, {"SET", "bench:plain", "xxx"});
    for (auto _ : state) benchmark::DoNotOptimize(pool().pipeline(batch));
    // One iteration sends 16 commands, so items count commands and not round trips: 1,000
    // iterations report 16,000 items. That keeps the rate comparable with Set.
    state.SetItemsProcessed(state.iterations() * static_cast<long>(batch.size()));
}

}  // namespace

// Rates use wall-clock time, since a thread waiting for the server's reply uses hardly any CPU
// time.
BENCHMARK(Set)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Get)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(JsonSetDocument)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(JsonSetMember)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(JsonGetMember)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(PipelinedSet)->Threads(1)->UseRealTime();

BENCHMARK_MAIN();
