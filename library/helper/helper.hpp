#pragma once
// The common helper library: host commands, error records, node identity and
// version, address membership, interface and neighbour look-ups, reachability,
// SQL look-ups, uplink state, DNS settings, extra routes and site sets.
//
// Helper keeps no state. Static operations may be called on the class; the
// others on any Helper made with no arguments. Every store client is opened
// inside the call that needs it.

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace library::helper::helper {

using json = nlohmann::ordered_json;

// The one rule for an interface name that may reach a command line or a
// path: 1 to 15 of letters, digits, ".", "-", "_", ":", not starting with
// "-" (which the host tools would take for an option), and not "." or "..".
// Every module checks names with it before they reach a host tool.
bool is_interface_name(std::string_view name);

// Output of a command that is not valid UTF-8.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of one shell command line.
struct ShellProcess {
    std::optional<std::string> command;
    std::optional<std::string> output;  // stdout, decoded and stripped; nothing after a time-out
    std::optional<std::string> error;   // stderr, decoded and stripped; the time-out text after one
    std::optional<int> return_code;     // exit status, minus the signal number, or -99 on time-out
    bool successful = false;            // return_code 0: no failure status, no signal, no time-out

    ShellProcess() = default;
    // Fields from a map under "command", "output", "error", "return_code" and
    // "successfull" (so spelt); anything but a map counts as an empty map.
    explicit ShellProcess(const json& params);
};

// A code and text pair read back from a raised error.
struct Error {
    std::optional<std::string> code;
    std::optional<std::string> text;

    Error() = default;
    explicit Error(const json& params);  // "code" and "text" of a map
};

// A raised error as parse_error reads it: the name of its type, the values it
// was raised with, and the frames it passed through (outermost first).
struct RaisedError {
    std::string type_name;
    json args = json::array();
    std::vector<std::string> trace;

    // std::system_error and the SQL client's error carry (code, message);
    // every other exception carries its what() alone.
    static RaisedError of(const std::exception& error);
};

// Addresses of outside services. They start from the defaults below, may be
// set by the environment when the module loads (VESK_WHAT_IS_MY_IP_URL,
// VESK_CONFIG_SERVICE_URL), and are read at each call.
struct ServiceSettings {
    // Answers a plain GET with the caller's public address as text.
    static std::string what_is_my_ip_url;
    // Base of the configuration service; empty: product get_url("config").
    static std::string config_service_url;
    // Bound on the wait for the configuration service's answer.
    static long config_service_timeout_seconds;
};

class Helper {
public:
    // --- shell commands
    static ShellProcess run_process(const std::string& command, double timeout = 10);

    // --- error records
    static Error parse_error(const RaisedError& error);
    static Error parse_error(const std::exception& error);
    // A code in non_fatal_list lets the error pass; any other code raises
    // base_error again, unchanged.
    static void is_fatal_error(const Error& custom_error, const std::vector<std::string>& non_fatal_list,
                               std::exception_ptr base_error);

    // --- identity and version
    std::optional<long long> get_node_id() const;
    std::optional<long long> get_site_id() const;
    std::optional<long long> get_sdn_id() const;
    static std::string get_version();

    // --- address membership and mapping
    static std::optional<std::string> get_app_usable_ip();
    static bool ip_belongs_to_network(const std::optional<std::string>& ip,
                                      const std::optional<std::string>& network);
    static bool is_subnetwork(const std::string& subnet, const std::string& network);
    static std::optional<std::string> map_ip(const std::string& ip, const std::string& mapping_network,
                                             const std::string& ip_network);

    // --- interface and neighbour look-ups (nothing: failed run; "": none found)
    static std::optional<std::string> get_interface_mac_from_system(const std::string& interface_name);
    static std::optional<std::string> get_interface_ip_from_system(const std::string& interface_name);
    static std::optional<std::string> get_interface_by_ip_or_mac_from_system(
        const std::optional<std::string>& ip = std::nullopt,
        const std::optional<std::string>& mac = std::nullopt);
    static std::optional<std::string> _get_ip_by_mac(
        const std::string& mac, const std::optional<std::string>& interface = std::nullopt,
        bool only_reachable = false);
    static std::optional<std::string> get_ip_by_mac(
        const std::string& mac, const std::optional<std::string>& interface = std::nullopt);
    static std::optional<std::string> _get_mac_by_ip(
        const std::string& ip, const std::optional<std::string>& interface = std::nullopt,
        bool only_reachable = false);
    static std::optional<std::string> get_mac_by_ip(
        const std::string& ip, const std::optional<std::string>& interface = std::nullopt);

    // --- reachability, public address, uplink statistics
    static bool ip_ping_check(const std::string& ip);
    static bool device_ping_check(const std::string& destination, int count = 5, double timeout = 1);
    static std::optional<std::string> get_public_ip();
    static std::optional<std::string> get_wan_public_ip(const std::string& interface);
    // Mean of the absolute differences of consecutive times; 0 below two times.
    static double get_jitter(const std::vector<double>& response_times);
    // {name, jitter, latency, loss}, also stored in the pool wan_stats.
    std::optional<json> get_network_statistics(
        const std::optional<std::string>& interface = std::nullopt,
        const std::optional<std::string>& destination = std::nullopt) const;

    // --- SQL look-ups (false: no row)
    json get_mac_by_ip_from_db(const json& ip, const json& site_id, const json& node_id) const;
    json get_ip_by_mac_from_db(const json& mac, const json& site_id, const json& node_id) const;
    json get_local_network_routing_data() const;
    json get_interface_by_id_from_db(const json& interface_id) const;
    json get_interface_name_by_ip_from_db(const std::string& ip) const;
    bool is_internal_ip(const std::string& suspicious_ip) const;

    // --- uplink state
    json get_wan_name_by_id(const json& interface_id) const;
    std::optional<long long> get_wan_mark_by_id(const json& interface_id) const;
    std::optional<std::string> get_wan_id_by_name(const json& interface_name) const;
    json get_wan_names() const;
    bool get_wan_status(const json& wan_name) const;
    bool set_wan_status(const json& wan_name, const json& online = false) const;
    bool get_wan_status_by_id(const json& wan_id) const;

    // --- DNS settings, extra routes, applied site sets
    static json get_dns_settings();
    static void set_extra_routes(const std::string& name, const json& route_list);
    static json get_extra_routes(const std::string& name);
    static std::vector<long long> get_applied_ipset_sites();
};

}  // namespace library::helper::helper
