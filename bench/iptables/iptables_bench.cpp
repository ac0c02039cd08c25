// Rendering a large rule set: 10,000 mixed filter rules (through the filter
// and mangle renderers) and 1,000 port forwards (DNAT and forward marks).
// Prints the time per rendering and the number of lines. Target: under
// 100 ms for the whole set.
//
// The port forwards read interface files under /etc/vesk: run it inside the
// sandbox (tools/sandbox), where that folder is the sandbox's own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "library/firewall/iptables.hpp"

namespace {

using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;

// Builds rules and port forwards as JSON once, then times four renderings of them joined into one
// text. Everything is derived from the loop index, so each run renders the same input.
// forward_rules() also writes the interface files that its rules refer to by id, so it has to run
// before the forward renderers do.
json filter_rules() {
    static const char* types[] = {"ip", "user", "group", "tag", "site", "interface", "any", "device"};
    json rules = json::array();
    for (int i = 0; i < 10000; ++i) {
        // The type repeats every 8 rules and the factor below every 4, so a type always meets the
        // same factor: "ip" and "site" get the tcpudp ports, "user" and "interface" port 22,
        // "group" and "any" the application, "tag" and "device" none.
        const std::string type = types[i % 8];
        json id;
        // Splitting the index over two octets keeps these addresses distinct: rule 264 gets
        // 10.1.8.1. The interface branch is reached only when i % 8 is 5, so its id is always
        // eth5. The types left to the last branch get a number, not a string.
        if (type == "ip" || type == "device")
            id = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
        else if (type == "tag")
            id = "tag" + std::to_string(i);
        else if (type == "interface")
            id = "eth" + std::to_string(i % 8);
        else
            id = i;
        // Even rules have destination type "any" but still carry a destination_id. Every fifth
        // rule has a limit, with rates from 0 to 95 in steps of 5; the others have a null module.
        json rule = {{"rule_id", i},
                     {"action", i % 3 == 0 ? "deny" : "allow"},
                     {"source_type", type},
                     {"source_id", id},
                     {"destination_type", i % 2 ? "ip" : "any"},
                     {"destination_id", "192.168.1." + std::to_string(i % 250 + 1)},
                     {"module", i % 5 == 0 ? json{{"limit", {{"rate", i % 100}}}} : json(nullptr)}};
        switch (i % 4) {
            case 0:
                rule.update({{"destination_factor_type", "port"},
                             {"destination_factor_port_type", "tcpudp"},
                             {"destination_factor_ports", {80, 443, "1000:2000"}}});
                break;
            case 1:
                rule.update({{"destination_factor_type", "port"},
                             {"destination_factor_port_type", "tcp"},
                             {"destination_factor_ports", {22}}});
                break;
            case 2:
                rule.update({{"destination_factor_type", "application"}, {"destination_factor_id", "http"}});
                break;
            default: rule["destination_factor_type"] = "any";
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

json forward_rules() {
    // The ids 23901 to 23904 must match the in_interfaces ids below. Each stream is a temporary
    // that closes at the end of its statement, so the files are complete before anything reads
    // them.
    for (int id = 1; id <= 4; ++id)
        std::ofstream("/etc/vesk/" + std::to_string(23900 + id) + ".config")
            << json{{"name", "eth" + std::to_string(id)}, {"ip", "203.0.113." + std::to_string(id)}}.dump();
    json rules = json::array();
    for (int i = 0; i < 1000; ++i) {
        // Ports 1000 to 1999, one for each forward, so no two share an incoming port.
        const std::string port = std::to_string(1000 + i);
        rules.push_back({{"id", i},
                         {"sources", {{{"type", "ip"}, {"id", "198.51.100." + std::to_string(i % 250 + 1)}}}},
                         {"destination", {{"id", "192.168.10." + std::to_string(i % 250 + 1)}}},
                         {"in_interfaces", {{{"id", 23901 + i % 4}}}},
                         {"ports",
                          {{"from", {{{"proto", "tcp/udp"}, {"port", {{"number", port}}}}}},
                           {"to", {{{"proto", "tcp/udp"}, {"port", {{"number", "80"}}}}}}}}});
    }
    return rules;
}

void BM_RenderRuleSet(benchmark::State& state) {
    const json rules = filter_rules();
    const json forwards = forward_rules();
    // Only eth1 and eth2 have a mark here, while the forwards are spread evenly over eth1 to eth4,
    // so half of them come in on an interface without an entry.
    const json wans = {{{"name", "eth1"}, {"mark", 1}}, {{"name", "eth2"}, {"mark", 2}}};
    const Iptables iptables;
    std::size_t lines = 0;
    // One iteration covers all four renderings and the joining of their texts. The line count is
    // timed too; it is the same at each pass, and the last one is reported.
    for (auto _ : state) {
        const std::string text = iptables.render_rules(rules, "statefull+icmp") +
                                 iptables.render_mangle_rules(rules, "statefull") +
                                 iptables.render_forward_rules(forwards) +
                                 iptables.render_forward_marking_rules(forwards, wans);
        lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_RenderRuleSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
