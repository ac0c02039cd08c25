// The proxy helper database's rebuild (configure_proxy_helper_db) with 1,000,
// 5,000 and 20,000 devices (all active with a user, a fifth in a group; a
// user rule tested on a device without user id would log two lines with a
// stack each, which is not what is measured here)
// and 200 rules of mixed kinds, against redis-server (database 11). Run it
// with tools/bench-with-servers: in that sandbox it writes the settings files
// the proxy object needs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "library/firewall/squid.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::firewall::helpers::rules::FirewallRule;
using library::firewall::squid::Squid;

void prepare_node() {
    if (std::getenv("VESK_SANDBOX") == nullptr) return;  // never outside the sandbox
    std::ofstream("/etc/vesk/cloud_registration.json")
        << R"({"client_id": "bench", "client_secret": "bench"})";
    std::ofstream("/etc/vesk/service_urls.json")
        << R"({"config": "http://127.0.0.1:1/", "gate": "https://gate.example.net"})";
}

std::string address(int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

json configuration(int devices) {
    json active = json::object(), users = json::object(), groups = json::object(), tags = json::object();
    for (int i = 0; i < devices; ++i) {
        active["02:00:" + std::to_string(i)] = address(i);
        users[std::to_string(i % 500)].push_back({{"ip", address(i)}});
        if (i % 5 == 0) groups[std::to_string(i % 50)].push_back({{"ip", address(i)}});
    }
    for (int t = 0; t < 20; ++t)
        tags[std::to_string(t)] = {address(t * 7), "10.0." + std::to_string(t) + ".0/24"};
    return {{"Devices", {{"active", active}, {"bypass", json::object()}}},
            {"Users", users},
            {"Groups", groups},
            {"Tags", tags}};
}

// 200 rules: 40 device, 40 user, 30 group, 40 ip (half networks), 30 tag,
// 5 any, 5 site, 10 interface.
std::vector<FirewallRule> rules() {
    const std::vector<std::pair<const char*, int>> mix = {{"device", 40}, {"user", 40},     {"group", 30},
                                                          {"ip", 40},     {"tag", 30},      {"any", 5},
                                                          {"site", 5},    {"interface", 10}};
    std::vector<FirewallRule> made;
    int i = 0;
    for (const auto& [kind, count] : mix) {
        for (int k = 0; k < count; ++k, ++i) {
            FirewallRule rule({{"id", i + 1},
                               {"source_type", "any"},
                               {"source_id", "1"},
                               {"destination_type", "ip"},
                               {"destination_id", "8.8.8.8"},
                               {"action", "deny"},
                               {"destination_factor_type", "website"},
                               {"destination_factor_id", "example.com"},
                               {"module", {{"log", true}}}});
            rule.source_type = kind;
            const std::string type(kind);
            if (type == "device")
                rule.source_id = "02:00:" + std::to_string(i * 97);
            else if (type == "user")
                rule.source_id = std::to_string(i * 7 % 500);
            else if (type == "group")
                rule.source_id = std::to_string(i % 50);
            else if (type == "ip")
                rule.source_id = k % 2 ? "10.0." + std::to_string(i % 256) + ".0/24" : address(i * 13);
            else if (type == "tag")
                rule.source_id = std::to_string(i % 20);
            else
                rule.source_id = "0";
            made.push_back(std::move(rule));
        }
    }
    return made;
}

void Rebuild(benchmark::State& state) {
    prepare_node();
    Squid squid;
    squid.configuration = configuration(static_cast<int>(state.range(0)));
    squid.rules = rules();
    for (auto _ : state) benchmark::DoNotOptimize(squid.configure_proxy_helper_db());
    state.counters["devices"] = static_cast<double>(state.range(0));
}

BENCHMARK(Rebuild)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
