// One reachability pass over several uplinks: bridge-mode macvlans on one
// tap, the probe targets on another macvlan in a namespace of its own, every
// second uplink's echo requests dropped there; then the same with every
// uplink's dropped. Each uplink's stored status already matches its verdict,
// so a pass only probes. Prints the time of a pass (the mean of five).
//
//   uplink_status_bench [uplink counts (1 4 8)]

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "service/services.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;

void run(const std::string& command) {
    const auto result = vesk::testing::sh(command);
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", command.c_str(), result.output.c_str());
        std::exit(1);
    }
}

std::string uplink(int n) {
    return "ubmv" + std::to_string(n);
}

std::string address(int n) {
    return "198.51.100." + std::to_string(10 + n);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 4, 8};
    const int most = *std::max_element(counts.begin(), counts.end());

    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    const int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, "ubtap0", IFNAMSIZ - 1);
    if (tap < 0 || ::ioctl(tap, TUNSETIFF, &request) != 0) {
        std::fprintf(stderr, "cannot make the tap\n");
        return 1;
    }
    run("ip link set ubtap0 up && ip link add ubpeer0 link ubtap0 type macvlan mode bridge && "
        "ip netns add ubpeer && ip link set ubpeer0 netns ubpeer && "
        "ip netns exec ubpeer ip addr add 198.51.100.2/24 dev ubpeer0 && "
        "ip netns exec ubpeer ip addr add 198.51.100.3/24 dev ubpeer0 && "
        "ip netns exec ubpeer ip link set ubpeer0 up");
    for (int n = 0; n < most; ++n) {
        run("ip link add " + uplink(n) + " link ubtap0 type macvlan mode bridge && ip addr add " +
            address(n) + "/24 dev " + uplink(n) + " && ip link set " + uplink(n) + " up");
        if (n % 2 == 1) run("ip netns exec ubpeer iptables -A INPUT -s " + address(n) + " -p icmp -j DROP");
    }

    // Every second uplink down, then every uplink down.
    for (const bool all_down : {false, true}) {
        if (all_down)
            for (int n = 0; n < most; n += 2)
                run("ip netns exec ubpeer iptables -A INPUT -s " + address(n) + " -p icmp -j DROP");
        for (const int uplinks : counts) {
            const auto down = [all_down](int n) { return all_down || n % 2 == 1; };
            vesk::testing::flush_redis();
            auto wan = library::database::kvlink::RedisClient("wan").connection();
            auto route = library::database::kvlink::RedisClient("route").connection();
            for (int n = 0; n < uplinks; ++n) {
                wan.json_set(std::to_string(n + 1), ".", json{{"mark", n + 1}, {"name", uplink(n)}});
                route.json_set(uplink(n), ".", json{{"status", down(n) ? 0 : 1}});
            }
            service::services::Services services;
            services.probe_targets = {"198.51.100.2", "198.51.100.3"};
            services.check_wans_status();  // neighbours resolved
            constexpr int kPasses = 5;
            const auto start = std::chrono::steady_clock::now();
            for (int pass = 0; pass < kPasses; ++pass) services.check_wans_status();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            int changed = 0;
            int downs = 0;
            for (int n = 0; n < uplinks; ++n) {
                changed += route.json_get(uplink(n), "status") != json(down(n) ? 0 : 1);
                downs += down(n);
            }
            std::printf("%d uplinks (%d down): one pass %.3f s, %d statuses changed\n", uplinks, downs,
                        took.count() / kPasses, changed);
        }
    }
    vesk::testing::sh("ip netns del ubpeer");
    for (int n = 0; n < most; ++n) vesk::testing::sh("ip link del " + uplink(n));
    ::close(tap);
    return 0;
}
