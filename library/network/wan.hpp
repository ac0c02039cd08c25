#pragma once
// Ethernet uplinks of the node: rows of `network_interfaces` whose `type` is
// "wan", their links on the host, their routing tables and init scripts, the
// `wan` documents that policy routing and monitoring read, and the tunnel MTU
// that follows the uplinks' MTUs.
//
// - A `WAN` is a snapshot of its row taken when it is built. Attributes that
//   the row does not give are JSON null ("absent"), so absent, empty and
//   false stay apart (`is_default_route`).
// - Routing table of an uplink: number 100 + mark, name "<interface>table",
//   declared in Paths::System::iproute + "<interface>.conf". Its init script
//   (Paths::Scripts::wan_init) is rendered from route_script.template and
//   run after every write; it is idempotent.
// - `wan` documents (Redis pool "wan"): key the decimal id, value
//   {"mark": <routing mark or null>, "name": <interface>}.
// - `tunnel_mtu` (Redis pool "config"): 80 below the lowest Ethernet uplink
//   MTU, at most 1420.
// - Names reaching a path or a command pass is_interface_name; a routing mark
//   is a positive integer other than 153-155 (tables 253-255 belong to
//   iproute2). `save` refuses a record breaking these before the row is
//   written; `create_routing_table` raises ErrorText for it.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "library/network/network.hpp"

namespace library::network::network {

class WAN {
public:
    // Loads the `wan` row with this id (a number or a text).
    explicit WAN(const json& wan_id);

    bool exists = false;
    json id;
    json name;
    json parent;
    json vlan_id;
    json alias;
    json static_ = false;  // the `static` attribute
    json version = "v4";
    json mac;
    json type = "wan";
    json ip;
    json netmask;
    json network;
    json gateway;
    json group = "local";
    json mptcp_mode = "on";
    json routing_mark;
    json is_default_route = false;
    json mtu = 1500;

    // Every attribute by name, in the order above (`static_` as "static"):
    // what the interfaces file is made from.
    json attributes() const;

    // Writes the row (an existing row keeps its name) and regenerates the
    // interfaces file, netplug, the `wan` document, the routing table (when
    // marked) and the tunnel MTU. False, with a warning, when the database
    // reports no affected row; false, with an error line, for a record whose
    // name, VLAN id, MTU or mark is invalid (nothing is written then).
    bool save();
    bool remove_alias();
    bool remove_vlan();
    // ifup, then the MTU; true also when ifup only says the address exists.
    bool up();
    bool down();
    bool refresh();
    // Saves, then brings the link up again; the result of the refresh.
    bool create();
    // Takes the link down, deletes the rows of this name, regenerates the
    // interfaces file, removes the `wan` document, table file, init script
    // and queueing disciplines. Always true.
    bool destroy();
    bool set_mptcp_mode(const json& mode);
    bool reaquire_ip();
    // Writes the routing-table file and the init script and runs the script.
    bool create_routing_table();
    void set_wan_init(const json& configuration);

private:
    bool default_route_stored_ = false;
};

// Rewrites the routing table and init script of every marked Ethernet uplink.
void update_wan_routes();

// The Ethernet uplinks whose rows exist, in the database's order.
std::vector<WAN> get_wans();

// Stores 80 below the lowest Ethernet uplink MTU (starting from 1500) as
// `tunnel_mtu` and returns it.
long long calculate_tunnel_mtu();
// Sets the stored tunnel MTU (1420 when unset) on every interface of the
// `vpn` table.
void set_tunnel_mtu();

// Paths of an uplink's files.
std::string routing_table_file(const std::string& interface_name);
std::string wan_init_script(const std::string& interface_name);

}  // namespace library::network::network
