#pragma once
// What the VPN records need of the per-tunnel OpenVPN server, the tunnel
// certificate set and the remote-access OpenVPN server. The OpenVPN module
// (library.vpn.openvpn) implements them and registers one maker for each
// with the module loader;
// the record reaches them by name, so it neither links against that module
// nor fails to load without it.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace library::vpn::edge_openvpn {

using json = nlohmann::ordered_json;

// The OpenVPN server of one site tunnel, named by the tunnel's interface.
class EdgeServerTunnelPort {
public:
    virtual ~EdgeServerTunnelPort() = default;
    virtual bool configure(const json& configuration) = 0;
    virtual bool self_destruct() = 0;
};

// The certificate files of one tunnel server.
class EdgeTunnelCertificatePort {
public:
    virtual ~EdgeTunnelCertificatePort() = default;
    virtual json update_certificates() = 0;
    // The set's own order: CA certificate, CA key, Diffie-Hellman parameters,
    // server certificate, server key, TLS key, revocation list, index and
    // the server's certificate request.
    virtual json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                          const json& server_key, const json& ta, const json& crl, const json& index,
                          const json& server_req) = 0;
    virtual json add_client(const json& user_id, const json& crt, const json& key) = 0;
    virtual json remove_client(const json& user_id, const json& crl) = 0;
};

// The remote-access OpenVPN server (the host's openvpn@server).
class ClientPort {
public:
    virtual ~ClientPort() = default;
    // Adds the pool's first_assignable_ip and last_assignable_ip to the map.
    virtual bool configure(json& configuration) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool reload() = 0;
    virtual bool restart() = 0;
    virtual json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                          const json& server_key, const json& ta) = 0;
    virtual json add_client(const json& user_id, const json& crt, const json& key) = 0;
    virtual json remove_client(const json& user_id, const json& crl) = 0;
};

// The module and the makers it registers.
inline constexpr const char* module_name = "library.vpn.openvpn";
inline constexpr const char* tunnel_entry = "edge_server_tunnel";
inline constexpr const char* certificate_entry = "edge_tunnel_certificate";
inline constexpr const char* client_entry = "client";
using MakeTunnel = std::unique_ptr<EdgeServerTunnelPort> (*)(const std::string& name);
using MakeCertificate = std::unique_ptr<EdgeTunnelCertificatePort> (*)(const json& interface_id,
                                                                       const std::string& name);
using MakeClient = std::unique_ptr<ClientPort> (*)();

}  // namespace library::vpn::edge_openvpn
