// High-availability link ports: the row of type "haport", the HA link record
// and the link sets in the `ha` Redis pool, and the port's master.

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "platform/json_text.hpp"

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
    std::optional<long long> value;
    if (group_id.is_number_integer() || group_id.is_number_unsigned()) value = group_id.get<long long>();
    if (group_id.is_string()) value = detail::decimal(group_id.get<std::string>());
    if (!value || *value < 0 || *value > 205)
        throw std::invalid_argument("the HA group id " + library::helper::logger::text_form(group_id) +
                                    " is no integer from 0 to 205");
    return *value;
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
    if (!name.is_string() || !library::helper::helper::is_interface_name(name.get<std::string>())) {
        log.error("Invalid interface name " + platform::json_text::compact(name), "Interface.save");
        return false;
    }
    const long long group = group_number(group_id);
    const std::string port = name.get<std::string>();

    // Keeps the group with the row whenever any of the three is set, so a
    // port without a partner or with priority 0 keeps its link group.
    const json data = is_set(pair_ip) || is_set(priority) || is_set(group_id)
                          ? json(platform::json_text::compact(
                                json{{"pair_ip", pair_ip}, {"priority", priority}, {"group_id", group_id}}))
                          : json(nullptr);
    const json row_values = json::array({id, name, version, type, mac, ip, data});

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

    detail::execute(
        "INSERT INTO `network_interfaces` (`id`, `name`, `version`, `type`, `mac`, `ip`, `data`) "
        "VALUES (%s, %s, %s, %s, %s, %s, %s) "
        "ON DUPLICATE KEY UPDATE `id` = %s, `version` = %s, `type` = %s, `mac` = %s, `ip` = %s, `data` = %s",
        json::array({row_values[0], row_values[1], row_values[2], row_values[3], row_values[4], row_values[5],
                     row_values[6], row_values[0], row_values[2], row_values[3], row_values[4], row_values[5],
                     row_values[6]}));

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
    redis.json_set(port, ".", record);
    redis.execute_command({"SADD", "s_links", port});
    redis.execute_command(
        {"SADD", "s_link_ids", id.is_string() ? id.get<std::string>() : platform::json_text::compact(id)});

    configure_interfaces();
    configure_netplug();
    down();
    up();
    return true;
}

bool HAPort::up() {
    const std::string port = detail::text_of(name);
    const auto word = detail::checked_word(log, port, port + ".up");
    if (!word) return false;
    const auto run = Helper::run_process("ifup " + *word);
    if (run.successful) return true;
    log.error(run.error.value_or(""), port + ".up");
    return false;
}

bool HAPort::down() {
    const std::string port = detail::text_of(name);
    const auto word = detail::checked_word(log, port, port + ".down");
    if (!word) return false;
    const auto run = Helper::run_process("ifdown " + *word);
    if (run.successful) return true;
    log.error(run.error.value_or(""), port + ".down");
    return false;
}

bool HAPort::restart() {
    if (down()) wait_for_down(detail::text_of(name));
    return up();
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
