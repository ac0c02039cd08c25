#pragma once
// High availability between the two nodes of an HA pair.
//
// - `HAConfiguration` is the pair's settings record: 21 fields kept whole in
//   the HA settings file (owner only, it holds the passphrase) and five of
//   them also as plain keys of the `ha` Redis pool (database 15).
// - `UCARP` is the ucarp failover instance of one HA link: its systemd unit
//   "ucarp-<link>", its start script and their service controls. The two
//   nodes' instances elect the link's master, which holds the shared gateway
//   address on the LAN bridge br0.
// - `Conntrack` drives conntrackd, which keeps the two nodes' connection
//   tracking tables in step over one multicast channel per HA link; its
//   configuration is rendered from the HA link records.
// - `VRRPListner` watches the advertisements on one HA link and records in
//   the link's record whether the peer's arrive (`keepalive`) and how many
//   came from other addresses since the peer's last one (`ka_fail_count`).
//
// The HA link records (one JSON document per link under the link's name,
// with the sets `s_links` and `s_link_ids`) are written by the HA link ports
// of library.network.network; this module only reads them.
//
// Values that reach a path, a unit name, a command line or a rendered file
// are checked first: link names by the interface-name rule, numbers as
// integers in their ranges, addresses as IPv4. Service commands that fail
// are a false result and one error line in the worker log; configuration
// failures are raised.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

typedef struct pcap pcap_t;

#include "library/database/kvlink.hpp"
#include "library/helper/logger.hpp"

namespace library::network::hakeeper {

using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::helper::logger::Log;

// ---------------------------------------------------------------------------
// The HA settings record.

class HAConfiguration {
public:
    // Each field takes the member of `params` of its name (a member holding
    // null gives null), or its default; then, with `fetch_from_file`, the
    // settings file is read over them (read_from_file).
    explicit HAConfiguration(const json& params = json::object(), bool fetch_from_file = false);

    json mode;
    json status;
    json passphrase;
    json ka_interval;
    json ka_attempts;
    json hb_interval;
    json hb_attempts;
    json monitor_ports;
    json revert_to_initial_master;
    json sync_sessions;
    json sync_sessions_interval;
    json sync_dhcp;
    json sync_dhcp_interval;
    json sync_arp;
    json sync_arp_interval;
    json primary_master;
    json master_node_id;
    json spare_node_id;
    json current_master_node_id;
    json failover_conditions;
    json links;

    RedisClient ha_rc;
    std::string configuration_path;

    // Without a file, changes nothing. Otherwise every field takes the file's
    // member of its name or its default; members that name no field are
    // ignored. A file that is no JSON object raises and changes nothing.
    void read_from_file();

    // Replaces the settings file in one step (mode 0600, sorted keys, indent
    // 4, non-ASCII escaped), then sets the plain keys `status`,
    // `master_node_id`, `spare_node_id`, `passphrase` and
    // `current_master_node_id` in that order (a field holding null deletes
    // its key, so a reader finds no node) and asks for a background save.
    // Stops at the first failure: a file that cannot be written sets no key.
    void save();

    // The 21 settings fields, in the order of the table, as one map.
    json settings() const;

    // The field names, in the order of the table.
    static const std::vector<std::string>& field_names();
    // The default of one field: a fresh value at every call.
    static json default_of(const std::string& field);

private:
    void assign(const json& source);
};

// ---------------------------------------------------------------------------
// One ucarp failover instance, named by its HA link.

class UCARP {
public:
    // Reads the HA settings (from the file), this node's id, the link's
    // record (`group_id`) and the gateway of the first bridge row named
    // "br0"; changes nothing on the host. A `skew` of 0 or none gives 100 on
    // the primary master and 200 on the other node. Raises
    // std::invalid_argument for a name that fails the interface-name rule,
    // std::runtime_error when there is no br0 bridge row, and passes on
    // errors of the settings file, Redis and MySQL.
    explicit UCARP(const std::string& name, std::optional<long long> skew = std::nullopt);

    HAConfiguration ha_config;
    bool is_primary_master = false;
    std::string name;
    json passphrase;
    json advbase;
    json vid;
    long long skew = 0;
    json gateway;
    Log log;

    // "ucarp-<name>": the systemd service of the instance.
    std::string unit_name() const;
    std::string unit_file() const;
    std::string start_script() const;
    // Where the start script writes the passphrase for ucarp.
    std::string pass_file() const;

    // Service controls; each runs one command and logs its error text on
    // failure. info gives the status text, or nothing after a failure.
    bool start();
    bool stop();
    bool restart();
    std::optional<std::string> info();
    bool daemon_reload();
    bool enable();
    bool disable();

    // Writes the unit file, reloads systemd and enables the unit (both
    // results ignored); the unit is not started.
    void configure_service();
    // Writes the start script (mode 0700 from its first byte), creating
    // /etc/ucarp when missing. Raises std::invalid_argument, before anything
    // is written, for a vid that is no integer from 1 to 255, an advbase
    // below 1, a skew outside 0 to 255, a gateway that is no IPv4 address or
    // a passphrase that is no text of at most 19 bytes (ucarp refuses longer
    // ones and would never start).
    void configure_start_script();
    // Stops and disables the unit and removes its unit file, start script
    // and pass file; always true.
    bool destroy();
    // configure_start_script, then restart; the result of restart.
    bool reconfigure();

    // The template data of the start script, with the checked values.
    json start_script_data() const;

private:
    bool service(const std::string& verb, const std::string& definer);
    bool systemctl(const std::vector<std::string>& words, const std::string& definer);
};

// ---------------------------------------------------------------------------
// conntrackd, class-level: no object, no state.

class Conntrack {
public:
    Conntrack() = delete;

    static bool start();
    static bool stop();
    static bool restart();
    // The status text, or nothing (after an error line) when the daemon does
    // not run.
    static std::optional<std::string> info();
    // Boot-time switches; they log nothing.
    static bool enable();
    static bool disable();

    // Renders conntrackd's configuration from the HA link records, replaces
    // the file in one step, then enables and restarts conntrackd (results
    // not examined). Raises for a Redis, template or file failure, before
    // enable and restart.
    static void configure();

    // The port records of the links that pass their checks, in the order of
    // `s_links`: name, priority, ip, multicast_address, conntack_id.
    static json ha_ports();
    // The configuration text for `ports` (as ha_ports gives them).
    static std::string render(const json& ports);
};

// ---------------------------------------------------------------------------
// The advertisement watcher of one HA link.

class VRRPListner {
public:
    // Reads the HA settings (from the file), this node's id and the link's
    // record (`pair_ip`, `keepalive`); a missing record gives no peer and
    // the state received. Errors of the settings file and Redis pass on.
    explicit VRRPListner(const std::string& interface);

    HAConfiguration ha_configuration;
    RedisClient ha_rc;
    std::optional<long long> node_id;
    std::string interface;
    std::optional<std::string> pair_ip;
    long long threshold = 5;
    long long keepalive_state = 1;
    long long fail_count = 0;

    // True when the plain key `current_master_node_id` names this node.
    bool is_current_master();
    // Member writes on the existing record, each followed by a background
    // save; a missing record raises.
    void set_keepalive(bool state);
    void set_keepalive_fail_count(long long count);

    // Captures on `interface` (promiscuous, filter "vrrp") and hands every
    // packet to check_broadcast; returns only by an error.
    void sniff();
    // The same loop over an open capture (a live one or a savefile): sets
    // the filter, then runs until the capture ends or fails. A read error
    // raises; the end of a savefile returns.
    void sniff(pcap_t* capture);

    // One captured frame of the given link type (a pcap DLT_ value; Ethernet
    // by default). True when this node is the current master or the frame
    // came from the peer.
    bool check_broadcast(const unsigned char* frame, std::size_t length, int link_type = 1);

    // The IPv4 source of a frame as dotted text; empty when the frame holds
    // no IPv4 header.
    static std::string source_address(const unsigned char* frame, std::size_t length, int link_type = 1);
};

}  // namespace library::network::hakeeper
