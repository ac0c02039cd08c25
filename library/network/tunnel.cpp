// Site tunnel records and GRE bridges: loading, storing, and the GRE
// bridge's host objects.

#include <stdexcept>

#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network {
namespace {

using detail::column;
using library::helper::helper::Helper;
using platform::json_text::truthy;
using platform::process::shell_quote;
namespace checks = library::network::checks;

// A `data` column decoded: null when it is absent or an empty text; raises
// for text that is no JSON.
json decoded_data(const json& data) {
    // Null and empty text both come back as null, so callers need a single test for a row without
    // data. The text "null" decodes to the same value. The parse error of malformed text is not
    // caught here and leaves the constructor that asked.
    if (data.is_null()) return nullptr;
    if (data.is_string()) {
        const auto& text = data.get_ref<const std::string&>();
        if (text.empty()) return nullptr;
        return json::parse(text);
    }
    return data;
}

// A GRE bridge name leaves room for the "gretap" suffix within the host's
// 15 characters.
bool fit_gre_name(const json& name) {
    // "gretap" has 6 characters, so 9 are left for the name: "branch001" gives "branch001gretap",
    // exactly 15. The name check must come first, because get_ref throws for a value that is no
    // text.
    return checks::is_interface_name(name) && name.get_ref<const std::string&>().size() <= 9;
}

// The flag picks the check: a network when true, otherwise an IPv4 address, as the 4 demands.
bool parses(const json& value, bool network) {
    return network ? checks::is_network(value) : checks::is_address(value, 4);
}

// Only success is reported and the error text is dropped, so each caller decides which failures
// end its work and which it passes over.
bool run(const std::string& command) {
    return Helper::run_process(command).successful;
}

// What depends on the interface tables, after a GRE bridge came or went.
void regenerate_after_gre_change() {
    detail::regenerate_lan_configuration();
    configure_network_analyzer();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tunnel

Tunnel::Tunnel(const json& tunnel_id) {
    // Both tunnel types are accepted, and an id that belongs to another kind of row finds nothing.
    const json rows = detail::query(
        "SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` IN ('tunnel', 'pf-tunnel')",
        json::array({tunnel_id}));
    // Anything but exactly one row becomes an empty object. The reads below then give their
    // fallbacks instead of failing, and `exists` ends up false.
    json row = rows.size() == 1 ? rows[0] : json::object();
    if (!row.is_object()) row = json::object();
    exists = !row.empty();
    // Without a row the object still carries the id it was asked for.
    id = detail::field(row, "id", tunnel_id);
    name = column(row, "name");
    primary = detail::field(row, "primary", false);
    static_ = true;
    type = detail::field(row, "type", "tunnel");
    ip = column(row, "ip");
    mac = column(row, "mac");
    // A stored MAC wins. Only when the row has none is the host asked for the interface's own, and
    // null remains when the host gives no answer.
    if (!truthy(mac)) {
        const auto found = Helper::get_interface_mac_from_system(detail::text_of(name));
        mac = found ? json(*found) : json(nullptr);
    }
    version = detail::field(row, "version", "v4");
    netmask = column(row, "netmask");
    network = column(row, "network");
    // The test is for the column, not its value: a gateway stored as null stays null, and the
    // tunnel's own address stands in only when the row has no such column at all.
    if (row.contains("gateway"))
        gateway = row["gateway"];
    else
        gateway = truthy(ip) ? ip : json(nullptr);
    group = detail::field(row, "group", "local");
    edge_network = column(row, "edge_network");
    edge_node_id = column(row, "edge_node_id");
    public_key = column(row, "public_key");
    private_key = column(row, "private_key");

    const json data = decoded_data(column(row, "data"));
    // Without data the members below keep the defaults they were declared with. With data, a key
    // that is missing gets the fallback named here instead.
    if (truthy(data)) {
        if (!data.is_object()) throw std::invalid_argument("the data of a tunnel row is no object");
        private_interfaces = detail::field(data, "private_interfaces", json::array());
        branch_ip = column(data, "branch_ip");
        auth_type = column(data, "auth_type");
        auth_method = column(data, "auth_method");
        secret = column(data, "secret");
        port = detail::field(data, "port", "");
        key = detail::field(data, "key", "");
        // The document's key pair goes into the client members under other names, because
        // `private_key` and `public_key` already hold the row's own columns of the same names.
        client_private_key = detail::field(data, "private_key", "");
        client_public_key = detail::field(data, "public_key", "");
        remote_net = column(data, "remote_net");
        local_net = column(data, "local_net");
        edge_networks = detail::field(data, "edge_networks", json::array());
    }
}

json Tunnel::attributes() const {
    // The map carries the secret, the key and both private keys in clear text, so it must not be
    // logged or passed on whole.
    return json{{"exists", exists},
                {"id", id},
                {"name", name},
                {"primary", primary},
                {"static", static_},
                {"type", type},
                {"ip", ip},
                {"mac", mac},
                {"version", version},
                {"netmask", netmask},
                {"network", network},
                {"gateway", gateway},
                {"group", group},
                {"edge_network", edge_network},
                {"edge_node_id", edge_node_id},
                {"public_key", public_key},
                {"private_key", private_key},
                {"private_interfaces", private_interfaces},
                {"branch_ip", branch_ip},
                {"auth_type", auth_type},
                {"auth_method", auth_method},
                {"secret", secret},
                {"port", port},
                {"key", key},
                {"client_private_key", client_private_key},
                {"client_public_key", client_public_key},
                {"remote_net", remote_net},
                {"local_net", local_net},
                {"edge_networks", edge_networks}};
}

// ---------------------------------------------------------------------------
// GREBridge

GREBridge::GREBridge(const json& id_num) : id(id_num) {
    // The id is kept as given even when no bridge row matches; `exist` tells the two cases apart,
    // and `save` uses the id for the row it stores.
    const json rows = detail::query(
        "SELECT * FROM `network_interfaces` WHERE `type` = 'bridge' AND `id` = %s", json::array({id_num}));
    exist = !rows.empty();
    const json row = exist && rows[0].is_object() ? rows[0] : json::object();
    name = column(row, "name");
    ip = column(row, "ip");
    network = column(row, "network");
    gateway = column(row, "gateway");
    netmask = column(row, "netmask");
    // `save` stores the edge in `switch`: read it back from there.
    edge = column(row, "switch");
    const json data = decoded_data(column(row, "data"));
    // A bridge without data stops here, and the six members below keep their declared defaults.
    if (data.is_null()) return;
    if (!data.is_object()) throw std::invalid_argument("the data of a GRE bridge row is no object");
    first_assignable_ip = column(data, "first_assignable_ip");
    last_assignable_ip = column(data, "last_assignable_ip");
    ssl_inspection = column(data, "ssl_inspection");
    lease_validity = detail::field(data, "lease_validity", 43200);
    local_ip = column(data, "local_ip");
    remote_ip = column(data, "remote_ip");
}

json GREBridge::attributes() const {
    return json{{"id", id},
                {"exist", exist},
                {"name", name},
                {"ip", ip},
                {"type", type},
                {"version", version},
                {"static", static_},
                {"network", network},
                {"gateway", gateway},
                {"netmask", netmask},
                {"edge", edge},
                {"first_assignable_ip", first_assignable_ip},
                {"last_assignable_ip", last_assignable_ip},
                {"ssl_inspection", ssl_inspection},
                {"lease_validity", lease_validity},
                {"local_ip", local_ip},
                {"remote_ip", remote_ip}};
}

bool GREBridge::save() {
    // These six values travel as one JSON text in the `data` column. The keys must match those the
    // constructor reads, or a saved value would be lost on the next load.
    const json data{{"first_assignable_ip", first_assignable_ip},
                    {"last_assignable_ip", last_assignable_ip},
                    {"ssl_inspection", ssl_inspection},
                    {"lease_validity", lease_validity},
                    {"local_ip", local_ip},
                    {"remote_ip", remote_ip}};
    const std::string data_text = platform::json_text::compact(data);
    using Column = detail::RowColumn;
    detail::upsert_interface_row({{"id", id},
                                  {"name", name, Column::OnUpdate::kept},
                                  {"version", version, Column::OnUpdate::kept},
                                  {"type", type},
                                  {"static", static_ ? "true" : "false"},
                                  {"ip", ip},
                                  {"network", network},
                                  {"gateway", gateway},
                                  {"data", data_text},
                                  {"netmask", netmask},
                                  {"switch", edge}});
    // The row is stored before the host is touched, so a false result from here means the bridge
    // was not set up although its row was written.
    return create();
}

bool GREBridge::create() {
    // Everything that reaches a command as a name or address is checked before the first command
    // runs. The text reads below also depend on this, since they throw for a value that is no
    // text.
    if (!fit_gre_name(name) || !parses(local_ip, false) || !parses(remote_ip, false) || !parses(ip, false) ||
        !parses(network, true))
        return false;
    const std::string bridge = shell_quote(name.get<std::string>());
    const std::string link = shell_quote(name.get<std::string>() + "gretap");
    const std::string local = shell_quote(local_ip.get<std::string>());
    // The result is passed over because brctl fails when the bridge is already there, and `save`
    // runs these steps each time, also for a bridge that exists.
    run("brctl addbr " + bridge);
    run("ip link set " + bridge + " mtu 1350");
    const std::string& network_text = network.get_ref<const std::string&>();
    const std::string after = network_text.substr(network_text.find('/') + 1);
    const std::string address = ip.get<std::string>() + "/" + after.substr(0, after.find('/'));
    // The bridge must take its address for the work to go on. On failure no tunnel link is made,
    // and the bridge added above is left on the host.
    if (!run("ifconfig " + bridge + " " + shell_quote(address) + " netmask " +
             shell_quote(detail::text_of(netmask)) + " up"))
        return false;
    // A gretap link carries Ethernet frames, so it can be a port of the bridge; a plain GRE link
    // carries IP packets and could not.
    run("ip link add " + link + " type gretap local " + local + " remote " +
        shell_quote(remote_ip.get<std::string>()));
    run("ip link set " + link + " up");
    run("ip link set " + link + " mtu 1350");
    run("brctl addif " + bridge + " " + link);
    // The mask is spelt out: ifconfig turns an address written with "/32"
    // into one with prefix length 0, which on lo makes every address local.
    // ifconfig cuts a label beyond 15 characters without failing, so
    // "lo:203.0.113.177" and "lo:203.0.113.178" would share one label and
    // the second address replace the first: such an address goes on lo
    // without a label.
    const std::string label = "lo:" + local_ip.get<std::string>();
    if (label.size() <= 15)
        run("ifconfig " + shell_quote(label) + " " + local + " netmask 255.255.255.255 up");
    else
        run("ip addr add " + shell_quote(local_ip.get<std::string>() + "/32") + " dev lo");
    regenerate_after_gre_change();
    // True means that the checks passed and the bridge has its address. The results of the link
    // and loopback commands are not part of the answer.
    return true;
}

bool GREBridge::delete_() {
    // A name that fails the check ends the call before the row or the host is touched.
    if (!fit_gre_name(name)) return false;
    down();
    // The row goes by name and before the host objects, so a false result further down means that
    // the row is already deleted and the regeneration was not reached.
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    const std::string bridge = shell_quote(name.get<std::string>());
    if (!run("ip link del " + shell_quote(name.get<std::string>() + "gretap"))) return false;
    // brctl refuses to delete a bridge that is still up, so it is taken down once more right
    // before the removal.
    run("ifconfig " + bridge + " down");
    if (!run("brctl delbr " + bridge)) return false;
    regenerate_after_gre_change();
    return true;
}

bool GREBridge::down() {
    // False here can also mean that the name was refused and no command was run.
    if (!fit_gre_name(name)) return false;
    return run("ifconfig " + shell_quote(name.get<std::string>()) + " down");
}

bool GREBridge::up() {
    if (!fit_gre_name(name)) return false;
    return run("ifconfig " + shell_quote(name.get<std::string>()) + " up");
}

bool GREBridge::restart() {
    // The result of `down` is ignored so that a bridge which could not be taken down is still
    // brought up; the answer is that of `up` alone.
    down();
    return up();
}

}  // namespace library::network::network
