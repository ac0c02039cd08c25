// Rendering dnsmasq's configuration and hosts file for a site with 10,000
// host bindings, 50 bridges and 50 VLANs: checks of every value, both
// templates, the "hostname" command and the two file replacements. Prints
// the time per configure. Target: under 100 ms.
//
// It writes dnsmasq's files at their installed places and reads the
// installed templates: run it inside the sandbox (tools/sandbox) after
// `cmake --install`, where /etc and /opt are the sandbox's own.

#include <benchmark/benchmark.h>

#include <string>

#include "library/network/dnsmasq.hpp"

namespace {

using library::network::dnsmasq::Dnsmasq;
using library::network::dnsmasq::json;

json configuration() {
    json conf = {
        {"loopback_dns", "10.255.254.254"},      {"vlans", json::array()},   {"bridges", json::array()},
        {"gre_bridges", json::array()},          {"tunnels", json::array()}, {"vpn_clients", {"10.9.0.1"}},
        {"dns_servers", {"1.1.1.1", "1.0.0.1"}}, {"domain", "site.lan"}};
    for (int i = 0; i < 50; ++i) {
        conf["bridges"].push_back(
            {{"name", "br" + std::to_string(i)}, {"ip", "10.1." + std::to_string(i) + ".1"}});
        conf["vlans"].push_back(
            {{"name", "eth0." + std::to_string(i + 2)}, {"ip", "10.2." + std::to_string(i) + ".1"}});
    }
    return conf;
}

json hosts() {
    json bindings = json::array();
    for (int i = 0; i < 10000; ++i)
        bindings.push_back({{"10." + std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                                 "." + std::to_string(i % 256),
                             "host-" + std::to_string(i) + ".site.lan"}});
    json gateways = json::array();
    for (int i = 0; i < 100; ++i) gateways.push_back("10.1." + std::to_string(i) + ".1");
    return {{"gateway_list", gateways}, {"hosts", bindings}, {"primary_ip", "203.0.113.5"}};
}

void BM_ConfigureTenThousandBindings(benchmark::State& state) {
    const json conf = configuration();
    const json base = hosts();
    for (auto _ : state) {
        json hosts_map = base;
        Dnsmasq::configure(conf, hosts_map);
        benchmark::DoNotOptimize(hosts_map);
    }
}
BENCHMARK(BM_ConfigureTenThousandBindings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
