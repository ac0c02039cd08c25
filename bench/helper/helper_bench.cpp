// The helper's hot paths: one shell command (every host query forks
// /bin/sh), address mapping and range summarising.

#include <benchmark/benchmark.h>

#include "library/helper/helper.hpp"
#include "library/helper/ip.hpp"

using library::helper::helper::Helper;

// Times calls into the helper with fixed arguments, passing each result to DoNotOptimize so that
// the compiler cannot drop the call.
static void RunProcessTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Helper::run_process("true"));
}
BENCHMARK(RunProcessTrue)->Unit(benchmark::kMicrosecond);

static void RunProcessPipeline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Helper::run_process("echo a b | awk '{print $2}'"));
}
BENCHMARK(RunProcessPipeline)->Unit(benchmark::kMicrosecond);

static void MapIp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Helper::map_ip("10.0.0.7", "172.16.0.0/24", "10.0.0.0/24"));
}
BENCHMARK(MapIp);

// Leaving out just the first and last address is what makes this range costly: the smallest exact
// cover takes 62 blocks, 31 sizes from /32 to /2 in each half of the address space.
static void RangeToCidrWorstCase(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(library::helper::ip::range_to_cidr("0.0.0.1", "255.255.255.254"));
}
BENCHMARK(RangeToCidrWorstCase);

BENCHMARK_MAIN();
