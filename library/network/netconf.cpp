// Host configuration regenerated from the interface tables: ifupdown's
// interfaces file, netplug's list, the site address-set scripts, and the DNS
// host bindings fetched from the cloud.
//
// Rendered files become configuration or scripts run as root, so every
// value that reaches one is checked by its kind first (interface names,
// parsed and re-printed addresses and networks, plain words), and an entry
// that fails is left out with an error line. The templates' value escape
// refuses control characters as a last guard: no value can start a line.

#include <filesystem>
#include <set>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/uplink_internal.hpp"
#include "library/network/wan.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::network {
namespace {

namespace fs = std::filesystem;
namespace ipaddr = platform::ipaddr;
using library::database::kvlink::RedisClient;
using library::helper::helper::Helper;
using library::helper::helper::is_interface_name;
using library::helper::settings::Paths;
using platform::json_text::truthy;
using namespace detail;

constexpr const char* kSitesFolder = "/etc/vesk/sites";

fs::path network_template(std::string_view name) {
    return platform::templates::find(std::string(Paths::Assets::network), name);
}

// Plain JSON values only: what cannot be encoded fails here.
json round_trip(const json& data) {
    // The value goes through its JSON text and back, so text that cannot be written as JSON raises
    // here, before a template is rendered or a file replaced.
    return json::parse(platform::json_text::compact(data));
}

platform::templates::Options file_options() {
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    return options;
}

std::string shown(const json& value) {
    return platform::json_text::compact(value);
}

// Why an entry of the interfaces file is left out; empty when it is kept.
using Problem = std::string;

// Nothing for a value that is no string or no valid interface name; the stanza builders turn that
// into a problem text.
std::optional<std::string> interface_name(const json& value) {
    if (!value.is_string() || !is_interface_name(value.get_ref<const std::string&>())) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> ipv4_address(const json& value) {
    if (!value.is_string()) return std::nullopt;
    try {
        // The result is printed from the parsed address, not copied from the input, so the text
        // that reaches a file has the printer's form. A parse error becomes an empty result.
        return ipaddr::to_string(ipaddr::parse_ipv4(value.get_ref<const std::string&>()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The dotted netmask of a netmask given dotted or as a prefix length.
std::optional<std::string> dotted_mask(const json& address, const json& netmask) {
    // An integer such as 24 becomes the text "24"; a dotted mask is taken as it is. Both can
    // follow the slash in the network text below.
    std::string mask =
        netmask.is_number_integer() ? std::to_string(netmask.get<long long>()) : text_of(netmask);
    // A mask with a slash of its own would give a text with two slashes, and an empty one would
    // give no prefix at all, so both end here.
    if (mask.empty() || mask.find('/') != std::string::npos) return std::nullopt;
    try {
        const auto network = ipaddr::parse_network(text_of(address) + "/" + mask, false);
        if (network.first.version != 4) return std::nullopt;
        if (mask.find('.') != std::string::npos &&
            !ipaddr::is_contiguous_netmask(static_cast<uint32_t>(ipaddr::parse_ipv4(mask).value)))
            return std::nullopt;
        return dotted_netmask(network);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// At most 32 characters, a lower-case letter first, then lower-case letters, digits or
// underscores. The word ends up unquoted in a shell command of the interfaces file, so blanks and
// shell characters must not pass.
bool plain_word(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 32 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::optional<long long> vlan_number(const std::string& text) {
    const auto number = decimal(text);
    // Comparing with the re-printed number refuses other spellings of it: "010" parses to 10,
    // which prints as "10" and differs. The range leaves out the reserved VLAN ids 0 and 4095.
    if (!number || text != std::to_string(*number) || *number < 1 || *number > 4094) return std::nullopt;
    return number;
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
    // Returning without a problem leaves the method the caller chose, so a bridge without an
    // address stays "manual".
    if (!truthy(ip)) return {};
    const auto address = ipv4_address(ip);
    if (!address) return "address " + shown(ip) + " is no IPv4 address";
    const auto mask = dotted_mask(ip, netmask);
    if (!mask) return "netmask " + shown(netmask) + " does not fit " + *address;
    // The method changes together with the two options, after both checks have passed, so a
    // "static" stanza made here has its address and netmask.
    stanza["method"] = "static";
    option(stanza, "address " + *address);
    option(stanza, "netmask " + *mask);
    return {};
}

// A VLAN name "parent.number": the parent, or a problem.
std::pair<std::string, Problem> vlan_parent(const std::string& name) {
    // For "eth0.100" the parent is "eth0" and the number 100. The parent is checked as an
    // interface name too, because callers write it into an option line by itself.
    const auto point = name.find('.');
    if (point == std::string::npos) return {"", "has no VLAN number"};
    const std::string parent = name.substr(0, point);
    if (!is_interface_name(parent)) return {"", "has no valid parent"};
    if (!vlan_number(name.substr(name.rfind('.') + 1))) return {"", "has no VLAN number from 1 to 4094"};
    return {parent, {}};
}

// The flag may be stored as JSON text. The string "0" or "false" is decoded first and counts as
// unset, where a plain test for a non-empty text would take it as set. Text that is no JSON is
// unset too, without an exception.
bool static_flag(const json& value) {
    if (!value.is_string()) return truthy(value);
    const json decoded = json::parse(value.get<std::string>(), nullptr, false);
    return !decoded.is_discarded() && truthy(decoded);
}

// An uplink: static with its address (and gateway, MTU) or DHCP; a VLAN
// uplink names its parent; an alias shares its parent's link, so only the
// uplink itself sets MTU and MPTCP mode.
std::pair<json, Problem> wan_stanza(const json& wan) {
    const auto name = interface_name(wan.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    // DHCP is the starting point; add_addressing() turns the stanza into a static one.
    json stanza = stanza_of(*name, "dhcp");
    const bool alias = truthy(wan.value("alias", json()));
    if (static_flag(wan.value("static", json()))) {
        // add_addressing() accepts an entry without an address, so this has to be caught first.
        // Otherwise a static uplink lacking its address would be written as a DHCP one.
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
            const auto mark = integer_of(wan.value("routing_mark", json()));
            // Mark 1 gives metric 101 and mark 2 gives 102. An uplink whose mark is missing, zero,
            // negative or 100000 and above keeps its gateway but gets no metric line.
            if (mark && *mark > 0 && *mark < 100000) option(stanza, "metric " + std::to_string(100 + *mark));
        }
        // A missing or null MTU writes no option. One that is present but no integer from 68 to
        // 65535, 0 included, leaves the whole uplink out. 68 is the smallest MTU IPv4 allows.
        if (!alias && wan.contains("mtu") && !wan["mtu"].is_null()) {
            const auto mtu = integer_of(wan["mtu"]);
            if (!mtu || *mtu < 68 || *mtu > 65535)
                return {nullptr, "MTU " + shown(wan["mtu"]) + " out of range"};
            option(stanza, "mtu " + std::to_string(*mtu));
        }
    }
    // `vlan_id` decides whether the uplink is a VLAN, but the parent is taken from the name, so
    // such an uplink needs a name of the form "parent.number".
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
    if (truthy(mode)) {
        // The word is checked for an alias as well, although an alias writes no command from it:
        // an unusable mode leaves the alias out too.
        if (!plain_word(mode)) return {nullptr, "MPTCP mode " + shown(mode) + " is no plain word"};
        if (!alias)
            option(stanza, "post-up ip link set dev " + *name + " multipath " + mode.get<std::string>() +
                               " >/dev/null 2>&1 || true");
    }
    return {stanza, {}};
}

// A PPPoE uplink: pppd with the peer file of the same name.
std::pair<json, Problem> pppoe_stanza(const json& pppoe) {
    // The interface name doubles as the provider name, which pppd looks up as a peer file, so the
    // name check also covers that file name.
    const auto name = interface_name(pppoe.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    json stanza = stanza_of(*name, "ppp");
    // The PPP link exists only once pppd runs: netplug never sees it come
    // up, so boot raises it.
    stanza["auto"] = true;
    option(stanza, "provider " + *name);
    const json carrier = pppoe.value("physical_interface", json());
    // Without a carrier the stanza is kept and has no pre-up line. With one, the device must be up
    // before pppd starts, since PPPoE discovery runs over it.
    if (truthy(carrier)) {
        // Over a VLAN the device is the sub-interface, not the carrier.
        const auto device = pppoe_device(carrier, pppoe.value("vlan_id", json()));
        if (!device) return {nullptr, "invalid carrier " + shown(carrier)};
        option(stanza, "pre-up ip link set dev " + *device + " up");
    }
    return {stanza, {}};
}

// The bridge starts as "manual" and becomes static when its flag is set and it has an address. A
// static flag without an address is no problem here, unlike for an uplink.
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
        // One invalid member leaves out the whole bridge, not just that port.
        if (!port) return {nullptr, "invalid member " + shown(slave)};
        ports += " " + *port;
    }
    // Each port was added with a leading blank, so eth1 and eth2 give "bridge_ports eth1 eth2". A
    // bridge without members needs the word "none" to be created without ports.
    option(stanza, "bridge_ports" + (ports.empty() ? std::string(" none") : ports));
    // With spanning tree off there is nothing to wait for: no forwarding delay on the ports, and
    // ifup does not wait for them to become ready.
    for (const char* fixed : {"bridge_stp off", "bridge_fd 0", "bridge_maxwait 0"}) option(stanza, fixed);
    return {stanza, {}};
}

std::pair<json, Problem> vlan_stanza(const json& vlan) {
    const auto name = interface_name(vlan.value("name", json()));
    if (!name) return {nullptr, "invalid name"};
    // The parent is settled before the addressing, so a name without a usable parent or number is
    // refused whatever address it has.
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
    // The name must begin with "lo:", as "lo:dns" does; a stanza for plain "lo" cannot come from
    // this entry.
    if (!name || name->rfind("lo:", 0) != 0) return {nullptr, "invalid name"};
    const json ip = loopback.value("ip", json());
    // A null stanza with an empty problem means there is nothing to write and nothing to report.
    // Stanzas::keep() then drops the entry without an error line.
    if (!truthy(ip)) return {nullptr, {}};
    const auto address = ipv4_address(ip);
    if (!address) return {nullptr, "address " + shown(ip) + " is no IPv4 address"};
    json stanza = stanza_of(*name, "static");
    option(stanza, "address " + *address);
    // A host mask: the alias covers its one address and brings no wider network onto the loopback.
    option(stanza, "netmask 255.255.255.255");
    return {stanza, {}};
}

// What the template writes: the checked stanzas, each interface once.
class Stanzas {
public:
    using Check = std::pair<json, Problem> (*)(const json&);

    void add(const char* kind, const json& entries, Check check) {
        // The list is created even when there are no entries, so the view has the key for the
        // template. `list` refers into the view, and keep() appends to it directly.
        json& list = view_[kind] = json::array();
        for (const auto& entry : entries) keep(kind, entry, check, list);
    }
    // The loopback is a single entry, so the view gets the stanza itself, or null when it was left
    // out, in place of a list.
    void add_loopback(const json& loopback) {
        json list = json::array();
        keep("loopback", loopback, loopback_stanza, list);
        view_["loopback"] = list.empty() ? json(nullptr) : list[0];
    }
    // Has to run after the other add calls. A port entered first would claim its name, and a full
    // stanza of that name would then be refused as named twice.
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
    // Runs the check and appends the stanza. There are three ways out without one: a silent drop,
    // a reported problem, and a name that is already taken.
    void keep(const char* kind, const json& entry, Check check, json& list) {
        auto [stanza, problem] = check(entry);
        if (stanza.is_null()) {
            if (!problem.empty())
                error(std::string(kind) + " entry " + shown(entry.value("name", json())) +
                      " left out: " + problem);
            return;
        }
        // The names are shared by all kinds, so the first stanza of a name wins across them. A
        // name is claimed after its check has passed, so a refused entry does not block a later
        // valid one.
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

// --- site address sets

void ensure_sites_folder() {
    std::error_code ignored;
    // A folder that cannot be examined counts as absent, since the error code form does not throw.
    // `mkdir -p` does no harm when the folder exists after all.
    if (!fs::is_directory(kSitesFolder, ignored))
        Helper::run_process(std::string("mkdir -p ") + kSitesFolder);
}

// A site id as a positive integer (a number, or a text of digits), so that
// it can name a file and a set.
std::optional<long long> positive_site_id(const json& value) {
    std::optional<long long> id;
    if (value.is_number_integer()) id = value.get<long long>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // At most 18 digits always fit a long long, so std::stoll cannot overflow. A sign is no
        // digit, so the text "-5" ends here, while the number -5 ends at the check below.
        if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos)
            id = std::stoll(text);
    }
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

// The networks that parse, re-printed canonically, in their order; others
// are left out (texts with an error line).
json canonical_networks(const json& networks, Log& log, const std::string& definer) {
    json kept = json::array();
    for (const auto& value : networks) {
        // Null and empty networks are passed over without an error line: an interface without a
        // network is nothing unusual.
        if (!truthy(value)) continue;
        try {
            // Thrown into the handler below, so a wrong type, an unparsable text and a network
            // that is not IPv4 share one error line and the loop goes on.
            if (!value.is_string()) throw std::invalid_argument("not a text");
            const auto network = ipaddr::parse_network(value.get_ref<const std::string&>(), false);
            if (network.first.version != 4) throw std::invalid_argument("not IPv4");
            kept.push_back(ipaddr::to_string(network));
        } catch (const std::exception&) {
            log.error("Site network " + shown(value) + " left out: no IPv4 network", definer);
        }
    }
    return kept;
}

// Writes the script of one site, then runs the script that applies the sets of all sites. The
// result is that of the apply run; when it fails, the new script stays in place.
bool write_and_apply_site_script(long long site_id, const json& networks) {
    const fs::path template_file = network_template("site_set.template");
    std::string path(Paths::Scripts::site_ipset);
    // The path pattern must contain "{}", where the site id goes: without it find() returns npos
    // and replace() throws.
    path.replace(path.find("{}"), 2, std::to_string(site_id));
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    // Gives the template a filter named "sh" that quotes a value as one shell word, since the
    // rendered text is a shell script.
    options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
    const json data = round_trip(json{{"site_id", site_id}, {"networks", networks}});
    const std::string script = platform::templates::render_file(template_file, data, options);
    platform::apply::replace_file(path, script, 0755);
    Helper::run_process("chmod +x " + platform::process::shell_quote(path));
    const auto applied = Helper::run_process(std::string(Paths::Scripts::apply_all_site_ipset));
    if (!applied.successful)
        Log(worker_tag())
            .error("The site address sets were not applied: " + applied.error.value_or(""),
                   "Network.site_ipset");
    return applied.successful;
}

// A host name as RFC 1123 allows it: labels of letters, digits and inner
// hyphens, each 1 to 63 characters, 253 at most in all.
bool is_host_name(const json& value) {
    if (!value.is_string()) return false;
    const auto& name = value.get_ref<const std::string&>();
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        // The last label has no dot after it: find() returns npos, and the minimum makes it end at
        // the end of the name. In "dns.lan" the labels are 0 to 3 and 4 to 7.
        const auto end = std::min(name.find('.', start), name.size());
        const std::size_t length = end - start;
        // The length is tested first, because an empty label has no first or last character to
        // look at. "a..b" fails here, and so does a name with a trailing dot, whose last label is
        // empty.
        if (length == 0 || length > 63 || name[start] == '-' || name[end - 1] == '-') return false;
        for (std::size_t i = start; i < end; ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        }
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// Unlike ipv4_address(), this does not look at the address version and returns no re-printed text.
bool is_ip_address(const json& value) {
    if (!value.is_string()) return false;
    try {
        ipaddr::parse_address(value.get_ref<const std::string&>());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

namespace detail {

// Collects the rows and objects unchecked; the checks follow in interfaces_view(). Keeping the two
// apart lets the view be built from a given configuration without the database.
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
        // Ports are compared by their JSON text. A port stored for two bridges is listed once, at
        // the place where it was first met.
        if (slaves.insert(shown(slave)).second) physicals.push_back(slave);
    }

    json bridges = json::array();
    for (const auto& id : bridge_ids) {
        Bridge bridge(id);
        // A bridge whose row is gone by the time it is loaded is skipped.
        if (bridge.exists) bridges.push_back(bridge.attributes());
    }
    json vlans = json::array();
    // Taken by value because the row is changed: `data` is removed and put back decoded, or stays
    // out when it is empty. Stored text that is not JSON raises, and the interfaces file is not
    // touched.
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

// The order of the calls is the order of precedence for a name: uplinks, PPPoE, bridges, VLANs,
// the loopback, then bare member ports. Moving a call changes which entry survives a clash.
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

// Rebuilds the whole file from the tables on each call, so callers store or delete their rows
// first. The file is replaced after the view and the text are complete; an exception on the way
// leaves the present one.
bool configure_interfaces() {
    const fs::path template_file = network_template("interfaces.template");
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
        // An invalid name costs its own entry and no more; the list is written with the others.
        if (interface_name(name))
            wan_interfaces.push_back(name);
        else
            log.error("Uplink " + shown(name) + " left out of netplug: invalid name",
                      "Network.configure_netplug");
    }
    json ha_ports = json::array();
    const json members = RedisClient("ha").connection().execute_command({"SMEMBERS", "s_links"});
    // An answer that is not an array counts as no HA ports.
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
    // The return value tells whether the service restarted. The list has been written by then,
    // also when this is false.
    const bool restarted = Helper::run_process("service netplug restart", 120).successful;
    detail::report_regeneration("configure_netplug");
    return restarted;
}

bool create_controller_site_ipset() {
    // Takes the networks of bridges, VLANs and VPNs. UNION ALL keeps a network that occurs twice,
    // and canonical_networks() does not merge them either.
    const json rows = query(
        "SELECT `network` from `network_interfaces` WHERE type='bridge' OR type='vlan' UNION ALL SELECT "
        "`network` "
        "from `vpn`");
    json networks = json::array();
    for (const auto& row : rows) networks.push_back(column(row, "network"));
    ensure_sites_folder();
    const auto site_id = Helper().get_site_id();
    // A missing or zero site id gives false without an error line; a negative one is reported
    // below.
    if (!site_id || *site_id == 0) return false;
    Log log(worker_tag());
    if (*site_id < 0) {
        log.error("Site id " + std::to_string(*site_id) + " is no positive integer", "Network.site_ipset");
        return false;
    }
    return write_and_apply_site_script(*site_id, canonical_networks(networks, log, "Network.site_ipset"));
}

bool create_edge_site_ipset(const json& network_configuration, const json& site_id) {
    ensure_sites_folder();
    // A configuration that is not of type "branch" needs no site set, so there is nothing to do
    // and the result is true.
    if (!network_configuration.is_object() || !is_text(network_configuration.value("type", json()), "branch"))
        return true;
    // The id passed in has precedence. When it is empty, the first bridge or LAN interface with a
    // site id supplies it; the ids of interfaces of other types are not looked at.
    json id = site_id;
    json networks = json::array();
    const json interfaces = network_configuration.value("private_interfaces", json::array());
    for (const auto& interface : interfaces.is_array() ? interfaces : json::array()) {
        if (!interface.is_object()) continue;
        const json type = interface.value("type", json());
        if (!is_text(type, "bridge") && !is_text(type, "lan")) continue;
        if (!truthy(id)) id = interface.value("site_id", json());
        const json network = interface.value("network", json());
        if (truthy(network)) networks.push_back(network);
    }
    // No id from either source gives false quietly, while an id that is present but unusable gets
    // an error line. When the id is good the script is written even if no network was kept.
    if (!truthy(id)) return false;
    Log log(worker_tag());
    const auto checked = positive_site_id(id);
    if (!checked) {
        log.error("Site id " + shown(id) + " is no positive integer", "Network.site_ipset");
        return false;
    }
    return write_and_apply_site_script(*checked, canonical_networks(networks, log, "Network.site_ipset"));
}

// Turns the cloud's host entries into address and name pairs, writes them to the settings file and
// returns the same list. Entries that do not fit are skipped without an error line.
json fetch_dhcp_settings() {
    json hosts = json::array();
    const json answer =
        library::helper::api::Cloud().request({.service = "config", .endpoint = "/dns-hosts"});
    if (answer.is_array()) {
        for (const auto& entry : answer) {
            if (!entry.is_object()) continue;
            const json domain = entry.value("domain", json());
            if (!truthy(domain)) continue;
            const json destination = entry.value("destination", json::object());
            // Only a destination of type "ip" carries an address in its `id`; other kinds of
            // destination are passed over.
            if (!destination.is_object() || !is_text(destination.value("type", json()), "ip")) continue;
            const json address = destination.value("id", json());
            if (!truthy(address)) continue;
            // The binding becomes a line of the DNS server's hosts: only an
            // address and a host name may reach it.
            if (!is_ip_address(address) || !is_host_name(domain)) continue;
            hosts.push_back(json{{address.get<std::string>(), domain}});
        }
    }
    platform::apply::replace_file(std::string(Paths::Configurations::dhcp_settings),
                                  platform::json_text::indented(hosts, 4, true), 0644);
    return hosts;
}

}  // namespace library::network::network
