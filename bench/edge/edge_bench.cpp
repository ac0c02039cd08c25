// One edge rule distribution on a large controller: edges each mapping a
// tunnel /24 onto networks of their own, devices spread over them, users of
// four devices, groups of ten users, tags of three members, and rules of
// every pair of end types. The tasks go to a transport that only counts
// them. Prints the CPU time of each run, the median and the slowest.
//
//   edge_bench [edges (100)] [devices (10000)] [rules (1000)]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/edge/edge.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/communication.hpp"
#include "platform/json_text.hpp"

namespace {

using library::edge::edge::Edge;
using library::edge::edge::json;
namespace communication = library::helper::communication;

// Takes the tasks in place of a real delivery, so that a run costs only the work of making them.
// The counters add up over all runs until they are read at the end.
class CountingTransport : public communication::EdgeTransport {
public:
    bool hand_over(const communication::Task& task) override {
        ++tasks;
        // Turning the data into text just to measure it uses CPU time too, and that time is part
        // of each run's figure.
        bytes += platform::json_text::compact(task["data"]).size();
        return true;
    }
    // Tasks handed over this way report success at once and are not counted.
    std::pair<int, std::optional<std::string>> hand_over_and_wait(const communication::Task&) override {
        return {communication::TaskStatus::success, std::nullopt};
    }
    std::atomic<long> tasks{0};
    std::atomic<long> bytes{0};
};

// Counts the CPU time of all threads of the process and leaves out time spent waiting, so other
// load on the machine disturbs the figure less.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Three bytes of n go into the address, so it is unique below 2^24: n = 258 gives
// 02:00:00:00:01:02.
std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// Device n lies in the tunnel network of edge n % edges.
std::string address_of(int n, int edges) {
    // With 100 edges, device 9999 belongs to edge 99 and gets 10.100.99.100. Addresses are
    // distinct while an edge has at most 250 devices.
    return "10." + std::to_string(100 + (n % edges) / 250) + "." + std::to_string((n % edges) % 250) + "." +
           std::to_string(1 + (n / edges) % 250);
}

Edge controller(int edges) {
    json rows = json::array();
    for (int e = 0; e < edges; ++e) {
        const std::string third = std::to_string(e % 250);
        const std::string second = std::to_string(100 + e / 250);
        rows.push_back({{"network", "10." + second + "." + third + ".0/24"},
                        {"edge_node_id", std::to_string(1000 + e)},
                        {"edge_network", "172.16." + third + ".0/24"},
                        {"data", json{{"edge_networks", {"192.168." + third + ".0/24"}}}.dump()}});
    }
    return Edge(1, rows);
}

// Builds the device, user, group and tag tables that the rules refer to. The counts here must
// agree with those in rules(), which makes up its identifiers without looking at these tables.
json configuration(int devices, int edges) {
    json active = json::object(), local = json::object(), guest = json::object();
    for (int n = 0; n < devices; ++n) {
        active[mac_of(n)] = address_of(n, edges);
        // Even devices are local and every tenth, starting at 1, is a guest; guests are odd, so no
        // device is in both lists.
        if (n % 2 == 0) local[mac_of(n)] = address_of(n, edges);
        if (n % 10 == 1) guest[mac_of(n)] = address_of(n, edges);
    }
    json users = json::object();
    // A user takes four consecutive devices, which with four or more edges lie behind four
    // different edges, so one user concerns several of them.
    for (int n = 0; n < devices; n += 4) {
        json records = json::array();
        for (int d = n; d < std::min(n + 4, devices); ++d)
            records.push_back({{"mac", mac_of(d)}, {"ip", ""}});
        users[std::to_string(n / 4)] = std::move(records);
    }
    json groups = json::object();
    // Rounds up, so that leftover devices still get a user: 10,000 devices give 2,500 users and
    // 250 groups, 10,001 give 2,501 users.
    const int user_count = (devices + 3) / 4;
    for (int g = 0; g * 10 < user_count; ++g) {
        json members = json::array();
        for (int u = g * 10; u < std::min(g * 10 + 10, user_count); ++u) members.push_back({{"user_id", u}});
        groups["g" + std::to_string(g)] = std::move(members);
    }
    json tags = json::object();
    for (int t = 0; t < 1000; ++t)
        tags[std::to_string(t)] = {address_of(t * 7, edges), address_of(t * 13, edges) + "/32",
                                   "10." + std::to_string(100 + (t % edges) / 250) + "." +
                                       std::to_string((t % edges) % 250) + ".128/25"};
    return {{"Devices",
             {{"active", active},
              {"local", local},
              {"guest", guest},
              {"bypass", json::object()},
              {"no_inspection", json::object()}}},
            {"Users", users},
            {"Groups", groups},
            {"Tags", tags}};
}

json rules(int count, int devices, int edges) {
    const char* types[] = {"ip", "user", "group", "device", "tag"};
    // The remainders keep each identifier inside its table. Groups hold ten users of four devices,
    // hence the division by 40 rounded up: 10,000 devices give g0 to g249.
    const auto id_of = [&](const std::string& type, int n) -> json {
        if (type == "ip") return "203.0.113." + std::to_string(n % 250);
        if (type == "user") return n % ((devices + 3) / 4);
        if (type == "group") return "g" + std::to_string(n % ((devices + 39) / 40));
        if (type == "tag") return std::to_string(n % 1000);
        return address_of(n * 31 % devices, edges);
    };
    json dictionary = {{"allow", json::array()}, {"deny", json::array()}};
    for (int r = 0; r < count; ++r) {
        // The source type changes with each rule and the destination type every five, so 25 rules
        // in a row cover all the pairs. Rule r = 7 goes from a group to a user.
        const std::string source = types[r % 5], destination = types[(r / 5) % 5];
        const library::firewall::helpers::rules::FirewallRule rule(
            json{{"id", r + 1},
                 {"source_type", source},
                 {"source_id", id_of(source, r)},
                 {"destination_type", destination},
                 {"destination_id", id_of(destination, r * 3)},
                 {"action", r % 10 < 7 ? "allow" : "deny"},
                 {"destination_factor_type", ""}});
        // Files the row under the action the rule object holds. Seven of every ten rules allow, so
        // 1,000 rules split into 700 and 300.
        dictionary[rule.action].push_back(rule.fields());
    }
    return dictionary;
}

}  // namespace

int main(int argc, char** argv) {
    const int edges = argc > 1 ? std::atoi(argv[1]) : 100;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int rule_count = argc > 3 ? std::atoi(argv[3]) : 1000;
    auto transport = std::make_shared<CountingTransport>();
    // Must come before the first distribution, so that its tasks reach the counter; the local
    // pointer is kept to read the totals afterwards.
    communication::CommunicationHandler::set_edge_transport(transport);

    const Edge edge = controller(edges);
    const json config = configuration(devices, edges);
    const json dictionary = rules(rule_count, devices, edges);

    std::vector<double> runs;
    // An odd number of runs makes the median one of the measured values, runs[3] after sorting.
    for (int run = 0; run < 7; ++run) {
        // The inputs are copied for the call as the rendering hands them over;
        // the copy is part of what each run costs.
        const double start = cpu_seconds();
        edge.update_edge_rules(config, dictionary);
        runs.push_back(cpu_seconds() - start);
    }
    // The totals cover all the runs, so the divisor 7 must match the loop above.
    std::printf("edges %d, devices %d, rules %d: %ld tasks, %ld bytes of task data per run\n", edges, devices,
                rule_count, transport->tasks.load() / 7, transport->bytes.load() / 7);
    for (double seconds : runs) std::printf("  %.3f s CPU\n", seconds);
    std::sort(runs.begin(), runs.end());
    std::printf("median %.3f s, slowest %.3f s CPU per distribution (target: under 1 s)\n",
                runs[runs.size() / 2], runs.back());
    return 0;
}
