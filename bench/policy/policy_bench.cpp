// The devices refresh on a large dataset: one request_active_users against a
// stand-in cloud and the sandbox's Redis, timed phase by phase.
//
//   policy_bench [online devices (10000)] [tags (1000)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/firewall/helpers/common.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using library::firewall::helpers::common::PolicyRules;

// The steady clock never runs backwards, so a change of the system time during a refresh can't
// distort a phase.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The low 24 bits of n fill the last three bytes, so numbers below 16,777,216 give distinct
// addresses: 300 is 0x12c and gives 02:00:00:00:01:2c. The text is 17 characters plus the
// terminating null, which is the size of the buffer.
std::string mac_of(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// Groups of 50 users with two devices each; every tag names ten devices.
json dataset(int devices, int tags) {
    // Everything follows from the device number n: device 250 belongs to user 125, who is in group
    // 2 (both counted from 0; the ids in the document are one higher).
    json online = json::array();
    for (int n = 0; n < devices; ++n) {
        const int user = n / 2;
        const int group = user / 50;
        // n rises by one, so the group number grows by at most one at a time and a single push is
        // enough to make online[group] exist. The reference to its users is taken only afterwards,
        // because growing the array may move its elements.
        if (online.size() <= static_cast<std::size_t>(group))
            online.push_back({{"id", group + 1}, {"users", json::array()}});
        json& users = online[group]["users"];
        // An even n opens a new user and the odd n after it adds the second device to that same
        // user, so devices must be added in order. With an odd total the last user has one device.
        if (n % 2 == 0)
            users.push_back(
                {{"id", user + 1}, {"type", user % 10 == 0 ? "guest" : "local"}, {"devices", json::array()}});
        // The address spells n in base 256 after the 10: device 70000 gets 10.1.17.112. SSL
        // inspection is off for device 0 and each seventh one after it.
        users.back()["devices"].push_back(
            {{"mac", mac_of(n)},
             {"ip", "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                        std::to_string(n % 256)},
             {"user_id", user + 1},
             {"ssl_inspection", n % 7 != 0}});
    }
    json tag_list = json::array();
    for (int t = 0; t < tags; ++t) {
        json macs = json::array();
        // Tag t takes the ten devices from t * 10 on, wrapping round at the end. With 10,000
        // devices and 1,000 tags each device is in exactly one tag; with 2,000 tags each would be
        // in two. The device count is the divisor, so it must not be 0 when there are tags.
        for (int k = 0; k < 10; ++k) macs.push_back(mac_of((t * 10 + k) % devices));
        tag_list.push_back({{"name", "tag-" + std::to_string(t)}, {"devices", macs}});
    }
    // The rule and bypass lists stay empty, so the online devices and the tags make up the whole
    // load.
    return {{"firewall_rules", json::array()}, {"forwarding_rules", json::array()}, {"online", online},
            {"bypass", json::array()},         {"bypass_all", json::array()},       {"tags", tag_list}};
}

// Reads one number from the server's INFO text. The colon in the search keeps cmdstat_fcall from
// matching cmdstat_fcall_ro. A plain field is followed by its number, a command's line by
// "calls=", which is skipped; atoll then stops at the comma, so "calls=12,usec=90" gives 12. A
// command the server has not run yet has no line and counts as 0.
long long info_number(const std::string& section, const std::string& name) {
    const std::string info = vesk::testing::redis({"INFO", section});
    const auto at = info.find(name + ":");
    if (at == std::string::npos) return 0;
    const std::size_t value = at + name.size() + 1;
    const std::size_t calls = info.compare(value, 6, "calls=") == 0 ? value + 6 : value;
    return std::atoll(info.c_str() + calls);
}

// Documents stored: JSON.SET with the module, else the function call that
// stands in for it.
long long json_stores() {
    // Both counters run on from earlier work on the server, so only the difference between two
    // calls means something.
    return info_number("commandstats", "cmdstat_fcall") + info_number("commandstats", "cmdstat_json.set");
}

// The base with each phase timed.
class TimedRules : public PolicyRules {
public:
    // Seconds added up over the calls of each phase. The time in dataset is that of the whole
    // get_dataset call; main takes grouping and tags out of it again.
    double grouping = 0, tags = 0, dataset = 0, records = 0;
    long long stores = 0;
    long long round_trips = 0;

    json get_devices(const std::string& type, const json& response, const json& bypass) override {
        const auto start = Clock::now();
        // The qualified name calls the base's version; a plain call would come back to this
        // override without end.
        json result = PolicyRules::get_devices(type, response, bypass);
        grouping += seconds_since(start);
        return result;
    }
    json _get_tags(const json& tag_list, const json& candidates) override {
        const auto start = Clock::now();
        json result = PolicyRules::_get_tags(tag_list, candidates);
        tags += seconds_since(start);
        return result;
    }
    json get_dataset() override {
        const auto start = Clock::now();
        json result = PolicyRules::get_dataset();
        dataset += seconds_since(start);
        return result;
    }
    void set_active_devices_to_redis(const json& active, const json& groups) override {
        // The order of the counter reads matters: json_stores sends INFO requests of its own, so
        // it is asked before the first look at the reads here and after the last one below. That
        // keeps its requests out of round_trips.
        const long long stores_before = json_stores();
        const long long reads_before = info_number("stats", "total_reads_processed");
        const auto start = Clock::now();
        PolicyRules::set_active_devices_to_redis(active, groups);
        // The time is taken before the counters are asked again, so their requests don't add to
        // it.
        records += seconds_since(start);
        // The server's reads of client requests, less those of the INFO calls.
        round_trips += info_number("stats", "total_reads_processed") - reads_before - 2;
        stores += json_stores() - stores_before;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int tags = argc > 2 ? std::atoi(argv[2]) : 1000;

    vesk::testing::FakeCloud cloud;
    vesk::testing::write_file("/etc/vesk/cloud_registration.json",
                              R"({"client_id": "bench", "client_secret": "s"})");
    vesk::testing::write_file("/opt/control.setvesk/version", "1.0\n");
    vesk::testing::write_file("/etc/vesk/service_urls.json",
                              platform::json_text::compact(json{{"config", cloud.url()}}));
    // The flush comes before the token is stored, or it would wipe it out.
    vesk::testing::flush_redis();
    library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".",
                                                                           json{{"token", "t"}});
    cloud.on("GET", "/firewall/dataset", {200, platform::json_text::compact(dataset(devices, tags))});

    TimedRules rules;
    // A first refresh warms the pools, the token and the server's function library.
    rules.request_active_users();
    // A second object, so the measured sums start at zero and hold nothing of the warming refresh.
    TimedRules measured;
    const auto start = Clock::now();
    measured.request_active_users();
    const double total = seconds_since(start);
    // Fetch and file are not timed themselves but are what the timed phases leave over. With a
    // total of 0.9 s, dataset 0.5, grouping 0.2, tags 0.1 and records 0.3, fetch is 0.2 s and file
    // 0.1 s; time spent outside the overridden methods lands in file.
    const double fetch = measured.dataset - measured.grouping - measured.tags;
    const double file = total - measured.dataset - measured.records;

    std::printf("devices refresh: %d online devices, %d tags\n", devices, tags);
    std::printf("  fetch and rule file   %8.3f s\n", fetch);
    std::printf("  grouping              %8.3f s\n", measured.grouping);
    std::printf("  tags                  %8.3f s\n", measured.tags);
    std::printf("  devices file          %8.3f s\n", file);
    std::printf(
        "  redis records         %8.3f s  (%lld documents; round trips: the server read them in %lld "
        "reads)\n",
        measured.records, measured.stores, measured.round_trips);
    std::printf("  total                 %8.3f s  (target: under 1 s)\n", total);
    // The exit status tells a calling script whether the target was met.
    return total < 1.0 ? 0 : 1;
}
