// Route rule selection on a large node: the rule file, devices in MariaDB,
// users and groups in the devices configuration, eight uplinks with states
// and fresh quality documents in Redis; prints the median and the slowest of
// a number of selections.
//
//   route_bench [rules (5000)] [devices (10000)]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/route.hpp"
#include "platform/json_text.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::database::kvlink::RedisClient;

// Shared by fill_node, which creates uplinks 1 to 8, and rule_file, whose interface ids are 1 + n
// % 8. Using one constant keeps every rule pointed at an uplink that exists.
constexpr int kUplinks = 8;

// Puts the low 24 bits of n into the last three octets: 4660 (0x1234) gives 02:00:00:00:12:34. The
// buffer holds exactly 17 characters and the terminator.
std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

std::string address_of(int n) {
    return "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
           std::to_string(n & 0xff);
}

// Replaces the contents of both tables, then writes the devices file and the Redis documents. The
// numbering here and in rule_file must stay in step, because the rules refer to these rows and
// keys by number.
void fill_node(int devices) {
    vesk::testing::mysql("DELETE FROM device");
    vesk::testing::mysql("DELETE FROM network_interfaces");
    // Rows go in by the thousand to keep each statement to a bounded length; 2,500 devices make
    // inserts of 1,000, 1,000 and 500. With no devices the loop sends nothing, so no INSERT with
    // an empty list is made.
    for (int start = 0; start < devices; start += 1000) {
        std::string values;
        for (int n = start; n < std::min(devices, start + 1000); ++n)
            values +=
                std::string(values.empty() ? "" : ", ") + "('" + mac_of(n) + "', '" + address_of(n) + "')";
        vesk::testing::mysql("INSERT INTO device (mac, ip) VALUES " + values);
    }
    std::string interfaces;
    // Network ids run from 1 to 50, while rule_file asks for ids up to 59, so a few network rules
    // (53 and 59) name a network that is not there.
    for (int n = 1; n <= 50; ++n)
        interfaces += std::string(interfaces.empty() ? "" : ", ") + "(" + std::to_string(n) + ", 'br" +
                      std::to_string(n) + "', 'bridge', '192.168." + std::to_string(n) + ".0/24')";
    vesk::testing::mysql("INSERT INTO network_interfaces (id, name, type, network) VALUES " + interfaces);

    json users = json::object();
    json groups = json::object();
    // Users are keyed "0" to "499" and groups "0" to "49". rule_file takes ids modulo 600 and 60,
    // so part of its user and group rules find no entry and the look-up also meets misses.
    for (int n = 0; n < 500; ++n) users[std::to_string(n)] = json::array({address_of(n)});
    for (int n = 0; n < 50; ++n) groups[std::to_string(n)] = json::array({address_of(n)});
    std::filesystem::create_directories("/tmp/VESK_CONFIG");
    ::chmod("/tmp/VESK_CONFIG", 0755);
    vesk::testing::write_file("/tmp/VESK_CONFIG/devices",
                              platform::json_text::compact({{"Users", users}, {"Groups", groups}}));

    // Whole seconds since the epoch, taken from the system clock and not from Clock, whose steady
    // time has no fixed relation to the date.
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The "wan" document is keyed by the id, the other two by the name, and the name inside the
    // first links them. Uplinks 3 and 6 get status 0 and the rest 1; loss runs 1, 2, 3, 0 and
    // repeats, so the rules' loss thresholds of 1 and 2 split the uplinks.
    for (int id = 1; id <= kUplinks; ++id) {
        const std::string name = "wan" + std::to_string(id);
        RedisClient("wan").connection().json_set(std::to_string(id), ".", json{{"name", name}, {"mark", id}});
        RedisClient("route").connection().json_set(name, ".", json{{"status", id % 3 == 0 ? 0 : 1}});
        RedisClient("wan_quality")
            .connection()
            .json_set(name, ".", json{{"jitter", id}, {"latency", 20}, {"loss", id % 4}, {"time", now}});
    }
}

// Groups of five: a parent with a fallback condition and four children.
json rule_file(int rules, int devices) {
    const char* conditions[] = {"network_down", "loss", "jitter", "latency"};
    json list = json::array();
    for (int n = 1; n <= rules; ++n) {
        // The first rule of every five is the parent. A child's parent_id steps back to it: for
        // rule 10, (10 - 1) % 5 is 4, giving parent 6; rules 7 to 9 also come out at 6.
        const bool parent = n % 5 == 1;
        json rule = {{"id", n},
                     {"parent_id", parent ? 0 : n - (n - 1) % 5},
                     {"interface_type", "cloud"},
                     {"interface_id", 1 + n % kUplinks}};
        // The kind of match turns over every six rules and the groups every five, so the parents
        // are not all of one kind: rule 1 matches a device, rule 6 an address, rule 11 a
        // destination.
        switch (n % 6) {
            case 0:
                rule["source_type"] = "ip";
                rule["source_id"] = address_of(n);
                break;
            case 1:
                rule["source_type"] = "device";
                // The remainder keeps the MAC among those fill_node inserted. devices is the
                // divisor, so it must not be zero.
                rule["source_id"] = mac_of(n % devices);
                break;
            case 2:
                rule["source_type"] = "user";
                rule["source_id"] = std::to_string(n % 600);
                break;
            case 3:
                rule["source_type"] = "group";
                rule["source_id"] = std::to_string(n % 60);
                break;
            case 4:
                rule["source_type"] = "network";
                rule["source_id"] = 1 + n % 60;
                break;
            default:
                rule["destination_type"] = "ip";
                rule["destination_id"] = "203.0.113.0/24";
                break;
        }
        // The parents' conditions take turns through n / 5: rule 1 gets network_down, 6 loss, 11
        // jitter, 16 latency, and 21 starts again. The third rule of a group (3, 8, 13) is a child
        // that carries a loss condition of its own.
        if (parent)
            rule["fallback_conditions"] =
                json::array({{{"condition", conditions[(n / 5) % 4]}, {"threshold", 2}}});
        else if (n % 5 == 3)
            rule["fallback_conditions"] = json::array({{{"condition", "loss"}, {"threshold", 1}}});
        if (n % 7 == 0) rule["modules"] = {{"time", "X@00:00-23:59"}};
        list.push_back(rule);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    const int rules = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 10000;
    // These files and the node's data are written before Routes is constructed, so whatever it
    // reads, then or during a selection, is already in place.
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "bench", "client_secret": "s"})");
    vesk::testing::write_file("/opt/control.setvesk/version", "1.0\n");
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    fill_node(devices);
    vesk::testing::write_file("/etc/vesk/routes.json",
                              platform::json_text::compact(rule_file(rules, devices)));

    library::firewall::route::Routes routes;
    json caller = json::object();
    routes.get_active_rules(caller);  // warms the pools
    std::vector<double> runs;
    std::size_t selected = 0;
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        const json selection = routes.get_active_rules(caller);
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Reset in each run, so the figure printed at the end is the size of the last selection
        // and not a sum over ten.
        selected = 0;
        for (const auto& [bucket, entries] : selection.items()) selected += entries.size();
    }
    // Sorting puts the slowest run at the back and lets the middle be read by index. With ten
    // runs, size / 2 is index 5, the upper of the two middle values.
    std::sort(runs.begin(), runs.end());
    // The look-ups every selection makes, on their own.
    const auto phase = [](const char* name, const auto& body) {
        // Times the body ten times and takes the median as for the selections. There is no warm-up
        // call here; the selections before it have already used the connections.
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            body();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("  %-22s median %.2f ms\n", name, times[times.size() / 2]);
    };
    phase("devices (MariaDB)", [&] { routes.get_active_devices(); });
    phase("internal networks", [&] { routes.get_internal_networks(); });
    phase("users and groups", [&] { library::firewall::route::Routes::get_user_group(); });
    phase("rule file (JSON)", [&] {
        // Covers both reading and parsing the file. The test gives the parsed value a use, and
        // stops the program if the file holds no rules.
        if (json::parse(vesk::testing::read_file("/etc/vesk/routes.json")).empty()) std::abort();
    });
    std::printf(
        "selection of %d route rules with %d devices (%zu in force): median %.2f ms, slowest %.2f ms "
        "(target 100 ms)\n",
        rules, devices, selected, runs[runs.size() / 2], runs.back());
    return 0;
}
