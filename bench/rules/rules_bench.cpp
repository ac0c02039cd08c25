// Building rule records from the cloud's rule maps: 100,000 firewall rules
// and 100,000 QoS rules of a realistic mix (every source kind, port,
// application and website factors, schedules and rate limits, bursts in
// every unit). Each run reports records per second; the goal is at least
// 200,000 per second for each kind.
//
//   build/bench/rules_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "library/firewall/helpers/rules.hpp"

namespace {

using library::firewall::helpers::rules::FirewallRule;
using library::firewall::helpers::rules::json;
using library::firewall::helpers::rules::QOSRULE;

// One benchmark iteration builds this many records, so build_all needs it again when it turns
// iterations into a rate.
constexpr int kRules = 100'000;

// Everything follows from n, so each run gets the same mix. Different moduli for id, source,
// destination, action and factor make the combinations vary instead of repeating in lockstep.
json firewall_rule(int n) {
    static const char* const sources[] = {"ip",      "user", "group",     "device",
                                          "network", "tag",  "interface", "site"};
    static const char* const destinations[] = {"any", "ip", "network", "site", "user"};
    json rule = json::object();
    // Every third id is text and the others are numbers, so the record's constructor meets both
    // forms.
    rule["id"] = n % 3 == 0 ? json(std::to_string(n)) : json(n);
    rule["source_type"] = sources[n % 8];
    // The case numbers are positions in sources: 0 is ip, 3 device, 4 network. Reordering that
    // array would pair a type with the wrong shape of id. The other kinds take a plain number.
    switch (n % 8) {
        case 0:
            rule["source_id"] = "10.0." + std::to_string(n % 250) + "." + std::to_string(n % 200 + 1);
            break;
        case 4: rule["source_id"] = "10." + std::to_string(n % 250) + ".0.0/16"; break;
        // 10 + n % 89 stays within 10 to 98, so the octet has two digits for every n.
        case 3: rule["source_id"] = "aa:bb:cc:00:" + std::to_string(10 + n % 89) + ":01"; break;
        default: rule["source_id"] = n % 500;
    }
    rule["destination_type"] = destinations[n % 5];
    // n % 5 == 0 is the position of "any" in destinations, which has no id to name and gets an
    // empty string.
    rule["destination_id"] = n % 5 == 0 ? json("") : json("192.168." + std::to_string(n % 250) + ".0/24");
    rule["action"] = n % 4 == 0 ? "deny" : "allow";
    switch (n % 6) {
        case 0:
            rule["destination_factor_type"] = "port";
            // Of the multiples of six that land here, every second one (12, 24) uses bare port
            // numbers; the others (6, 18) add a quoted range, so both spellings are parsed.
            rule["destination_factor_id"] = n % 12 == 0 ? "tcp[80, 443]" : R"(tcpudp[53, "8000:8080"])";
            break;
        case 1:
            rule["destination_factor_type"] = "application";
            rule["destination_factor_id"] = n % 2 ? "bittorrent" : "youtube";
            break;
        case 2:
            rule["destination_factor_type"] = "website";
            rule["destination_factor_id"] = n;
            break;
        // Remainders 3, 4 and 5 end here, so half the rules carry no particular factor and a null
        // id.
        default: rule["destination_factor_type"] = "any"; rule["destination_factor_id"] = nullptr;
    }
    if (n % 3 == 0)
        rule["module"] = {{"time", "MTWHF@08:00-17:00|A@10:00-14:00"}, {"limit", {{"limit", 512}}}};
    rule["status"] = true;
    rule["description"] = "rule " + std::to_string(n);
    rule["sdn_id"] = 1;
    rule["created_at"] = "2026-01-01T00:00:00Z";
    return rule;
}

json qos_rule(int n) {
    static const char* const units[] = {"kbit", "mbit", "gbit", "kb", "mb", "gb", "%"};
    static const char* const destinations[] = {"interface", "device",      "ip",     "user",
                                               "group",     "application", "network"};
    json rule = json::object();
    rule["id"] = n;
    rule["source_type"] = n % 2 ? "ip" : "user";
    // Tests the same parity as source_type above, so an address goes with "ip" and a number with
    // "user".
    rule["source_id"] = n % 2 ? json("10.0.0." + std::to_string(n % 250)) : json(n % 300);
    rule["destination_type"] = destinations[n % 7];
    // Position 5 of destinations is "application", the one kind given a name instead of a number.
    rule["destination_id"] = n % 7 == 5 ? json("netflix") : json(n % 40);
    rule["priority"] = n % 3 + 1;
    rule["limit_rx"] = n % 2 ? json(std::to_string(512 + n % 1000)) : json(512 + n % 1000);
    rule["limit_tx"] = 256 + n % 500;
    // Cycles through all seven units. The ceiling takes the next one along, wrapping at the end:
    // for n = 6 the limit is in % and the ceiling in kbit, so a record's two conversions differ.
    rule["limit_unit"] = units[n % 7];
    // Even rules only; the odd ones leave the ceiling keys out altogether. One value is a number
    // and the other text, as with the limits.
    if (n % 2 == 0) {
        rule["ceil_rx"] = 2048;
        rule["ceil_tx"] = "1024";
        rule["ceil_unit"] = units[(n + 1) % 7];
    }
    if (n % 3 == 0) {
        rule["burst_rx"] = 10 + n % 50;
        rule["burst_tx"] = std::to_string(20 + n % 50);
        rule["burst_unit"] = units[n % 7];
    }
    rule["optimization"] = n % 2 ? "latency" : "throughput";
    rule["subclass"] = n % 100 + 1;
    // Every fourth rule has modules, in two forms by turns: rule 8 holds them as JSON text inside
    // a string, rule 4 as an object.
    if (n % 4 == 0)
        rule["modules"] = n % 8 == 0 ? json(R"({"time": "X@08:00-18:00"})") : json({{"time", "M"}});
    return rule;
}

// Makes all the maps before the loop, so only the records are timed. Each record is built and
// destroyed inside the loop, so the destructor counts too, and DoNotOptimize keeps the compiler
// from dropping a record nobody reads.
template <typename Record>
void build_all(benchmark::State& state, json (*make)(int)) {
    std::vector<json> maps;
    maps.reserve(kRules);
    for (int n = 0; n < kRules; ++n) maps.push_back(make(n));
    for (auto _ : state) {
        for (const auto& map : maps) {
            Record record(map);
            benchmark::DoNotOptimize(record);
        }
    }
    // kIsRate divides the total by the elapsed time: 4 iterations in 2 seconds are 400,000
    // records, shown as 200,000 per second.
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRules, benchmark::Counter::kIsRate);
}

void FirewallRules(benchmark::State& state) {
    build_all<FirewallRule>(state, firewall_rule);
}
void QosRules(benchmark::State& state) {
    build_all<QOSRULE>(state, qos_rule);
}

}  // namespace

// An iteration is 100,000 records, so the goal of 200,000 per second corresponds to 500 ms here.
BENCHMARK(FirewallRules)->Unit(benchmark::kMillisecond);
BENCHMARK(QosRules)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
