// QoS at size: the selection of many rules against many active devices, and
// the scripts of many classes run on a real uplink (tools/netns-exec gives
// the program a network namespace of its own).
//
//   qos_bench [rules (5000)] [devices (10000)] [classes (1000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "library/firewall/qos.hpp"
#include "tests/library/firewall/qos_uplink.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::firewall::qos::QOS;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// The number in base 256 after the 10, so 70000 gives 10.1.17.112. Addresses repeat only after
// 16,777,216 numbers.
std::string ip_of(int n) {
    return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256);
}

// Answers the look-ups for users, devices and networks from its own fields, so the benchmark sets
// their size and the timing holds no gathering of them.
class SizedQOS : public QOS {
public:
    json users = json::object();
    json devices = json::object();
    std::map<long long, json> networks;

    // Group 1 is there but empty; it is the group that the group rules in document name.
    json get_active_users() override { return json{{"Users", users}, {"Groups", {{"1", json::array()}}}}; }
    json get_active_devices() override { return devices; }
    std::map<long long, json> get_internal_networks() override { return networks; }
};

// Device, user, group, network and address sources in turn, some with a
// schedule; a tenth name a device that is not active.
json document(int rules, int devices) {
    json list = json::array();
    for (int n = 0; n < rules; ++n) {
        // The limits differ from rule to rule, while the priorities go round 1, 2, 3.
        json rule = {{"id", n + 1},
                     {"limit_rx", 1000 + n},
                     {"limit_tx", 500 + n},
                     {"limit_unit", "kbit"},
                     {"priority", 1 + n % 3}};
        switch (n % 5) {
            case 0:
                rule["source_type"] = "device";
                // Half of the device rules, those with n divisible by 10, point past the last
                // active device. With 10,000 devices, rule 10 names number 10010, which is not
                // active, and rule 15 names number 15, which is.
                rule["source_id"] = mac_of(n % 10 == 0 ? devices + n : n % devices);
                break;
            case 1:
                rule["source_type"] = "user";
                // Since n % 5 is 1 here, the rules share 20 of the 100 users that selection
                // creates: 1, 6, 11 and so on up to 96.
                rule["source_id"] = std::to_string(n % 100);
                break;
            case 2:
                rule["source_type"] = "group";
                rule["source_id"] = "1";
                break;
            case 3:
                rule["source_type"] = "network";
                // Here n % 10 can only be 3 or 8, so the network rules name two of the ten
                // networks.
                rule["source_id"] = std::to_string(n % 10);
                break;
            default:
                rule["source_type"] = "ip";
                rule["source_id"] = ip_of(n);
                rule["destination_type"] = "ip";
                rule["destination_id"] = "192.0.2.0/24";
        }
        // The modules are stored as JSON text inside the rule, not as a nested object. As 7 and 5
        // have no common factor, the scheduled rules spread over all five kinds of source.
        if (n % 7 == 0) rule["modules"] = json{{"time", "X"}}.dump();
        list.push_back(rule);
    }
    return list;
}

void selection(int rules, int devices) {
    SizedQOS qos;
    // Devices are numbered from 0 with the same mac_of and ip_of that document uses; that is what
    // makes its rules match them.
    for (int n = 0; n < devices; ++n) qos.devices[mac_of(n)] = ip_of(n);
    for (int u = 0; u < 100; ++u) qos.users[std::to_string(u)] = json::array();
    for (long long i = 0; i < 10; ++i) qos.networks[i] = "172.16." + std::to_string(i) + ".0/24";
    const std::string path = "/tmp/qos-bench-rules.json";
    vesk::testing::write_file(path, document(rules, devices).dump());
    qos.json_config_path = path;
    json caller = json::object();
    double best = 1e9;
    std::size_t selected = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        const json set = qos.get_active_rules(caller);
        // The time is taken before the result is counted, so the counting below is not part of it.
        // The best round is kept, as the one least disturbed by other work on the host.
        best = std::min(best, seconds_since(start));
        // Reset in each round, so the figure printed is the count of one selection and not the sum
        // of five.
        selected = 0;
        for (const auto& [bucket, list] : set.items()) selected += list.size();
    }
    std::printf("selection: %d rules, %d devices -> %zu selected in %.1f ms (best of 5; target < 100 ms)\n",
                rules, devices, selected, best * 1000);
}

void scripts(int classes) {
    qos_test::Uplink uplink;
    json ip = json::array();
    // Each class gets its own source address and its own limits. The number passed first skips 16:
    // n = 14 gives 15 and n = 15 gives 17.
    for (int n = 0; n < classes; ++n)
        ip.push_back(qos_test::rule(n + 1 >= 16 ? n + 2 : n + 1, "ip", ip_of(n), "ip", "192.0.2.0/24",
                                    100 + n, 50 + n, "kbit"));
    const auto rendered = library::firewall::qos::render_scripts(
        vesk::testing::source_dir() / "templates/firewall", "qos.rules.template", "qos_tc.rules.template",
        qos_test::rule_set(json::array(), ip));
    vesk::testing::write_file("/tmp/qos-bench-marking.sh", rendered.marking);
    vesk::testing::write_file("/tmp/qos-bench-shaping.sh", rendered.shaping);
    // Nothing is flushed between the two runs, so the second one meets the classes the first one
    // left. It measures applying the scripts again to an uplink already set up.
    for (const char* run : {"from nothing", "over the classes in place"}) {
        const auto start = Clock::now();
        // The shaping script starts only if the marking script succeeded. The time includes
        // starting both shells.
        qos_test::must("bash /tmp/qos-bench-marking.sh && bash /tmp/qos-bench-shaping.sh");
        std::printf("scripts: %d classes on one uplink and its IFB, %s: %.2f s (target < 3 s)\n", classes,
                    run, seconds_since(start));
    }
    // The flush comes last because it needs the classes of both runs above in place to have
    // something to remove.
    const auto start = Clock::now();
    qos_test::must("bash " + (vesk::testing::source_dir() / "scripts/qos_rules_flush.sh").string());
    std::printf("flush: %.2f s\n", seconds_since(start));
}

}  // namespace

// Arguments are taken by position, so setting the number of classes means giving rules and devices
// too. The targets are only printed: the exit status is 1 when an exception ends the run, not when
// a target is missed.
int main(int argc, char** argv) {
    const int rules = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int classes = argc > 3 ? std::atoi(argv[3]) : 1000;
    try {
        selection(rules, devices);
        scripts(classes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qos_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
