#pragma once
// The VPN table and the branch VPN record.
//
// The table `vpn` holds one row per VPN server of the node: branch servers
// (purpose "edge"), one per site tunnel this node serves, keyed by their
// tunnel's interface id (`master_interface`), and the remote-access servers
// (purpose "client"), one per server type. An EdgeVPN is one edge row in
// memory: built from the tunnel's interface id and name, changed by its
// caller, written back by upsert(), which also configures the server of
// its type, and removed with its server by delete_().

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "library/helper/logger.hpp"
#include "library/vpn/edge_openvpn.hpp"

namespace library::vpn::vpn {

using json = nlohmann::ordered_json;

class EdgeVPN {
public:
    // Loads the edge row whose interface name is `name` or whose master
    // interface is `interface_id` (the first the database gives); without
    // one, the defaults. A database failure raises.
    EdgeVPN(const json& interface_id, const std::string& name);

    // Checks the record against its server type (an unknown type raises
    // "libvpn001", values the server refuses raise its error), writes the
    // edge row (one per master interface) and configures the server: the
    // truth of the server's configure. Nothing is written when a check
    // fails.
    bool upsert();

    // Removes the edge row of this master interface and destroys the
    // server. An unknown type raises "libvpn001" before anything is done.
    void delete_();

    // OpenVPN records only (false for others): the tunnel certificate set's
    // answer.
    json update_certificates();
    json renew_ca(const json& ca_crt, const json& ca_key, const json& crl, const json& dh,
                  const json& server_crt, const json& server_key, const json& ta, const json& index,
                  const json& server_req);
    json add_client(const json& user_id, const json& crt, const json& key);
    json remove_client(const json& user_id, const json& crl);

    // The map handed to the server: every field but the logger, `id`
    // after `public_key`, then the caller's added fields.
    json configuration() const;

    helper::logger::Log log;
    json id;
    json purpose = "edge";
    json vpn_type = "wireguard";
    json interface_type = "tun";
    json port;
    json protocol = "udp";
    json interface_name;
    json ip;
    json network;
    json netmask;
    json private_key;
    json public_key;
    // Fields a caller adds (the OpenVPN site tunnel adds `name`).
    json extra = json::object();

private:
    [[noreturn]] void unknown_type(const char* definer);
};

// The record of the node's remote-access server of one type: the `vpn` row
// whose purpose is "client" and whose `vpn_type` names the server
// ("wireguard": the WireGuard server of its interface; "openvpn": the
// host's openvpn@server). Built for one piece of work from the row, or,
// while the table has none, from `params`.
class ClientVPN {
public:
    // Loads the first client row of `vpn_type`; without one, the fields of
    // `params` (a map; anything else counts as empty) with the defaults. A
    // NULL column of a found row stays empty. A database failure raises.
    explicit ClientVPN(const std::string& vpn_type = "wireguard", const json& params = nullptr);
    virtual ~ClientVPN() = default;

    // Writes the row (one per type) and configures the server of the type:
    // true once the server took its configuration, or at once for a type
    // that has no server here. Every failure (the database, the server's
    // refusal or false answer, an OpenVPN record without a network) is
    // logged once as "VPN UPDATE" and gives false; the row stays written.
    bool update();
    // The device rows that carry a WireGuard public key, every column.
    json get_devices();
    // Renders the WireGuard server's main configuration from `configuration`
    // and loads it into the running interface: whether that succeeded.
    // False, with nothing done, for an OpenVPN record. Failures raise.
    virtual bool sync(const json& configuration);
    // OpenVPN: the cloud's certificate set ("/keys/tunnel" of "config")
    // installed through renew_ca. False for WireGuard, with no request.
    virtual json update_certificates();
    // OpenVPN: the remote-access server's renewal. False for other types.
    virtual json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                          const json& server_key, const json& ta);

    // The map a server is handed: the twelve fields, then the fields a
    // caller added; never the logger. Holds the private key: never log it.
    json configuration() const;

    helper::logger::Log log;
    json purpose = "client";
    json vpn_type;
    json interface_type = "tun";
    json master_interface;
    json port;
    json protocol;
    json interface_name;
    json ip;
    json network;
    json netmask;
    json private_key;
    json public_key;
    // Fields a caller adds; they reach the server, not the table.
    json extra = json::object();

    // The servers update drives. By default the WireGuard server of the
    // interface, and the remote-access OpenVPN server of library.vpn.openvpn
    // (reached through the module loader); tests put recording ones in.
    std::function<bool(const json& interface_name, const json& configuration)> configure_wireguard;
    std::function<std::unique_ptr<edge_openvpn::ClientPort>()> new_openvpn_client;
};

}  // namespace library::vpn::vpn
