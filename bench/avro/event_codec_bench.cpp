// Encoding and decoding one event record with the event schema: the cost the
// receiver pays per Kafka record and the transmitter per answer.
#include "platform/avro.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using platform::avro::json;

// VESK_SOURCE_DIR, when set, takes precedence over the source folder compiled in, so the binary
// can be pointed at another tree.
platform::avro::Schema event_schema() {
    const char* source = std::getenv("VESK_SOURCE_DIR");
    std::filesystem::path root = source ? source : VESK_DEFAULT_SOURCE_DIR;
    return platform::avro::Schema::load(root / "schema/event.avsc");
}

// Only the length of payload.data varies; the other fields are fixed. That field is a string
// holding JSON text, 13 characters longer than data_size: 64 gives 77.
json event(size_t data_size) {
    return {{"id", "6f1c0e0a-5d1b-4c55-9a3e-0b7f3c2d1e4f"},
            {"sdn_id", 7},
            {"site_id", 12},
            {"type", "request"},
            {"source", {{"id", 1}, {"type", "cloud"}}},
            {"destination", {{"id", 34}, {"type", "node"}}},
            {"event", "firewall.update_internal_rules"},
            {"status", "new"},
            {"payload",
             {{"success", true},
              {"message", {{"code", ""}, {"text", ""}}},
              {"data", "{\"rules\": \"" + std::string(data_size, 'r') + "\"}"}}},
            {"is_async", false},
            {"timeouts", {{"delivery", 60}, {"task", 120}}},
            {"delay", 0},
            {"created_at", "2023-06-19T09:42:51123456+0000"},
            {"updated_at", "2023-06-19T09:42:51123456+0000"}};
}

// Schema and record are built before the loop, so only encode is timed. DoNotOptimize keeps the
// compiler from dropping the unused result.
void BM_EncodeEvent(benchmark::State& state) {
    auto schema = event_schema();
    auto record = event(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::avro::encode(schema, record));
    state.SetItemsProcessed(state.iterations());
}

// Encodes the record once and decodes the same bytes in each round; the byte rate counts the
// encoded size.
void BM_DecodeEvent(benchmark::State& state) {
    auto schema = event_schema();
    auto bytes = platform::avro::encode(schema, event(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(platform::avro::decode(schema, bytes));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The two sizes set the cost of the fields apart from the cost of copying a long string.
BENCHMARK(BM_EncodeEvent)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_DecodeEvent)->Arg(64)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
