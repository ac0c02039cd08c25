// High-availability link ports: the row of type "haport", the HA link record
// and the link sets in the `ha` Redis pool, and the port's master.

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network {
namespace {

using detail::column;
using library::database::kvlink::RedisClient;
using library::helper::helper::Helper;
using platform::json_text::truthy;

// Set, for the members of `data`: neither null nor the empty text.
bool is_set(const json& value) {
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// The group number: an integer from 0 to 205 (or the decimal text of one);
// none counts as 0. Beyond 205 the group address would leave its block.
long long group_number(const json& group_id) {
    if (!is_set(group_id)) return 0;
    const auto value = library::network::checks::whole_number(group_id, 0, 205);
    if (!value)
        throw std::invalid_argument("the HA group id " + library::helper::logger::text_form(group_id) +
                                    " is no integer from 0 to 205");
    return *value;
}

bool run(Log& log, const std::vector<std::string>& argv) {
    const auto result = platform::process::run_args(argv, 30);
    if (!result.timed_out && result.status == 0) return true;
    log.error(result.err, "HAPort.ha_peers");
    return false;
}

// The address set the static firewall rules let HA traffic in by (the
// conntrackd sync channel and the heartbeat service on port 8082): each HA
// link's partner address on that link, and nothing else.
// Rebuilt whole from the link records and swapped in at once.
void refresh_ha_peers(Log& log, library::database::kvlink::RedisObject& redis) {
    const json names = redis.execute_command({"SMEMBERS", "s_links"});
    std::vector<std::string> members;
    if (names.is_array())
        for (const json& link : names) {
            if (!library::network::checks::is_interface_name(link)) continue;
            json pair;
            try {
                pair = redis.json_get(link.get<std::string>(), "pair_ip");
            } catch (const library::database::kvlink::ResponseError&) {
                continue;  // a record without a partner
            }
            const auto address = library::network::checks::address(pair, 4);
            if (address) members.push_back(*address + "," + link.get<std::string>());
        }
    const std::string next = "ha_peers_next";
    if (!run(log, {"ipset", "-exist", "create", "ha_peers", "hash:net,iface", "family", "inet"}) ||
        !run(log, {"ipset", "-exist", "create", next, "hash:net,iface", "family", "inet"}) ||
        !run(log, {"ipset", "flush", next}))
        return;
    for (const auto& member : members)
        if (!run(log, {"ipset", "-exist", "add", next, member})) return;
    if (run(log, {"ipset", "swap", next, "ha_peers"})) run(log, {"ipset", "destroy", next});
}

// The text an id is stored as in `s_link_ids`.
std::string id_text(const json& id) {
    return id.is_string() ? id.get<std::string>() : platform::json_text::compact(id);
}

// The other names in `s_links` whose record holds `id`: the names a port
// saved again under another name was saved under before.
std::vector<std::string> former_names(library::database::kvlink::RedisObject& redis, const json& id,
                                      const std::string& port) {
    std::vector<std::string> names;
    if (id.is_null()) return names;
    const json links = redis.execute_command({"SMEMBERS", "s_links"});
    if (!links.is_array()) return names;
    for (const json& link : links) {
        if (!link.is_string() || link == port) continue;
        json record;
        try {
            record = redis.json_get(link.get<std::string>());
        } catch (const library::database::kvlink::ResponseError&) {
            continue;  // not a link record this port could have written
        }
        if (record.is_object() && record.contains("id") && !record["id"].is_null() &&
            id_text(record["id"]) == id_text(id))
            names.push_back(link.get<std::string>());
    }
    return names;
}

}  // namespace

HAPort::HAPort(const json& name_argument, const json& interface_id) : log(detail::worker_tag()) {
    json row = json::object();
    if (truthy(name_argument) || truthy(interface_id)) {
        const bool by_name = truthy(name_argument);
        const json rows = detail::query(
            by_name ? "SELECT * FROM `network_interfaces` WHERE `name` = %s AND `type` = 'haport'"
                    : "SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'haport'",
            json::array({by_name ? name_argument : interface_id}));
        if (rows.empty())
            throw std::out_of_range("no HA port row for " + library::helper::logger::text_form(
                                                                by_name ? name_argument : interface_id));
        if (rows[0].is_object()) row = rows[0];
    }
    exists = !row.empty();
    id = column(row, "id");
    name = row.contains("name") ? row["name"] : name_argument;
    if (row.contains("version")) version = row["version"];
    if (row.contains("type")) type = row["type"];
    mac = column(row, "mac");
    if (!truthy(mac)) {
        const auto found = truthy(name) ? Helper::get_interface_mac_from_system(detail::text_of(name))
                                        : std::optional<std::string>("");
        mac = found ? json(*found) : json(nullptr);
    }
    ip = column(row, "ip");
    const json data = column(row, "data");
    if (truthy(data)) {
        const json document = json::parse(detail::text_of(data));
        if (truthy(document)) {
            if (!document.is_object())
                throw std::invalid_argument("the data of HA port " + detail::text_of(name) + " is no object");
            pair_ip = column(document, "pair_ip");
            priority = column(document, "priority");
            group_id = column(document, "group_id");
        }
    }
}

std::string HAPort::multicast_ip(long long group) {
    return "225.0.0." + std::to_string(group + 50);
}

json HAPort::attribute_listing() const {
    return json{
        {"exists", exists}, {"id", id}, {"name", name},       {"version", version},   {"type", type},
        {"mac", mac},       {"ip", ip}, {"pair_ip", pair_ip}, {"priority", priority}, {"group_id", group_id},
        {"master", master}};
}

bool HAPort::save() {
    if (!truthy(name)) {
        log.error("Save function called on interface instance with no name:: " +
                      library::helper::logger::text_form(attribute_listing()),
                  "Interface.save");
        return false;
    }
    // The name is the port's ifup name and netplug's: refuse a bad one before
    // it is stored anywhere.
    if (!library::network::checks::is_interface_name(name)) {
        log.error("Invalid interface name " + platform::json_text::compact(name), "Interface.save");
        return false;
    }
    const long long group = group_number(group_id);
    // Stored and written as the number it is, never as the text it came as.
    if (is_set(group_id)) group_id = group;
    const std::string port = name.get<std::string>();

    // Keeps the group with the row whenever any of the three is set, so a
    // port without a partner or with priority 0 keeps its link group.
    const json data = is_set(pair_ip) || is_set(priority) || is_set(group_id)
                          ? json(platform::json_text::compact(
                                json{{"pair_ip", pair_ip}, {"priority", priority}, {"group_id", group_id}}))
                          : json(nullptr);

    if (truthy(master)) {
        const json recorded = detail::query(
            "SELECT `master` FROM `network_slave_interfaces` WHERE `slave` = %s", json::array({port}));
        if (recorded.size() == 1) {
            const json recorded_master = column(recorded[0], "master");
            if (recorded_master != master) {
                // Released from the master it is recorded under, not from the
                // one it is meant to have.
                const json wanted = master;
                master = recorded_master;
                if (!liberate()) master = wanted;
            }
        }
    }

    using Column = detail::RowColumn;
    detail::upsert_interface_row({{"id", id},
                                  {"name", name, Column::OnUpdate::kept},
                                  {"version", version},
                                  {"type", type},
                                  {"mac", mac},
                                  {"ip", ip},
                                  {"data", data}});
    // A new port gets its id from the table: read it back, so that the link
    // record and the id set name the row.
    if (id.is_null()) {
        const json rows =
            detail::query("SELECT `id` FROM `network_interfaces` WHERE `name` = %s AND `type` = 'haport'",
                          json::array({port}));
        if (rows.size() == 1) id = column(rows[0], "id");
    }

    const json record = {{"id", id},
                         {"ip", ip},
                         {"pair_ip", pair_ip},
                         {"group_id", group_id},
                         {"conntrack_id", group + 3780},
                         {"multicast_ip", multicast_ip(group)},
                         {"priority", priority},
                         {"heartbeat", 1},
                         {"keepalive", 1},
                         {"hb_fail_count", 0},
                         {"ka_fail_count", 0}};
    auto redis = RedisClient("ha").connection();
    const auto former = former_names(redis, id, port);
    redis.json_set(port, ".", record);
    redis.execute_command({"SADD", "s_links", port});
    redis.execute_command({"SADD", "s_link_ids", id_text(id)});
    // Saved under another name: the old name's record and place in the set
    // go, and with them its partner's way in.
    for (const auto& name : former) {
        redis.execute_command({"SREM", "s_links", name});
        redis.del({name});
    }
    refresh_ha_peers(log, redis);

    configure_interfaces();
    configure_netplug();
    down();
    up();
    return true;
}

bool HAPort::up() {
    const std::string port = detail::text_of(name);
    return detail::ifupdown(log, "up", port, port + ".up").done;
}

bool HAPort::down() {
    const std::string port = detail::text_of(name);
    return detail::ifupdown(log, "down", port, port + ".down").done;
}

bool HAPort::restart() {
    return detail::restart_link(*this, detail::text_of(name));
}

bool HAPort::liberate() {
    if (!truthy(master)) return true;
    const std::string port = detail::text_of(name);
    const json types =
        detail::query("SELECT `type` FROM `network_interfaces` WHERE `name` = %s", json::array({master}));
    if (types.size() != 1) {
        log.error(port + " Master interface " + library::helper::logger::text_form(master) +
                      " not under bridge or bond list",
                  port + ".liberate");
        return false;
    }
    const json master_type = column(types[0], "type");
    down();
    if (detail::is_text(master_type, InterfaceTypes::bridge))
        Bridge::named(detail::text_of(master)).liberate(port);
    if (!up()) return false;
    master = nullptr;
    save();
    configure_interfaces();
    return true;
}

}  // namespace library::network::network
