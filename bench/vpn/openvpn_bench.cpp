// Certificate renewals of a tunnel server and of the remote-access server
// with a service manager that answers at once (a `service` first on PATH
// that notes the time of each call). Prints the median and the largest time
// from the stop to the start of the server, and of the whole renewal.
// Target: stop to start under 20 ms.
//
//   openvpn_bench [rounds (50)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/vpn/openvpn.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::vpn::openvpn::Client;
using library::vpn::openvpn::EdgeTunnelCertificate;

const fs::path kFolder = "/tmp/openvpn-bench";
const fs::path kTimes = kFolder / "times";

// Milliseconds from the last "stop" call to the "start" call after it.
double stop_to_start_ms() {
    std::ifstream in(kTimes);
    std::string word;
    long long stamp = 0, stopped = 0, started = 0;
    while (in >> stamp >> word) {
        if (word == "stop") stopped = stamp;
        if (word == "start") started = stamp;
    }
    return static_cast<double>(started - stopped) / 1e6;
}

struct Figures {
    double median_ms;
    double worst_ms;
};

Figures figures(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

template <typename Body>
void measure(const char* what, int rounds, Body body) {
    std::vector<double> downtime, whole;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(kTimes);
        const auto start = Clock::now();
        body();
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        downtime.push_back(stop_to_start_ms());
    }
    const auto down = figures(downtime);
    const auto all = figures(whole);
    std::printf("%-28s stop to start: median %6.2f ms, worst %6.2f ms; whole renewal: median %6.2f ms\n",
                what, down.median_ms, down.worst_ms, all.median_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    fs::create_directories(kFolder / "bin");
    vesk::testing::write_file(kFolder / "bin/service",
                              "#!/bin/sh\necho \"$(date +%s%N) $2\" >> " + kTimes.string() + "\n");
    fs::permissions(kFolder / "bin/service", fs::perms(0755));
    setenv("PATH", ((kFolder / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    fs::create_directories("/etc/openvpn");
    fs::create_directories("/etc/vesk");
    if (!fs::exists("/etc/vesk/log_settings.json"))
        vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");

    // Contents of realistic size: certificates and keys of a few kilobytes.
    const std::string certificate =
        "-----BEGIN CERTIFICATE-----\n" + std::string(1800, 'A') + "\n-----END CERTIFICATE-----\n";
    const std::string key =
        "-----BEGIN PRIVATE KEY-----\n" + std::string(1700, 'B') + "\n-----END PRIVATE KEY-----\n";
    const std::string dh =
        "-----BEGIN DH PARAMETERS-----\n" + std::string(420, 'C') + "\n-----END DH PARAMETERS-----\n";
    const std::string crl =
        "-----BEGIN X509 CRL-----\n" + std::string(600, 'D') + "\n-----END X509 CRL-----\n";

    EdgeTunnelCertificate set(12, "tapbench0");
    measure("tunnel server renewal", rounds, [&] {
        set.renew_ca(certificate, key, dh, certificate, key, key, crl,
                     "V\t301231000000Z\t\t1000\tunknown\t/CN=x\n",
                     "-----BEGIN CERTIFICATE REQUEST-----\n" + std::string(900, 'E') + "\n");
    });
    Client client;
    measure("remote-access renewal", rounds,
            [&] { client.renew_ca(certificate, key, dh, certificate, key, key); });
    return 0;
}
