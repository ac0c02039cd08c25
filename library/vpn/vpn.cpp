#include "library/vpn/vpn.hpp"

#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/module_loader.hpp"

namespace library::vpn::vpn {

using helper::settings::Paths;
namespace ports = edge_openvpn;

namespace {

json load_row(const json& interface_id, const std::string& name) {
    database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT * FROM `vpn` WHERE `purpose` = 'edge' AND (`interface_name` = %s OR `master_interface` = %s)",
        json::array({name, interface_id}));
    const json rows = block.cursor().json();
    return rows.is_array() && !rows.empty() ? rows[0] : json::object();
}

// The OpenVPN makers, or a clear error while no OpenVPN module is installed.
template <typename Maker>
Maker openvpn_maker(const char* entry) {
    try {
        return platform::module_loader::entry<Maker>(ports::module_name, entry);
    } catch (const platform::module_loader::LoadError& error) {
        throw std::runtime_error(std::string("OpenVPN servers are not available: ") + error.what());
    }
}

std::unique_ptr<ports::EdgeServerTunnelPort> tunnel_server(const json& interface_name) {
    if (!interface_name.is_string())
        throw std::invalid_argument("OpenVPN tunnel server without an interface name");
    return openvpn_maker<ports::MakeTunnel>(ports::tunnel_entry)(interface_name.get<std::string>());
}

std::string text_of(const json& interface_name) {
    if (!interface_name.is_string())
        throw wireguard::ConfigurationError("WireGuard server without an interface name");
    return interface_name.get<std::string>();
}

}  // namespace

EdgeVPN::EdgeVPN(const json& interface_id, const std::string& name)
    : log(std::string(Paths::Logs::Tags::worker)), id(interface_id) {
    const json row = load_row(interface_id, name);
    purpose = row.value("purpose", json("edge"));
    vpn_type = row.value("vpn_type", json("wireguard"));
    interface_type = row.value("interface_type", json("tun"));
    port = row.value("port", json());
    protocol = row.value("protocol", json("udp"));
    interface_name = row.value("interface_name", json(name));
    ip = row.value("ip", json());
    network = row.value("network", json());
    netmask = row.value("netmask", json());
    private_key = row.value("private_key", json());
    public_key = row.value("public_key", json());
}

json EdgeVPN::configuration() const {
    json map = {{"purpose", purpose},
                {"vpn_type", vpn_type},
                {"interface_type", interface_type},
                {"port", port},
                {"protocol", protocol},
                {"interface_name", interface_name},
                {"ip", ip},
                {"network", network},
                {"netmask", netmask},
                {"private_key", private_key},
                {"public_key", public_key},
                {"id", id}};
    for (const auto& [key, value] : extra.items())
        if (key != "log") map[key] = value;
    return map;
}

void EdgeVPN::unknown_type(const char* definer) {
    log.error("UNKNOWN VPN TYPE", definer);
    throw helper::errors::ErrorText("libvpn001", "UNKNOWN VPN TYPE PROVIDED");
}

bool EdgeVPN::upsert() {
    // The server takes the record before the row is written: a row whose
    // server cannot exist is never stored.
    json map = configuration();
    std::unique_ptr<wireguard::WGServer> wg;
    std::unique_ptr<ports::EdgeServerTunnelPort> tunnel;
    if (vpn_type == "wireguard") {
        wg = std::make_unique<wireguard::WGServer>(text_of(interface_name));
        wg->check(map);
    } else if (vpn_type == "openvpn") {
        if (!network.is_string()) throw std::invalid_argument("OpenVPN tunnel server without a network");
        const std::string text = network.get<std::string>();
        tunnel = tunnel_server(interface_name);
        map["network_ip"] = text.substr(0, text.find('/'));
        const auto public_ip = helper::helper::Helper::get_public_ip();
        map["public_ip"] = public_ip ? json(*public_ip) : json();
    } else {
        unknown_type("LIBVPN.upsert");
    }

    {
        database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        const json values = {vpn_type, interface_type, port,       protocol, interface_name, ip, network,
                             netmask,  private_key,    public_key, id};
        json params = json::array({purpose});
        for (const auto& value : values) params.push_back(value);
        for (const auto& value : values) params.push_back(value);
        block.cursor().execute(
            "INSERT INTO `vpn` (`purpose`, `vpn_type`, `interface_type`, `port`, `protocol`, "
            "`interface_name`, "
            "`ip`, `network`, `netmask`, `private_key`, `public_key`, `master_interface`) "
            "VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) ON DUPLICATE KEY UPDATE "
            "`vpn_type` = %s, `interface_type` = %s, `port` = %s, `protocol` = %s, `interface_name` = %s, "
            "`ip` = %s, `network` = %s, `netmask` = %s, `private_key` = %s, `public_key` = %s, "
            "`master_interface` = %s",
            params);
    }
    return wg ? wg->configure(map) : tunnel->configure(map);
}

void EdgeVPN::delete_() {
    std::unique_ptr<wireguard::WGServer> wg;
    std::unique_ptr<ports::EdgeServerTunnelPort> tunnel;
    if (vpn_type == "wireguard")
        wg = std::make_unique<wireguard::WGServer>(text_of(interface_name));
    else if (vpn_type == "openvpn")
        tunnel = tunnel_server(interface_name);
    else
        unknown_type("LIBVPN.delete");
    {
        database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("DELETE FROM `vpn` WHERE `purpose` = 'edge' AND `master_interface` = %s",
                               json::array({id}));
    }
    if (wg)
        wg->self_destruct();
    else
        tunnel->self_destruct();
}

namespace {

std::unique_ptr<ports::EdgeTunnelCertificatePort> certificate_set(const json& id,
                                                                  const json& interface_name) {
    if (!interface_name.is_string()) throw std::invalid_argument("OpenVPN tunnel without an interface name");
    return openvpn_maker<ports::MakeCertificate>(ports::certificate_entry)(id,
                                                                           interface_name.get<std::string>());
}

}  // namespace

json EdgeVPN::update_certificates() {
    if (vpn_type != "openvpn") return false;
    return certificate_set(id, interface_name)->update_certificates();
}

json EdgeVPN::renew_ca(const json& ca_crt, const json& ca_key, const json& crl, const json& dh,
                       const json& server_crt, const json& server_key, const json& ta, const json& index,
                       const json& server_req) {
    if (vpn_type != "openvpn") return false;
    return certificate_set(id, interface_name)
        ->renew_ca(ca_crt, ca_key, dh, server_crt, server_key, ta, crl, index, server_req);
}

json EdgeVPN::add_client(const json& user_id, const json& crt, const json& key) {
    if (vpn_type != "openvpn") return false;
    return certificate_set(id, interface_name)->add_client(user_id, crt, key);
}

json EdgeVPN::remove_client(const json& user_id, const json& crl) {
    if (vpn_type != "openvpn") return false;
    return certificate_set(id, interface_name)->remove_client(user_id, crl);
}

}  // namespace library::vpn::vpn
