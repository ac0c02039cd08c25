#pragma once
// The node's OpenVPN servers.
//
// EdgeServerTunnel is the server of one site tunnel, run from an init script
// of its own as the service NAME-tunnel; EdgeTunnelCertificate is that
// tunnel's certificate set (its PKI folder, fetched from the cloud);
// Client is the remote-access server, the host's openvpn@server.
//
// Every operation that changes a running server checks what it was given
// and writes the new files beside their targets first; only then does it
// stop the server, move the files into place in one step each and start it
// again. So a refused value or a failing write leaves the server running on
// its old files. Commands run through Helper::run_process with every value
// quoted; key files are owner-only from the moment they exist. A renewal
// that finds no CRL in place (a node that never revoked anyone) writes an
// empty one signed by the CA, since both servers refuse to start without.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "library/helper/logger.hpp"
#include "library/vpn/edge_openvpn.hpp"

namespace library::vpn::openvpn {

using json = nlohmann::ordered_json;

// A value that must not reach an OpenVPN file, path or command. Its text
// names the key, never the value (which may be a key or certificate).
class ConfigurationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The checks of rendered values, each on a JSON value as the maps carry it.
bool is_port(const json& value);            // 1 to 65535, a number or a text of digits
bool is_protocol(const json& value);        // udp, tcp, udp4, udp6, tcp4, tcp6
bool is_interface_type(const json& value);  // tun or tap

class EdgeServerTunnel : public edge_openvpn::EdgeServerTunnelPort {
public:
    // Refuses (ConfigurationError) a name that is no interface name before
    // anything is made; then makes the four folders (edge_vpn_conf, the
    // tunnel's configuration folder, edge_pki_dir, the PKI folder).
    explicit EdgeServerTunnel(const std::string& name);

    bool start();
    bool stop();
    // stop, the pause, start: the result of start.
    bool restart();
    // Checks and renders the three files, writes them beside their targets,
    // then stops the service, puts them in place, reloads the unit
    // definitions and starts it: the result of that start. A refused map
    // (ConfigurationError) or a failing write leaves everything as it was.
    bool configure(const json& configuration) override;
    // Each renders one file from the map (checked first) and puts it in place.
    void generate_init_script(const json& configuration);
    void generate_server_configuration(const json& configuration);
    void generate_switch_common(const json& configuration);
    // Stops and disables the service, removes its init script and this
    // tunnel's configuration folder, reloads the unit definitions and runs
    // the tunnel-interface removal script with the name. The PKI folder stays.
    bool self_destruct() override;

    std::string name;
    std::string configuration_directory;
    std::string configuration;
    std::string pki_dir;
    std::string init_script_path;
    // The service manager's name of the server.
    std::string service_name() const { return name + "-tunnel"; }

    // The pause of restart; tests shorten it.
    std::function<void(std::chrono::seconds)> pause;

    // The checked JSON copy a template sees (ConfigurationError names the key).
    static json template_data(const json& configuration);
};

class EdgeTunnelCertificate : public edge_openvpn::EdgeTunnelCertificatePort {
public:
    // Refuses (ConfigurationError) a name that is no interface name; makes
    // no folder.
    EdgeTunnelCertificate(const json& interface_id, const std::string& name);

    // Makes edge_pki_dir, the PKI folder and its reqs, issued and private.
    void init_pki();
    // Asks the cloud for the tunnel's set and renews with it: the answer, or
    // null when the cloud has none. An interface id that is no whole number
    // is refused (ConfigurationError) before any request.
    json update_certificates() override;
    // True when the tunnel server started again on the new files; false when
    // a required content is missing or not text (nothing stopped, nothing
    // written) or the start failed. A failing write raises, the server still
    // running on its old files.
    json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                  const json& server_key, const json& ta, const json& crl, const json& index,
                  const json& server_req) override;
    json add_client(const json& user_id, const json& crt, const json& key) override;
    json remove_client(const json& user_id, const json& crl) override;

    json id;
    std::string name;
    std::string pki_dir;  // ends with "/"
    helper::logger::Log log;
};

class Client : public edge_openvpn::ClientPort {
public:
    Client();

    bool start() override;
    bool stop() override;
    bool reload() override;
    bool restart() override;
    // Adds first_assignable_ip and last_assignable_ip to the map, checks and
    // renders both files, writes them beside their targets, then stops the
    // server, puts them in place, reloads the unit definitions and starts
    // it: the result of that start. A refused map raises before the stop.
    bool configure(json& configuration) override;
    void generate_server_configuration(const json& configuration);
    void generate_client_common(const json& configuration);
    // The client-common map configure builds: interface_type, port,
    // public_ip, dns_servers and domains (from the node's DNS settings).
    static json common_configuration(const json& configuration);

    json renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                  const json& server_key, const json& ta) override;
    json add_client(const json& user_id, const json& crt, const json& key) override;
    json remove_client(const json& user_id, const json& crl) override;

    std::string configurtion_path;
    std::string main_dir;  // "/etc/openvpn/"
    std::string pki_dir;   // main_dir + "easy-rsa/pki/"

    // The pause of restart; tests shorten it.
    std::function<void(std::chrono::seconds)> pause;
};

}  // namespace library::vpn::openvpn
