#pragma once
// The node's DHCPv4 server: the part of its configuration the node owns
// (served interfaces, one subnet per bridge and per VLAN with options, lease
// times, static reservations and the address pools cut around them), put
// into the running server through its control agent on 127.0.0.1:8000, and
// the service switches of "isc-kea-dhcp4-server".
//
// One configuration pass: construct, set_static_device_map,
// configure_interfaces with the server part of the DHCP configuration
// record, save. Control-agent failures that are no answer at all (no
// listener, a time-out, a body that is not JSON, a member missing from an
// answer) are raised to the caller; failed service commands are false
// results with an error line.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/helper/logger.hpp"

namespace library::network::leasesrv {

using json = nlohmann::ordered_json;

// Where the readiness wait reads the time and how it waits; tests put their
// own in to run the wait without real seconds passing.
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::seconds)> sleep;  // empty: the calling thread sleeps
};

// One answer of the control agent: the HTTP status and the body as received.
struct AgentResponse {
    long status = 0;
    std::string body;
};

class DhcpServer {
public:
    DhcpServer();

    // --- served interfaces and subnets
    // Rebuilds `interfaces` and `subnet4` from the lists `bridges` and
    // `vlans` (both required) of the server part of the DHCP configuration
    // record; keeps `reservations`. Returns true; errors are raised.
    bool configure_interfaces(const json& interfaces);

    // The pools of one bridge or VLAN entry: its `dhcp` -> `server` ->
    // `pools` ranges cut at every reserved address and at the interface's own
    // `ip`. An address met again within a range is skipped, and a reserved
    // 255.255.255.255 ends its range. `reservations` is left as it was.
    json calculate_pools(const json& interface, const json& reservations) const;

    // --- static reservations
    // Replaces `reservations` with this node's "static" rows of device_tag,
    // by subnet text; a row whose data is no JSON object is left out with an
    // error line. True; errors are raised.
    bool set_static_device_map();

    // --- the running server
    // Starts the service, puts `interfaces` and `subnet4` into the running
    // configuration, has the server write its file, then enables the service
    // at boot, or stops and disables it when it serves no interface. A
    // subnet the server refuses on its own goes without its custom options
    // or is left out, the rest is put in force, and the result is false
    // with `left_out` naming each.
    bool save();
    json get_config();  // the parsed "config-get" answer, or an empty list
    bool set_config(const json& kea_dhcp_config);
    bool write_config();
    bool get_dhcp_status();

    // --- service switches
    bool start(int waiting_time = 5);
    bool wait_for_start(int timeout = 10);
    std::string info();  // the status report, or "" when the status command fails
    bool stop();
    bool enable();
    bool disable();

    // Set of interface names (each once); null until configured.
    std::optional<std::vector<std::string>> interfaces;
    // kea's subnet list, bridges first, then VLANs; null until configured.
    std::optional<json> subnet4;
    // Subnet text -> list of {"hw-address", "ip-address"}; null until loaded.
    std::optional<json> reservations;
    // What the last save left out of the running configuration, each with
    // the reason: "DHCP of <LAN>: ..." for a LAN whose subnet an earlier LAN
    // has (left out by configure_interfaces), and with the server's reason
    // "subnet <subnet>: ..." or "custom options of <subnet>: ...". Empty when
    // all of it is in force.
    std::vector<std::string> left_out;
    // Whether the last save put its configuration in force and had the
    // server write it, whatever it left out.
    bool programmed = false;

    std::string service_name = "isc-kea-dhcp4-server";
    // The control agent's client credentials, each file as the agent's
    // `authentication` -> `clients` names it (root and the agent's account
    // read them). Without both files no credentials are sent.
    std::string agent_user_file = "/etc/kea/kea-api-user";
    std::string agent_password_file = "/etc/kea/kea-api-password";
    library::helper::logger::Log log;
    std::string log_definer = "DhcpServer.{}";
    Clock clock;

private:
    void _configure_bridges(const json& bridges);
    void _configure_vlans(const json& vlans);
    void configure_list(const json& entries);
    json subnet_entry(const json& entry);

    std::string definer(const std::string& operation) const;
    std::optional<std::pair<std::string, std::string>> agent_credentials() const;
    AgentResponse send_command(const json& command, std::chrono::seconds timeout);
    bool set_or_write(const json& command, std::chrono::seconds timeout, const std::string& operation);
    // kea's refusal text of a configuration ("config-test"), or nothing when
    // it would take it; raises when neither comes back.
    std::optional<std::string> refusal_of(const json& kea_dhcp_config);
    // Takes out of `kea_dhcp_config` (and `subnet4`) what the server refuses
    // of each subnet on its own: its custom options, else the subnet. When
    // it refuses none alone, the subnets are tried in growing sets and each
    // one that makes the set refused is taken out. An error line for each.
    // False when nothing was taken out.
    bool leave_out_refused(json& kea_dhcp_config);
    bool switch_service(const std::string& command, const std::string& operation);
    bool agent_reports_up();

    // The LAN of each subnet configure_interfaces built, in its order.
    std::vector<std::string> subnet_lans_;
    // The LANs configure_interfaces left out for a subnet an earlier LAN has.
    std::vector<std::string> doubled_;
};

}  // namespace library::network::leasesrv
