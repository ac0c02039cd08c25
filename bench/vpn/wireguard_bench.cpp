// The WireGuard server's main configuration for 1,000 and 5,000 peers
// (checked, rendered and written), and the idle-device check over the
// handshake list of 5,000 peers none of which is idle. Prints the median
// milliseconds of each. Target: under 100 ms each at 5,000 peers.
//
//   wireguard_bench [rounds (20)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "library/helper/settings.hpp"
#include "library/vpn/wireguard.hpp"
#include "tests/support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::helper::settings::Paths;
using library::vpn::wireguard::DeviceCheck;
using library::vpn::wireguard::WGServer;

// A distinct valid key per peer: 32 bytes whose base64 ends in "A=".
std::string key_of(int n) {
    // The standard base64 alphabet: a character's index here is the six-bit value it stands for.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key(42, 'A');
    // Writes n as six base64 digits, lowest first, over a field of zero digits: n = 65 gives 1 and
    // 1, so the key starts "BBAAAA". Different n therefore give different keys. The closing "A" is
    // also zero, which keeps the two unused bits before the "=" clear.
    for (int i = 0; i < 6; ++i) key[i] = alphabet[(n >> (6 * i)) & 63];
    return key + "A=";
}

double median_ms(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    // With an even count this takes the upper of the two middle values: for 20 rounds, index 10,
    // the eleventh smallest.
    return times[times.size() / 2];
}

template <typename Body>
double measure(int rounds, Body body) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        body();
        // The end time is read before push_back runs, so growth of the vector is not timed.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    fs::create_directories(std::string(Paths::Assets::vpn));
    // Overwriting makes a repeated run measure the source tree's current templates rather than
    // copies left by an earlier one.
    for (const auto& entry : fs::directory_iterator(vesk::testing::source_dir() / "templates/vpn"))
        fs::copy_file(entry.path(), fs::path(std::string(Paths::Assets::vpn)) / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    fs::create_directories("/etc/wireguard");

    WGServer server("wgbench0");
    for (const int peers : {1000, 5000}) {
        json data = {
            {"name", "wgbench0"}, {"port", 51820}, {"private_key", key_of(999999)}, {"peers", json::array()}};
        for (int n = 0; n < peers; ++n)
            data["peers"].push_back(
                {{"public_key", key_of(n)},
                 {"ip", "10.8." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2)}});
        const double ms = measure(rounds, [&] { server.generate_main_configuration(data); });
        std::printf("main configuration, %5d peers: %8.2f ms\n", peers, ms);
    }

    const int peers = 5000;
    const std::time_t now = std::time(nullptr);
    std::string list;
    // Every line carries a handshake time ten seconds before the start of this part.
    for (int n = 0; n < peers; ++n) list += key_of(n) + "\t" + std::to_string(now - 10) + "\n";
    vesk::testing::write_file("/tmp/wgbench-handshakes", list);
    DeviceCheck check("wgbench0");
    check.check_command = {"cat", "/tmp/wgbench-handshakes"};
    const double ms = measure(rounds, [&] { check.get_devices(); });
    std::printf("idle check, %5d peers none idle: %8.2f ms\n", peers, ms);
    return 0;
}
