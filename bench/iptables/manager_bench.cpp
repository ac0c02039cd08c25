// The iptables manager on a large rule set: for 1,000 and 10,000 firewall
// rules (with 100 port forwards), the render (template data and the rendered
// file written) and the load (the static base set, then the file with -n),
// beside a plain "iptables-restore -n" of the same file. Target: render of
// 10,000 rules under 300 ms.
//
// Run it through bench/iptables/manager.sh: it needs the installed template
// and static sets, the address sets they name, and a network namespace of
// its own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "library/firewall/iptables.hpp"
#include "library/helper/settings.hpp"

namespace {

using library::firewall::iptables::FirewallRule;
using library::firewall::iptables::ForwardRule;
using library::firewall::iptables::Iptables;
using library::firewall::iptables::json;
using library::helper::settings::Paths;
using Clock = std::chrono::steady_clock;

// Times three steps for two rule counts: rendering the rules to a file, loading it through the
// manager, and restoring the same file with the plain command. configuration() and rules() make
// the input and have to agree on device keys, while main() writes the interface file that the
// forwards name. Each round uses a new Iptables object and depends on the order of its steps,
// since both loads read the file that the render has just written. Any failed load ends the
// program with status 1, so the printed means cover successful rounds only.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The device keys end in a decimal number from 0 to 249, not in a hex pair. rules() builds its
// device ids in the same way, so change both together or those rules no longer name a known
// device. Users, Groups and Tags are left empty, though some rules refer to them.
json configuration() {
    json active = json::object();
    for (int i = 0; i < 250; ++i)
        active["aa:bb:cc:00:00:" + std::to_string(i)] = "10.0.1." + std::to_string(i);
    return {{"Devices", {{"active", active}, {"local", json::object()}, {"guest", json::object()}}},
            {"Users", json::object()},
            {"Groups", json::object()},
            {"Tags", json::object()},
            {"networks",
             {{"vpn", {{"servers", {{{"interface_name", "tun0"}, {"protocol", "udp"}, {"port", 1194}}}}}},
              {"ports", {4500}}}},
            {"wan_networks", {{{"name", "eth1"}, {"ip", "203.0.113.2"}, {"mark", 1}}}}};
}

// Gives back count firewall rules followed by 100 port forwards in one list. The forwards' ids
// start at 100000 to stay clear of the firewall rules' ids, which run from 0 to count - 1.
std::vector<library::firewall::iptables::RuleRecord> rules(int count) {
    static const char* types[] = {"ip", "user", "group", "tag", "device", "network", "any"};
    std::vector<library::firewall::iptables::RuleRecord> records;
    for (int i = 0; i < count; ++i) {
        const std::string type = types[i % 7];
        json id;
        if (type == "ip")
            id = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
        else if (type == "device")
            id = "aa:bb:cc:00:00:" + std::to_string(i % 250);
        else if (type == "network")
            id = "10.200." + std::to_string(i % 256) + ".0/24";
        else if (type == "any")
            id = "";
        else if (type == "tag")
            id = "lab" + std::to_string(i % 10);
        else
            id = i % 10;
        // The destination differs for every rule up to 62500 of them: rule 1234 gets
        // 192.168.4.235. The last octet stays between 1 and 250.
        json params = {{"id", i},
                       {"action", i % 3 == 0 ? "deny" : "allow"},
                       {"source_type", type},
                       {"source_id", id},
                       {"destination_type", "ip"},
                       {"destination_id",
                        "192.168." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1)},
                       {"destination_factor_type", "any"}};
        // Even rules match ports and odd ones keep "any": multiples of 4 take the tcp list, the
        // other even rules the tcpudp list with a range. The ports and the module are given as
        // text, not as nested JSON, and must be set before FirewallRule is built from params.
        if (i % 2 == 0) {
            params["destination_factor_type"] = "port";
            params["destination_factor_id"] = i % 4 == 0 ? R"(tcp[80, 443])" : R"(tcpudp[53, "1000:2000"])";
        }
        if (i % 5 == 0) params["module"] = R"({"limit": {"rate": 10}})";
        records.emplace_back(FirewallRule(params));
    }
    for (int i = 0; i < 100; ++i)
        records.emplace_back(ForwardRule(
            json{{"id", 100000 + i},
                 {"action", "forward"},
                 {"description", ""},
                 {"destination", {{"id", "10.0.0." + std::to_string(i + 10)}}},
                 {"in_interfaces", {{{"id", 29901}}}},
                 {"ports",
                  {{"from", {{{"proto", "tcp"}, {"port", {{"number", std::to_string(8000 + i)}}}}}},
                   {"to", {{{"proto", "tcp"}, {"port", {{"number", "80"}}}}}}}},
                 {"schedule_at", nullptr},
                 {"sdn_id", nullptr},
                 {"sources", {{{"type", "ip"}, {"id", "198.51.100." + std::to_string(i + 1)}}}},
                 {"status", true},
                 {"created_at", nullptr},
                 {"updated_at", nullptr}}));
    return records;
}

// The time includes starting the shell that std::system uses. A non-zero status exits at once, so
// a failed command never counts as a fast one.
double run_ms(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return ms_since(start);
}

}  // namespace

int main() {
    // Written before any rule is rendered; the temporary stream closes at the end of the
    // statement, so the file is complete by then.
    std::ofstream("/etc/vesk/29901.config") << R"({"name": "eth1", "ip": "203.0.113.2"})";
    const std::string file(Paths::System::iptables);
    std::printf("%8s %10s %10s %12s %10s\n", "rules", "render ms", "load ms", "restore -n ms", "lines");
    for (int count : {1000, 10000}) {
        constexpr int rounds = 5;
        double render = 0, load = 0, plain = 0;
        std::size_t lines = 0;
        for (int round = 0; round < rounds; ++round) {
            // A new object for each round; creating it and filling in its input stay outside the
            // timing.
            Iptables iptables;
            iptables.configuration = configuration();
            iptables.rules = rules(count);
            auto start = Clock::now();
            json edges;
            json data = iptables.template_data(edges);
            // Set after template_data() so that these fixed values replace whatever it put under
            // the same keys.
            data["ts_enabled"] = false;
            data["cloud_communication_info"] = {{"ip", "10.1.2.3"}, {"port", "9093"}};
            iptables.write_configuration(data);
            render += ms_since(start);

            start = Clock::now();
            // The base set goes in first because a load with -n keeps what the tables already
            // hold. If it fails, apply_config() is not tried.
            if (!iptables.set_static_ruleset() || !iptables.apply_config()) return 1;
            load += ms_since(start);

            // Puts the base back so that the plain restore does not start from tables still
            // holding the load above. This step is not timed, whereas the load figure includes it,
            // so part of the gap between the two columns is the base set.
            if (!iptables.set_static_ruleset()) return 1;
            // -w waits for the lock on the tables instead of failing when another process holds
            // it.
            plain += run_ms("iptables-restore -n -w < " + file);
            std::ifstream in(file);
            lines = 0;
            // Counts the lines that are not empty, adding 1 or 0 for each. The count restarts
            // every round, so the table shows the size of one file, while the times are means over
            // the rounds.
            for (std::string line; std::getline(in, line);) lines += !line.empty();
        }
        std::printf("%8d %10.1f %10.1f %12.1f %10zu\n", count, render / rounds, load / rounds, plain / rounds,
                    lines);
    }
    return 0;
}
