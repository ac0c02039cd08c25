#include "module/network.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "library/network/interface_config.hpp"
#include "library/network/network.hpp"
#include "library/network/wan.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"

namespace module::network {

namespace net = library::network::network;

namespace {

constexpr mode_t kRecordMode = 0600;
// Larger than any record the cloud sends; a larger file is not kept to be put
// back.
constexpr std::size_t kMostRecordBytes = 16 * 1024 * 1024;

// The record file as it was before an upsert, so a refused upsert leaves it
// so: its bytes, or nothing when there was none. Unknown (no way back) when
// it could not be read as a plain file.
struct RecordBefore {
    bool known = false;
    std::optional<std::string> content;
};

RecordBefore record_before(const json& id) {
    try {
        return {true, platform::apply::read_unfollowed(net::interface_config_path(id), kMostRecordBytes)};
    } catch (const std::system_error&) {
        return {};
    }
}

void put_back(const json& id, const RecordBefore& before) {
    if (!before.known) return;
    const auto path = net::interface_config_path(id);
    if (before.content)
        platform::apply::replace_file(path, *before.content, kRecordMode);
    else
        std::filesystem::remove(path);
}

}  // namespace

bool Network::set_private_interface_configuration(const json& interface_id, const json& results) {
    const auto id = net::interface_config_id(interface_id);
    if (!id)
        throw net::InvalidInterfaceId("no interface file for the interface id " +
                                      platform::json_text::compact(interface_id));
    if (!results.is_object())
        throw std::invalid_argument("the interface configuration is no map: " +
                                    platform::json_text::compact(results));
    json config = results;
    config["id"] = *id;
    // The cloud's record holds the tunnels' private keys and pre-shared keys
    // and the uplinks' passwords: owner-only from its creation, and an older
    // file readable by others is corrected by this write.
    net::write_interface_config(*id, config, kRecordMode);
    return true;
}

namespace {

// The start of a value for an error text: records may hold credentials, so
// only the id and type are ever named in full.
std::string shown(const json& value) {
    const std::string text = platform::json_text::compact(value);
    return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

void require(bool done, const std::string& step) {
    if (!done) throw StepFailed(step + " failed");
}

// The record's `data` member as a map (a stored row keeps it as JSON text).
json data_of(const json& record) {
    const json data = record.value("data", json());
    if (data.is_object()) return data;
    if (data.is_string()) {
        json parsed = json::parse(data.get<std::string>(), nullptr, false);
        if (parsed.is_object()) return parsed;
    }
    return json::object();
}

// Sets `target` from the record's member `key`, else from its data's.
void take(json& target, const json& record, const json& data, const char* key) {
    if (record.contains(key))
        target = record[key];
    else if (data.contains(key))
        target = data[key];
}

bool is_gre_bridge_name(const json& name) {
    return name.is_string() && name.get<std::string>().find("gre") != std::string::npos;
}

bool upsert_gre_bridge(const json& record) {
    net::GREBridge bridge(record["id"]);
    const json data = data_of(record);
    take(bridge.name, record, data, "name");
    take(bridge.ip, record, data, "ip");
    take(bridge.network, record, data, "network");
    take(bridge.gateway, record, data, "gateway");
    take(bridge.netmask, record, data, "netmask");
    take(bridge.edge, record, data, "edge");
    take(bridge.first_assignable_ip, record, data, "first_assignable_ip");
    take(bridge.last_assignable_ip, record, data, "last_assignable_ip");
    take(bridge.ssl_inspection, record, data, "ssl_inspection");
    take(bridge.lease_validity, record, data, "lease_validity");
    take(bridge.local_ip, record, data, "local_ip");
    take(bridge.remote_ip, record, data, "remote_ip");
    return bridge.save();
}

bool upsert_haport(const json& record) {
    std::optional<net::HAPort> port;
    try {
        port.emplace(nullptr, record["id"]);
    } catch (const std::out_of_range&) {
        port.emplace();  // a new port
        port->id = record["id"];
    }
    const json data = data_of(record);
    for (const auto& [key, target] :
         {std::pair{"name", &port->name}, std::pair{"version", &port->version}, std::pair{"mac", &port->mac},
          std::pair{"ip", &port->ip}, std::pair{"pair_ip", &port->pair_ip},
          std::pair{"priority", &port->priority}, std::pair{"group_id", &port->group_id},
          std::pair{"master", &port->master}})
        take(*target, record, data, key);
    return port->save();
}

void upsert_wan(const json& record) {
    net::WAN uplink(record["id"]);
    const bool existed = uplink.exists;
    const json data = data_of(record);
    for (const auto& [key, target] :
         {std::pair{"name", &uplink.name}, std::pair{"parent", &uplink.parent},
          std::pair{"vlan_id", &uplink.vlan_id}, std::pair{"alias", &uplink.alias},
          std::pair{"static", &uplink.static_}, std::pair{"version", &uplink.version},
          std::pair{"mac", &uplink.mac}, std::pair{"ip", &uplink.ip}, std::pair{"netmask", &uplink.netmask},
          std::pair{"network", &uplink.network}, std::pair{"gateway", &uplink.gateway},
          std::pair{"group", &uplink.group}, std::pair{"mptcp_mode", &uplink.mptcp_mode},
          std::pair{"routing_mark", &uplink.routing_mark},
          std::pair{"is_default_route", &uplink.is_default_route}, std::pair{"mtu", &uplink.mtu}})
        take(*target, record, data, key);
    require(uplink.save(), "saving the uplink " + shown(uplink.name));
    if (!existed) require(uplink.refresh(), "bringing up the uplink " + shown(uplink.name));
}

void upsert_pppoe(const json& record) {
    net::PPPOE uplink(record["id"]);
    const bool existed = uplink.exists;
    const json data = data_of(record);
    for (const auto& [key, target] :
         {std::pair{"name", &uplink.name}, std::pair{"version", &uplink.version},
          std::pair{"mac", &uplink.mac}, std::pair{"group", &uplink.group},
          std::pair{"mptcp_mode", &uplink.mptcp_mode}, std::pair{"mtu", &uplink.mtu},
          std::pair{"routing_mark", &uplink.routing_mark}, std::pair{"username", &uplink.username},
          std::pair{"password", &uplink.password}, std::pair{"vlan_id", &uplink.vlan_id},
          std::pair{"physical_interface", &uplink.physical_interface}})
        take(*target, record, data, key);
    require(uplink.save(), "saving the PPPoE uplink " + shown(uplink.name));
    if (!existed) require(uplink.up(), "bringing up the PPPoE uplink " + shown(uplink.name));
}

// A site tunnel from the record: the row's columns from the record itself,
// the rest from its `data` (where `public_key` and `private_key` are the
// edge's keys). What the record does not carry keeps its stored value.
void upsert_tunnel(const json& record, const std::string& type) {
    net::Tunnel tunnel(record["id"]);
    tunnel.type = type;
    for (const auto& [key, target] :
         {std::pair{"name", &tunnel.name}, std::pair{"version", &tunnel.version}, std::pair{"ip", &tunnel.ip},
          std::pair{"mac", &tunnel.mac}, std::pair{"netmask", &tunnel.netmask},
          std::pair{"network", &tunnel.network}, std::pair{"gateway", &tunnel.gateway},
          std::pair{"group", &tunnel.group}, std::pair{"edge_network", &tunnel.edge_network},
          std::pair{"edge_node_id", &tunnel.edge_node_id}, std::pair{"public_key", &tunnel.public_key},
          std::pair{"private_key", &tunnel.private_key}})
        if (record.contains(key)) *target = record[key];
    const json data = data_of(record);
    for (const auto& [key, target] :
         {std::pair{"private_interfaces", &tunnel.private_interfaces},
          std::pair{"branch_ip", &tunnel.branch_ip}, std::pair{"auth_type", &tunnel.auth_type},
          std::pair{"auth_method", &tunnel.auth_method}, std::pair{"secret", &tunnel.secret},
          std::pair{"port", &tunnel.port}, std::pair{"key", &tunnel.key},
          std::pair{"private_key", &tunnel.client_private_key},
          std::pair{"public_key", &tunnel.client_public_key}, std::pair{"remote_net", &tunnel.remote_net},
          std::pair{"local_net", &tunnel.local_net}, std::pair{"edge_networks", &tunnel.edge_networks}})
        if (data.contains(key)) *target = data[key];
    // A list the record carries is stored as it is, an empty one included.
    require(tunnel.save(true, tunnel.edge_networks), "saving the tunnel " + shown(tunnel.name));
}

// The tunnel's destroy; the name of the step when it reported failure. A
// false destroy has removed the tunnel all the same (only a regeneration
// failed), so the caller still finishes the removal before it raises.
std::optional<std::string> delete_tunnel(const json& id) {
    net::Tunnel tunnel(id);
    if (!tunnel.exists) throw std::invalid_argument("no site tunnel of the id " + shown(id));
    if (tunnel.destroy()) return std::nullopt;
    return "removing the tunnel " + shown(tunnel.name);
}

// A bridge or VLAN delete that answered false: raised at once while its row
// is still there; once the row is gone only a regeneration failed (the DHCP
// server kept the deleted subnet), so the caller finishes the removal first
// and then raises with the step.
std::string removal_failure(bool still_there, const std::string& step) {
    require(!still_there, step);
    return step + " (the DHCP server was not reprogrammed)";
}

const std::vector<std::string>& upsert_types() {
    static const std::vector<std::string> types = {"bridge", "vlan",   "haport", "wan",
                                                   "pppoe",  "branch", "tunnel", "pf-tunnel"};
    return types;
}
const std::vector<std::string>& delete_types() {
    static const std::vector<std::string> types = {"bridge", "vlan", "wan", "pppoe", "tunnel", "pf-tunnel"};
    return types;
}

std::string checked_type(const json& record, const std::vector<std::string>& known, const char* what) {
    const json type = record.value("type", json());
    if (type.is_string())
        for (const auto& name : known)
            if (type == name) return name;
    throw std::invalid_argument(std::string("no ") + what + " of a private interface of type " + shown(type));
}

void refresh_site_set() {
    require(net::create_controller_site_ipset(), "applying the site address set");
}

}  // namespace

json private_interface_record(const json& kwargs) {
    const json* data = nullptr;
    if (kwargs.is_object() && kwargs.contains("payload") && kwargs["payload"].is_object() &&
        kwargs["payload"].contains("data"))
        data = &kwargs["payload"]["data"];
    if (!data) throw std::invalid_argument("the event carries no private interface record");
    json record = *data;
    if (record.is_string()) {
        record = json::parse(data->get<std::string>(), nullptr, false);
        if (record.is_discarded()) throw std::invalid_argument("the private interface record is not JSON");
    }
    if (!record.is_object()) throw std::invalid_argument("the private interface record is no map");
    const auto id = net::interface_config_id(record.value("id", json()));
    if (!id)
        throw std::invalid_argument("the private interface record names no interface: id " +
                                    shown(record.value("id", json())));
    record["id"] = *id;
    return record;
}

namespace {

// The interface step of an upsert, by the record's type.
void upsert_interface(const json& record, const std::string& type) {
    if (type == "bridge") {
        if (is_gre_bridge_name(record.value("name", json())))
            require(upsert_gre_bridge(record), "saving the GRE bridge " + shown(record["name"]));
        else
            require(net::upsert_bridge(record), "saving the bridge " + shown(record.value("name", json())));
    } else if (type == "vlan") {
        require(net::upsert_vlan(record), "saving the VLAN " + shown(record.value("name", json())));
    } else if (type == "haport") {
        require(upsert_haport(record), "saving the HA port " + shown(record.value("name", json())));
    } else if (type == "wan") {
        upsert_wan(record);
    } else if (type == "pppoe") {
        upsert_pppoe(record);
    } else if (type == "tunnel" || type == "pf-tunnel") {
        upsert_tunnel(record, type);
    } else {  // branch
        require(net::create_edge_site_ipset(record), "applying the branch site's address set");
    }
}

}  // namespace

json Network::upsert_private_network(json& kwargs) {
    const json record = private_interface_record(kwargs);
    const std::string type = checked_type(record, upsert_types(), "upsert");
    const RecordBefore before = record_before(record["id"]);
    set_private_interface_configuration(record["id"], record);
    try {
        upsert_interface(record, type);
    } catch (...) {
        // A refused interface leaves the record file as it found it.
        try {
            put_back(record["id"], before);
        } catch (const std::exception&) {
            // The refusal itself is what the caller must hear.
        }
        throw;
    }
    refresh_site_set();
    return true;
}

json Network::delete_private_network(json& kwargs) {
    const json record = private_interface_record(kwargs);
    const std::string type = checked_type(record, delete_types(), "removal");
    const json& id = record["id"];
    std::optional<std::string> failed_step;
    if (type == "bridge") {
        net::GREBridge gre(id);
        if (gre.exist && is_gre_bridge_name(gre.name))
            require(gre.delete_(), "removing the GRE bridge " + shown(gre.name));
        else if (!net::delete_bridge(id))
            failed_step = removal_failure(net::Bridge(id).exists, "removing the bridge " + shown(id));
    } else if (type == "vlan") {
        if (!net::delete_vlan(id))
            failed_step = removal_failure(net::Vlan(id).exists, "removing the VLAN " + shown(id));
    } else if (type == "wan") {
        net::WAN(id).destroy();
    } else if (type == "pppoe") {
        require(net::PPPOE(id).destroy(), "removing the PPPoE uplink " + shown(id));
    } else {  // tunnel, pf-tunnel
        failed_step = delete_tunnel(id);
    }
    std::filesystem::remove(net::interface_config_path(id));
    refresh_site_set();
    if (failed_step) require(false, *failed_step);
    return true;
}

json Network::rebuild(json&) {
    net::configure_interfaces();
    net::configure_netplug();
    for (auto& uplink : net::get_wans()) {
        std::visit(
            [](auto& link) {
                if (link.routing_mark.is_null()) return;
                require(link.create_routing_table(), "writing the routing table of " + shown(link.name));
            },
            uplink);
    }
    refresh_site_set();
    const auto [dhcp, dns] = net::prepare_dhcp_dns_config();
    // A LAN left out of DHCP holds back neither the other LANs nor DNS; the
    // answer names it once the rest is in force.
    std::string dhcp_not_applied;
    const bool dhcp_done = net::configure_dhcp(dhcp, &dhcp_not_applied);
    const bool dns_done = net::configure_dns(dns);
    net::configure_arp();
    if (!dhcp_done) throw StepFailed("DHCP was not fully applied: " + dhcp_not_applied);
    require(dns_done, "configuring DNS");
    return true;
}

}  // namespace module::network
