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

#include <optional>
#include <string>
#include <variant>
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
    // What the last failed up() was told: ifup's error output (or its
    // time-out), empty when it said nothing.
    std::string up_error;

    // Every attribute but `up_error` by name, in the order above (`static_`
    // as "static"): what the interfaces file is made from.
    json attributes() const;

    // Writes the row (an existing row keeps its name) and regenerates the
    // interfaces file, netplug, the `wan` document, the routing table (when
    // marked) and the tunnel MTU. False, with a warning, when the database
    // reports no affected row; false, with an error line, for a record whose
    // name, VLAN id, MTU or mark is invalid, and for a static record without
    // an IPv4 address or with a gateway that is no IPv4 address (nothing is
    // written then).
    bool save();
    bool remove_alias();
    bool remove_vlan();
    // ifup, then the MTU; true also when ifup only says the address exists.
    // A failed one leaves what ifup said in `up_error`.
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

// A PPPoE uplink: a `network_interfaces` row of type "pppoe" whose `data`
// holds the credentials, the carrier (`physical_interface`, with a VLAN the
// sub-interface's full name), the VLAN id, MTU, routing mark and MPTCP mode.
// Its PPP peer file (Paths::System::pppoe_configuration) and the PAP and
// CHAP secrets files shared by all PPPoE uplinks are rendered from templates;
// credentials are written as pppd quoted words, and a value holding a
// control character is refused (it would add pppd options). The address
// attributes are always absent after loading.
class PPPOE {
public:
    // Loads the `pppoe` row with this id.
    explicit PPPOE(const json& iface_id);

    Log log;
    bool exists = false;
    json id;
    json name;
    json static_ = false;
    json version = "v4";
    json mac;
    json type = "pppoe";
    json ip;
    json netmask;
    json network;
    json gateway;
    json group;
    json mptcp_mode = "on";
    // Present ("on") only on a record loaded without usable data.
    std::optional<std::string> bond_mode;
    json mtu = 1492;
    json routing_mark;
    json username;
    json password;
    json vlan_id;
    json physical_interface;
    // What the last failed up() was told: ifup's error output (or its
    // time-out), empty when it said nothing.
    std::string up_error;

    // The attributes other than `log` and `up_error`, in the order above;
    // `bond_mode` only when present.
    json attributes() const;

    // Writes the row (an existing row keeps its name, and its addresses and
    // group when the record has none) and regenerates the secrets and peer
    // files, the interfaces file, the `wan` document, the routing table (when
    // marked), the tunnel MTU and the addresses of /etc/vesk/<id>.config.
    // False when the database reports no affected row, and for a record with
    // an invalid name, carrier, VLAN id, MTU, mark or credential (nothing is
    // written then); false too when the secrets files were not rewritten
    // (the row and the other files are written all the same).
    bool save();
    // Both secrets files from every PPPoE row: both rendered first, then each
    // replaced in one step with mode 0600. False after a logged failure. A
    // row whose stored password begins with "@" is left out with an error
    // line.
    bool recreate_secret_files();
    // The peer file of this uplink.
    void configure_pppoe();
    bool remove_vlan();
    bool up();
    bool down();
    bool is_up();
    bool refresh();
    bool create();
    // Takes the link down, deletes the rows of this name, rebuilds the
    // secrets files without them, regenerates the interfaces file, removes
    // the `wan` document, queueing disciplines, table file and peer file.
    bool destroy(bool remove_vlan = true);
    bool set_mptcp_mode(const json& mode);
    bool create_routing_table();
};

// Rewrites the routing table and init script of every marked Ethernet uplink.
void update_wan_routes();

// An uplink of either kind; uplink_name gives its interface name.
using Uplink = std::variant<WAN, PPPOE>;
const json& uplink_name(const Uplink& uplink);

// The Ethernet uplinks whose rows exist, in the database's order, then every
// PPPoE uplink.
std::vector<Uplink> get_wans();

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
