#pragma once
// The IPsec layer under a GRE-over-IPsec site tunnel between this node (the
// site's controller) and a branch: the tunnel's row of `network_interfaces`
// (type "tunnel"), its strongSwan connection and secrets files rendered from
// "branch-ipsec.conf.template" and "branch-ipsec.secrets.template", and its
// certificates and keys from the cloud under /etc/ipsec.d. Service control
// (stop, sync) is the base class's; the connection is named by the tunnel's
// interface id.
//
// Every path is formed from the interface id (an integer) or the interface
// name (an interface name), so none leaves /etc/ipsec.d. Every value bound
// for the strongSwan files is checked before anything is written.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "library/vpn/ipsec.hpp"

namespace library::network::sitetunnel {

using json = nlohmann::ordered_json;

// A value that must not reach the strongSwan files (a secret is never named
// in the text).
class TunnelValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class EdgeTunnel : public library::vpn::ipsec::IPsec {
public:
    // Reads the tunnel row with this id. Raises when the id is no integer,
    // when there is no tunnel row, when its `data` is not a JSON object, and
    // when its name is no interface name (a null or empty name is no tunnel
    // on the host: `exists` false and no strongSwan paths).
    explicit EdgeTunnel(const json& id_num);

    // The configuration map: the attributes set now, in declaration order,
    // then `wan_ip`, `local_networks` and `sdn_id` (Algorithms below).
    // Fetches the certificates, writes both strongSwan files, syncs; the
    // result of the sync. Raises, before anything is written, for a tunnel
    // without a name or a value the strongSwan files cannot carry.
    bool configure(const json& edge_networks = nullptr);
    // Certificates, then the connection file, then the secrets file (0600).
    // `configuration` is the map configure builds; it is checked first.
    void generate_configuration(const json& configuration);
    // Stops the connection, deletes the row, removes the two strongSwan files
    // and the six certificate and key files (not the CRL and request files),
    // syncs. Always true.
    bool delete_();
    // The tunnel's certificates and keys from the cloud, each non-empty one
    // into its file (keys 0600). False, touching nothing, for an empty answer.
    bool update_certificates();

    // The configuration map without the three values configure adds.
    json attributes() const;
    // The configuration map configure renders: the attributes, then this
    // node's WAN address (the probe's output; when the probe fails, the
    // cloud's view of the public address, or null), `local_networks` (the
    // given list when non-empty, else false) and the SDN id (or null).
    json configuration(const json& edge_networks = nullptr) const;

    json name;  // text, or null
    bool exists = false;
    json branch_ip;
    json auth_type = "ikev2";
    json auth_method = "secret";
    json secret;
    std::optional<json> private_interfaces;  // set only when the row has data
    json remote_net;
    json local_net;
    json edge_node_id;
    std::optional<std::string> config_path;          // none without a name
    std::optional<std::string> secrets_config_path;  // none without a name
    std::string ca_crt_path;
    std::string server_cert_path;
    std::string client_cert_path;
    std::string crl_path;
    std::string server_key_path;
    std::string client_key_path;
    std::string ca_key_path;
    std::string reqs_path;
    std::optional<json> edge_networks;  // set by the site tunnel before configure

private:
    std::string id_text() const;
};

// The command that finds this node's address towards the Internet.
inline constexpr const char* wan_address_probe =
    "ip -o route get to 8.8.8.8 | sed -n 's/.*src \\([0-9.]\\+\\).*/\\1/p'";

// Refuses a configuration map whose values the strongSwan files cannot
// carry: addresses, networks, the two auth words, and control characters
// anywhere.
void check_configuration(const json& configuration);

}  // namespace library::network::sitetunnel
