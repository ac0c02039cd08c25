// LAN bridges: loading, the host bridge's commands, and its membership.

#include <set>

#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "platform/json_text.hpp"

namespace library::network::network {
namespace {

using detail::column;
using library::helper::helper::Helper;
using platform::json_text::truthy;

// Null stands for an interface the system reports no address for.
json mac_of(const std::string& name) {
    const auto found = Helper::get_interface_mac_from_system(name);
    return found ? json(*found) : json(nullptr);
}

}  // namespace

// Loads a bridge by id, without touching the host's configuration. With no single matching row the
// object still comes into being: `id` keeps the requested value, `exists` is not set here and the
// other fields keep their defaults, so callers test `exists` before relying on stored values.
Bridge::Bridge(const json& bridge_id) : log(detail::worker_tag()) {
    const json rows = detail::query(
        "SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'bridge'", json::array({bridge_id}));
    const json source = rows.size() == 1 ? rows[0] : json::object();
    if (rows.size() == 1) {
        exists = !source.empty();
        id = column(source, "id");
        name = detail::text_of(column(source, "name"));
        // Membership rows refer to the bridge by name, not by id, so the name has to be loaded
        // first.
        for (const auto& member : detail::query(
                 "SELECT `slave` FROM `network_slave_interfaces` WHERE `master` = %s", json::array({name})))
            slaves.push_back(detail::text_of(column(member, "slave")));
    } else {
        id = bridge_id;
    }
    if (!source.empty()) {
        type = column(source, "type");
        ip = column(source, "ip");
        mac = column(source, "mac");
        version = column(source, "version");
        netmask = column(source, "netmask");
        network = column(source, "network");
        gateway = column(source, "gateway");
        group = column(source, "group");
    }
    // The stored address wins; the host is asked only when the row has none.
    if (!truthy(mac)) mac = mac_of(name);
    const json data = column(source, "data");
    // The column holds a JSON text of its own. Null and empty text leave both fields at their
    // defaults, while malformed text makes the constructor throw.
    if (data.is_string() && !data.get_ref<const std::string&>().empty()) {
        const json document = json::parse(data.get<std::string>());
        if (truthy(document)) {
            if (!document.is_object())
                throw std::invalid_argument("the data of bridge " + name + " is no object");
            dhcp = document.value("dhcp", json::object());
            wifi_credentials = document.value("wifi_cred", json::array());
        }
    }
}

// Looks up the id and leaves the loading to the constructor. A name without exactly one row is
// passed on as a null id.
Bridge Bridge::named(const std::string& bridge_name) {
    const json rows =
        detail::query("SELECT `id` FROM `network_interfaces` WHERE `name` = %s AND `type` = 'bridge'",
                      json::array({bridge_name}));
    return Bridge(rows.size() == 1 ? column(rows[0], "id") : json(nullptr));
}

json Bridge::attributes() const {
    // The key is "static" but the member is `static_`, because the plain word is reserved in C++.
    return json{{"log_definer", log_definer},
                {"exists", exists},
                {"id", id},
                {"name", name},
                {"static", static_},
                {"type", type},
                {"ip", ip},
                {"mac", mac},
                {"version", version},
                {"netmask", netmask},
                {"network", network},
                {"gateway", gateway},
                {"group", group},
                {"slaves", slaves},
                {"dhcp", dhcp},
                {"wifi_credentials", wifi_credentials}};
}

bool Bridge::up() {
    return detail::ifupdown(log, "up", name, "Bridge.up").done;
}

bool Bridge::down() {
    return detail::ifupdown(log, "down", name, "Bridge.down").done;
}

bool Bridge::restart() {
    return detail::restart_link(*this, name);
}

// Adds the bridge on the host only; the database row is written by save(). A name that fails the
// word check returns false before any command is run.
bool Bridge::create() {
    const auto word = detail::checked_word(log, name, "Bridge.create()");
    if (!word) return false;
    const auto run = Helper::run_process("brctl addbr " + *word);
    if (!run.successful) {
        log.error(run.error.value_or(""), name + ".create()");
        return false;
    }
    log.info(name + " created", "bridge");
    // Read only now, because the interface has no address to report until brctl has created it.
    mac = mac_of(name);
    return true;
}

// Changes the object only; the value reaches the database with the next save().
void Bridge::set_dhcp_config(const json& dhcp_config) {
    dhcp = dhcp_config;
}

// Writes the row first, then binds the listed members that have another master, then configures
// the interfaces. The true result does not depend on the enslave() results.
bool Bridge::save() {
    log.debug("bridge configuration is being saved", log_definer);
    // Both values share one column, as {"dhcp": ..., "wifi_cred": ...}, the keys the constructor
    // reads back. An empty dhcp stores null instead of a document.
    const json data =
        truthy(dhcp)
            ? json(platform::json_text::compact(json{{"dhcp", dhcp}, {"wifi_cred", wifi_credentials}}))
            : json(nullptr);
    detail::upsert_lan_row({id, name, version, type, static_ ? "true" : "false", mac, ip, network, gateway,
                            group, data, netmask});
    // The set drops repeated names. Each member's master is loaded afresh, so ports already bound
    // to this bridge are skipped and not taken down and up again.
    for (const auto& member : std::set<std::string>(slaves.begin(), slaves.end()))
        if (Interface(member).master != name) enslave(member);
    configure_interfaces();
    log.debug(name + " saved.", "bridge");
    return true;
}

// Moves a port to this bridge: release from the old master, bind on the host, record in the
// database, then cycle the port. Both names are checked before anything changes, since they become
// words of a shell command. The `slaves` list is not updated in this method.
bool Bridge::enslave(const std::string& interface_name) {
    const auto bridge_word = detail::checked_word(log, name, "Bridge.enslave");
    const auto member_word = detail::checked_word(log, interface_name, "Bridge.enslave");
    if (!bridge_word || !member_word) return false;
    const std::string definer = name + ".enslave(" + interface_name + ")";
    Interface member(interface_name);
    // Returning here makes a repeated call harmless: no command is run and the link is not
    // interrupted.
    if (member.master == name) return true;
    // A port can sit in one bridge at a time, so brctl would refuse it while the former master
    // still holds it.
    if (!member.liberate()) {
        log.error("FAILED TO LIBERATE " + interface_name + " FROM PREVIOUS MASTER " + member.master, definer);
        return false;
    }
    const auto run = Helper::run_process("brctl addif " + *bridge_word + " " + *member_word);
    const std::string error = run.error.value_or("");
    // Two brctl failures count as success, so the membership is still recorded: a port reported as
    // already a member, and "Operation not supported". Any other error returns before the database
    // is touched.
    const bool done = run.successful || error.find("Operation not supported") != std::string::npos ||
                      error.find("already a member") != std::string::npos;
    if (!done) {
        log.error(error, definer);
        return false;
    }
    member.master = name;
    // An existing row with the same key is rewritten to this pair instead of raising a
    // duplicate-key error.
    detail::execute(
        "INSERT INTO `network_slave_interfaces` (`master`, `slave`) VALUES (%s, %s) "
        "ON DUPLICATE KEY UPDATE `master` = %s, `slave` = %s",
        json::array({name, interface_name, name, interface_name}));
    member.save();
    configure_interfaces();
    // The results of down() and up() are dropped: the return value tells whether the port was
    // bound, not whether its link came up.
    member.down();
    member.up();
    return true;
}

// Releases a port on the host first and deletes its row afterwards, so a refused brctl call leaves
// the record matching the host. Like enslave(), it does not update `slaves`.
bool Bridge::liberate(const std::string& interface_name) {
    const auto bridge_word = detail::checked_word(log, name, "Bridge.liberate");
    const auto member_word = detail::checked_word(log, interface_name, "Bridge.liberate");
    if (!bridge_word || !member_word) return false;
    Interface member(interface_name);
    // Without this check a call on the wrong bridge would run delif for a port this bridge does
    // not hold.
    if (member.master != name) {
        log.error("Given interface " + interface_name + " is not a slave of this bridge " + name,
                  name + ".liberate(" + interface_name + ")");
        return false;
    }
    const auto run = Helper::run_process("brctl delif " + *bridge_word + " " + *member_word);
    if (!run.successful) {
        // A port or bridge the host no longer has binds nothing: its row would
        // keep the port out of every bridge for good, so it counts as released.
        if (interface_listed(name) && interface_listed(interface_name)) {
            log.error(run.error.value_or(""), name + ".liberate()");
            return false;
        }
        log.warn(run.error.value_or("") + " (" + interface_name + " or " + name + " is gone)",
                 name + ".liberate()");
    }
    log.info("Liberated " + interface_name, "bridgde.liberate");
    detail::execute("DELETE FROM `network_slave_interfaces` WHERE `master` = %s AND `slave` = %s",
                    json::array({name, interface_name}));
    log.info("Deleted libreated interface " + interface_name + " bound from db", "bridge.liberate");
    configure_interfaces();
    return true;
}

// Takes the bridge down in dependency order: members, link, host bridge, database rows, DHCP
// configuration. A member that cannot be released only causes a warning and does not stop the
// deletion.
bool Bridge::destroy() {
    const auto bridge_word = detail::checked_word(log, name, "Bridge.destroy");
    if (!bridge_word) return false;
    // The members come from the database rather than from `slaves`, which may be out of date since
    // this object was loaded.
    const json members = detail::query("SELECT `slave` FROM `network_slave_interfaces` WHERE `master` = %s",
                                       json::array({name}));
    for (const auto& row : members) {
        const std::string member = detail::text_of(column(row, "slave"));
        if (!liberate(member))
            log.warn("Failed to Liberate " + member + " from master " + name, name + ".destroy");
    }
    // brctl refuses to delete a bridge that is still up. The result is not needed here, because
    // the delbr call and the check after it decide the outcome.
    down();
    const auto run = Helper::run_process("brctl delbr " + *bridge_word);
    // The row goes only with the host bridge: one the host no longer has
    // (lowering it may have removed it) counts as deleted.
    if (!run.successful && interface_listed(name)) {
        log.error("BRCTL Failed to delete bridge " + name + " due to " + run.error.value_or(""),
                  name + ".destroy");
        return false;
    }
    // Rows of members that stayed go with the bridge: a row under a master
    // that no longer exists would keep its port out of every bridge.
    detail::execute("DELETE FROM `network_slave_interfaces` WHERE `master` = %s", json::array({name}));
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    // The DHCP server would go on serving the deleted bridge's subnet.
    if (detail::regenerate_lan_configuration()) return true;
    // False here does not mean that the bridge survived: the host bridge and its rows are already
    // gone, and only the DHCP step failed.
    log.error("Bridge " + name + " deleted, but the DHCP server was not reprogrammed", name + ".destroy");
    return false;
}

}  // namespace library::network::network
