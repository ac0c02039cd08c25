// Member ports: loading, ifupdown commands, alias addresses, and the
// membership changes that go through their bridge.

#include <algorithm>
#include <cstdint>

#include "library/helper/helper.hpp"
#include "library/network/network_internal.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network {
namespace {

using detail::field;
using library::helper::helper::Helper;
using platform::process::shell_quote;

constexpr const char* kMask = "********";

// The last two dot-separated parts of the address before any "/".
std::string alias_mark(const std::string& ip_address) {
    const std::string address = ip_address.substr(0, ip_address.find('/'));
    const auto last = address.rfind('.');
    if (last == std::string::npos) return "";
    const auto second = last == 0 ? std::string::npos : address.rfind('.', last - 1);
    return second == std::string::npos ? address.substr(last + 1) : address.substr(second + 1);
}

// The longest interface name, and so the longest alias label, the kernel
// keeps: ifconfig cuts a longer label without failing, and two addresses
// whose labels agree in their first 15 characters then share one label.
constexpr std::size_t kLabelMax = 15;

// The prefix length the kernel gives an address set without a mask, as
// ifconfig sets one: that of the address's class.
int class_prefix(const std::string& address) {
    const auto first = static_cast<std::uint32_t>(platform::ipaddr::parse_ipv4(address).value >> 24);
    if (first < 128) return 8;
    if (first < 192) return 16;
    if (first < 224) return 24;
    return 32;
}

// The alias command for a port whose label would be cut: the address without
// a label, so it never replaces another. Without a length a removal takes the
// address whatever its length.
std::string unlabelled_address_command(const std::string& port_word, const std::string& ip_address,
                                       bool remove) {
    const bool has_length = ip_address.find('/') != std::string::npos;
    if (remove) return "ip addr del " + shell_quote(ip_address) + " dev " + port_word;
    const std::string address =
        has_length ? ip_address : ip_address + "/" + std::to_string(class_prefix(ip_address));
    return "ip addr add " + shell_quote(address) + " dev " + port_word;
}

// The master recorded for a port in the membership table, when it has
// exactly one row.
std::optional<std::string> recorded_master(const std::string& name) {
    const json rows = detail::query("SELECT `master` FROM `network_slave_interfaces` WHERE `slave` = %s",
                                    json::array({name}));
    if (rows.size() != 1) return std::nullopt;
    return detail::text_of(rows[0].value("master", json()));
}

// The types of the rows named `name`.
json types_named(const std::string& name) {
    return detail::query("SELECT `type` FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
}

}  // namespace

Interface::Interface(const std::string& name_) : log(detail::worker_tag()) {
    json record = json::object();
    if (!name_.empty()) {
        const json rows = detail::query(
            "SELECT * FROM `network_interfaces` WHERE `name` = %s AND `type` IN ('physical', 'virtual', "
            "'vlan')",
            json::array({name_}));
        if (!rows.empty()) record = rows[0];
        if (const auto master_name = recorded_master(name_)) record["master"] = *master_name;
    }
    exists = !record.empty();
    name = record.contains("name") ? detail::text_of(record["name"]) : name_;
    version = field(record, "version", Version::IPv4);
    type = field(record, "type", InterfaceTypes::virtual_);
    mac = field(record, "mac", "");
    if (!platform::json_text::truthy(mac)) {
        const auto found = Helper::get_interface_mac_from_system(name_);
        mac = found ? json(*found) : json(nullptr);
    }
    master = detail::text_of(field(record, "master", ""));
    const json data = field(record, "data", "");
    const json settings = data.is_string() && !data.get_ref<const std::string&>().empty()
                              ? json::parse(data.get<std::string>())
                              : json();
    if (platform::json_text::truthy(settings)) {
        if (!settings.is_object())
            throw std::invalid_argument("the data of interface " + name + " is no object");
        ssid = detail::text_of(settings.value("ssid", json("")));
        wpapass = detail::text_of(settings.value("password", json("")));
        hidden = settings.value("hidden", json(false));
        if (hidden.is_string()) hidden = json::parse(hidden.get<std::string>());
    }
}

bool Interface::up() {
    return detail::ifupdown(log, "up", name, "Interface.up").done;
}

bool Interface::down() {
    return detail::ifupdown(log, "down", name, "Interface.down").done;
}

bool Interface::restart() {
    return detail::restart_link(*this, name);
}

bool Interface::upsert_virtual_ip(const std::string& ip_address, const json& remove) {
    if (detail::is_text(type, InterfaceTypes::vlan)) return false;
    const auto port = detail::checked_word(log, name, "Interface.upsert_virtual_ip");
    if (!port) return false;
    if (!platform::ipaddr::prefixed_address(ip_address, 4)) {
        log.error("Invalid address " + platform::json_text::compact(json(ip_address)),
                  name + ".upsert_virtual_ip");
        return false;
    }
    const std::string mark = alias_mark(ip_address);
    log.info("ip: " + ip_address + ", mark:" + mark, "network.upsert_virtual_ip");
    const std::string label = name + ":" + mark;
    const std::string alias = shell_quote(label);
    const bool removing = platform::json_text::truthy(remove);
    const std::string command = label.size() > kLabelMax
                                    ? unlabelled_address_command(*port, ip_address, removing)
                                : removing ? "ifconfig " + alias + " down"
                                           : "ifconfig " + alias + " " + shell_quote(ip_address);
    log.info(command, "upsert_virtual_ip");
    const auto run = Helper::run_process(command);
    if (run.successful) return true;
    log.error(run.error.value_or(""), name + ".upsert_virtual_ip");
    return false;
}

bool Interface::create() {
    if (detail::is_text(type, InterfaceTypes::vlan)) return false;
    if (!save()) return false;
    configure_interfaces();
    down();
    up();
    return true;
}

json Interface::attribute_listing() const {
    return json{{"exists", exists},   {"name", name},
                {"version", version}, {"type", type},
                {"mac", mac},         {"master", master},
                {"ssid", ssid},       {"wpapass", wpapass.empty() ? "" : kMask},
                {"hidden", hidden}};
}

bool Interface::save() {
    if (name.empty()) {
        log.error("Save funtion called on interface instance with no name:: " +
                      library::helper::logger::text_form(attribute_listing()),
                  "Interface.save");
        return false;
    }
    if (master.empty()) return true;
    if (const auto recorded = recorded_master(name)) {
        if (*recorded == master) return true;
        // Recorded under another bridge: release it from that one first, then
        // have the wanted master enslave it below.
        const std::string wanted = master;
        master = *recorded;
        liberate();
        master = wanted;
    }
    const json types = types_named(master);
    if (types.size() == 1 && detail::is_text(types[0].value("type", json()), InterfaceTypes::bridge))
        Bridge::named(master).enslave(name);
    return true;
}

bool Interface::liberate() {
    if (master.empty()) return true;
    const json types = types_named(master);
    if (types.size() != 1) {
        log.error(name + " Master interface " + master + " not under bridge or bond list",
                  name + ".liberate");
        return false;
    }
    const json master_type = types[0].value("type", json());
    down();
    if (detail::is_text(master_type, InterfaceTypes::bridge)) Bridge::named(master).liberate(name);
    if (!up()) return false;
    master.clear();
    save();
    configure_interfaces();
    down();
    up();
    return true;
}

std::optional<bool> Interface::destroy() {
    if (detail::is_text(type, InterfaceTypes::vlan)) return false;
    if (!liberate()) {
        log.error("Failed to Liberate " + name + " from " + master, name + ".destroy");
        return false;
    }
    if (!detail::is_text(type, InterfaceTypes::virtual_)) return std::nullopt;
    down();
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    configure_interfaces();
    return true;
}

}  // namespace library::network::network
