// ifupdown's interfaces file and netplug's list of uplinks, regenerated
// from the interface tables.
//
// Rendered files become configuration run as root, so every value that
// reaches one is checked by its kind first (interface names, parsed and
// re-printed addresses, plain words), and an entry that fails is left out with
// an error line. The templates' value escape refuses control characters as a
// last guard: no value can start a line.

#include <filesystem>
#include <set>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/uplink_internal.hpp"
#include "library/network/value_checks.hpp"
#include "library/network/wan.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/template.hpp"

namespace library::network::network {

// The dotted netmask of a netmask given dotted or as a prefix length.
std::optional<std::string> detail::dotted_mask(const json& address, const json& netmask) {
    std::string mask =
        netmask.is_number_integer() ? std::to_string(netmask.get<long long>()) : detail::text_of(netmask);
    if (mask.empty() || mask.find('/') != std::string::npos) return std::nullopt;
    try {
        const auto network = platform::ipaddr::parse_network(detail::text_of(address) + "/" + mask, false);
        if (network.first.version != 4) return std::nullopt;
        if (mask.find('.') != std::string::npos &&
            !platform::ipaddr::is_contiguous_netmask(
                static_cast<uint32_t>(platform::ipaddr::parse_ipv4(mask).value)))
            return std::nullopt;
        return detail::dotted_netmask(network);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool detail::plain_word(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 32 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

namespace {

namespace fs = std::filesystem;
namespace ipaddr = platform::ipaddr;
using library::database::kvlink::RedisClient;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using library::network::checks::shown;
using platform::ipaddr::is_interface_name;
using platform::json_text::truthy;
using namespace detail;

platform::templates::Options file_options() {
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    return options;
}

// Why an entry of the interfaces file is left out; empty when it is kept.
using Problem = std::string;

std::optional<std::string> interface_name(const json& value) {
    return checks::interface_name(value);
}

std::optional<std::string> ipv4_address(const json& value) {
    return checks::address(value, 4);
}

std::optional<long long> vlan_number(const std::string& text) {
    return platform::json_text::canonical_decimal(text, checks::kMinVlan, checks::kMaxVlan);
}

// A stanza of the interfaces file: {name, method, options}, each option one
// checked line ("address 192.0.2.1").
json stanza_of(const std::string& name, const char* method) {
    return json{{"name", name}, {"method", method}, {"options", json::array()}};
}

void option(json& stanza, const std::string& line) {
    stanza["options"].push_back(line);
}

// The address and netmask options of a static entry; a problem for an
// unusable address or netmask, nothing to add for an entry without address.
Problem add_addressing(json& stanza, const json& ip, const json& netmask) {
    if (!truthy(ip)) return {};
    const auto address = ipv4_address(ip);
    if (!address) return "address " + shown(ip) + " is no IPv4 address";
    const auto mask = dotted_mask(ip, netmask);
    if (!mask) return "netmask " + shown(netmask) + " does not fit " + *address;
    stanza["method"] = "static";
    option(stanza, "address " + *address);
    option(stanza, "netmask " + *mask);
    return {};
}

// A VLAN name "parent.number": the parent, or a problem.
std::pair<std::string, Problem> vlan_parent(const std::string& name) {
    const auto point = name.find('.');
    if (point == std::string::npos) return {"", "has no VLAN number"};
    const std::string parent = name.substr(0, point);
    if (!is_interface_name(parent)) return {"", "has no valid parent"};
    if (!vlan_number(name.substr(name.rfind('.') + 1))) return {"", "has no VLAN number from 1 to 4094"};
    return {parent, {}};
}

// An uplink: static with its address (and gateway, MTU) or DHCP; a VLAN
// uplink names its parent; an alias shares its parent's link, so only the
// uplink itself sets MTU and MPTCP mode.
std::pair<json, Problem> wan_stanza(const json& wan) {
    const auto name = interface_name(wan.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    json stanza = stanza_of(*name, "dhcp");
    // An option line that cannot be written is left out, never the uplink:
    // without its stanza the uplink is neither raised nor up after a boot.
    Problem dropped;
    const bool alias = truthy(wan.value("alias", json()));
    if (static_flag(wan.value("static", json()))) {
        if (!truthy(wan.value("ip", json()))) return {nullptr, "static without an address"};
        if (auto problem = add_addressing(stanza, wan["ip"], wan.value("netmask", json())); !problem.empty())
            return {nullptr, problem};
        const json gateway = wan.value("gateway", json());
        if (truthy(gateway)) {
            const auto address = ipv4_address(gateway);
            if (!address) return {nullptr, "gateway " + shown(gateway) + " is no IPv4 address"};
            option(stanza, "gateway " + *address);
            // Each marked uplink's default route gets a metric of its own, so
            // a second uplink's route is added beside the first.
            const auto mark = checks::whole_number(wan.value("routing_mark", json()), 1, 99999);
            if (mark) option(stanza, "metric " + std::to_string(100 + *mark));
        }
        if (!alias && wan.contains("mtu") && !wan["mtu"].is_null()) {
            const auto mtu = mtu_number(wan["mtu"]);
            if (mtu)
                option(stanza, "mtu " + std::to_string(*mtu));
            else
                dropped = "MTU " + shown(wan["mtu"]) + " out of range, its line left out";
        }
    }
    const bool vlan = truthy(wan.value("vlan_id", json()));
    if (vlan) {
        auto [parent, problem] = vlan_parent(*name);
        if (!problem.empty()) return {nullptr, problem};
        option(stanza, "vlan-raw-device " + parent);
    }
    // netplug raises an uplink when its link comes up; a VLAN or an alias
    // has no link before it is raised, so boot raises it.
    if (vlan || alias) stanza["auto"] = true;
    const json mode = wan.value("mptcp_mode", json());
    if (truthy(mode) && !alias) {
        if (plain_word(mode))
            option(stanza, "post-up ip link set dev " + *name + " multipath " + mode.get<std::string>() +
                               " >/dev/null 2>&1 || true");
        else
            dropped += (dropped.empty() ? "" : "; ") + std::string("MPTCP mode ") + shown(mode) +
                       " is no plain word, its line left out";
    }
    return {stanza, dropped};
}

// A PPPoE uplink: pppd with the peer file of the same name.
std::pair<json, Problem> pppoe_stanza(const json& pppoe) {
    const auto name = interface_name(pppoe.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    json stanza = stanza_of(*name, "ppp");
    // The PPP link exists only once pppd runs: netplug never sees it come
    // up, so boot raises it.
    stanza["auto"] = true;
    option(stanza, "provider " + *name);
    const json carrier = pppoe.value("physical_interface", json());
    if (truthy(carrier)) {
        // Over a VLAN the device is the sub-interface, not the carrier.
        const json vlan_id = pppoe.value("vlan_id", json());
        const auto device = pppoe_device(carrier, vlan_id);
        if (!device) return {nullptr, "invalid carrier " + shown(carrier)};
        // The sub-interface is made where it is missing (after a boot, or on
        // netplug's ifup), as the uplink's own raising makes it.
        if (truthy(vlan_id)) {
            const auto number = checks::whole_number(vlan_id, checks::kMinVlan, checks::kMaxVlan);
            if (!number) return {nullptr, "invalid VLAN id " + shown(vlan_id)};
            option(stanza, "pre-up ip link show dev " + *device + " >/dev/null 2>&1 || ip link add link " +
                               device->substr(0, device->find('.')) + " name " + *device + " type vlan id " +
                               std::to_string(*number));
        }
        option(stanza, "pre-up ip link set dev " + *device + " up");
    }
    return {stanza, {}};
}

std::pair<json, Problem> bridge_stanza(const json& bridge) {
    const auto name = interface_name(bridge.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    json stanza = stanza_of(*name, "manual");
    if (static_flag(bridge.value("static", json())))
        if (auto problem =
                add_addressing(stanza, bridge.value("ip", json()), bridge.value("netmask", json()));
            !problem.empty())
            return {nullptr, problem};
    std::string ports;
    for (const auto& slave : bridge.value("slaves", json::array())) {
        const auto port = interface_name(slave);
        if (!port) return {nullptr, "invalid member " + shown(slave)};
        ports += " " + *port;
    }
    option(stanza, "bridge_ports" + (ports.empty() ? std::string(" none") : ports));
    for (const char* fixed : {"bridge_stp off", "bridge_fd 0", "bridge_maxwait 0"}) option(stanza, fixed);
    return {stanza, {}};
}

std::pair<json, Problem> vlan_stanza(const json& vlan) {
    const auto name = interface_name(vlan.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    auto [parent, problem] = vlan_parent(*name);
    if (!problem.empty()) return {nullptr, problem};
    json stanza = stanza_of(*name, "manual");
    if (static_flag(vlan.value("static", json())))
        if (auto failed = add_addressing(stanza, vlan.value("ip", json()), vlan.value("netmask", json()));
            !failed.empty())
            return {nullptr, failed};
    option(stanza, "vlan-raw-device " + parent);
    return {stanza, {}};
}

std::pair<json, Problem> loopback_stanza(const json& loopback) {
    const auto name = interface_name(loopback.value("name", json()));
    if (!name || name->rfind("lo:", 0) != 0) return {nullptr, "invalid name"};
    const json ip = loopback.value("ip", json());
    if (!truthy(ip)) return {nullptr, {}};
    const auto address = ipv4_address(ip);
    if (!address) return {nullptr, "address " + shown(ip) + " is no IPv4 address"};
    json stanza = stanza_of(*name, "static");
    option(stanza, "address " + *address);
    option(stanza, "netmask 255.255.255.255");
    return {stanza, {}};
}

// What the template writes: the checked stanzas, each interface once.
class Stanzas {
public:
    using Check = std::pair<json, Problem> (*)(const json&);

    void add(const char* kind, const json& entries, Check check) {
        json& list = view_[kind] = json::array();
        for (const auto& entry : entries) keep(kind, entry, check, list);
    }
    void add_loopback(const json& loopback) {
        json list = json::array();
        keep("loopback", loopback, loopback_stanza, list);
        view_["loopback"] = list.empty() ? json(nullptr) : list[0];
    }
    void add_ports(const json& names) {
        json& list = view_["physicals"] = json::array();
        for (const auto& value : names) {
            const auto name = interface_name(value);
            if (!name) {
                error("member port " + shown(value) + " left out: invalid name");
                continue;
            }
            // A member that has a stanza of its own keeps that one.
            if (seen_.insert(*name).second) list.push_back(*name);
        }
    }
    const json& view() const { return view_; }

private:
    // A check's problem beside a stanza names what was left out of it.
    void keep(const char* kind, const json& entry, Check check, json& list) {
        auto [stanza, problem] = check(entry);
        if (stanza.is_null()) {
            if (!problem.empty())
                error(std::string(kind) + " entry " + shown(entry.value("name", json())) +
                      " left out: " + problem);
            return;
        }
        if (!problem.empty()) error(std::string(kind) + " entry " + shown(stanza["name"]) + ": " + problem);
        if (!seen_.insert(stanza["name"].get<std::string>()).second) {
            error(std::string(kind) + " entry " + shown(stanza["name"]) + " left out: named twice");
            return;
        }
        list.push_back(std::move(stanza));
    }
    void error(const std::string& message) { log_.error(message, "Network.configure_interfaces"); }

    Log log_{worker_tag()};
    json view_ = json::object();
    std::set<std::string> seen_;
};

json ids_of(const json& rows) {
    json ids = json::array();
    for (const auto& row : rows) ids.push_back(column(row, "id"));
    return ids;
}

}  // namespace

bool static_flag(const json& value) {
    if (!value.is_string()) return truthy(value);
    const json decoded = json::parse(value.get<std::string>(), nullptr, false);
    return !decoded.is_discarded() && truthy(decoded);
}

namespace detail {

json interfaces_config() {
    const json wans_list = ids_of(query("SELECT `id` FROM `network_interfaces` WHERE `type`='wan'"));
    const json pppoe_list = ids_of(query("SELECT `id` FROM `network_interfaces` WHERE `type`='pppoe'"));
    const json bridge_ids = ids_of(query("SELECT `id` FROM `network_interfaces` WHERE `type`='bridge'"));
    const json vlan_list = query("SELECT * FROM `network_interfaces` WHERE `type`='vlan'");
    const json client_vpn_list =
        query("SELECT `interface_name`, `ip`, `network` FROM `vpn` WHERE `purpose`='client'");
    std::set<std::string> slaves;
    json physicals = json::array();
    for (const auto& row : query("SELECT `slave` FROM `network_slave_interfaces`")) {
        const json slave = column(row, "slave");
        if (slaves.insert(shown(slave)).second) physicals.push_back(slave);
    }

    json bridges = json::array();
    for (const auto& id : bridge_ids) {
        Bridge bridge(id);
        if (bridge.exists) bridges.push_back(bridge.attributes());
    }
    json vlans = json::array();
    for (json row : vlan_list) {
        const json stored = column(row, "data");
        row.erase("data");
        if (truthy(stored))
            row["data"] = stored.is_string() ? json::parse(stored.get<std::string>()) : stored;
        vlans.push_back(std::move(row));
    }
    json wans = json::array();
    for (const auto& id : wans_list) wans.push_back(WAN(id).attributes());
    json pppoes = json::array();
    for (const auto& id : pppoe_list) pppoes.push_back(PPPOE(id).attributes());
    Loopback loopback;

    json config = json::object();
    config["wans"] = std::move(wans);
    config["pppoes"] = std::move(pppoes);
    config["bridges"] = std::move(bridges);
    config["vlans"] = std::move(vlans);
    config["loopback"] = {{"name", loopback.name}, {"ip", loopback.ip}};
    config["client_vpns"] = client_vpn_list;
    config["physicals"] = std::move(physicals);
    return round_trip(config);
}

json interfaces_view(const json& config) {
    Stanzas stanzas;
    stanzas.add("wans", config["wans"], wan_stanza);
    stanzas.add("pppoes", config["pppoes"], pppoe_stanza);
    stanzas.add("bridges", config["bridges"], bridge_stanza);
    stanzas.add("vlans", config["vlans"], vlan_stanza);
    stanzas.add_loopback(config["loopback"]);
    stanzas.add_ports(config["physicals"]);
    return stanzas.view();
}

}  // namespace detail

bool configure_interfaces() {
    const fs::path template_file = network_template("interfaces.template");
    // One regeneration at a time, each reading the tables under the lock: the
    // last one started is the one in force.
    const platform::apply::FileLock lock{std::string(Paths::System::interfaces)};
    const json view = detail::interfaces_view(detail::interfaces_config());
    const std::string text = platform::templates::render_file(template_file, view, file_options());
    platform::apply::replace_file(std::string(Paths::System::interfaces), text, 0644);
    detail::report_regeneration("configure_interfaces");
    return true;
}

bool configure_netplug() {
    const fs::path template_file = network_template("netplugd.conf.template");
    Log log(worker_tag());
    json wan_interfaces = json::array();
    for (const auto& row :
         query("SELECT `name` FROM `network_interfaces` WHERE `type`='wan' or `type`='pppoe'")) {
        const json name = column(row, "name");
        if (interface_name(name))
            wan_interfaces.push_back(name);
        else
            log.error("Uplink " + shown(name) + " left out of netplug: invalid name",
                      "Network.configure_netplug");
    }
    json ha_ports = json::array();
    const json members = RedisClient("ha").connection().execute_command({"SMEMBERS", "s_links"});
    for (const auto& name : members.is_array() ? members : json::array()) {
        if (interface_name(name))
            ha_ports.push_back(name);
        else
            log.error("HA port " + shown(name) + " left out of netplug: invalid name",
                      "Network.configure_netplug");
    }
    const json data = round_trip(json{{"wan_interfaces", wan_interfaces}, {"ha_ports", ha_ports}});
    const std::string text = platform::templates::render_file(template_file, data, file_options());
    // Written also where netplug is not installed yet, so that it finds its
    // list when it is.
    const fs::path file{std::string(Paths::System::netplug)};
    fs::create_directories(file.parent_path());
    platform::apply::replace_file(file, text, 0644);
    const bool restarted = Helper::run_process("service netplug restart", 120).successful;
    detail::report_regeneration("configure_netplug");
    return restarted;
}

}  // namespace library::network::network
