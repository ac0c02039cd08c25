// Look-ups in the local MySQL tables of devices, VPN servers and interfaces.
// Every value is a bound parameter; every block of work takes its own pooled
// connection and gives it back when it ends, also on error.

#include <stdexcept>

#include "library/database/sqllink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "platform/ipaddr.hpp"

namespace library::helper::helper {
namespace {

using library::database::sqllink::SQLClient;
namespace addr = platform::ipaddr;

// Hands back whatever the client's json() yields without checking its shape, so callers that loop
// over rows or take the first one go through rows_or_fail instead.
json rows_of(const std::string& sql, const json& params = json::array()) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
    return block.cursor().json();
}

// Guarantees an array to the callers below. The error text carries the statement but not the bound
// values.
json rows_or_fail(const std::string& sql, const json& params = json::array()) {
    json rows = rows_of(sql, params);
    if (!rows.is_array()) throw std::runtime_error("the SQL client gave no rows for: " + sql);
    return rows;
}

// Keeps two kinds of miss apart: false means no row matched, null means a row matched but holds no
// value in that column. When several rows match, the first one returned decides, and the
// statements set no order.
json first_column_value(const json& rows, const char* column) {
    if (rows.empty()) return false;
    return rows.front().value(column, json(nullptr));
}

// A column value that is null or an empty text counts as absent.
bool has(const json& row, const char* column) {
    // This test has to come first, because reading a missing key through a const JSON object with
    // [] is undefined.
    if (!row.contains(column)) return false;
    const json& value = row[column];
    return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

std::string text_of(const json& value) {
    return detail::text_form(value);
}

// Besides a real null, the texts "", "None" and "null" count as no network, so they are skipped
// instead of reaching the network parser.
bool is_absent_edge_network(const json& entry) {
    return entry.is_null() || entry == "" || entry == "None" || entry == "null";
}

}  // namespace

json Helper::get_mac_by_ip_from_db(const json& ip, const json& site_id, const json& node_id) const {
    return first_column_value(
        rows_or_fail("SELECT `mac` FROM `device` WHERE `ip` = %s AND `site_id` = %s AND `node_id` = %s",
                     json::array({ip, site_id, node_id})),
        "mac");
}

json Helper::get_ip_by_mac_from_db(const json& mac, const json& site_id, const json& node_id) const {
    return first_column_value(
        rows_or_fail("SELECT `ip` FROM `device` WHERE `mac` = %s AND `site_id` = %s AND `node_id` = %s",
                     json::array({mac, site_id, node_id})),
        "ip");
}

// The rows are passed on unchecked, so a caller must be ready for a result that is not an array.
json Helper::get_local_network_routing_data() const {
    return rows_of("SELECT `interface_name`, `ip`, `network` FROM `vpn`");
}

json Helper::get_interface_by_id_from_db(const json& interface_id) const {
    return rows_of("SELECT * FROM `network_interfaces` WHERE `id` = %s", json::array({interface_id}));
}

json Helper::get_interface_name_by_ip_from_db(const std::string& ip) const {
    const auto address = addr::parse_address(ip);
    json rows = rows_or_fail(
        "SELECT `name`, `network` FROM `network_interfaces` WHERE `type`='tunnel' OR `type`='pf-tunnel'");
    // Client VPN rows go behind the tunnel interfaces, so a tunnel wins when both contain the
    // address. The temporary array lives until the loop ends, which lets its rows be moved out.
    for (auto& row : rows_or_fail("SELECT `interface_name`, `network` FROM `vpn` WHERE `purpose`='client'"))
        rows.push_back(std::move(row));
    if (rows.empty()) return nullptr;
    for (const auto& row : rows) {
        // Rows from `vpn` carry interface_name instead of name. A row with neither gives null, so
        // a null result can also come from a matching row without a name.
        const json name = has(row, "name") ? row["name"] : row.value("interface_name", json(nullptr));
        if (!has(row, "network")) continue;
        if (addr::parse_network(text_of(row["network"]), false).contains(address)) return name;
    }
    return nullptr;
}

bool Helper::is_internal_ip(const std::string& suspicious_ip) const {
    const auto address = addr::parse_address(suspicious_ip);
    // Both halves of a UNION need the same number of columns, so NULL fills the place of `data`
    // for the VPN rows.
    const json rows = rows_or_fail(
        "SELECT `ip`, `network`, `data` from `network_interfaces` WHERE type='tunnel' OR type='bridge' OR "
        "type='vlan' UNION ALL SELECT `ip`, `network`, NULL from `vpn`");
    std::vector<addr::Address> own_addresses;
    std::vector<addr::Network> networks;
    // Everything is read before anything is tested, so a bad stored value
    // fails the call whatever its place.
    for (const auto& row : rows) {
        if (has(row, "ip")) own_addresses.push_back(addr::parse_address(text_of(row["ip"])));
        if (has(row, "network")) networks.push_back(addr::parse_network(text_of(row["network"]), false));
        if (!has(row, "data")) continue;
        // The column may arrive as JSON text or as an already parsed value; malformed text throws
        // from the parser.
        const json data = row["data"].is_string() ? json::parse(row["data"].get<std::string>()) : row["data"];
        if (!data.is_object()) throw std::invalid_argument("interface data is not a JSON object");
        // A missing key gives an empty list, but a key stored with null stays null and fails the
        // next check.
        const json edge_networks = data.value("edge_networks", json::array());
        if (!edge_networks.is_array()) throw std::invalid_argument("edge_networks is not a list");
        for (const auto& entry : edge_networks) {
            if (is_absent_edge_network(entry)) continue;
            networks.push_back(addr::parse_network(text_of(entry), false));
        }
    }
    // Own addresses are compared separately because a row may have an address but no network,
    // which the containment test below would miss.
    for (const auto& own : own_addresses)
        if (own == address) return true;
    for (const auto& network : networks)
        if (network.contains(address)) return true;
    return false;
}

}  // namespace library::helper::helper
