// VLAN sub-interfaces: the row of type "vlan", the 802.1Q link on the host
// and its address.

#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network {
namespace {

using detail::column;
namespace checks = library::network::checks;
using library::helper::helper::Helper;
using platform::json_text::truthy;

// A value as one shell word (null as the empty word).
std::string word(const json& value) {
    // Text is quoted as it stands, because its JSON form would bring its own quotation marks into
    // the command. Null still yields a word, so the arguments after it keep their places.
    if (value.is_string()) return platform::process::shell_quote(value.get<std::string>());
    if (value.is_null()) return "''";
    return platform::process::shell_quote(platform::json_text::compact(value));
}

}  // namespace

Vlan::Vlan(const json& vlan_id_argument) : log(detail::worker_tag()) {
    const json rows = detail::query("SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'vlan'",
                                    json::array({vlan_id_argument}));
    const json row = !rows.empty() && rows[0].is_object() ? rows[0] : json::object();
    exists = !row.empty();
    // The row's id comes first, then the argument; an argument that counts as empty leaves the id
    // null.
    id = row.contains("id") ? row["id"] : (truthy(vlan_id_argument) ? vlan_id_argument : json(nullptr));
    name = column(row, "name");
    // Parent and number are not read from columns but taken out of the name: "eth1.20" gives
    // parent "eth1" and number 20.
    if (truthy(name)) {
        const std::string text = name_text();
        const auto dot = text.find('.');
        parent = std::string(platform::json_text::trimmed(std::string_view(text).substr(0, dot)));
        const std::string rest = dot == std::string::npos ? std::string() : text.substr(dot + 1);
        // Only the part between the first and second dot is the number, so "eth1.20.5" gives 20. A
        // name without a dot leaves `rest` empty and is refused below.
        const auto value = checks::loose_integer(rest.substr(0, rest.find('.')));
        if (dot == std::string::npos || !value)
            throw std::invalid_argument("the stored VLAN name " + text + " carries no VLAN number");
        vlan_id = *value;
    }
    if (!row.empty()) {
        ip = column(row, "ip");
        mac = column(row, "mac");
        version = column(row, "version");
        netmask = column(row, "netmask");
        network = column(row, "network");
        gateway = column(row, "gateway");
        group = column(row, "group");
    }
    // The host is asked only when the row has no MAC and there is a name to ask for.
    if (!truthy(mac) && truthy(name)) {
        const auto found = Helper::get_interface_mac_from_system(name_text());
        mac = found ? json(*found) : json(nullptr);
    }
    const json data = column(row, "data");
    if (data.is_string() && !data.get_ref<const std::string&>().empty()) {
        const json document = json::parse(data.get<std::string>());
        if (truthy(document)) {
            if (!document.is_object())
                throw std::invalid_argument("the data of VLAN " + name_text() + " is no object");
            dhcp = column(document, "dhcp");
            // A document without the key gives an empty list, while no document at all leaves the
            // member unset. `attributes` shows the difference by leaving the key out.
            wifi_credentials = document.value("wifi_cred", json::array());
        }
    }
}

std::string Vlan::name_text() const {
    return detail::text_of(name);
}

json Vlan::attributes() const {
    json record = {{"exists", exists},   {"id", id},           {"name", name},       {"parent", parent},
                   {"vlan_id", vlan_id}, {"static", static_},  {"type", type},       {"ip", ip},
                   {"mac", mac},         {"version", version}, {"netmask", netmask}, {"network", network},
                   {"gateway", gateway}, {"group", group},     {"dhcp", dhcp}};
    if (wifi_credentials) record["wifi_credentials"] = *wifi_credentials;
    return record;
}

std::optional<bool> Vlan::save() {
    // No value, as opposed to false, tells the caller that there was no name and nothing was
    // stored.
    if (!truthy(name)) return std::nullopt;
    const json data = platform::json_text::compact(json{{"dhcp", dhcp}});
    // The values carry no column names here, so their order must stay as it is.
    detail::upsert_lan_row({id, name, version, type, static_ ? "true" : "false", mac, ip, network, gateway,
                            group, data, netmask});
    configure_interfaces();
    return true;
}

bool Vlan::up() {
    return detail::ifupdown(log, "up", name_text(), name_text() + ".up", "exists").done;
}

bool Vlan::down() {
    return detail::ifupdown(log, "down", name_text(), name_text() + ".down").done;
}

bool Vlan::restart() {
    return detail::restart_link(*this, name_text());
}

bool Vlan::create() {
    const std::string definer = name_text() + ".create()";
    const auto parent_word = detail::checked_word(log, detail::text_of(parent), definer);
    if (!parent_word || !vlan_id.is_number_integer()) {
        if (parent_word) log.error("No VLAN number to create " + name_text() + " with", definer);
        return false;
    }
    // The link is named from parent and number, but the MAC lookup and the address below go by
    // `name`. Both must give the same text, as "eth1" with 20 and "eth1.20" do.
    const std::string number = std::to_string(vlan_id.get<long long>());
    const auto link_word = detail::checked_word(log, detail::text_of(parent) + "." + number, definer);
    if (!link_word) return false;
    // The parent comes up first, since Linux does not bring up a VLAN link whose parent is down.
    Helper::run_process("ifconfig " + *parent_word + " up");
    const auto added = Helper::run_process("ip link add link " + *parent_word + " name " + *link_word +
                                           " type vlan id " + number);
    // This also ends the call when a link of that name already exists, so its address is not
    // changed.
    if (!added.successful) {
        log.warn(added.error.value_or(""), definer);
        return false;
    }
    // The MAC can be read only now that the link exists.
    const auto found = Helper::get_interface_mac_from_system(name_text());
    mac = found ? json(*found) : json(nullptr);
    const auto name_word = detail::checked_word(log, name_text(), definer);
    const auto addressed =
        name_word
            ? Helper::run_process("ifconfig " + *name_word + " " + word(ip) + " netmask " + word(netmask))
            : library::helper::helper::ShellProcess{};
    // The word is tested before the result, because without it no command ran and `addressed` is
    // just an empty placeholder.
    if (name_word && addressed.successful) return true;
    log.error("Failed to Create Vlan " + name_text(), definer);
    return false;
}

bool Vlan::destroy() {
    if (!detail::is_text(type, InterfaceTypes::vlan)) {
        log.error("Cannot delete a non vlan interface", name_text() + ".destroy");
        return false;
    }
    // The result is ignored, so a link that is already down is still removed.
    down();
    // Without a number no link name can be formed; the row is deleted all the same.
    if (vlan_id.is_number_integer()) {
        const auto link_word = detail::checked_word(
            log, detail::text_of(parent) + "." + std::to_string(vlan_id.get<long long>()),
            name_text() + ".destroy");
        if (link_word) Helper::run_process("ip link delete " + *link_word);
    }
    // The row must go before the regeneration below, which works from the interface tables and
    // would otherwise still find the VLAN.
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    // The DHCP server would go on serving the deleted VLAN's subnet.
    if (detail::regenerate_lan_configuration()) return true;
    log.error("VLAN " + name_text() + " deleted, but the DHCP server was not reprogrammed",
              name_text() + ".destroy");
    // False at this point does not mean the VLAN was kept: the delete of its row has already run.
    return false;
}

void Vlan::set_dhcp_config(const json& dhcp_config) {
    // This changes the object only; the row gets the value with the next `save`.
    dhcp = dhcp_config;
}

}  // namespace library::network::network
