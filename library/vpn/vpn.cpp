/*
 * Moves VPN server records between the `vpn` table and the servers that run them. A record loads
 * its row when it is built, holds it as public JSON fields its caller may change, and on a write
 * passes its checks, is stored, and is then handed as a map of the same fields to its server.
 * WireGuard servers are built directly, while OpenVPN ones come from makers looked up by name in a
 * loadable module, so the WireGuard paths run without that module. `vpn_type` is read anew on each
 * call to choose between them. Branch writes raise their failures; the remote-access update logs
 * them and answers false.
 */
#include "library/vpn/vpn.hpp"

#include "library/database/sqllink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/vpn/edge_openvpn.hpp"
#include "library/vpn/wireguard.hpp"
#include "platform/ipaddr.hpp"
#include "platform/module_loader.hpp"
#include "platform/value_checks.hpp"

namespace library::vpn::vpn {

using helper::settings::Paths;
namespace ports = edge_openvpn;

namespace {

// Either match is enough, so a row found by name may carry another master interface than the one
// asked for. The query sets no order: with two matches the database decides which comes first.
json load_row(const json& interface_id, const std::string& name) {
    database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(
        "SELECT * FROM `vpn` WHERE `purpose` = 'edge' AND (`interface_name` = %s OR `master_interface` = %s)",
        json::array({name, interface_id}));
    const json rows = block.cursor().json();
    // No row gives an empty object and not null, because the constructor calls `value` on the
    // result and that throws on anything but an object.
    return rows.is_array() && !rows.empty() ? rows[0] : json::object();
}

// The OpenVPN makers, or a clear error while no OpenVPN module is installed.
template <typename Maker>
Maker openvpn_maker(const char* entry) {
    try {
        // The entry is found by a text name, so the compiler cannot tell whether `Maker` fits it:
        // each caller has to pair the two correctly. Only the lookup is inside the try; what the
        // maker itself throws later reaches the caller unchanged.
        return platform::module_loader::entry<Maker>(ports::module_name, entry);
    } catch (const platform::module_loader::LoadError& error) {
        throw std::runtime_error(std::string("OpenVPN servers are not available: ") + error.what());
    }
}

// The first pair of parentheses fetches the maker, the second calls it. The name is checked before
// the module is looked up, so a record without one fails the same way whether or not OpenVPN is
// installed.
std::unique_ptr<ports::EdgeServerTunnelPort> tunnel_server(const json& interface_name) {
    if (!interface_name.is_string())
        throw std::invalid_argument("OpenVPN tunnel server without an interface name");
    return openvpn_maker<ports::MakeTunnel>(ports::tunnel_entry)(interface_name.get<std::string>());
}

// The addresses an OpenVPN server's files carry: each one that is set must
// be an address (the network a network), checked before the row is stored,
// as the server checks them when it renders its files.
void check_openvpn_addresses(const json& ip, const json& netmask, const json& network, const char* what) {
    // A null address or netmask passes, as both are optional here, but a value of another JSON
    // type, say the number 5, is refused before its text would be read. The pairs hold pointers so
    // that the values are not copied into the list.
    for (const auto& [key, value] : {std::pair{"ip", &ip}, std::pair{"netmask", &netmask}})
        if (!value->is_null() &&
            !(value->is_string() && platform::ipaddr::address_of(value->get<std::string>())))
            throw std::invalid_argument(std::string(what) + " refused: no address in " + key + ": " +
                                        platform::checks::shown(*value));
    // Unlike the two fields above, the network may not be null: the callers cut the network's own
    // address out of this text once the check has passed.
    if (!network.is_string()) throw std::invalid_argument(std::string(what) + " without a network");
    if (!platform::ipaddr::network_of(network.get<std::string>()))
        throw std::invalid_argument(std::string(what) +
                                    " refused: no network: " + platform::checks::shown(network));
}

// Raises the WireGuard module's own error type, so a record without a name looks to callers like
// any other bad WireGuard configuration.
std::string text_of(const json& interface_name) {
    if (!interface_name.is_string())
        throw wireguard::ConfigurationError("WireGuard server without an interface name");
    return interface_name.get<std::string>();
}

}  // namespace

// The id kept is the caller's and not the row's `master_interface`, so a row that was found by its
// name is written back under the caller's interface id.
EdgeVPN::EdgeVPN(const json& interface_id, const std::string& name)
    : log(std::string(Paths::Logs::Tags::worker)), id(interface_id) {
    const json row = load_row(interface_id, name);
    // A default applies only where the key is missing. A column that is present but NULL stays
    // null: a row with a NULL `protocol` gives null here and not "udp".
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

// The JSON type keeps insertion order, so the server sees the fields in the order listed here.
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
    // Added fields are set last, so one that bears the name of a record field replaces that
    // field's value in the map, though not in the record or the table.
    for (const auto& [key, value] : extra.items())
        if (key != "log") map[key] = value;
    return map;
}

// Does not return. The branches that end in this call rely on that: after them one of the two
// server pointers is known to be set.
void EdgeVPN::unknown_type(const char* definer) {
    log.error("UNKNOWN VPN TYPE", definer);
    throw helper::errors::ErrorText("libvpn001", "UNKNOWN VPN TYPE PROVIDED");
}

// Works in three steps: build and check the server, store the row, configure the server. A refusal
// in the first step leaves the table as it was. Configuring comes after the row is written, so a
// server that answers false or raises there leaves a stored row behind, and calling again repeats
// the whole sequence.
bool EdgeVPN::upsert() {
    // The server takes the record before the row is written: a row whose
    // server cannot exist is never stored.
    json map = configuration();
    // One of these two is filled by the branch below, or the call has already thrown; the final
    // return depends on it.
    std::unique_ptr<wireguard::WGServer> wg;
    std::unique_ptr<ports::EdgeServerTunnelPort> tunnel;
    if (vpn_type == "wireguard") {
        wg = std::make_unique<wireguard::WGServer>(text_of(interface_name));
        // The firewall opens the server's port from the row: one it could
        // not render would be left out of every later rebuild.
        if (const auto fault = platform::checks::listener_fault(port, protocol, interface_name))
            throw std::invalid_argument("WireGuard tunnel server refused: " + *fault);
        // Sees the full map, the caller's added fields included. A refusal comes as an exception
        // and so leaves before the insert.
        wg->check(map);
    } else if (vpn_type == "openvpn") {
        check_openvpn_addresses(ip, netmask, network, "OpenVPN tunnel server");
        // The firewall opens the server's port from the row: one it could
        // not render would fail every later rebuild.
        if (const auto fault = platform::checks::listener_fault(port, protocol, interface_name))
            throw std::invalid_argument("OpenVPN tunnel server refused: " + *fault);
        // The address check above has refused every network that is not a string, so this read
        // cannot fail on the type.
        const std::string text = network.get<std::string>();
        // Made before the insert on purpose: if no OpenVPN module is installed this throws while
        // the table is still untouched.
        tunnel = tunnel_server(interface_name);
        // Cuts off the prefix length: a network written as `net/24` gives `net`. Without a slash,
        // `find` returns npos and the whole text is kept.
        map["network_ip"] = text.substr(0, text.find('/'));
        // An unknown public address is handed on as null and does not stop the write.
        const auto public_ip = helper::helper::Helper::get_public_ip();
        map["public_ip"] = public_ip ? json(*public_ip) : json();
    } else {
        unknown_type("LIBVPN.upsert");
    }

    {
        database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        // The order must match the column list after `purpose`, and also the update list, since
        // the same eleven values are bound twice. With the purpose in front that makes 1 + 11 + 11
        // = 23 parameters for 12 + 11 placeholders; a new column has to be added in all of these
        // places.
        const json values = {vpn_type, interface_type, port,       protocol, interface_name, ip, network,
                             netmask,  private_key,    public_key, id};
        json params = json::array({purpose});
        for (const auto& value : values) params.push_back(value);
        for (const auto& value : values) params.push_back(value);
        // Whether this inserts or updates is decided by the table's unique keys. `purpose` is
        // missing from the update list, so an existing row keeps the one it has.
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

// The server object is built first, so an unknown type, a missing name or a missing OpenVPN module
// raises while the row still exists. The row goes before the server is destroyed: if that last
// step raises, the table no longer lists the server.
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
        // Matches by master interface alone. The name, which is enough to load a record, is not
        // enough to delete one.
        block.cursor().execute("DELETE FROM `vpn` WHERE `purpose` = 'edge' AND `master_interface` = %s",
                               json::array({id}));
    }
    if (wg)
        wg->self_destruct();
    else
        tunnel->self_destruct();
}

namespace {

// Makes a new certificate object for each call and keeps none, so the methods below use the id and
// interface name as they stand at that moment.
std::unique_ptr<ports::EdgeTunnelCertificatePort> certificate_set(const json& id,
                                                                  const json& interface_name) {
    if (!interface_name.is_string()) throw std::invalid_argument("OpenVPN tunnel without an interface name");
    return openvpn_maker<ports::MakeCertificate>(ports::certificate_entry)(id,
                                                                           interface_name.get<std::string>());
}

}  // namespace

// The JSON result is the certificate object's own answer, or a plain false for a record of another
// type; in that case no module is loaded.
json EdgeVPN::update_certificates() {
    if (vpn_type != "openvpn") return false;
    return certificate_set(id, interface_name)->update_certificates();
}

json EdgeVPN::renew_ca(const json& ca_crt, const json& ca_key, const json& crl, const json& dh,
                       const json& server_crt, const json& server_key, const json& ta, const json& index,
                       const json& server_req) {
    if (vpn_type != "openvpn") return false;
    // The order changes here: `crl` comes third in this method but after `ta` in the port's call.
    // All arguments are JSON values, so a swapped pair would still compile.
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

// ---------------------------------------------------------------------------
// The remote-access record.

namespace {

// Returns null when there is no row, where the branch loader returns an empty object: the
// constructor needs to tell "no row" apart in order to fall back on its caller's parameters.
json load_client_row(const std::string& vpn_type) {
    database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute("SELECT * FROM `vpn` WHERE `purpose` = 'client' AND `vpn_type` = %s",
                           json::array({vpn_type}));
    const json rows = block.cursor().json();
    return rows.is_array() && !rows.empty() ? rows[0] : json();
}

// Default for the replaceable `configure_wireguard` member. The server object lives for this one
// call.
bool default_configure_wireguard(const json& interface_name, const json& configuration) {
    return wireguard::WGServer(text_of(interface_name)).configure(configuration);
}

std::unique_ptr<ports::ClientPort> default_openvpn_client() {
    return openvpn_maker<ports::MakeClient>(ports::client_entry)();
}

// The text of a cloud answer's member, or null.
json member(const json& answer, const char* key) {
    // `value` throws on anything that is not an object, so the answer has to be checked before
    // this is called.
    return answer.value(key, json());
}

}  // namespace

// A stored row wins as a whole: `params` is not merged into it, even for columns that are NULL.
// Without a row, type "openvpn" with params {"port": 1194} gives that port, purpose "client",
// interface type "tun" and null for the rest.
ClientVPN::ClientVPN(const std::string& type, const json& params)
    : log(std::string(Paths::Logs::Tags::worker)),
      configure_wireguard(default_configure_wireguard),
      new_openvpn_client(default_openvpn_client) {
    json source = load_client_row(type);
    if (source.is_null()) source = params.is_object() ? params : json::object();
    purpose = source.value("purpose", json("client"));
    vpn_type = source.value("vpn_type", json(type));
    interface_type = source.value("interface_type", json("tun"));
    master_interface = source.value("master_interface", json());
    port = source.value("port", json());
    // No "udp" default here, unlike the branch record: without a value the protocol stays null.
    protocol = source.value("protocol", json());
    interface_name = source.value("interface_name", json());
    ip = source.value("ip", json());
    network = source.value("network", json());
    netmask = source.value("netmask", json());
    private_key = source.value("private_key", json());
    public_key = source.value("public_key", json());
}

json ClientVPN::configuration() const {
    json map = {{"purpose", purpose},
                {"vpn_type", vpn_type},
                {"interface_type", interface_type},
                {"master_interface", master_interface},
                {"port", port},
                {"protocol", protocol},
                {"interface_name", interface_name},
                {"ip", ip},
                {"network", network},
                {"netmask", netmask},
                {"private_key", private_key},
                {"public_key", public_key}};
    // Added fields come last and so override record fields of the same name in the map.
    for (const auto& [key, value] : extra.items())
        if (key != "log") map[key] = value;
    return map;
}

// The steps run in one try block, so the caller gets a bool whichever of them fails. False does
// not say whether the row was written: a refused port or address stops before the insert, a
// server's refusal comes after it.
bool ClientVPN::update() {
    constexpr const char* definer = "VPN UPDATE";
    try {
        // The firewall opens the server's port from the row: one it could not
        // render is never stored.
        if (const auto fault = platform::checks::listener_fault(port, protocol, interface_name))
            throw std::invalid_argument("the " + vpn_type.dump() + " server refused: " + *fault);
        if (vpn_type == "openvpn")
            check_openvpn_addresses(ip, netmask, network, "remote-access OpenVPN server");
        {
            // The inner scope closes this database work before the server is configured;
            // `get_devices` opens a connection of its own.
            database::sqllink::SQLClient client;
            auto block = client.get_connection_and_cursor();
            // Bound twice, as in the branch record: 23 parameters in all, with `master_interface`
            // last in both lists.
            const json values = {vpn_type, interface_type, port,        protocol,   interface_name,  ip,
                                 network,  netmask,        private_key, public_key, master_interface};
            json params = json::array({purpose});
            for (const auto& value : values) params.push_back(value);
            for (const auto& value : values) params.push_back(value);
            block.cursor().execute(
                "INSERT INTO `vpn` (`purpose`, `vpn_type`, `interface_type`, `port`, `protocol`, "
                "`interface_name`, `ip`, `network`, `netmask`, `private_key`, `public_key`, "
                "`master_interface`) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
                "ON DUPLICATE KEY UPDATE `vpn_type` = %s, `interface_type` = %s, `port` = %s, "
                "`protocol` = %s, `interface_name` = %s, `ip` = %s, `network` = %s, `netmask` = %s, "
                "`private_key` = %s, `public_key` = %s, `master_interface` = %s",
                params);
        }
        // Starts as true so that a type with no server in the branches below counts as done once
        // its row is stored.
        bool configured = true;
        if (vpn_type == "wireguard") {
            json map = configuration();
            // Set after the map is built, so the device rows replace a field called `peers` that a
            // caller may have added.
            map["peers"] = get_devices();
            configured = configure_wireguard(interface_name, map);
        } else if (vpn_type == "openvpn") {
            if (!network.is_string()) throw std::invalid_argument("remote-access OpenVPN server without a network");
            auto server = new_openvpn_client();
            json map = configuration();
            const auto public_ip = helper::helper::Helper::get_public_ip();
            map["public_ip"] = public_ip ? json(*public_ip) : json();
            const std::string text = network.get<std::string>();
            map["network_ip"] = text.substr(0, text.find('/'));
            configured = server->configure(map);
        }
        // A server that did not take its configuration is not in force.
        if (!configured) throw std::runtime_error("the " + vpn_type.dump() + " server did not take its configuration");
        return true;
    } catch (const std::exception& error) {
        log.exception(error, definer);
        return false;
    }
}

// Asks the database on each call and does not filter by site or node. A result that is no array
// becomes an empty one, so the WireGuard server is always handed a list of peers.
json ClientVPN::get_devices() {
    database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute("SELECT * FROM `device` WHERE `public_key` IS NOT NULL");
    const json rows = block.cursor().json();
    return rows.is_array() ? rows : json::array();
}

// Uses the caller's map, not this record's fields; only the interface name comes from the record.
// The configuration has to be generated before the server syncs, as that step loads it.
bool ClientVPN::sync(const json& configuration_map) {
    if (vpn_type == "openvpn") return false;
    wireguard::WGServer server(text_of(interface_name));
    server.generate_main_configuration(configuration_map);
    return server.sync();
}

// Only "wireguard" is turned away before the request. The certificates go through the virtual
// `renew_ca`, so a subclass that overrides it receives them, and a member the answer lacks arrives
// there as null.
json ClientVPN::update_certificates() {
    if (vpn_type == "wireguard") return false;
    helper::api::Cloud cloud;
    const json answer = cloud.request({.service = "config", .endpoint = "/keys/tunnel"});
    if (!answer.is_object()) throw std::runtime_error("the cloud's certificate set is no map");
    return renew_ca(member(answer, "ca.crt"), member(answer, "ca.key"), member(answer, "dh.pem"),
                    member(answer, "server.crt"), member(answer, "server.key"), member(answer, "ta.key"));
}

// Takes six items where the branch renewal takes nine: `crl`, `index` and `server_req` have no
// place in this port's call.
json ClientVPN::renew_ca(const json& ca_crt, const json& ca_key, const json& dh, const json& server_crt,
                         const json& server_key, const json& ta) {
    if (vpn_type != "openvpn") return false;
    return new_openvpn_client()->renew_ca(ca_crt, ca_key, dh, server_crt, server_key, ta);
}

}  // namespace library::vpn::vpn
