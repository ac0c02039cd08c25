// Site tunnels on the host: bringing a tunnel up and down with the tool of
// its kind, its configuration through the VPN servers and the IPsec tunnel,
// storing it with what depends on it, and removing it again.
//
// The kind is the first marker the name holds, tested in the order "wg",
// "gretap", "ipsec", "tap" ("gretap" holds "tap", so the order matters). The
// name is checked as an interface name before it reaches a command or a
// path: wg-quick would read a name holding "/" as a file whose PostUp lines
// run as root.

#include <stdexcept>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/sitetunnel.hpp"
#include "library/network/value_checks.hpp"
#include "library/network/wan.hpp"
#include "library/vpn/vpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using library::helper::helper::Helper;
using library::helper::helper::ShellProcess;
using platform::json_text::truthy;
namespace checks = library::network::checks;

enum class Kind { wireguard, gre_ipsec, ipsec, tap, none };

Kind kind_of(const std::string& name) {
    if (name.find("wg") != std::string::npos) return Kind::wireguard;
    if (name.find("gretap") != std::string::npos) return Kind::gre_ipsec;
    if (name.find("ipsec") != std::string::npos) return Kind::ipsec;
    if (name.find("tap") != std::string::npos) return Kind::tap;
    return Kind::none;
}

// The connection of an IPsec tunnel is named by the interface id.
std::string connection_of(const json& id) {
    const auto number = checks::loose_integer(id);
    if (!number) throw std::invalid_argument("a site tunnel id that is no integer");
    return std::to_string(*number);
}

std::string text_or_empty(const std::optional<std::string>& text) {
    return text.value_or("");
}

// The WireGuard tunnel MTU as the uplinks left it: 1420 while unset.
long long tunnel_mtu() {
    const json stored = library::database::kvlink::RedisClient("config").connection().get("tunnel_mtu");
    if (stored.is_null() || (stored.is_string() && stored.get_ref<const std::string&>().empty())) return 1420;
    const auto number = platform::json_text::whole_number(stored);
    if (!number) throw std::invalid_argument("the stored tunnel MTU is no whole number");
    return *number;
}

}  // namespace

std::function<void(std::chrono::seconds)> Tunnel::pause = [](std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
};

std::string Tunnel::checked_name(const char* operation) const {
    if (name.is_null())
        throw std::invalid_argument(std::string("a site tunnel without a name has no kind (") + operation + ")");
    const auto word = checks::interface_name(name);
    if (!word) throw std::invalid_argument(std::string("a site tunnel name that is no interface name (") +
                                           operation + ")");
    // wg-quick takes no ":" in the name of its instance.
    if (kind_of(*word) == Kind::wireguard && !library::vpn::wireguard::is_instance_name(*word))
        throw std::invalid_argument(std::string("a WireGuard tunnel name wg-quick cannot take (") + operation +
                                    ")");
    return *word;
}

// ---------------------------------------------------------------------------
// Link state

bool Tunnel::up() {
    const std::string word = checked_name("up");
    ShellProcess result;
    switch (kind_of(word)) {
        case Kind::wireguard:
            // An interface already up fails here: no sync, no line.
            if (!Helper::run_process("wg-quick up " + word).successful) return false;
            result = Helper::run_process("wg syncconf " + word + " /etc/wireguard/" + word + ".main.conf");
            break;
        case Kind::gre_ipsec:
            Helper::run_process("ipsec update");
            Helper::run_process("ipsec rereadall");
            result = Helper::run_process("ipsec stroke up-nb " + connection_of(id));
            break;
        case Kind::ipsec:
            result = Helper::run_process("ipsec reload");
            break;
        case Kind::tap:
            result = Helper::run_process("service " + word + "-tunnel start");
            break;
        case Kind::none:
            return false;
    }
    if (result.successful) return true;
    Log(detail::worker_tag()).error(text_or_empty(result.error), word + ".start");
    return false;
}

namespace {

// A stop command's outcome; a failed one logs the command's output.
bool stopped(const ShellProcess& result, const std::string& word) {
    if (result.successful) return true;
    Log(detail::worker_tag()).error(text_or_empty(result.output), word + ".stop");
    return false;
}

}  // namespace

bool Tunnel::down() {
    const std::string word = checked_name("down");
    switch (kind_of(word)) {
        case Kind::wireguard:
            return stopped(Helper::run_process("wg-quick down " + word), word);
        case Kind::gre_ipsec:
            return stopped(Helper::run_process("ipsec stroke down-nb " + connection_of(id)), word);
        case Kind::tap:
            return stopped(Helper::run_process("service " + word + "-tunnel stop"), word);
        case Kind::ipsec:
            // Nothing to stop here: a save or restart follows with "ipsec
            // reload", which leaves a stopped connection down. Only destroy
            // stops an IPsec tunnel's connection.
        case Kind::none:
            return false;
    }
    return false;
}

bool Tunnel::restart() {
    if (down()) pause(std::chrono::seconds(1));
    return up();
}

// ---------------------------------------------------------------------------
// Configuration by kind

json Tunnel::config_dict() const {
    return config_dict(tunnel_mtu());
}

json Tunnel::config_dict(long long mtu) const {
    json dict = attributes();
    if (!ip.is_string() || ip.get_ref<const std::string&>().empty())
        throw std::invalid_argument("a WireGuard tunnel without an address");
    const auto network_text = checks::text(network);
    const auto parsed = network_text ? platform::ipaddr::network_of(*network_text, true) : std::nullopt;
    if (!parsed) throw std::invalid_argument("a WireGuard tunnel network that is no network");
    if (parsed->size_minus_one() < 2)
        throw std::invalid_argument("a WireGuard tunnel network of fewer than three addresses");
    platform::ipaddr::Address third = parsed->first;
    third.value += 2;

    json allowed_ips = json::array({network, ip, platform::ipaddr::to_string(third)});
    const json routes = Helper::get_extra_routes(checked_name("config_dict"));
    if (routes.is_array())
        for (const auto& route : routes) allowed_ips.push_back(route);

    dict["address"] = ip.get<std::string>() + "/" + network_text->substr(network_text->find('/') + 1);
    dict["peers"] = json::array({{{"public_key", client_public_key}, {"allowed_ips", allowed_ips}}});
    dict["mtu"] = mtu;
    return dict;
}

bool Tunnel::upsert_tunnel_files() {
    const std::string word = checked_name("upsert_tunnel_files");
    const long long mtu = tunnel_mtu();
    // The edge is the tunnel's only peer: the configuration would leave out a
    // key it cannot carry, and the tunnel would stand without its peer.
    if (!library::vpn::wireguard::is_key(client_public_key)) {
        Log(detail::worker_tag()).error("WireGuard tunnel " + word + " not made: its peer's public key is unusable",
                                        "Tunnel.upsert_tunnel_files");
        return false;
    }
    library::vpn::vpn::EdgeVPN vpn(id, word);
    vpn.vpn_type = "wireguard";
    vpn.interface_name = word;
    vpn.public_key = public_key;
    vpn.private_key = private_key;
    vpn.port = port;
    vpn.network = network;
    vpn.netmask = netmask;
    vpn.ip = ip;
    vpn.interface_type = "tun";
    vpn.protocol = "udp";
    if (!vpn.upsert()) return false;

    library::vpn::wireguard::WGServer server(word);
    server.pause = pause;
    const json dict = config_dict(mtu);
    server.generate_quick_configuration(dict);
    server.generate_main_configuration(dict);
    return server.restart();
}

bool Tunnel::upsert_ipsec_tunnel(const json& edge_networks_) {
    // A missing name is refused by the IPsec tunnel itself.
    if (!name.is_null()) checked_name("upsert_ipsec_tunnel");
    library::network::sitetunnel::EdgeTunnel tunnel(id);
    tunnel.name = name;
    tunnel.auth_type = auth_type;
    tunnel.auth_method = auth_method;
    tunnel.secret = secret;
    tunnel.branch_ip = branch_ip;
    tunnel.remote_net = remote_net;
    tunnel.local_net = local_net;
    tunnel.edge_node_id = edge_node_id;
    tunnel.edge_networks = edge_networks;
    tunnel.configure(truthy(edge_networks_) ? edge_networks_ : edge_networks);
    return tunnel.sync();
}

bool Tunnel::upsert_ovpn_tunnel() {
    const std::string word = checked_name("upsert_ovpn_tunnel");
    library::vpn::vpn::EdgeVPN vpn(id, word);
    vpn.vpn_type = "openvpn";
    vpn.purpose = "edge";
    if (!truthy(vpn.update_certificates())) return false;
    vpn.interface_name = word;
    vpn.interface_type = "tap";
    vpn.network = network;
    // Without a port of its own the tunnel keeps the one stored.
    if (truthy(port)) vpn.port = port;
    vpn.netmask = netmask;
    vpn.ip = ip;
    vpn.protocol = "udp";
    vpn.extra["name"] = word;
    return vpn.upsert();
}

// ---------------------------------------------------------------------------
// Storing and removing

bool Tunnel::save(bool restart_after, const json& edge_networks_) {
    // A name is checked before anything is stored; a missing one has no kind
    // and fails at the first step that needs it.
    if (!name.is_null()) checked_name("save");
    // Without a list of the caller's the record's own is kept.
    const json stored_networks = truthy(edge_networks_) ? edge_networks_ : edge_networks;
    const json data{{"port", port},
                    {"public_key", client_public_key},
                    {"private_key", client_private_key},
                    {"key", key},
                    {"private_interfaces", private_interfaces},
                    {"branch_ip", branch_ip},
                    {"auth_type", auth_type},
                    {"auth_method", auth_method},
                    {"secret", secret},
                    {"local_net", local_net},
                    {"remote_net", remote_net},
                    {"edge_networks", stored_networks}};
    using Column = detail::RowColumn;
    detail::upsert_interface_row({{"id", id},
                                  {"name", name, Column::OnUpdate::kept},
                                  {"version", version},
                                  {"type", type},
                                  {"static", platform::json_text::compact(json(static_))},
                                  {"mac", mac},
                                  {"ip", ip},
                                  {"network", network},
                                  {"gateway", gateway},
                                  {"group", group},
                                  {"data", platform::json_text::compact(data)},
                                  {"netmask", netmask},
                                  {"edge_network", edge_network},
                                  {"edge_node_id", edge_node_id},
                                  {"public_key", public_key},
                                  {"private_key", private_key}});

    bool done = true;
    if (detail::is_text(type, "tunnel")) {
        const Kind kind = name.is_string() ? kind_of(name.get<std::string>()) : Kind::none;
        if (kind == Kind::wireguard)
            done = upsert_tunnel_files();
        else if (kind == Kind::tap)
            done = upsert_ovpn_tunnel();
        else
            done = upsert_ipsec_tunnel(edge_networks_);
    }

    const auto [dhcp_config, dns_config] = prepare_dhcp_dns_config();
    configure_dhcp(dhcp_config);
    configure_dns(dns_config);
    configure_arp();

    if (restart_after) {
        down();
        pause(std::chrono::seconds(2));
        update_wan_routes();
        if (!up()) done = false;
    }
    return done;
}

bool Tunnel::destroy() {
    const std::string word = checked_name("destroy");
    const Kind kind = kind_of(word);
    // An IPsec tunnel, which down leaves alone, is stopped like a
    // GRE-over-IPsec one.
    if (kind == Kind::ipsec)
        stopped(Helper::run_process("ipsec stroke down-nb " + connection_of(id)), word);
    else
        down();
    if (kind == Kind::gre_ipsec || kind == Kind::ipsec)
        library::network::sitetunnel::EdgeTunnel(id).delete_();
    else
        library::vpn::vpn::EdgeVPN(id, word).delete_();
    detail::execute("DELETE FROM `network_interfaces` WHERE `id` = %s AND `type` IN ('tunnel', 'pf-tunnel')",
                    json::array({id}));

    // Each runs, so nothing is left configured for the removed tunnel. The
    // removal answers for its own tunnel: another LAN the DHCP server left
    // out is the rebuild's to answer.
    const auto [dhcp_config, dns_config] = prepare_dhcp_dns_config();
    bool programmed = false;
    configure_dhcp(dhcp_config, nullptr, &programmed);
    const bool dns = configure_dns(dns_config);
    const bool arp = configure_arp();
    return programmed && dns && arp;
}

}  // namespace library::network::network
