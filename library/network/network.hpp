#pragma once
// The network module: the node's interfaces as rows of two MySQL tables and
// as links on the host.
//
// - `network_interfaces` holds one row per interface the node manages (its
//   `name` is unique and never changed by an update; `static` is the JSON text
//   of a flag; `data` a JSON object text or NULL). `network_slave_interfaces`
//   records which member port (`slave`, unique) belongs to which bridge
//   (`master`, the bridge's name).
// - `Interface` is a member port (physical, virtual or VLAN port), `Bridge` a
//   LAN bridge with its members. Each is a snapshot of its rows taken when it
//   is built; callers change attributes and call `save`.
// - `Vlan` is an 802.1Q sub-interface, `HAPort` a high-availability link port
//   (its link record goes to the `ha` Redis pool), `Loopback` the "lo:dns"
//   address of the local DNS service.
// - `upsert_bridge`, `delete_bridge`, `upsert_vlan` and `delete_vlan` are the
//   validating entry points for the cloud's descriptions; they raise
//   ErrorText (library.helper.errors) for invalid input before anything
//   changes.
// - Host programs (ifup, ifdown, brctl, ifconfig, ip) run through
//   Helper::run_process with every name and address checked and quoted as one
//   shell word; a failed command is a false result and one error line, never an
//   exception. Every line goes to the file logger of the `worker` tag.
// - After a change the module regenerates what depends on the tables
//   (configure_interfaces and the DHCP, DNS, ARP-watch and netplug
//   configurations). Each regeneration reports its call to the regeneration
//   observer, which tests and benchmarks set to count or record: the
//   interfaces file and netplug once their file is written (so an observer
//   may put a stand-in file of its own in place), the others first.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/helper/logger.hpp"

namespace library::network::network {

using json = nlohmann::ordered_json;
using library::helper::logger::Log;

// IP version names, as stored in `version`.
struct Version {
    static constexpr std::string_view IPv4 = "v4";
    static constexpr std::string_view IPv6 = "v6";
};

// Interface kinds, as stored in `type`. "virtual" is a C++ keyword, so its
// member is spelt `virtual_`.
struct InterfaceTypes {
    static constexpr std::string_view bond = "bond";
    static constexpr std::string_view physical = "physical";
    static constexpr std::string_view virtual_ = "virtual";
    static constexpr std::string_view bridge = "bridge";
    static constexpr std::string_view tunnel = "tunnel";
    static constexpr std::string_view wan = "wan";
    static constexpr std::string_view vlan = "vlan";
    static constexpr std::string_view lo = "loopback";
};

// ---------------------------------------------------------------------------
// Regenerations of the host's configuration from the tables.

// Told the name of each regeneration as it runs (see above) and the arguments it was
// given (a list; empty for those without arguments).
using RegenerationObserver = std::function<void(const std::string& name, const json& arguments)>;
// Replaces the observer (an empty function: none). Returns the previous one.
RegenerationObserver set_regeneration_observer(RegenerationObserver observer);

// ifupdown's interfaces file from the tables, replaced in one step; raises
// and lowers nothing. An entry with a value unfit for the file (a name,
// address, netmask, VLAN number, MTU or MPTCP mode) is left out with an
// error line. Errors of the database, the template and the write raise.
bool configure_interfaces();
// Netplug's configuration from the uplinks and HA link ports, then a
// netplug restart; whether the restart succeeded.
bool configure_netplug();

// The address set "site_<id>" of the node's own site, from its bridge, VLAN
// and VPN networks: writes the site script into /etc/vesk/sites and runs
// the apply-all script. False without a site id, or when the apply-all
// script failed.
bool create_controller_site_ipset();
// The same for a branch site from its configuration (`type` "branch", its
// "bridge" and "lan" `private_interfaces`); true for any other configuration.
// False when the site id (the argument, else the first interface's) is
// missing or no positive integer, or when the apply-all script failed.
bool create_edge_site_ipset(const json& network_configuration, const json& site_id = nullptr);
// The cloud's DNS host bindings to addresses, as one-key maps {address:
// domain}, written to the DHCP settings file and returned. A failed request
// raises and leaves the file as it was.
json fetch_dhcp_settings();
// The DHCP configuration, then the DNS configuration, from the tables.
std::pair<json, json> prepare_dhcp_dns_config();
// Programs the DHCP server and the relay. False when the server's
// programming failed or a LAN's DHCP (its subnet, its custom options) was
// left out, by the assembly or by the server, or the relay of relayed LANs
// failed: the rest is in force, an error line names what is not, and so does
// `not_applied` when given. `programmed`, when given, tells whether the
// server put this configuration in force and wrote it, whatever LAN it left
// out (so a removed LAN's subnet is no longer served).
bool configure_dhcp(const json& dhcp_config, std::string* not_applied = nullptr, bool* programmed = nullptr);
bool configure_dns(const json& dns_config);
bool configure_arp();
// Netifyd's internal interfaces and networks from the tunnel, bridge and
// VLAN rows (names and the edge networks in their `data`) and the client
// VPN interfaces; the result of Netifyd::configure.
bool configure_network_analyzer();

// ---------------------------------------------------------------------------
// Edge tasks: a controller asks an edge bound to it by a site tunnel to
// mirror one of its private interfaces or a VPN tunnel. Each waits for the
// edge's answer (the task status and the error text, set when the edge
// failed) and returns it unchanged; the payload is never logged (it may hold
// a private key).

using EdgeAnswer = std::pair<int, std::optional<std::string>>;

// "network.upsert_private_interface" with {controller_private_interface_id,
// edge_private_interface_id}.
EdgeAnswer send_edge_private_interface_upsert(const json& edge_id, const json& private_interface_id,
                                              const json& edge_private_interface_id);
// "vpn.configure_vpn" with the ten keys host, localip (`internal`), remoteip
// (`remote`), key, port, public_key, private_key, title (`description`, "-"
// when missing), vpn_type ("wireguard" when missing) and cloud_id, taken
// from `data` (a map; anything else raises std::invalid_argument).
EdgeAnswer upsert_edge_vpn(const json& edge_id, const json& data);

// ---------------------------------------------------------------------------
// Tables and state polling.

// Rows of `network_interfaces` (every column, `data` as stored text), all of
// them for a null, false or empty filter, else those whose `type` is the
// given text or one of the given list of texts. Raises std::invalid_argument
// for a filter of any other kind.
json get_interfaces_info(const json& filter);

// The clock the pollers read and sleep on; tests hand in their own.
class PollClock {
public:
    virtual ~PollClock() = default;
    virtual double now() = 0;  // seconds
    virtual void sleep(double seconds) = 0;
};
PollClock& system_clock();

// The host's interfaces by name, each with its IPv4 and IPv6 addresses in
// the order the system reports them (none for a link without an address).
// Raises when the list cannot be read.
std::map<std::string, std::vector<std::string>> interface_addresses();

// Whether an interface row's `static` column (JSON text as stored, or the
// value itself) asks for a static address; anything else is DHCP.
bool static_flag(const json& value);

// Whether the host lists an interface of that name (addressed or not).
bool interface_listed(const std::string& interface);

// True as soon as the host lists `interface` with an IPv4 or IPv6 address
// (a link-layer address does not count); false with a warning once `timeout`
// seconds have passed. Looks, then sleeps one second, until the deadline.
bool wait_for_online(const std::string& interface, double timeout = 30);
bool wait_for_online(const std::string& interface, double timeout, PollClock& clock);
// True as soon as the host no longer lists `interface`; false with a warning
// once `timeout` seconds have passed.
bool wait_for_down(const std::string& interface, double timeout = 5);
bool wait_for_down(const std::string& interface, double timeout, PollClock& clock);

// ---------------------------------------------------------------------------
// Member ports.

class Interface {
public:
    // Loads the port's row (types physical, virtual, vlan) and its bridge from
    // the membership table; an empty name loads nothing.
    explicit Interface(const std::string& name);

    Log log;
    bool exists = false;
    std::string name;
    json version;        // the row's text (null when stored so); "v4" without a row
    json type;           // "virtual" without a row
    json mac;            // the row's, else the host's (text, or null when the look-up failed)
    std::string master;  // the bridge it belongs to; empty when free
    std::string ssid;
    std::string wpapass;
    json hidden = false;

    bool up();
    bool down();
    bool restart();
    // Adds (or with a true `remove`, takes away) an IPv4 address as the alias
    // <port>:<last two parts of the address>. False for a VLAN port, for an
    // address that is no IPv4 address with an optional prefix, or when the
    // command failed.
    bool upsert_virtual_ip(const std::string& ip_address, const json& remove = false);

    // Saves the port, regenerates the interfaces file and cycles the port.
    bool create();
    // Brings the recorded membership in line with `master`: a port recorded
    // under another bridge is released from it, then `master` enslaves it.
    bool save();
    // Takes the port out of its master; true when it is free afterwards.
    bool liberate();
    // Removes a virtual port (true); releases any other port only (nothing);
    // false for a VLAN port or when the release failed.
    std::optional<bool> destroy();

private:
    json attribute_listing() const;
};

// ---------------------------------------------------------------------------
// Bridges.

class Bridge {
public:
    // Loads the bridge row with this id (a number or a text holding one).
    explicit Bridge(const json& bridge_id);
    // The bridge whose row has this name (callers that hold only a port's
    // master); exists is false when there is no such bridge.
    static Bridge named(const std::string& name);

    std::string log_definer = "Bridge";
    Log log;
    bool exists = false;
    json id;
    std::string name;
    bool static_ = true;  // the `static` attribute ("static" is a C++ keyword)
    json type = "bridge";
    json ip = "";
    json mac = "";
    json version = "v4";
    json netmask = "";
    json network = "";
    json gateway = "";
    json group = "local";
    std::vector<std::string> slaves;
    json dhcp = json::object();
    json wifi_credentials = json::array();

    // The attributes other than `log`, by name, in declaration order: what
    // the interfaces file and the DHCP and DNS configuration are made from.
    json attributes() const;

    bool up();
    bool down();
    bool restart();
    bool create();
    void set_dhcp_config(const json& dhcp_config);

    // Writes the row (`name` kept on update), enslaves the listed members that
    // are not yet under this bridge and regenerates the interfaces file.
    bool save();
    bool enslave(const std::string& interface_name);
    bool liberate(const std::string& interface_name);
    // Releases the members, lowers and deletes the host bridge; the row goes
    // only once the host bridge is gone.
    bool destroy();
};

// ---------------------------------------------------------------------------
// VLAN sub-interfaces.

class Vlan {
public:
    // Loads the VLAN row with this id (the row id, not the VLAN number).
    // Raises std::invalid_argument when the stored name carries no VLAN
    // number after its first dot.
    explicit Vlan(const json& vlan_id);

    Log log;
    bool exists = false;
    json id;              // null when unset
    json name;            // parent, ".", VLAN number; null when unset
    json parent;          // null when unset
    json vlan_id;         // integer; null when unset
    bool static_ = true;  // the `static` attribute
    json type = "vlan";
    json ip;
    json mac;
    json version = "v4";
    json netmask;
    json network;
    json gateway;
    json group = "local";
    json dhcp = json::object();
    std::optional<json> wifi_credentials;  // only when the stored data had a document

    // The attributes other than `log`, by name.
    json attributes() const;

    // Writes the row and regenerates the interfaces file; nothing (no value)
    // for a VLAN without a name.
    std::optional<bool> save();
    bool up();
    bool down();
    bool restart();
    // Raises the parent, adds the sub-interface and addresses it.
    bool create();
    // Lowers and deletes the sub-interface, deletes the row and regenerates
    // the interfaces, DHCP, DNS and ARP-watch configurations.
    bool destroy();
    void set_dhcp_config(const json& dhcp_config);

private:
    std::string name_text() const;
};

// ---------------------------------------------------------------------------
// High-availability link ports.

class HAPort {
public:
    // The port's row by name (preferred) or id; without either, a new port.
    // Raises std::out_of_range when a name or id is given and no HA port row
    // has it.
    explicit HAPort(const json& name = nullptr, const json& interface_id = nullptr);

    Log log;
    bool exists = false;
    json id;
    json name;
    json version = "v4";
    json type = "haport";
    json mac;
    json ip;
    json pair_ip;
    json priority;
    json group_id;
    json master;  // the master interface's name; null when free

    // Writes the row, the HA link record under the port's name in the `ha`
    // pool and the set members, regenerates the interfaces file and netplug
    // and cycles the port. False (nothing written) for a port without a
    // valid name; raises std::invalid_argument for a group id that is not an
    // integer from 0 to 205, before anything is written.
    bool save();
    bool up();
    bool down();
    bool restart();
    // Takes the port out of its master; true when it is free afterwards.
    bool liberate();

    // The HA link record's group address for group `group`.
    static std::string multicast_ip(long long group);

private:
    json attribute_listing() const;
};

// ---------------------------------------------------------------------------
// The DNS loopback alias "lo:dns".

class Loopback {
public:
    Loopback();

    Log log;
    bool exists = false;
    json id;
    json name = "lo:dns";
    json version = "v4";
    json type = "loopback";
    json mac = "00:00:00:00:00:00";
    json ip;
    json network;  // address with prefix, as `ip addr` takes it
    json netmask;

    // Writes the row, then takes the address off `lo` and puts it back.
    bool save();
    // Adds the address to `lo` (already there counts as done).
    bool up();
    // Removes it (not there counts as done).
    bool down();
    bool restart();
    // save, then the interfaces file.
    bool create();
    // Removes the address and the row; regenerates the interfaces file.
    bool destroy();

private:
    bool address_command(const char* verb, const char* tolerated, const char* definer_suffix);
};

// ---------------------------------------------------------------------------
// Site tunnels: a `network_interfaces` row of type "tunnel" or "pf-tunnel".
// The kind follows from the name ("wg", "gretap", "ipsec", "tap"). The
// attributes are plain values; absent ones are null.

class Tunnel {
public:
    // Loads the tunnel row with this id. A missing row is no failure (exists
    // false); a `data` text that is no JSON, or JSON that is true but no
    // object, raises.
    explicit Tunnel(const json& tunnel_id);

    bool exists = false;
    json id;
    json name;
    json primary = false;
    bool static_ = true;  // always true; the column is not read
    json type = "tunnel";
    json ip;
    json mac;
    json version = "v4";
    json netmask;
    json network;
    json gateway;
    json group = "local";
    json edge_network;
    json edge_node_id;
    json public_key;  // this node's keys (columns)
    json private_key;
    json private_interfaces = json::array();
    json branch_ip;
    json auth_type;
    json auth_method;
    json secret;
    json port;
    json key;
    json client_private_key;  // the edge's keys (`data`'s private_key, public_key)
    json client_public_key;
    json remote_net;
    json local_net;
    json edge_networks = json::array();

    // Every attribute by name, in declaration order (29 keys). Holds the
    // keys and the IPsec secret: never log it.
    json attributes() const;

    // Stores the row (an existing row keeps its name; `edge_networks` when
    // given and not empty, else the record's own list, goes into `data`),
    // then by kind (rows of type "tunnel" only): the WireGuard files, the
    // OpenVPN server of a tap tunnel, or the IPsec set-up; then DHCP, DNS and
    // ARP watch; then, with `restart`, down, a 2-s pause, the uplinks'
    // routing tables and up. Every step runs; false when the per-kind step
    // or the final up reported false. A name that is no interface name is
    // refused (std::invalid_argument) before anything is stored or run.
    bool save(bool restart = true, const json& edge_networks = nullptr);
    // The IPsec tunnel of this id set from the record and configured with
    // `edge_networks` (when given and not empty, else the record's); the
    // result of its sync.
    bool upsert_ipsec_tunnel(const json& edge_networks = nullptr);
    // The edge VPN record stored and its WireGuard server configured (false
    // when that failed), then the tunnel's two WireGuard files from
    // config_dict and a restart of the server: the restart's result.
    bool upsert_tunnel_files();
    // The tunnel's certificates from the cloud (false, nothing stored, when
    // there are none), then the edge VPN record of type "openvpn" stored and
    // its tunnel server configured: whether that succeeded.
    bool upsert_ovpn_tunnel();
    // The link brought up or down with the tool of the kind (first marker of
    // the name among "wg", "gretap", "ipsec", "tap"); false with nothing run
    // for a name without a marker, and for down of an IPsec tunnel (up
    // reloads strongSwan for it; destroy stops its connection). A failed final command is an error line
    // ("<name>.start" with its error text, "<name>.stop" with its output).
    // A null name, or one that is no interface name, raises
    // std::invalid_argument before any command.
    bool up();
    bool down();
    // down, a 1-s pause when it succeeded, then up: the result of up.
    bool restart();
    // Takes the tunnel down (an IPsec tunnel: "ipsec stroke down-nb" of its
    // id), removes its IPsec tunnel ("gretap", "ipsec") or
    // its VPN server (the others), deletes its row, then regenerates DHCP,
    // DNS and ARP watch: true when all three reported success.
    bool destroy();

    // The WireGuard template data: the attributes with `address`, `peers`
    // (the edge's key and its allowed addresses: the network, this node's
    // address, the network's third address, the extra routes of the name)
    // and `mtu` (the key `tunnel_mtu`, 1420 when missing or empty). Raises
    // for a network of fewer than three addresses and for a missing `ip`.
    // Holds the private keys: never log it.
    json config_dict() const;
    json config_dict(long long mtu) const;

    // The pauses of save, restart and the WireGuard server's restart; tests
    // and benchmarks put their own in.
    static std::function<void(std::chrono::seconds)> pause;

private:
    std::string checked_name(const char* operation) const;
};

// ---------------------------------------------------------------------------
// GRE bridges: a bridge row whose name contains "gre", a host bridge of that
// name joined to the gretap link <name>gretap towards an edge, and the
// loopback alias lo:<local_ip>. No method writes a log line.

class GREBridge {
public:
    // Loads the bridge row with this id (`edge` from the column `switch`).
    explicit GREBridge(const json& id_num);

    json id;
    bool exist = false;
    json name;
    json ip;
    json type = "bridge";
    json version = "v4";
    bool static_ = true;
    json network;
    json gateway;
    json netmask;
    json edge;
    json first_assignable_ip;
    json last_assignable_ip;
    json ssl_inspection;
    json lease_validity = 43200;
    json local_ip;
    json remote_ip;

    // The members by name, in declaration order (17 keys).
    json attributes() const;

    // Stores the row (an existing row keeps its name and version), then create.
    bool save();
    // Builds the bridge (MTU 1350, its address), the gretap link (MTU 1350,
    // a member of the bridge) and the alias, then regenerates the interfaces
    // file, ARP watch, DHCP, DNS and the analyser's list. False with nothing
    // run for a name that is no interface name of at most 9 characters or
    // addresses that do not parse; false when the bridge's address failed.
    bool create();
    // Lowers the bridge, deletes the row, removes the gretap link and the
    // bridge, then regenerates as create does. False when a removal failed.
    bool delete_();
    bool up();
    bool down();
    bool restart();
};

// ---------------------------------------------------------------------------
// Validating entry points.

// Creates or updates the bridge described by the cloud's `interface_info`
// (`id`, `name`, `virtual_interfaces`, `ip`, `netmask`, `network`, `data`).
bool upsert_bridge(const json& interface_info);
// Removes the bridge with this id; the result of its destroy.
bool delete_bridge(const json& bridge_id);
// Creates, renames or updates the VLAN described by `interface_info` (`id`,
// `name` as parent.number, `network`, `ip`, `netmask`, `data`, `dhcp`).
bool upsert_vlan(const json& interface_info);
// Removes the VLAN with this id; the result of its destroy.
bool delete_vlan(const json& interface_id);

}  // namespace library::network::network
