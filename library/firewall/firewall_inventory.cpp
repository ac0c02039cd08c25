// The node's network inventory: internal networks and their SSL-inspection
// exceptions, gateways, edge networks, tunnel ports, VPN servers and uplinks,
// from the interface and VPN tables and the interface configuration files.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/helper/helper.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::firewall {

using helpers::common::ValueError;
using helpers::common::shared::get;
using helpers::common::shared::required;
using platform::json_text::truthy;
namespace ip = platform::ipaddr;

namespace {

constexpr const char* kDefiner = "libfirewall";

json rows_of(const std::string& statement) {
    library::database::sqllink::SQLClient sql;
    auto block = sql.get_connection_and_cursor();
    block.cursor().execute(statement);
    json rows = block.cursor().json();
    if (!rows.is_array()) throw ValueError("the rows of \"" + statement + "\" could not be read");
    return rows;
}

// "/etc/vesk/{id}.config" for an interface id that is a whole number, as an
// integer or its decimal digits; any other id names no file (a text such as
// "../x" must not lead elsewhere).
std::optional<std::string> config_file(const json& id) {
    std::string digits;
    if (id.is_number_integer())
        digits = std::to_string(id.get<long long>());
    else if (id.is_string() && !id.get_ref<const std::string&>().empty() &&
             id.get_ref<const std::string&>().size() <= 18) {
        digits = id.get<std::string>();
        for (const unsigned char c : digits)
            if (!std::isdigit(c)) return std::nullopt;
    } else
        return std::nullopt;
    std::string path = "/etc/vesk/" + digits + ".config";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

json read_json_file(const std::string& path) {
    return json::parse(helpers::files::read_whole(path));
}

// A value that may come as its JSON text; empty text stays as it is.
json decoded(const json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return value;
    return json::parse(value.get_ref<const std::string&>());
}

// The first IPv4 address of the system's listing (one address a line, IPv6
// ones included), or nothing.
std::string first_ipv4(const std::optional<std::string>& listing) {
    if (!listing) return {};
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        const auto begin = line.find_first_not_of(" \t\r");
        const auto end = line.find_last_not_of(" \t\r");
        if (begin == std::string::npos) continue;
        const std::string text = line.substr(begin, end - begin + 1);
        try {
            return ip::to_string(ip::parse_ipv4(text));
        } catch (const ip::AddressValueError&) {
        }
    }
    return {};
}

// The routing mark of an uplink's data: null without data or mark, a text
// mark in decimal.
json routing_mark(const json& row) {
    const json data = decoded(get(row, "data", nullptr, "an uplink row"));
    if (!truthy(data)) return nullptr;
    const json mark = get(data, "routing_mark", nullptr, "an uplink's data");
    if (mark.is_string()) return helpers::common::int_of_text(mark);
    return mark;
}

void add_uplinks(json& wan_networks, const json& rows) {
    for (const json& row : rows) {
        const json name = get(row, "name", nullptr, "an uplink row");
        json address = get(row, "ip", nullptr, "an uplink row");
        if (!truthy(address) && name.is_string())
            address = first_ipv4(
                library::helper::helper::Helper::get_interface_ip_from_system(name.get<std::string>()));
        const json mark = routing_mark(row);
        if (!truthy(address)) continue;
        wan_networks.push_back(json{{"ip", address}, {"mark", mark}, {"name", name}});
    }
}

std::string text_of(const json& value, const char* what) {
    if (!value.is_string()) throw ValueError(std::string(what) + " is not a text");
    return value.get<std::string>();
}

// The no-inspection network of a private interface entry numbered in the
// trunk: the address at the same offset in the row's network.
std::string mapped_network(const std::string& entry_network, const std::optional<ip::Network>& trunk,
                           const std::optional<ip::Network>& network) {
    if (!trunk || !network) return entry_network;
    const ip::Address address = ip::parse_address(entry_network.substr(0, entry_network.find('/')));
    const std::string prefix = entry_network.substr(entry_network.rfind('/') + 1);
    if (address.version != trunk->first.version || !trunk->contains(address))
        throw ValueError(entry_network + " lies outside the trunk " + ip::to_string(*trunk));
    const ip::uint128 offset = address.value - trunk->first.value;
    if (network->first.version != address.version || offset > network->size_minus_one())
        throw ValueError(entry_network + " has no place in " + ip::to_string(*network));
    return ip::to_string(ip::Address{address.version, network->first.value + offset}) + "/" + prefix;
}

struct ConfigLists {
    json private_interface_ids = json::array();
    json no_inspection_networks = json::array();
};

ConfigLists read_interface_config(const std::string& path, const json& row_network,
                                  const std::optional<ip::Network>& trunk,
                                  const std::optional<ip::Network>& network) {
    ConfigLists lists;
    const json config = read_json_file(path);
    const json private_interfaces = get(config, "private_interfaces", json::array(), path.c_str());
    const json data = decoded(get(config, "data", json::object(), path.c_str()));
    if (!truthy(get(data, "ssl_inspection", true, "an interface's data")) && truthy(row_network))
        lists.no_inspection_networks.push_back(row_network);

    for (const json& entry : helpers::common::shared::list_of(private_interfaces, "private_interfaces")) {
        lists.private_interface_ids.push_back(required(entry, "id", "a private interface"));
        const json type = get(entry, "type", nullptr, "a private interface");
        if (type != "bridge" && type != "lan") continue;
        const json entry_data = decoded(required(entry, "data", "a private interface"));
        if (truthy(get(entry_data, "ssl_inspection", true, "a private interface's data"))) continue;
        const json entry_network = get(entry, "network", nullptr, "a private interface");
        if (truthy(entry_network))
            lists.no_inspection_networks.push_back(
                mapped_network(text_of(entry_network, "a private interface's network"), trunk, network));
        else
            lists.no_inspection_networks.push_back(truthy(row_network) ? row_network : json(nullptr));
    }
    return lists;
}

void add_interface(json& networks, const json& row) {
    const json row_network = get(row, "network", nullptr, "an interface row");
    const json edge_network = get(row, "edge_network", nullptr, "an interface row");
    std::optional<ip::Network> network, trunk;
    if (truthy(row_network)) network = ip::parse_network(text_of(row_network, "a network"), true);
    if (truthy(edge_network)) trunk = ip::parse_network(text_of(edge_network, "a trunk"), true);

    ConfigLists lists;
    if (const auto path = config_file(get(row, "id", nullptr, "an interface row")))
        lists = read_interface_config(*path, row_network, trunk, network);

    const json data = decoded(get(row, "data", nullptr, "an interface row"));
    json port = nullptr, local_net = nullptr, remote_net = nullptr, edge_networks = json::array();
    if (truthy(data)) {
        port = get(data, "port", nullptr, "an interface's data");
        local_net = get(data, "local_net", nullptr, "an interface's data");
        remote_net = get(data, "remote_net", nullptr, "an interface's data");
        edge_networks = get(data, "edge_networks", json::array(), "an interface's data");
    }

    for (const json& text : helpers::common::shared::list_of(edge_networks, "edge_networks")) {
        const ip::Network edge = ip::parse_network(text_of(text, "an edge network"), true);
        // A network of one address has no gateway above it; it stays an edge network.
        if (edge.size_minus_one() > 0)
            networks["internal_gateways"].push_back(
                ip::to_string(ip::Address{edge.first.version, edge.first.value + 1}));
        networks["edge_networks"].push_back(text);
    }

    networks["internal_networks"].push_back(
        json{{"network", truthy(row_network) ? row_network : json(nullptr)},
             {"id", get(row, "id", nullptr, "an interface row")},
             {"private_interface_ids", std::move(lists.private_interface_ids)},
             {"no_inspection_networks", std::move(lists.no_inspection_networks)}});
    const json address = get(row, "ip", nullptr, "an interface row");
    if (truthy(address)) networks["internal_gateways"].push_back(address);
    if (truthy(port)) networks["ports"].push_back(port);
    if (truthy(local_net)) networks["lo_networks"].push_back(local_net);
    if (truthy(remote_net)) networks["lo_networks"].push_back(remote_net);
}

// The HA links as their records in the `ha` pool name them: each link of
// `s_links` with a valid interface name, its own address and its partner's
// (null when there is no record or it holds none that is an IPv4 address).
// A store, or a record, that cannot be read raises, so that no set or file
// is made without the partner.
json ha_links() {
    auto store = library::database::kvlink::RedisClient("ha").connection();
    const json names = store.execute_command({"SMEMBERS", "s_links"});
    json links = json::array();
    if (!names.is_array()) return links;
    std::vector<std::string> sorted;
    for (const json& name : names)
        if (const auto checked = platform::checks::interface_name(name)) sorted.push_back(*checked);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) {
        // The whole record in one read: null for none.
        const json record = store.json_get(name);
        const auto member = [&](const char* key) -> json {
            return record.is_object() && record.contains(key) ? record[key] : json(nullptr);
        };
        const auto own = platform::checks::address(member("ip"), 4);
        const auto pair = platform::checks::address(member("pair_ip"), 4);
        links.push_back(json{{"name", name},
                             {"ip", own ? json(*own) : json(nullptr)},
                             {"pair_ip", pair ? json(*pair) : json(nullptr)}});
    }
    return links;
}

// Every address the node itself holds by its records: the address of each
// interface row (uplinks, LAN interfaces, tunnels, HA link ports, the DNS
// loopback), the LAN gateways of the bridges and VLANs, the uplinks'
// addresses found on the system, the VPN servers' and the HA links' own
// addresses; each once, in its plain form.
json local_addresses(const json& wan_networks, const json& links) {
    json addresses = json::array();
    const auto add = [&](const json& value) {
        const auto address = platform::checks::address(value);
        if (!address) return;
        for (const json& known : addresses)
            if (known == *address) return;
        addresses.push_back(*address);
    };
    for (const json& row :
         rows_of("SELECT `ip` FROM `network_interfaces` WHERE `ip` IS NOT NULL ORDER BY `id`"))
        add(get(row, "ip", nullptr, "an interface row"));
    // A LAN's gateway: in an HA pair the address the two share, which ucarp
    // adds to the node that is master at the moment.
    for (const json& row :
         rows_of("SELECT `gateway` FROM `network_interfaces` WHERE `gateway` IS NOT NULL AND "
                 "(`type`='bridge' OR `type`='vlan') ORDER BY `id`"))
        add(get(row, "gateway", nullptr, "an interface row"));
    for (const json& uplink : wan_networks) add(uplink.value("ip", json(nullptr)));
    for (const json& row : rows_of("SELECT `ip` FROM `vpn` WHERE `ip` IS NOT NULL ORDER BY `id`"))
        add(get(row, "ip", nullptr, "a vpn row"));
    for (const json& link : links) add(link.at("ip"));
    return addresses;
}

json distinct(const json& values) {
    json kept = json::array();
    for (const json& value : values) {
        bool seen = false;
        for (const json& other : kept) seen = seen || other == value;
        if (!seen) kept.push_back(value);
    }
    return kept;
}

}  // namespace

json Firewall::_get_network_information() {
    json networks = {
        {"internal_networks", json::array()}, {"ports", json::array()}, {"internal_gateways", json::array()},
        {"connect_gateways", json::array()},  {"vpn", json::object()},  {"lo_networks", json::array()},
        {"edge_networks", json::array()}};
    json wan_networks = json::array();

    const json interfaces = rows_of(
        "SELECT `id`, `name`, `network`, `ip`, `edge_network`, `data` FROM `network_interfaces` WHERE "
        "`type`='tunnel' OR `type`='pf-tunnel' OR `type`='bridge' OR `type`='vlan'");
    const json wans = rows_of("SELECT `name`, `ip`, `data` FROM `network_interfaces` WHERE `type`='wan'");
    const json pppoes = rows_of("SELECT `name`, `ip`, `data` FROM `network_interfaces` WHERE `type`='pppoe'");

    add_uplinks(wan_networks, wans);
    add_uplinks(wan_networks, pppoes);
    for (const json& row : interfaces) add_interface(networks, row);

    const json vpn = _get_vpn_information();
    networks["ports"] = distinct(networks["ports"]);
    networks["vpn"] = vpn;

    try {
        for (const json& client : vpn["client_vpns"]) {
            const json master = client.value("master_interface", json(nullptr));
            json ssl_inspection = false;
            if (const auto path = config_file(master)) {
                const json config = read_json_file(*path);
                const json& data = required(config, "data", path->c_str());
                if (!data.is_string()) throw ValueError("the data of " + *path + " is not JSON text");
                ssl_inspection = get(json::parse(data.get_ref<const std::string&>()), "ssl_inspection", false,
                                     "an interface's data");
            }
            networks["internal_networks"].push_back(json{{"network", client.value("network", json(nullptr))},
                                                         {"id", master},
                                                         {"private_interface_ids", json::array()},
                                                         {"ssl_inspection", ssl_inspection}});
        }
    } catch (const std::exception& error) {
        log.error(std::string("Error occured while reading vpn interface informations. Err: ") + error.what(),
                  kDefiner);
    }

    json links = ha_links();
    json own = local_addresses(wan_networks, links);
    return json{{"networks", std::move(networks)},
                {"wan_networks", std::move(wan_networks)},
                {"ha_links", std::move(links)},
                {"local_addresses", std::move(own)}};
}

json Firewall::_get_vpn_information() {
    json information = {{"servers", json::array()}, {"client_vpns", json::array()}};
    for (const json& row : rows_of("SELECT * FROM `vpn`")) {
        information["servers"].push_back(
            json{{"interface_name", get(row, "interface_name", nullptr, "a vpn row")},
                 {"protocol", get(row, "protocol", nullptr, "a vpn row")},
                 {"port", get(row, "port", nullptr, "a vpn row")},
                 {"type", get(row, "vpn_type", nullptr, "a vpn row")}});
        if (get(row, "purpose", nullptr, "a vpn row") == "client")
            information["client_vpns"].push_back(
                json{{"network", get(row, "network", nullptr, "a vpn row")},
                     {"master_interface", get(row, "master_interface", nullptr, "a vpn row")}});
    }
    return information;
}

}  // namespace library::firewall::firewall
