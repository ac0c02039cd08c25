// The setup utilities for interfaces: the interface lists with their links'
// states, and the uplink edits (PPPoE, static, DHCP) and their removal.
//
// An edit names the uplink's carrier (`interface`) and, with `vlan_id`, its
// VLAN sub-interface: the device the uplink runs on. The record edited is
// the one of `private_id`, or else the uplink of the same kind already on
// that device. One device carries one uplink: a record of the other kind on
// it (or the record `private_id` of the other kind) is removed first, and
// the new record takes over its id and routing mark. A new uplink gets the
// lowest free routing mark, so that it has a routing table of its own.

#include <net/if.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/interface_config.hpp"
#include "library/network/network.hpp"
#include "library/network/wan.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/masking.hpp"
#include "platform/process.hpp"
#include "platform/value_checks.hpp"
#include "service/setupweb/utils.hpp"

namespace service::setupweb::utils {
namespace {

namespace net = library::network::network;
using platform::json_text::truthy;

constexpr double kIpTimeout = 10;
// The shaping script adds every QoS rule's classes in one tc batch.
constexpr double kShapingTimeout = 30;
constexpr long long kMaxVlan = 4094;
constexpr long long kMaxId = INT_MAX;
constexpr long long kMaxMark = 99999;

json query(const std::string& sql, const json& params = json::array()) {
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
    json rows = block.cursor().json();
    if (!rows.is_array()) throw std::runtime_error("cannot read the interface rows");
    return rows;
}

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
}

// The operational state of every link of the host, by name.
std::map<std::string, std::string> link_states() {
    const auto run = platform::process::run_args({"ip", "-j", "link"}, kIpTimeout);
    if (run.timed_out || run.status != 0)
        throw std::runtime_error("ip -j link failed: " + std::string(platform::json_text::trimmed(run.err)));
    const json links = json::parse(run.out, nullptr, false);
    if (!links.is_array()) throw std::runtime_error("ip -j link gave no list of links");
    std::map<std::string, std::string> states;
    for (const json& link : links) {
        if (!link.is_object()) continue;
        const json name = link.value("ifname", json());
        const json state = link.value("operstate", json());
        if (name.is_string())
            states[name.get<std::string>()] = state.is_string() ? state.get<std::string>() : "";
    }
    return states;
}

// Whether a row is an Ethernet uplink that takes its address from DHCP: its
// `static` flag (the column holds JSON text) is not set.
bool takes_dhcp(const json& row) {
    return row.value("type", json()) == "wan" && !net::static_flag(row.value("static", json()));
}

// The first IPv4 address among those a link holds.
std::optional<std::string> first_ipv4(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses)
        if (platform::ipaddr::address_of(address, 4)) return address;
    return std::nullopt;
}

// The rows with their links' states; a DHCP uplink's row, which keeps no
// address, with the IPv4 address its link holds (when it holds one).
json with_link_states(const json& rows) {
    const auto states = link_states();
    const auto held = net::interface_addresses();
    json shown = json::array();
    for (const json& row : rows) {
        json entry = platform::masking::masked(row);
        const json name = row.is_object() ? row.value("name", json()) : json();
        const auto found = name.is_string() ? states.find(name.get<std::string>()) : states.end();
        if (entry.is_object()) {
            entry["link_state"] = found == states.end() ? json(nullptr) : json(found->second);
            const auto addresses = name.is_string() ? held.find(name.get<std::string>()) : held.end();
            if (addresses != held.end() && takes_dhcp(row))
                if (const auto address = first_ipv4(addresses->second)) entry["ip"] = *address;
        }
        shown.push_back(std::move(entry));
    }
    return shown;
}

Reply interface_error(const std::string& description) {
    return answer({.status = false, .messages = error_object("InterfaceError", description)}, 400);
}

constexpr const char* kBusy = "Another uplink change is still running. Try again once it has ended.";

// --- request values

std::optional<long long> checked_id(const json& id) {
    if (id.is_null()) return std::nullopt;
    const auto number = platform::checks::whole_number(id, 1, kMaxId);
    if (!number)
        throw std::invalid_argument("the interface id " + platform::checks::shown(id) + " is no row id");
    return number;
}

// The carrier, its VLAN and the device the uplink runs on.
struct Device {
    std::string carrier;
    std::optional<long long> vlan;
    std::string name;
};

bool row_named(const std::string& name) {
    return !query("SELECT `id` FROM `network_interfaces` WHERE `name` = %s", json::array({name})).empty();
}

Device checked_device(const json& interface, const json& vlan_id) {
    const auto carrier = platform::checks::interface_name(interface);
    if (!carrier)
        throw std::invalid_argument("the interface " + platform::checks::shown(interface) + " is no name");
    Device device{*carrier, std::nullopt, *carrier};
    if (!vlan_id.is_null()) {
        device.vlan = platform::checks::whole_number(vlan_id, 1, kMaxVlan);
        if (!device.vlan)
            throw std::invalid_argument("the VLAN id " + platform::checks::shown(vlan_id) +
                                        " is not 1 to 4094");
        if (carrier->find_first_of(".:") != std::string::npos)
            throw std::invalid_argument("the interface " + *carrier + " cannot carry a VLAN");
        device.name = *carrier + "." + std::to_string(*device.vlan);
        if (!platform::ipaddr::is_interface_name(device.name))
            throw std::invalid_argument("the VLAN interface name " + device.name + " is too long");
    }
    if (::if_nametoindex(carrier->c_str()) == 0 && !row_named(*carrier))
        throw std::invalid_argument("the node has no interface " + *carrier);
    return device;
}

// A PPPoE credential: text without control characters (pppd reads a line
// break as the start of a new option).
std::string checked_credential(const json& value, const char* what) {
    if (!value.is_string()) throw std::invalid_argument(std::string("the PPPoE ") + what + " is no text");
    const std::string& text = value.get_ref<const std::string&>();
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            throw std::invalid_argument(std::string("the PPPoE ") + what + " holds a control character");
    return text;
}

// pppd takes a secret beginning with "@" for the name of a file holding
// the secret: the record's save refuses it, and the form says so first.
std::string checked_password(const json& value) {
    std::string text = checked_credential(value, "password");
    if (!text.empty() && text.front() == '@')
        throw std::invalid_argument(
            "the PPPoE password begins with \"@\", which pppd reads as the name of a file holding the "
            "password");
    return text;
}

struct Addressing {
    std::string ip;
    std::string network;
    std::string netmask;
    std::string gateway;
};

Addressing checked_addressing(const json& ip, const json& network, const json& gateway) {
    const auto address = platform::checks::address(ip, 4);
    if (!address)
        throw std::invalid_argument("the address " + platform::checks::shown(ip) + " is no IPv4 address");
    const auto router = platform::checks::address(gateway, 4);
    if (!router)
        throw std::invalid_argument("the gateway " + platform::checks::shown(gateway) +
                                    " is no IPv4 address");
    const auto parsed = platform::checks::network_of(network, false, 4);
    if (!parsed)
        throw std::invalid_argument("the network " + platform::checks::shown(network) +
                                    " is no IPv4 network");
    if (!parsed->contains(platform::ipaddr::parse_ipv4(*address)))
        throw std::invalid_argument("the network " + platform::ipaddr::to_string(*parsed) +
                                    " does not hold " + *address);
    // Neither can route: the uplink would come up without a way out.
    if (*router == *address)
        throw std::invalid_argument("the gateway " + *router + " is the node's own address");
    if (parsed->prefix < 31 && platform::ipaddr::parse_ipv4(*router) == parsed->first)
        throw std::invalid_argument("the gateway " + *router + " is the address of the network " +
                                    platform::ipaddr::to_string(*parsed));
    const uint32_t mask = parsed->prefix == 0 ? 0 : ~uint32_t{0} << (32 - parsed->prefix);
    const platform::ipaddr::Address mask_address{4, mask};
    return {*address, platform::ipaddr::to_string(*parsed), platform::ipaddr::to_string(mask_address),
            *router};
}

// --- uplink records

bool is_uplink_type(const json& type) {
    return type == "wan" || type == "pppoe";
}

json row_data(const json& row) {
    json data = row.value("data", json());
    if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
    return data.is_object() ? data : json::object();
}

// The device a PPPoE uplink dials on: its carrier, or with a VLAN the
// carrier's sub-interface.
std::string pppoe_device(const json& physical_interface, const json& vlan) {
    std::string device = text_of(physical_interface);
    if (truthy(vlan) && device.find('.') == std::string::npos) device += "." + text_of(vlan);
    return device;
}

std::string pppoe_device_of(const json& row) {
    const json data = row_data(row);
    return pppoe_device(data.value("physical_interface", json("")), data.value("vlan_id", json()));
}

json row_by_id(long long id) {
    const json rows = query("SELECT * FROM `network_interfaces` WHERE `id` = %s", json::array({id}));
    return rows.empty() ? json() : rows[0];
}

long long id_of(const json& row) {
    return platform::json_text::to_integer(row.at("id"));
}

void destroy_uplink(const json& row) {
    const json id = row.at("id");
    if (row.value("type", json()) == "wan")
        net::WAN(id).destroy();
    else
        net::PPPOE(id).destroy();
}

json stored_mark(const json& row) {
    const auto mark =
        platform::checks::whole_number(row_data(row).value("routing_mark", json()), 1, kMaxMark);
    return mark ? json(*mark) : json(nullptr);
}

// The lowest routing mark no uplink holds; 153 to 155 would name tables
// that iproute2 keeps for itself.
long long free_mark() {
    std::set<long long> held;
    for (const json& row : query("SELECT `data` FROM `network_interfaces` WHERE `type` IN ('wan', 'pppoe')"))
        if (const json mark = stored_mark(row); !mark.is_null()) held.insert(mark.get<long long>());
    for (long long mark = 1;; ++mark)
        if (!held.count(mark) && (mark < 153 || mark > 155)) return mark;
}

std::string free_pppoe_name() {
    for (int n = 0;; ++n) {
        const std::string name = "ppp" + std::to_string(n);
        if (!row_named(name)) return name;
    }
}

// What an edit starts from: the record it updates (null for a new one), the
// id and mark the result keeps, and the records it removes first.
struct Plan {
    json keep;  // the record updated in place, or null
    json id;
    json mark;
    std::vector<json> removed;
    std::optional<std::string> refusal;
};

Plan plan_edit(const std::string& kind, const std::optional<long long>& private_id, const Device& device) {
    Plan plan;
    auto on_device = [&](const json& row) {
        return row.value("type", json()) == "wan" ? text_of(row.value("name", json())) == device.name
                                                  : pppoe_device_of(row) == device.name;
    };
    json named = query("SELECT * FROM `network_interfaces` WHERE `name` = %s", json::array({device.name}));
    if (kind == "wan" && !named.empty() && !is_uplink_type(named[0].value("type", json()))) {
        plan.refusal = "Interface " + device.name + " is in use as a " +
                       text_of(named[0].value("type", json())) + " interface.";
        return plan;
    }
    json target;
    if (private_id) {
        target = row_by_id(*private_id);
        if (!target.is_null() && !is_uplink_type(target.value("type", json()))) {
            plan.refusal = "Interface " + std::to_string(*private_id) + " is not an uplink.";
            return plan;
        }
        plan.id = *private_id;
    }
    std::vector<json> uplinks = query("SELECT * FROM `network_interfaces` WHERE `type` IN ('wan', 'pppoe')");
    if (!private_id) {
        for (const json& row : uplinks)
            if (row.value("type", json()) == kind && on_device(row)) {
                target = row;
                break;
            }
    }
    if (!target.is_null()) {
        plan.id = id_of(target);
        plan.mark = stored_mark(target);
        const bool same = target.value("type", json()) == kind && on_device(target);
        if (same)
            plan.keep = target;
        else
            plan.removed.push_back(target);
    }
    for (const json& row : uplinks) {
        if (!target.is_null() && id_of(row) == id_of(target)) continue;
        if (on_device(row)) plan.removed.push_back(row);
    }
    // A new record takes the place of the uplink it replaces on the device.
    if (target.is_null() && !plan.removed.empty()) {
        if (plan.id.is_null()) plan.id = id_of(plan.removed.front());
        plan.mark = stored_mark(plan.removed.front());
    }
    return plan;
}

std::string failed(const std::string& step, const std::string& name) {
    return "Failed to " + step + " the uplink " + name + ".";
}

// The first line of what a command said that is not blank, without its
// full stop and cut to a length an answer can show.
std::string first_line(const std::string& said) {
    constexpr std::size_t kLongest = 300;
    std::size_t at = 0;
    while (at < said.size()) {
        const auto end = said.find('\n', at);
        const std::size_t length = end == std::string::npos ? end : end - at;
        std::string line(platform::json_text::trimmed(said.substr(at, length)));
        while (!line.empty() && line.back() == '.') line.pop_back();
        if (line.size() > kLongest) line = line.substr(0, kLongest) + " [...]";
        if (!line.empty()) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// Why the uplink `name` did not come up, from what its bring-up said.
std::string bring_up_failure(const std::string& name, const std::string& said, bool dhcp) {
    const std::string line = first_line(said);
    std::string text = "Failed to bring up the uplink " + name;
    if (dhcp)
        text += ": no DHCP lease within the wait on " + name + (line.empty() ? "" : " (" + line + ")");
    else if (!line.empty())
        text += ": " + line;
    return text + ".";
}

// The id the database gave a record saved without one.
json stored_id(const std::string& name) {
    const json rows = query("SELECT `id` FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    return rows.empty() ? json() : rows[0].at("id");
}

bool same_id(const json& a, const json& b) {
    const auto first = platform::checks::whole_number(a);
    return first && first == platform::checks::whole_number(b);
}

std::string device_of(const net::WAN& uplink) {
    return text_of(uplink.name);
}

std::string device_of(const net::PPPOE& uplink) {
    return pppoe_device(uplink.physical_interface, uplink.vlan_id);
}

// The policy rules that an uplink's init script (route_script.template)
// leads into its routing table with, as `ip rule` selectors: its routing
// mark, and traffic from its address. A PPPoE uplink's script adds none.
std::vector<std::vector<std::string>> table_rules(const net::WAN& uplink) {
    const auto mark = platform::checks::whole_number(uplink.routing_mark, 1, kMaxMark);
    if (!mark) return {};
    const std::string table = std::to_string(100 + *mark);
    std::vector<std::vector<std::string>> rules = {{"fwmark", std::to_string(*mark), "table", table}};
    if (const auto address = platform::checks::address(uplink.ip, 4))
        rules.push_back({"from", *address, "table", table});
    return rules;
}

std::vector<std::vector<std::string>> table_rules(const net::PPPOE&) {
    return {};
}

// Deletes every copy of one rule; it is there once when the init script
// made it, more often only when someone else added it again.
void delete_rule(const std::vector<std::string>& selector) {
    std::vector<std::string> argv = {"ip", "rule", "del"};
    argv.insert(argv.end(), selector.begin(), selector.end());
    for (int copy = 0; copy < 100; ++copy) {
        const auto run = platform::process::run_args(argv, kIpTimeout);
        if (run.timed_out || run.status != 0) return;
    }
}

// Brings a previous record back: stored under its own name, its link up, and
// for an Ethernet uplink its routing table rewritten once the link is up
// (routes from the uplink's address can only be added then; taking the link
// down emptied the table). Why it is not back, when it is not.
std::optional<std::string> bring_back(net::WAN& uplink) {
    const bool saved = uplink.save();
    if (!uplink.refresh()) {
        const std::string line = first_line(uplink.up_error);
        return line.empty() ? "its link did not come up" : line;
    }
    uplink.create_routing_table();
    if (!saved) return "its record was not saved";
    return std::nullopt;
}

std::optional<std::string> bring_back(net::PPPOE& uplink) {
    const bool saved = uplink.save();
    if (!uplink.up()) {
        const std::string line = first_line(uplink.up_error);
        return line.empty() ? "its dial failed" : line;
    }
    if (!saved) return "its record was not saved";
    return std::nullopt;
}

// The IFB device an Ethernet uplink's init script makes for its mark; a
// PPPoE uplink has none.
std::optional<std::string> ifb_of(const net::WAN& uplink) {
    const auto mark = platform::checks::whole_number(uplink.routing_mark, 1, kMaxMark);
    if (!mark) return std::nullopt;
    return "ifb" + std::to_string(100 + *mark);
}

std::optional<std::string> ifb_of(const net::PPPOE&) {
    return std::nullopt;
}

// The shaping in force again on the uplinks put back: their root qdiscs
// went with them, and with those the QoS classes. The script of the last
// QoS apply finds the uplinks as their init scripts set them up and adds
// the classes and filters anew.
void reapply_shaping() {
    const std::string script(library::helper::settings::Paths::System::qos_tc);
    std::error_code error;
    if (!std::filesystem::is_regular_file(script, error)) return;
    platform::process::run_args({script}, kShapingTimeout);
}

// The uplinks an edit replaces or rewrites, as they were, so that a failed
// edit can put them back: a person who set up a node must not lose its
// working uplink to a typing error.
class Previous {
public:
    explicit Previous(const Plan& plan) {
        for (const json& row : plan.removed) take(row);
        if (!plan.keep.is_null()) take(plan.keep);
        try {
            for (const auto& [name, state] : link_states()) links_.insert(name);
        } catch (const std::exception&) {
            links_unknown_ = true;
        }
    }

    // Undoes a failed edit. What the edit stored is taken down by its own
    // name and device: removed whole, unless it is the very record put back
    // (same id, kind, name and device), which is only taken down, so that
    // what the link carries besides (its queueing disciplines) stays. The
    // policy rules and routes the edit's routing table step added go, and
    // the IFB device its init script made; then the previous records are
    // stored and brought up again, and the shaping script runs once more.
    // Best effort: what it gives is said after the edit's own failure, one
    // sentence for each previous record ("" when there was none).
    template <typename Made>
    std::string put_back(Made& made) {
        try {
            if (rewrites_previous(made))
                made.down();
            else
                made.destroy();
        } catch (const std::exception&) {
        }
        try {
            drop_routing(made);
        } catch (const std::exception&) {
        }
        try {
            drop_ifb(made);
        } catch (const std::exception&) {
        }
        std::string outcome;
        for (auto& before : uplinks_) {
            std::optional<std::string> why;
            try {
                why = std::visit([](auto& u) { return bring_back(u); }, before);
            } catch (const std::exception& error) {
                why = first_line(error.what());
            }
            const std::string name = text_of(uplink_name(before));
            outcome += why ? " The previous uplink " + name + " could not be brought back: " + *why + "."
                           : " The previous uplink " + name + " is back.";
        }
        if (!uplinks_.empty()) {
            try {
                reapply_shaping();
            } catch (const std::exception&) {
            }
        }
        return outcome;
    }

private:
    void take(const json& row) {
        if (row.value("type", json()) == "wan") {
            uplinks_.emplace_back(net::WAN(row.at("id")));
            return;
        }
        // A PPPoE record is loaded without the addresses and group its row
        // holds (the link's address updates write them): saved again
        // without them, the row would lose them.
        net::PPPOE uplink(row.at("id"));
        for (const auto& [column, value] : {std::pair{"ip", &uplink.ip},
                                            {"network", &uplink.network},
                                            {"gateway", &uplink.gateway},
                                            {"netmask", &uplink.netmask},
                                            {"group", &uplink.group}})
            *value = row.value(column, json());
        uplinks_.emplace_back(std::move(uplink));
    }

    // The IFB device the edit's init script made: removed unless it was
    // there before the edit or belongs to a record put back.
    template <typename Made>
    void drop_ifb(const Made& made) const {
        const auto ifb = ifb_of(made);
        if (!ifb || links_unknown_ || links_.count(*ifb)) return;
        for (const auto& before : uplinks_) {
            const bool same = std::visit(
                [&](const auto& u) {
                    const auto own = ifb_of(u);
                    return own && *own == *ifb;
                },
                before);
            if (same) return;
        }
        platform::process::run_args({"ip", "link", "delete", *ifb}, kIpTimeout);
    }

    template <typename Made>
    bool rewrites_previous(const Made& made) const {
        for (const auto& before : uplinks_) {
            const bool same = std::visit(
                [&](const auto& u) {
                    return same_id(u.id, made.id) && u.type == made.type &&
                           text_of(u.name) == text_of(made.name) && device_of(u) == device_of(made);
                },
                before);
            if (same) return true;
        }
        return false;
    }

    // The edit's rules that no previous record leads into its table with (a
    // rule both have stays as it is, with its priority), and the routes of
    // the edit's table, which a previous Ethernet uplink writes again.
    template <typename Made>
    void drop_routing(const Made& made) const {
        std::set<std::vector<std::string>> kept;
        for (const auto& before : uplinks_)
            std::visit(
                [&](const auto& u) {
                    for (auto& rule : table_rules(u)) kept.insert(std::move(rule));
                },
                before);
        for (const auto& rule : table_rules(made))
            if (!kept.count(rule)) delete_rule(rule);
        if (const auto mark = platform::checks::whole_number(made.routing_mark, 1, kMaxMark))
            platform::process::run_args({"ip", "route", "flush", "table", std::to_string(100 + *mark)},
                                        kIpTimeout);
    }

    std::vector<net::Uplink> uplinks_;
    // The links of the host before the edit.
    std::set<std::string> links_;
    bool links_unknown_ = false;
};

}  // namespace

json Utils::get_interface_information() {
    return with_link_states(net::get_interfaces_info(nullptr));
}

json Utils::get_bridge_interfaces() {
    return with_link_states(net::get_interfaces_info("bridge"));
}

namespace {

// The edit's own steps once the records it replaces are gone: nothing when
// the uplink is up, else why not (that, or an error, puts them back).
std::optional<std::string> store_wan(net::WAN& uplink, const Plan& plan, const Device& device, bool dhcp,
                                     const std::optional<Addressing>& addressing,
                                     const std::function<void()>& masquerade) {
    uplink.id = plan.id;
    uplink.name = device.name;
    uplink.type = "wan";
    uplink.parent = device.vlan ? json(device.carrier) : json(nullptr);
    uplink.vlan_id = device.vlan ? json(std::to_string(*device.vlan)) : json(nullptr);
    uplink.alias = nullptr;
    uplink.static_ = !dhcp;
    uplink.ip = addressing ? json(addressing->ip) : json(nullptr);
    uplink.network = addressing ? json(addressing->network) : json(nullptr);
    uplink.netmask = addressing ? json(addressing->netmask) : json(nullptr);
    uplink.gateway = addressing ? json(addressing->gateway) : json(nullptr);
    if (!truthy(uplink.routing_mark))
        uplink.routing_mark = plan.mark.is_null() ? json(free_mark()) : plan.mark;
    if (!truthy(uplink.mac) && ::if_nametoindex(device.name.c_str()) != 0)
        uplink.mac = library::helper::helper::Helper::get_interface_mac_from_system(device.name).value_or("");

    if (!uplink.save()) return failed("save", device.name);
    if (uplink.id.is_null()) {
        // Saved once more under its new id, for the records kept by id.
        uplink.id = stored_id(device.name);
        if (uplink.id.is_null() || !uplink.save()) return failed("save", device.name);
    }
    if (!uplink.refresh()) return bring_up_failure(device.name, uplink.up_error, dhcp);
    // Written again now that the link has its address: routes from it can
    // only be added once it is there.
    try {
        uplink.create_routing_table();
    } catch (const std::exception&) {
        return failed("write the routing table of", device.name);
    }
    try {
        masquerade();
    } catch (const std::exception&) {
        return failed("masquerade the traffic of", device.name);
    }
    return std::nullopt;
}

std::optional<std::string> store_pppoe(net::PPPOE& uplink, const Plan& plan, const std::string& name,
                                       const std::string& user, const std::string& secret,
                                       const Device& device, const std::function<void()>& masquerade) {
    const bool existed = !plan.keep.is_null();
    uplink.id = plan.id;
    if (!existed) uplink.name = name.empty() ? free_pppoe_name() : name;
    const std::string uplink_name = text_of(uplink.name);
    uplink.type = "pppoe";
    uplink.physical_interface = device.carrier;
    uplink.vlan_id = device.vlan ? json(*device.vlan) : json(nullptr);
    uplink.username = user;
    uplink.password = secret;
    if (!truthy(uplink.routing_mark))
        uplink.routing_mark = plan.mark.is_null() ? json(free_mark()) : plan.mark;

    if (!uplink.save()) return failed("save", uplink_name);
    if (uplink.id.is_null()) {
        uplink.id = stored_id(uplink_name);
        if (uplink.id.is_null() || !uplink.save()) return failed("save", uplink_name);
    }
    const bool up = existed ? uplink.refresh() : uplink.up();
    if (!up) return bring_up_failure(uplink_name, uplink.up_error, false);
    try {
        masquerade();
    } catch (const std::exception&) {
        return failed("masquerade the traffic of", uplink_name);
    }
    return std::nullopt;
}

}  // namespace

Reply Utils::edit_wan_interface(const WanEdit& edit) {
    // Every value is checked before anything changes.
    const auto id = checked_id(edit.private_id);
    const Device device = checked_device(edit.interface, edit.vlan_id);
    std::optional<Addressing> addressing;
    if (!edit.dhcp) addressing = checked_addressing(edit.ip, edit.network, edit.gateway);

    const std::unique_lock<std::mutex> lock(uplinks_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return interface_error(kBusy);
    Plan plan = plan_edit("wan", id, device);
    if (plan.refusal) return interface_error(*plan.refusal);
    Previous previous(plan);
    for (const json& row : plan.removed) destroy_uplink(row);

    net::WAN uplink(plan.keep.is_null() ? json(nullptr) : plan.keep.at("id"));
    try {
        const auto failure =
            store_wan(uplink, plan, device, edit.dhcp, addressing, [this] { add_masquerade_rule(); });
        if (!failure) return answer({.status = true}, 200);
        return interface_error(*failure + previous.put_back(uplink));
    } catch (...) {
        previous.put_back(uplink);
        throw;
    }
}

Reply Utils::edit_pppoe_interface(const json& private_id, const json& interface, const json& username,
                                  const json& password, const json& vlan_id) {
    const auto id = checked_id(private_id);
    const Device device = checked_device(interface, vlan_id);
    const std::string user = checked_credential(username, "user name");
    const std::string secret = checked_password(password);

    const std::unique_lock<std::mutex> lock(uplinks_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return interface_error(kBusy);
    Plan plan = plan_edit("pppoe", id, device);
    if (plan.refusal) return interface_error(*plan.refusal);
    // A record rebuilt on another device keeps its name.
    std::string name;
    for (const json& row : plan.removed)
        if (!plan.id.is_null() && id_of(row) == plan.id.get<long long>() &&
            row.value("type", json()) == "pppoe")
            name = text_of(row.value("name", json()));
    Previous previous(plan);
    for (const json& row : plan.removed) destroy_uplink(row);

    net::PPPOE uplink(!plan.keep.is_null() ? plan.keep.at("id") : json(nullptr));
    try {
        const auto failure =
            store_pppoe(uplink, plan, name, user, secret, device, [this] { add_masquerade_rule(); });
        if (!failure) return answer({.status = true}, 200);
        return interface_error(*failure + previous.put_back(uplink));
    } catch (...) {
        previous.put_back(uplink);
        throw;
    }
}

bool Utils::close_interface(const json& private_id) {
    const auto id = checked_id(private_id);
    if (!id) throw std::invalid_argument("no interface id given");
    const std::unique_lock<std::mutex> lock(uplinks_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) throw UplinksBusy(kBusy);
    const json row = row_by_id(*id);
    if (row.is_null() || !is_uplink_type(row.value("type", json()))) return false;
    destroy_uplink(row);
    return true;
}

bool Utils::set_iface_config(const json& interface_id) {
    return net::set_iface_config(interface_id);
}

}  // namespace service::setupweb::utils
