#pragma once
// The interface statistics logger: reads the kernel's per-interface counters
// from /proc/net/dev at the configured interval and posts, for every
// interface the cloud knows, the bytes received and sent in the period and
// the throughput to the cloud log service ("/usage/interfaces").

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::log::interfaces {

using json = nlohmann::ordered_json;

// Unix time in whole seconds.
long long now_seconds();

// One reading of one interface. Built from an interface row of
// /proc/net/dev: {"ifname": name, "recv_bytes": n, "trans_bytes": n, ...};
// missing counters read as 0.
class InterfaceInfo {
public:
    // `epoch` nothing: the current time.
    explicit InterfaceInfo(const json& params = nullptr, std::optional<long long> epoch = std::nullopt);

    // Bits per second, both directions together, from the previous reading's
    // `bytes` and `epoch`; 0 when no whole second passed.
    void calculate_througput(long long _bytes, long long epoch);
    // Replaces `upload` and `download` by the bytes of the period. A counter
    // below the previous one was reset (or wrapped): the period's bytes are
    // the new counter.
    void calculate_load(long long upload, long long download);

    std::optional<std::string> ifname;
    long long download = 0;
    long long upload = 0;
    long long bytes = 0;  // upload + download when the reading was built
    long long epoch = 0;
    double throughput_bps = 0;
};

// A readings map that keeps the order of first insertion.
class Readings {
public:
    bool contains(const std::string& name) const;
    InterfaceInfo& at(const std::string& name);
    const InterfaceInfo& at(const std::string& name) const;
    void set(const std::string& name, InterfaceInfo reading);
    void erase(const std::string& name);
    std::vector<std::string> names() const;
    std::size_t size() const { return order_.size(); }

private:
    std::vector<std::string> order_;
    std::map<std::string, InterfaceInfo> readings_;
};

class InterfaceInfoLogger {
public:
    // What the logger takes from its surroundings; tests replace them.
    struct Hooks {
        std::function<long long()> now;              // Unix seconds; empty: the system clock
        std::function<void(double)> sleep;           // empty: a real pause
        std::string counters_file = "/proc/net/dev";
        std::string interval_file;                   // empty: Paths::Configurations::log_files
        std::function<json(const helper::api::Call&)> request;  // empty: `cloud.request`
    };

    InterfaceInfoLogger();
    explicit InterfaceInfoLogger(Hooks hooks);

    void get_cloud_interface_list();
    // Reads the counters and updates `interfaces` and `log_interfaces`; a
    // malformed file throws and changes nothing.
    void get_interfaces_info();
    json create_cloud_interface_log();
    void send_to_cloud();
    long long get_sleep_interval();
    // Never returns.
    [[noreturn]] void run();
    // One round of the loop: two cycles and the interval read. Errors reach
    // the caller.
    void run_cycles();

    helper::logger::Log log;
    helper::api::Cloud cloud;
    std::string interval_key = "interval_interface";
    std::map<std::string, json> interface_ids;
    std::optional<Readings> interfaces;
    std::optional<Readings> log_interfaces;
    std::string interval_file;
    long long sleep_time = 0;
    std::optional<long long> sdn_id;
    std::optional<long long> node_id;

private:
    long long now() const;
    void pause(double seconds) const;
    json request(const helper::api::Call& call);

    Hooks hooks_;
};

// The rows of a /proc/net/dev text by interface name, in file order (a
// later line of a name replaces the earlier one in place). Throws
// std::runtime_error for a single line, a header without exactly three
// "|" parts, a line with more than one ":" or a value that is not a
// decimal integer.
std::vector<std::pair<std::string, json>> parse_net_dev(const std::string& text);

}  // namespace library::log::interfaces
