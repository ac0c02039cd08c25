// The address sets of a large node: 1,000 user, group and tag sets of 100
// members each (100,000 members; the users' addresses come from 10,000
// active devices), beside the fixed sets. Prints, as the median of a few
// rounds:
//   - render: the template data from the configuration, the checks, the
//     template and the file written (target: under 200 ms), phase by phase;
//   - apply_config: the load as the agent runs it (temporary sets, swaps);
//   - how long a set is empty while it reloads: a prober tests members of a
//     user's, a group's and the fixed sets over and over during one more load and
//     reports the longest stretch in which one of them was missing (target:
//     0; the number of probes says how finely it looked).
//
// It loads the kernel's address sets and writes /etc/vesk: run it inside the
// sandbox (bench/ipset/run.sh), whose network namespace and /etc are its own.
//
//   ipset_bench [sets] [members per set] [rounds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// A `shift` moves every member but the first device's and each group's
// first member (which the prober tests) elsewhere, so that every set of
// users, groups and tags changes between the two variants.
json configuration(int sets, int members, int* devices_out, int shift) {
    const int users = sets * 4 / 10, groups = sets * 3 / 10, tags = sets - users - groups;
    const int devices = std::max(members, 10000);
    json active = json::object();
    for (int i = 0; i < devices; ++i) active[mac(i)] = address(i == 0 ? 1 : i + 1 + shift);
    json user_map = json::object(), group_map = json::object(), tag_map = json::object();
    int next = devices + 1;
    for (int u = 0; u < users; ++u) {
        json records = json::array();
        for (int j = 0; j < members; ++j) records.push_back({{"mac", mac((u * members + j) % devices)}});
        user_map[std::to_string(1000 + u)] = std::move(records);
    }
    for (int g = 0; g < groups; ++g) {
        json records = json::array();
        for (int j = 0; j < members; ++j, ++next)
            records.push_back({{"ip", address(j == 0 ? next : next + shift)}});
        group_map[std::to_string(5000 + g)] = std::move(records);
    }
    for (int t = 0; t < tags; ++t) {
        json list = json::array();
        for (int j = 0; j < members; ++j) {
            list.push_back(j % 2 ? address(next + shift) : address((next + shift) & ~15) + "/28");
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

// Tests members of sets over and over until told to stop: the longest
// stretch in which a test found its member missing, and the probes made.
class Prober {
public:
    explicit Prober(std::vector<std::pair<std::string, std::string>> probes) : probes_(std::move(probes)) {
        thread_ = std::thread([this] { run(); });
    }
    // Stops and gives back {longest empty ms, probes}.
    std::pair<double, long> stop() {
        stop_ = true;
        thread_.join();
        return {longest_ms_, count_};
    }

private:
    void run() {
        std::vector<std::optional<Clock::time_point>> missing_since(probes_.size());
        while (!stop_) {
            for (std::size_t n = 0; n < probes_.size(); ++n) {
                const auto at = Clock::now();
                const auto test = platform::process::run_args(
                    {"ipset", "-q", "test", probes_[n].first, probes_[n].second}, 10);
                ++count_;
                if (test.status != 0) {
                    if (!missing_since[n]) missing_since[n] = at;
                } else if (missing_since[n]) {
                    longest_ms_ = std::max(longest_ms_, ms_since(*missing_since[n]));
                    missing_since[n].reset();
                }
            }
        }
        for (const auto& since : missing_since)
            if (since) longest_ms_ = std::max(longest_ms_, ms_since(*since));
    }

    std::vector<std::pair<std::string, std::string>> probes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    double longest_ms_ = 0;
    long count_ = 0;
};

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
    // Each round loads the first variant over the second, then the second
    // over the first (the prober looking), so every set of users, groups
    // and tags changes at each load; then the second once more, unchanged.
    const json config = configuration(sets, members, &devices, 0);
    const json other = configuration(sets, members, &devices, 1 << 20);

    std::vector<double> data_ms, check_ms, template_ms, write_ms, render_ms, generate_ms;
    std::vector<double> empty_ms, apply_ms, flushed_load_ms, unchanged_ms;
    const std::string flush = "/bin/sh " + platform::process::shell_quote(Paths::Scripts::ipset_flush);
    const std::string load = "ipset restore -! -f " + platform::process::shell_quote(Paths::System::ipset);
    std::vector<long> probe_counts;
    std::size_t bytes = 0, lines = 0;
    library::helper::logger::Log log(std::string(Paths::Logs::Tags::worker));
    // Members every round has: a user's first device, a group's first
    // member, an active device and the internal network.
    const std::vector<std::pair<std::string, std::string>> probes = {{"u_1000", address(1)},
                                                                     {"g_5000", address(devices + 1)},
                                                                     {"active", address(1)},
                                                                     {"internalnet", "192.168.0.1"}};

    // One object a load (each holds the sets' lock until it goes): generates
    // `variant` and loads it; the load's time.
    const auto load_variant = [](const json& variant) {
        Ipset ipset;
        ipset.configuration = variant;
        ipset.generate_configuration();
        const auto start = Clock::now();
        ipset.apply_config();
        return ms_since(start);
    };

    for (int round = 0; round <= rounds; ++round) {  // round 0 creates the sets and is not counted
        double data_time = 0, check_time = 0, template_time = 0, write_time = 0, generate_time = 0,
               apply_time = 0;
        std::string text;
        try {
            Ipset ipset;
            ipset.configuration = config;
            // The phases one by one, as write_configuration runs them.
            auto start = Clock::now();
            const json data = ipset.template_data();
            data_time = ms_since(start);
            start = Clock::now();
            const json checked = Ipset::checked_data(data, log);
            check_time = ms_since(start);
            start = Clock::now();
            text = Ipset::render(checked);
            template_time = ms_since(start);
            start = Clock::now();
            platform::apply::replace_file(std::string(Paths::System::ipset), text, 0644);
            write_time = ms_since(start);
            // And as the agent runs it: lock, backup, data, checks, template, file.
            start = Clock::now();
            ipset.generate_configuration();
            generate_time = ms_since(start);
            // Every set of users, groups and tags changes (the other variant
            // is in force).
            start = Clock::now();
            ipset.apply_config();
            apply_time = ms_since(start);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "load failed: %s\n", error.what());
            return 1;
        }

        if (round == 0) {
            bytes = text.size();
            lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            load_variant(other);
            continue;
        }
        // The other variant loaded while the prober looks (its processes
        // would weigh on the timing above).
        Prober prober(probes);
        load_variant(other);
        const std::pair<double, long> empty = prober.stop();
        // For comparison in the same conditions: the sets emptied by the
        // flush script, then the same file loaded into them.
        const auto flushed_from = Clock::now();
        const auto flushed = platform::process::run_shell(flush, 60);
        const auto loaded = platform::process::run_shell(load, 60);
        const double flushed_load_time = ms_since(flushed_from);
        if (flushed.status != 0 || loaded.status != 0) {
            std::fprintf(stderr, "flush and load failed: %s\n", loaded.err.c_str());
            return 1;
        }
        // And once more with nothing changed.
        const double unchanged_time = load_variant(other);

        data_ms.push_back(data_time);
        check_ms.push_back(check_time);
        template_ms.push_back(template_time);
        write_ms.push_back(write_time);
        render_ms.push_back(data_time + check_time + template_time + write_time);
        generate_ms.push_back(generate_time);
        empty_ms.push_back(empty.first);
        flushed_load_ms.push_back(flushed_load_time);
        unchanged_ms.push_back(unchanged_time);
        probe_counts.push_back(empty.second);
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
    std::printf(
        "  apply_config            %8.1f ms  (every user, group and tag set changed: loaded into "
        "temporary sets swapped into place)\n",
        median(apply_ms));
    std::printf("  apply_config unchanged  %8.1f ms  (the same file again: no set reloaded)\n",
                median(unchanged_ms));
    std::printf(
        "  sets empty              %8.1f ms  (longest a probed set lacked its member; the most of "
        "all rounds: %.1f ms, %ld probes a round; target 0)\n",
        median(empty_ms), *std::max_element(empty_ms.begin(), empty_ms.end()),
        probe_counts[probe_counts.size() / 2]);
    std::printf("  for comparison, the sets emptied by the flush script, then loaded (as before):\n");
    std::printf("    flush and load        %8.1f ms  (sets empty all that time)\n", median(flushed_load_ms));
    return 0;
}
