// The address sets of a large node: 1,000 user, group and tag sets of 100
// members each (100,000 members; the users' addresses come from 10,000
// active devices), beside the fixed sets. Prints, as the median of a few
// rounds:
//   - render: the template data from the configuration, the checks, the
//     template and the file written (target: under 200 ms), phase by phase;
//   - the flush script and "ipset restore" of the file;
//   - how long the sets stay empty: from the start of the flush to the end
//     of the load (the most any set is without its members).
//
// It loads the kernel's address sets and writes /etc/vesk: run it inside the
// sandbox (bench/ipset/run.sh), whose network namespace and /etc are its own.
//
//   ipset_bench [sets] [members per set] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/firewall/ipset.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace {

using library::firewall::ipset::Ipset;
using library::firewall::ipset::json;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string address(int n) {
    return "10." + std::to_string(n >> 16 & 0xff) + "." + std::to_string(n >> 8 & 0xff) + "." +
           std::to_string(n & 0xff);
}

std::string mac(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", n >> 16 & 0xff, n >> 8 & 0xff, n & 0xff);
    return text;
}

// 40% users, 30% groups, 30% tags (every other tag member a /28 network).
json configuration(int sets, int members, int* devices_out) {
    const int users = sets * 4 / 10, groups = sets * 3 / 10, tags = sets - users - groups;
    const int devices = std::max(members, 10000);
    json active = json::object();
    for (int i = 0; i < devices; ++i) active[mac(i)] = address(i + 1);
    json user_map = json::object(), group_map = json::object(), tag_map = json::object();
    int next = devices + 1;
    for (int u = 0; u < users; ++u) {
        json records = json::array();
        for (int j = 0; j < members; ++j) records.push_back({{"mac", mac((u * members + j) % devices)}});
        user_map[std::to_string(1000 + u)] = std::move(records);
    }
    for (int g = 0; g < groups; ++g) {
        json records = json::array();
        for (int j = 0; j < members; ++j) records.push_back({{"ip", address(next++)}});
        group_map[std::to_string(5000 + g)] = std::move(records);
    }
    for (int t = 0; t < tags; ++t) {
        json list = json::array();
        for (int j = 0; j < members; ++j) {
            list.push_back(j % 2 ? address(next) : address(next & ~15) + "/28");
            next += j % 2 ? 1 : 16;
        }
        tag_map["tag" + std::to_string(t)] = std::move(list);
    }
    *devices_out = devices;
    return json{{"Devices", {{"active", std::move(active)}, {"local", json::object()}}},
                {"Users", std::move(user_map)},
                {"Groups", std::move(group_map)},
                {"Tags", std::move(tag_map)},
                {"networks",
                 {{"internal_networks", {{{"network", "192.168.0.0/16"}}}},
                  {"internal_gateways", {"192.168.0.1"}},
                  {"edge_networks", json::array()},
                  {"connect_gateways", json::array()},
                  {"lo_networks", json::array()},
                  {"vpn", {{"client_vpns", json::array()}}}}},
                {"wan_networks", {{{"ip", "203.0.113.2"}}}}};
}

int arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = arg(argc, argv, 1, 1000);
    const int members = arg(argc, argv, 2, 100);
    const int rounds = std::max(1, arg(argc, argv, 3, 5));
    if (sets < 10 || members < 1) {
        std::fprintf(stderr, "usage: ipset_bench [sets >= 10] [members per set >= 1] [rounds]\n");
        return 2;
    }
    std::filesystem::create_directories("/etc/vesk");
    int devices = 0;
    const json config = configuration(sets, members, &devices);
    const std::filesystem::path template_file =
        platform::templates::find(std::string(Paths::Assets::firewall), "ipset.template");
    platform::templates::Options options;
    options.strict = true;
    options.walk_maps = {"users", "groups", "tags", "devices.active"};

    std::vector<double> data_ms, check_ms, template_ms, write_ms, render_ms, generate_ms;
    std::vector<double> flush_ms, restore_ms, empty_ms, apply_ms;
    std::size_t bytes = 0, lines = 0;
    library::helper::logger::Log log(std::string(Paths::Logs::Tags::worker));
    const std::string flush = "/bin/sh " + platform::process::shell_quote(Paths::Scripts::ipset_flush);
    const std::string load = "ipset restore -! -f " + platform::process::shell_quote(Paths::System::ipset);

    for (int round = 0; round <= rounds; ++round) {  // round 0 creates the sets and is not counted
        Ipset ipset;
        ipset.configuration = config;
        // The phases one by one, as write_configuration runs them.
        auto start = Clock::now();
        const json data = ipset.template_data();
        const double data_time = ms_since(start);
        start = Clock::now();
        const json checked = Ipset::checked_data(data, log);
        const double check_time = ms_since(start);
        start = Clock::now();
        const std::string text = platform::templates::render_file(template_file, checked, options);
        const double template_time = ms_since(start);
        start = Clock::now();
        platform::apply::replace_file(std::string(Paths::System::ipset), text, 0644);
        const double write_time = ms_since(start);
        // And as the agent runs it: lock, backup, data, checks, template, file.
        start = Clock::now();
        ipset.generate_configuration();
        const double generate_time = ms_since(start);

        const auto flushed_from = Clock::now();
        const auto flushed = Helper::run_process(flush, 60);
        const double flush_time = ms_since(flushed_from);
        start = Clock::now();
        const auto loaded = Helper::run_process(load, 60);
        const double restore_time = ms_since(start);
        const double empty_time = ms_since(flushed_from);
        if (!flushed.successful || !loaded.successful) {
            std::fprintf(stderr, "load failed: %s\n", loaded.error.value_or("").c_str());
            return 1;
        }
        start = Clock::now();
        ipset.apply_config();
        const double apply_time = ms_since(start);

        if (round == 0) {
            bytes = text.size();
            lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            continue;
        }
        data_ms.push_back(data_time);
        check_ms.push_back(check_time);
        template_ms.push_back(template_time);
        write_ms.push_back(write_time);
        render_ms.push_back(data_time + check_time + template_time + write_time);
        generate_ms.push_back(generate_time);
        flush_ms.push_back(flush_time);
        restore_ms.push_back(restore_time);
        empty_ms.push_back(empty_time);
        apply_ms.push_back(apply_time);
    }
    const auto listed = platform::process::run_shell("ipset list -n | wc -l", 30);

    std::printf(
        "address sets: %d sets x %d members (%d members), %d active devices; %s kernel sets; "
        "file %zu lines, %.1f MB; median of %d rounds\n",
        sets, members, sets * members, devices, listed.out.substr(0, listed.out.find('\n')).c_str(), lines,
        bytes / 1e6, rounds);
    std::printf("  template data           %8.1f ms\n", median(data_ms));
    std::printf("  checks                  %8.1f ms\n", median(check_ms));
    std::printf("  template                %8.1f ms\n", median(template_ms));
    std::printf("  file written            %8.1f ms\n", median(write_ms));
    std::printf("  render                  %8.1f ms  (target: under 200 ms)\n", median(render_ms));
    std::printf("  generate_configuration  %8.1f ms  (lock, backup and render)\n", median(generate_ms));
    std::printf("  flush script            %8.1f ms\n", median(flush_ms));
    std::printf("  ipset restore           %8.1f ms\n", median(restore_ms));
    std::printf("  sets empty              %8.1f ms  (flush start to load end)\n", median(empty_ms));
    std::printf("  apply_config            %8.1f ms  (flush and load as the agent runs them)\n",
                median(apply_ms));
    return 0;
}
