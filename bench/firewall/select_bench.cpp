// The firewall's active rule selection on a large site: 10,000 rules (1,000
// of them scheduled, 100 with a private network end) against 1,000 users,
// 100 groups, 5,000 active devices and 100 tags. Prints the median of a
// number of selections, split into the site script, the site listing, the
// cloud look-ups and the selection itself, and the cloud requests made.
// Target: the selection itself under 100 ms.
//
//   select_bench [rules (10000)] [scheduled (1000)] [network ends (100)]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/module.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::helper::helper::Helper;
using library::helper::settings::Paths;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one value. It sorts its own copy; for the nine runs of main it returns element 4,
// the true middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The text fills the buffer exactly with its terminating null. Number 6000 is 0x1770 and ends in
// 00:17:70.
std::string mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "aa:bb:cc:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// Lists users 1 to 1000, groups and tags 1 to 100 and devices 1 to 5000, all with one shared
// address. rules() also draws ids beyond these limits, so part of the rules name a source that is
// not listed here.
json configuration() {
    json users = json::object();
    for (int n = 1; n <= 1000; ++n) users[std::to_string(n)] = json::array({"10.1.0.1"});
    json groups = json::object();
    for (int n = 1; n <= 100; ++n) groups[std::to_string(n)] = json::array({"10.1.0.1"});
    json active = json::object();
    for (int n = 1; n <= 5000; ++n) active[mac(n)] = "10.1.0.1";
    json tags = json::object();
    for (int n = 1; n <= 100; ++n) tags[std::to_string(n)] = json::array({"10.1.0.1"});
    return {{"Devices", {{"active", active}}}, {"Users", users}, {"Groups", groups}, {"Tags", tags}};
}

// Every third id denies. The destination factor is left empty, and rules() fills in its type
// afterwards where it wants one.
json firewall_rule(int id, const std::string& source_type, const json& source_id,
                   const std::string& destination_type, const json& destination_id, const json& module) {
    return {{"id", id},
            {"source_type", source_type},
            {"source_id", source_id},
            {"destination_type", destination_type},
            {"destination_id", destination_id},
            {"action", id % 3 ? "allow" : "deny"},
            {"destination_factor_type", ""},
            {"destination_factor_id", ""},
            {"module", module}};
}

// Port numbers repeat after a thousand rules: ids 1 and 1001 both give 8001. The explicit
// json::array calls keep the one-element lists arrays, since nested braces alone may be read as an
// object.
json forward_rule(int id, const std::string& schedule) {
    return {{"id", id},
            {"action", "forward"},
            {"description", ""},
            {"destination", {{"type", "ip"}, {"id", "10.1.0.1"}}},
            {"in_interfaces", json::array({{{"id", 2}}})},
            {"ports",
             {{"from", json::array({{{"proto", "tcp"}, {"port", {{"number", 8000 + id % 1000}}}}})},
              {"to", json::array({{{"proto", "tcp"}, {"port", {{"number", 80}}}}})}}},
            {"schedule_at", schedule},
            {"sdn_id", 1},
            {"sources", json::array({{{"type", "ip"}, {"id", "0.0.0.0/0"}}})},
            {"status", true},
            {"created_at", ""},
            {"updated_at", ""}};
}

// The rule file: every kind of end, `scheduled` rules with a window (half of
// them port forwards), `network_ends` rules to private networks, half of
// them an edge's.
json rules(int count, int scheduled, int network_ends) {
    static const char* const kinds[] = {"user", "group", "device", "tag", "ip", "any", "site"};
    // The ids fall into three ranges in order: scheduled rules, rules with a network end, and the
    // rest. With the defaults these are 1 to 1000, 1001 to 1100 and 1101 to 10000. A count below
    // the first two sums cuts the later ranges short.
    json list = json::array();
    for (int id = 1; id <= count; ++id) {
        if (id <= scheduled) {
            // Four cases rotate by id % 4: 1 is a forward with "X", 3 a forward from 01:00 to
            // 02:00, 2 a firewall rule from 08:00 to 18:00 and 0 a firewall rule with "X". At the
            // fixed hour of 12:00 the longer window is open by its hours and the short one closed.
            if (id % 2)
                list.push_back(forward_rule(id, id % 4 == 1 ? "X" : "S@01:00-02:00"));
            else
                list.push_back(firewall_rule(id, "user", id % 1000 + 1, "ip", "8.8.8.8",
                                             {{"time", id % 4 ? "M|T|W|H|F@08:00-18:00" : "X"}}));
            continue;
        }
        // Yields exactly the ids that answer_interfaces registers. A full range of consecutive ids
        // hits each interface once: rule 1001 names interface 1001, rule 1099 names 1099 and rule
        // 1100 wraps to 1000. network_ends must not be zero here, which main ensures.
        if (id <= scheduled + network_ends) {
            list.push_back(
                firewall_rule(id, "user", id % 1000 + 1, "network", 1000 + id % network_ends, nullptr));
            continue;
        }
        const std::string kind = kinds[id % 7];
        // The moduli reach past what configuration() lists. Rule 5007 is a device rule for number
        // 5008, beyond the 5,000 active ones, and rule 2205 names user 1006 of 1,000. Sites are
        // the digits 0 to 9 as text; rule 1147 names site 7, the one whose set the script written
        // by main creates.
        json source = kind == "device" ? json(mac(id % 6000 + 1))
                      : kind == "ip"   ? json("10.2.0.0/16")
                      : kind == "any"  ? json("")
                      : kind == "site" ? json(std::to_string(id % 10))
                                       : json(id % 1200 + 1);
        // An "any" source gets a fixed IP as its destination, and every other source gets "any",
        // so no rule is open at both ends.
        list.push_back(firewall_rule(id, kind, source, kind == "any" ? "ip" : "any",
                                     kind == "any" ? "1.1.1.1" : "", nullptr));
        // Set on the stored element, because firewall_rule takes no factor.
        if (kind != "any") list.back()["destination_factor_type"] = "website";
    }
    return list;
}

void answer_interfaces(vesk::testing::FakeCloud& cloud, int network_ends) {
    // Registers two answers for each n: the private interface 1000 + n and a possible target 5000
    // + n. The two id ranges stay apart as long as there are no more than 4000 network ends.
    for (int n = 0; n < network_ends; ++n) {
        const int id = 1000 + n;
        json interface = {{"id", id}, {"name", "p" + std::to_string(id)}, {"network", "10.50.0.0/24"}};
        // Odd entries point to a target, interface 1003 to 5003 for example; even ones carry an
        // explicit null. The target's answer below is the one with an edge_network.
        interface["target_private_interface_id"] = n % 2 ? json(5000 + n) : json(nullptr);
        cloud.on("GET", "/interfaces/private/" + std::to_string(id),
                 vesk::testing::CannedReply{200, platform::json_text::compact(interface)});
        cloud.on("GET", "/interfaces/private/" + std::to_string(5000 + n),
                 vesk::testing::CannedReply{
                     200, platform::json_text::compact({{"id", 5000 + n},
                                                        {"network", "172.16.0.0/16"},
                                                        {"edge_network", "10.60.0.0/24"}})});
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int scheduled = argc > 2 ? std::atoi(argv[2]) : 1000;
    // At least 1, because rules() uses the number as a divisor.
    const int network_ends = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;

    vesk::testing::FakeCloud cloud;
    answer_interfaces(cloud, network_ends);
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "bench", "client_secret": "s"})");
    vesk::testing::write_file("/opt/control.setvesk/version", "1.0\n");
    vesk::testing::write_file("/etc/vesk/log_settings.json", R"({"log_level": "info"})");
    vesk::testing::write_file("/etc/vesk/service_urls.json",
                              platform::json_text::compact({{"config", cloud.url() + "/"}}));
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".", {{"token", "t"}});
    const std::string script(Paths::Scripts::apply_all_site_ipset);
    // An installed script is kept and measured as it is. The small one is written only when there
    // is none, so the site script figure depends on which of the two is present.
    if (!std::filesystem::exists(script)) {
        std::filesystem::create_directories(std::filesystem::path(script).parent_path());
        vesk::testing::write_file(script, "#!/bin/sh\nipset create -exist site_7 hash:net\n");
        ::chmod(script.c_str(), 0755);
    }
    std::filesystem::create_directories(std::string(Paths::Configurations::vesk_configs));
    // Written before the first selection, with the same number of network ends as the cloud
    // answers, so each interface id in the rules has a reply.
    vesk::testing::write_file(std::string(Paths::Configurations::firewall_config),
                              platform::json_text::compact(rules(count, scheduled, network_ends)));
    // Monday 12:00 UTC: some windows open, some closed.
    library::firewall::helpers::module::set_time_source({[] { return std::time_t{1704110400}; }, "UTC"});

    const json devices = configuration();
    library::firewall::firewall::Firewall firewall;
    std::vector<double> totals, scripts, listings, lookups;
    std::size_t selected = 0, requests = 0;
    const int runs = 9;
    for (int run = 0; run < runs; ++run) {
        // Starts the request count anew, so that the printed number stands for one call rather
        // than for all runs.
        cloud.clear();
        auto start = Clock::now();
        // The call returns a variant, and std::get throws if it holds anything but a rule
        // selection. The selection itself may be empty, which counts as 0 rules below.
        const auto result =
            std::get<library::firewall::firewall::RuleSelection>(firewall.get_active_rules(devices));
        totals.push_back(ms_since(start));
        selected = result ? result->size() : 0;
        // Read before the separate look-ups further down, whose requests would otherwise be
        // counted as well.
        requests = cloud.requests().size();

        // The parts the selection waits for, each timed on its own.
        start = Clock::now();
        // Timed after the whole call and in the same round, so each part is measured under much
        // the same conditions as the total it is taken from.
        Helper::run_process(script);
        scripts.push_back(ms_since(start));
        start = Clock::now();
        Helper::get_applied_ipset_sites();
        listings.push_back(ms_since(start));
        start = Clock::now();
        // Asks for each interface once, the same ids 1000 and up that the network-end rules name.
        for (int n = 0; n < network_ends; ++n) firewall.get_interface_details(1000 + n);
        lookups.push_back(ms_since(start));
    }
    // Each network-end rule names an interface of its own: one look-up each.
    const double lookups_per_call = median(lookups);
    // The selection is what remains of the whole call: a total of 60 ms with parts of 8, 2 and 30
    // ms leaves 20 ms. Each median is taken by itself, so this is an estimate, and noise in the
    // parts moves it in the opposite direction.
    const double selection = median(totals) - median(scripts) - median(listings) - lookups_per_call;
    // The numbers of selected rules and requests come from the last run; the times are medians
    // over all nine.
    std::printf("%d rules (%d scheduled, %d network ends): %zu selected, %zu cloud requests a call\n", count,
                scheduled, network_ends, selected, requests);
    std::printf(
        "  whole call %.2f ms: site script %.2f ms, site listing %.2f ms, cloud look-ups %.2f ms,\n"
        "  selection %.2f ms (target 100 ms)\n",
        median(totals), median(scripts), median(listings), lookups_per_call, selection);
    return 0;
}
