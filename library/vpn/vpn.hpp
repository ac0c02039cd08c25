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

#include <string>

#include "library/helper/logger.hpp"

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

}  // namespace library::vpn::vpn
