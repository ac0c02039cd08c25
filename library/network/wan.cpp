// Ethernet uplinks: loading, persistence, link commands, routing tables and
// init scripts, the uplink list and the tunnel MTU.

#include "library/network/wan.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/uplink_internal.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::network {

using library::database::kvlink::RedisClient;
using library::helper::errors::ErrorText;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using platform::json_text::truthy;
using platform::process::shell_quote;

namespace detail {

namespace checks = library::network::checks;

std::string text_or_empty(const json& value) {
    return detail::text_of(value);
}

// Marks from 1 to kLargestMark give a number, anything else gives nothing. The range still
// contains 153 to 155, which only mark_problem refuses, so a caller that needs a usable table asks
// mark_problem first.
std::optional<long long> routing_mark_number(const json& mark) {
    return checks::whole_number(mark, 1, kLargestMark);
}

// Why a routing mark cannot name a table, or nothing when it can.
std::optional<std::string> mark_problem(const json& mark) {
    // The first conversion has no bounds, so that a whole number outside the range gets its own
    // message, with the number in it, instead of being reported as not whole.
    const auto number = checks::whole_number(mark);
    if (!number) return "Routing mark " + platform::json_text::compact(mark) + " is not a whole number";
    if (!routing_mark_number(mark)) return "Routing mark " + std::to_string(*number) + " is out of range";
    // The table number is 100 plus the mark, as create_routing_table computes it, so mark 154
    // would land on table 254, which iproute2 already uses as its main table.
    if (*number >= 153 && *number <= 155)
        return "Routing mark " + std::to_string(*number) + " names a table reserved by iproute2";
    return std::nullopt;
}

std::optional<long long> mtu_number(const json& mtu) {
    return checks::whole_number(mtu, checks::kMinMtu, checks::kMaxMtu);
}

// Checks the three settings and then replaces them in place with plain numbers. A VLAN id or mark
// that is not truthy counts as unset: it is neither checked nor changed. The MTU is treated the
// same way unless mtu_required is set, and then it has to be valid. On false one error line has
// been logged and no argument was touched.
bool convert_uplink_numbers(Log& log, const std::string& definer, json& vlan_id, json& mtu, json& mark,
                            bool mtu_required) {
    const bool vlan_set = platform::json_text::truthy(vlan_id);
    const bool mtu_set = mtu_required || platform::json_text::truthy(mtu);
    const bool mark_set = platform::json_text::truthy(mark);
    const auto vlan = checks::whole_number(vlan_id, checks::kMinVlan, checks::kMaxVlan);
    if (vlan_set && !vlan) {
        log.error("Invalid VLAN id " + platform::json_text::compact(vlan_id), definer);
        return false;
    }
    if (mtu_set && !mtu_number(mtu)) {
        log.error("Invalid MTU " + platform::json_text::compact(mtu), definer);
        return false;
    }
    if (mark_set) {
        if (const auto problem = mark_problem(mark)) {
            log.error(*problem, definer);
            return false;
        }
    }
    // Assignments start only after the last check has passed, which keeps a refused record from
    // being half converted.
    if (vlan_set) vlan_id = *vlan;
    if (mtu_set) mtu = *mtu_number(mtu);
    if (mark_set) mark = *routing_mark_number(mark);
    return true;
}

// Template options for shell scripts: values go through {{#sh}}...{{/sh}}.
platform::templates::Options script_options() {
    platform::templates::Options options;
    options.strict = true;
    options.filters["sh"] = [](const std::string& text) { return shell_quote(text); };
    return options;
}

// Gives the number 7 and the text "7" the same form, without JSON quotes, so the document key
// written by save is the one destroy deletes whichever way the id was passed in.
std::string text_form_of_id(const json& id) {
    return id.is_string() ? id.get<std::string>() : platform::json_text::compact(id);
}

// The `static` column: a text holds JSON.
json decoded_static(const json& value) {
    // Text that is not JSON makes parse throw, and the exception leaves the WAN constructor.
    if (value.is_string()) return json::parse(value.get<std::string>());
    return value;
}

}  // namespace detail

using namespace detail;

namespace {
constexpr double kIfupTimeout = 60;
}  // namespace

// The name is joined to the directory as it stands, so it has to pass is_interface_name
// beforehand. create_routing_table writes this path and destroy removes it.
std::string routing_table_file(const std::string& interface_name) {
    return std::string(Paths::System::iproute) + interface_name + ".conf";
}

std::string wan_init_script(const std::string& interface_name) {
    return library::helper::settings::fill(Paths::Scripts::wan_init, interface_name);
}

// Reads the row once and fills the members from it. An id without a row is no error: exists stays
// false, id keeps the value asked for, and the rest take their defaults, such as MTU 1500 and no
// mark. Callers therefore test exists before using the object. A `static` or `data` column that
// cannot be decoded throws.
WAN::WAN(const json& wan_id) {
    const json rows = detail::query("SELECT * FROM `network_interfaces` WHERE `id` = %s AND `type` = 'wan'",
                                    json::array({wan_id}));
    json record = rows.empty() || !rows[0].is_object() ? json::object() : rows[0];
    exists = !record.empty();
    id = wan_id;
    name = field(record, "name", nullptr);
    const std::string text = text_or_empty(name);
    if (!text.empty()) {
        // The parent ends at the first dot and the VLAN id starts after the last one: "eth0.100"
        // gives parent "eth0" and vlan_id "100", kept as text. A colon is looked for only when
        // there is no dot, so "eth0:1" gives parent "eth0" and alias "1".
        if (const auto point = text.find('.'); point != std::string::npos) {
            parent = text.substr(0, point);
            vlan_id = text.substr(text.rfind('.') + 1);
        } else if (const auto colon = text.find(':'); colon != std::string::npos) {
            parent = text.substr(0, colon);
            alias = text.substr(text.rfind(':') + 1);
        }
    }
    static_ = decoded_static(field(record, "static", false));
    version = field(record, "version", "v4");
    mac = field(record, "mac", nullptr);
    if (!truthy(mac)) {
        // Only a valid name is looked up: an empty one would list every
        // interface's address.
        if (library::helper::helper::is_interface_name(text)) {
            const auto found = Helper::get_interface_mac_from_system(text);
            mac = found ? json(*found) : json(nullptr);
        } else {
            mac = "";
        }
    }
    type = field(record, "type", "wan");
    ip = field(record, "ip", nullptr);
    netmask = field(record, "netmask", nullptr);
    network = field(record, "network", nullptr);
    gateway = field(record, "gateway", nullptr);
    group = field(record, "group", "local");

    const json stored = field(record, "data", nullptr);
    // The column may arrive as JSON text or already decoded. Empty text becomes null instead of
    // going to the parser, which would throw on it.
    const json settings = stored.is_string() && !stored.get_ref<const std::string&>().empty()
                              ? json::parse(stored.get<std::string>())
                          : stored.is_string() ? json()
                                               : stored;
    // Without settings the member defaults stand, so is_default_route is false. With settings that
    // lack the flag it becomes null instead.
    if (truthy(settings)) {
        if (!settings.is_object())
            throw std::invalid_argument("the data of uplink " + text + " is no object");
        // The stored mode, so that a mode set through set_mptcp_mode reaches
        // the interfaces file.
        mptcp_mode = field(settings, "mptcp_mode", "on");
        routing_mark = field(settings, "routing_mark", nullptr);
        is_default_route = field(settings, "is_default_route", nullptr);
        // Remembers that the key was there, whatever its value, because a stored false could not
        // otherwise be told from a missing flag when save rebuilds the column.
        default_route_stored_ = settings.contains("is_default_route");
        mtu = field(settings, "mtu", 1500);
    }
}

json WAN::attributes() const {
    return json{{"exists", exists},
                {"id", id},
                {"name", name},
                {"parent", parent},
                {"vlan_id", vlan_id},
                {"alias", alias},
                {"static", static_},
                {"version", version},
                {"mac", mac},
                {"type", type},
                {"ip", ip},
                {"netmask", netmask},
                {"network", network},
                {"gateway", gateway},
                {"group", group},
                {"mptcp_mode", mptcp_mode},
                {"routing_mark", routing_mark},
                {"is_default_route", is_default_route},
                {"mtu", mtu}};
}

// Works in three stages: check the whole record, write the row, then regenerate what depends on
// it. The MTU and the mark are converted in the members themselves, so they may already be numbers
// when a later check refuses the record.
bool WAN::save() {
    Log log(detail::worker_tag());
    const std::string interface = text_or_empty(name);
    const std::string definer = interface + ".save";
    // Everything that later reaches a path or a command line is checked
    // before the row is written.
    if (!library::helper::helper::is_interface_name(interface)) {
        log.error("Invalid interface name " + platform::json_text::compact(name), definer);
        return false;
    }
    // Stored and rendered as the numbers they are, never as the text they
    // came as: "010" would be read as octal by a shell and as 10 by others.
    // The VLAN id is the name's and is kept as text.
    json vlan_number = vlan_id;
    // The last argument makes the MTU mandatory, since the stored settings below carry one in
    // every case. The VLAN id is checked through a copy, which leaves the member as text.
    if (!convert_uplink_numbers(log, definer, vlan_number, mtu, routing_mark, true)) return false;
    // A stored address the routing table cannot use would fail every later
    // rewrite of the uplinks' routes.
    for (const auto& [key, value] : {std::pair{"ip", &ip}, {"gateway", &gateway}, {"network", &network}}) {
        // The network is checked as a network, the other two as single addresses. Values that are
        // not truthy pass, because an uplink that gets its address by DHCP has none to store.
        const bool fits = std::string(key) == "network" ? library::network::checks::is_network(*value)
                                                        : library::network::checks::is_address(*value);
        if (truthy(*value) && !fits) {
            log.error("Invalid " + std::string(key) + " " + platform::json_text::compact(*value), definer);
            return false;
        }
    }

    // What the interfaces file cannot hold is refused here, not found when
    // the file is written.
    if (truthy(mptcp_mode) && !detail::plain_word(mptcp_mode)) {
        log.error("Invalid MPTCP mode " + platform::json_text::compact(mptcp_mode), definer);
        return false;
    }
    // ifupdown's static method takes IPv4 only, and without an address the
    // file has no static entry for the uplink at all.
    if (truthy(static_) && !checks::address(ip, 4)) {
        log.error("A static uplink needs an IPv4 address, not " + platform::json_text::compact(ip), definer);
        return false;
    }
    if (truthy(static_) && truthy(gateway) && !checks::address(gateway, 4)) {
        log.error("A static uplink needs an IPv4 gateway, not " + platform::json_text::compact(gateway),
                  definer);
        return false;
    }
    if (truthy(static_) && truthy(ip) && !detail::dotted_mask(ip, netmask)) {
        log.error("Invalid netmask " + platform::json_text::compact(netmask) + " for " +
                      platform::json_text::compact(ip),
                  definer);
        return false;
    }

    // The settings text is built afresh from the members, not merged into what was loaded. A new
    // setting has to be added here and in the constructor to survive a load followed by a save.
    json data = json::object();
    if (truthy(mptcp_mode)) data["mptcp_mode"] = mptcp_mode;
    if (truthy(routing_mark)) data["routing_mark"] = routing_mark;
    data["mtu"] = mtu;
    // A default-route flag read from the row is kept, not dropped.
    if (default_route_stored_ || truthy(is_default_route)) data["is_default_route"] = is_default_route;

    // A false flag is stored as the text "false", which decoded_static parses back to false, while
    // null stays null and so remains distinct from it.
    const json static_text = static_.is_null() ? json(nullptr) : json(platform::json_text::compact(static_));
    const json data_text = platform::json_text::compact(data);
    // The values are matched by position, so their order must follow the fields of the row type
    // that upsert_lan_row takes.
    const long long affected = detail::upsert_lan_row(
        {id, name, version, type, static_text, mac, ip, network, gateway, group, data_text, netmask});
    // Returning here skips every step below: the files, the `wan` document, the routing table and
    // the tunnel MTU stay as they were.
    if (affected < 1) {
        log.warn("FAILED TO SAVE CHANGES TO " + interface + " WAN", definer);
        return false;
    }
    configure_interfaces();
    configure_netplug();
    // The id is the document's key, so a record without one gets no document.
    if (truthy(id)) {
        RedisClient("wan").connection().json_set(text_form_of_id(id), ".",
                                                 json{{"mark", routing_mark}, {"name", name}});
    }
    // The name, mark and address checks that make this call throw have been passed above in the
    // same form, so a record that got this far does not fail them.
    if (truthy(routing_mark)) create_routing_table();
    // Reads the `data` column of the stored rows, not this object, so it takes the new MTU into
    // account only because the row has been written before.
    calculate_tunnel_mtu();
    return true;
}

// An alias is only an extra address label on its parent, with no link to delete, so it is shut
// down with ifconfig. A VLAN sub-interface is a link of its own and goes through remove_vlan.
bool WAN::remove_alias() {
    Log log(detail::worker_tag());
    const auto word = detail::checked_word(log, text_or_empty(name), "WAN.remove_alias");
    if (!word) return false;
    return Helper::run_process("ifconfig " + *word + " down").successful;
}

bool WAN::remove_vlan() {
    Log log(detail::worker_tag());
    const auto word = detail::checked_word(log, text_or_empty(name), "WAN.remove_vlan");
    if (!word) return false;
    return Helper::run_process("ip link delete " + *word).successful;
}

bool WAN::up() {
    Log log(detail::worker_tag());
    const std::string interface = text_or_empty(name);
    // Long enough for a DHCP lease: a timed-out run is killed with what it
    // started, the foreground dhclient too.
    const auto run = detail::ifupdown(log, "up", interface, interface + ".up", {}, kIfupTimeout);
    // Set on every call, before the name is tested, so an old message never outlives a later
    // successful run.
    up_error = run.done ? std::string() : run.error;
    if (!platform::ipaddr::is_interface_name(interface)) return false;
    // The MTU is applied whether or not ifup succeeded, and the outcome of the command does not
    // change the result of up.
    if (const auto value = mtu_number(mtu))
        Helper::run_process("ip link set " + shell_quote(interface) + " mtu " + std::to_string(*value));
    else
        log.error("Invalid MTU " + platform::json_text::compact(mtu), interface + ".up");
    // The kernel gives this answer when an address or route is already in place, which counts as
    // up. up_error keeps the text in that case, so it tells of a failure only together with a
    // false result.
    return run.done || run.error.find("RTNETLINK answers: File exists") != std::string::npos;
}

bool WAN::down() {
    Log log(detail::worker_tag());
    const std::string interface = text_or_empty(name);
    const auto word = detail::checked_word(log, interface, interface + ".down");
    if (!word) return false;
    // The outcome of the flush is ignored; the result of down is that of the ifupdown run alone.
    Helper::run_process("ip addr flush " + *word);
    return detail::ifupdown(log, "down", interface, interface + ".down").done;
}

bool WAN::refresh() {
    // The pause gives the link a moment between down and up. A failed down skips the pause but
    // does not stop the attempt to bring the link up.
    if (down()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return up();
}

bool WAN::create() {
    save();
    return refresh();
}

// The link goes first, while its name is still known to the host configuration, then the row, then
// what was derived from it. A VLAN uplink has its link deleted, an alias is shut down, and only a
// plain interface goes through down.
bool WAN::destroy() {
    if (truthy(vlan_id))
        remove_vlan();
    else if (truthy(alias))
        remove_alias();
    else
        down();
    // Has to come before configure_interfaces, so that the file is regenerated after the row is
    // gone. Rows are matched by name, not by id.
    detail::execute("DELETE FROM `network_interfaces` WHERE `name` = %s", json::array({name}));
    configure_interfaces();
    RedisClient("wan").connection().del({text_form_of_id(id)});
    const std::string interface = text_or_empty(name);
    // The remaining steps put the name into paths and commands, so an invalid one ends in a log
    // line. The row and the document have been removed by then.
    if (library::helper::helper::is_interface_name(interface)) {
        const std::string word = shell_quote(interface);
        Helper::run_process("rm -f " + shell_quote(routing_table_file(interface)));
        Helper::run_process("rm -f " + shell_quote(wan_init_script(interface)));
        // The results are ignored: tc reports an error when no such discipline is attached, or
        // when the interface itself went away in remove_vlan above.
        Helper::run_process("tc qdisc del dev " + word + " root");
        Helper::run_process("tc qdisc del dev " + word + " ingress");
    } else {
        Log(detail::worker_tag())
            .error("Invalid interface name " + platform::json_text::compact(name), "WAN.destroy");
    }
    return true;
}

bool WAN::set_mptcp_mode(const json& mode) {
    mptcp_mode = mode;
    save();
    // save regenerates this file only after it has changed a row, so the call here makes sure it
    // is regenerated in the other case too.
    configure_interfaces();
    return true;
}

bool WAN::reaquire_ip() {
    // A static uplink has no lease to ask for, so there is nothing to do and that counts as
    // success.
    if (truthy(static_)) return true;
    Log log(detail::worker_tag());
    const std::string interface = text_or_empty(name);
    const auto word = detail::checked_word(log, interface, interface + ".reaquire_ip");
    if (!word) return false;
    const auto run = Helper::run_process("dhclient " + *word);
    if (run.successful) return true;
    log.error(run.error.value_or(""), interface + ".reaquire_ip");
    return false;
}

// Raises ErrorText instead of returning false, before anything is written. An unmarked uplink has
// no table, so save and update_wan_routes call this only when the mark is truthy.
bool WAN::create_routing_table() {
    Log log(detail::worker_tag());
    const std::string interface = text_or_empty(name);
    if (!library::helper::helper::is_interface_name(interface))
        throw ErrorText("m_network040", "Invalid interface name " + platform::json_text::compact(name));
    if (const auto problem = mark_problem(routing_mark)) throw ErrorText("m_network041", *problem);
    for (const auto& [key, value] : {std::pair{"gateway", &gateway}, {"ip", &ip}, {"network", &network}}) {
        const bool fits =
            std::string(key) == "network" ? checks::is_network(*value) : checks::is_address(*value);
        if (truthy(*value) && !fits)
            throw ErrorText("m_network042", "Invalid " + std::string(key) + " " +
                                                platform::json_text::compact(*value) + " of uplink " +
                                                interface);
    }

    json local_networks = json::array();
    for (const json& row : Helper().get_local_network_routing_data()) {
        const json interface_name = field(row, "interface_name", nullptr);
        // One unusable local network is logged and left out, so that it does not cost the uplink
        // its whole table.
        if (!interface_name.is_string() ||
            !library::helper::helper::is_interface_name(interface_name.get_ref<const std::string&>()) ||
            !checks::is_address(field(row, "ip", nullptr)) ||
            !checks::is_network(field(row, "network", nullptr))) {
            log.error("Local network " + platform::json_text::compact(row) + " left out of the routing table",
                      interface + ".create_routing_table");
            continue;
        }
        local_networks.push_back(row);
    }

    // mark_problem returned nothing above, so the conversion is known to hold a value.
    const long long mark = *routing_mark_number(routing_mark);
    const long long table = 100 + mark;
    const std::string file = routing_table_file(interface);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // For mark 5 on eth0 the file reads "105 eth0table", the number and name pair that iproute2
    // expects of a table declaration.
    platform::apply::replace_file(file, std::to_string(table) + " " + interface + "table", 0644);

    // The table declaration is written before this call because set_wan_init also runs the script.
    // Null and empty addresses are both passed as false, which leaves the template a single form
    // of absent.
    set_wan_init(json{{"name", interface},
                      {"mark", mark},
                      {"gateway", truthy(gateway) ? gateway : json(false)},
                      {"ip", truthy(ip) ? ip : json(false)},
                      {"network", truthy(network) ? network : json(false)},
                      {"local_networks", local_networks}});
    return true;
}

void WAN::set_wan_init(const json& configuration) {
    const std::string interface = text_or_empty(name);
    if (!library::helper::helper::is_interface_name(interface))
        throw ErrorText("m_network040", "Invalid interface name " + platform::json_text::compact(name));
    const auto template_file = platform::templates::find(Paths::Assets::network, "route_script.template");
    const std::string path = wan_init_script(interface);
    const json data = json::parse(platform::json_text::compact(configuration));
    // Rendered completely before the file is touched, so a template error leaves the previous
    // script in place.
    const std::string script = platform::templates::render_file(template_file, data, script_options());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    platform::apply::replace_file(path, script, 0755);
    Helper::run_process("chmod +x " + shell_quote(path));
    // The script is run by its path, which needs the execute bit set above. A failing script is
    // only logged: nothing is raised, and create_routing_table still returns true.
    const auto run = Helper::run_process(shell_quote(path));
    if (!run.successful) Log(detail::worker_tag()).error(run.error.value_or(""), interface + ".set_wan_init");
}

void update_wan_routes() {
    json ids = json::array();
    for (const json& row : detail::query("SELECT `id` from `network_interfaces` WHERE `type`='wan'"))
        ids.push_back(field(row, "id", nullptr));
    // One uplink's failure leaves the others' routes to be rewritten.
    for (const json& id : ids) {
        try {
            // Built inside the try because the constructor throws on undecodable columns, and such
            // a row must not stop the others either. The exists test covers a row deleted since
            // the ids were read.
            WAN uplink(id);
            if (uplink.exists && truthy(uplink.routing_mark)) uplink.create_routing_table();
        } catch (const std::exception& error) {
            Log(detail::worker_tag())
                .error("Routes of uplink " + text_form_of_id(id) + " not rewritten: " + error.what(),
                       "Network.update_wan_routes");
        }
    }
}

const json& uplink_name(const Uplink& uplink) {
    // The return type is spelled out because a plain lambda would return a copy, and the function
    // would then hand out a reference to a destroyed temporary. The reference is valid as long as
    // the uplink is.
    return std::visit([](const auto& record) -> const json& { return record.name; }, uplink);
}

// Unlike update_wan_routes, this catches nothing: a row whose columns cannot be decoded makes the
// whole call throw.
std::vector<Uplink> get_wans() {
    json ids = json::array();
    for (const json& row : detail::query("SELECT `id` from `network_interfaces` WHERE `type`='wan'"))
        ids.push_back(field(row, "id", nullptr));
    std::vector<Uplink> uplinks;
    for (const json& id : ids) {
        WAN uplink(id);
        if (uplink.exists) uplinks.emplace_back(std::move(uplink));
    }
    json pppoe_ids = json::array();
    for (const json& row : detail::query("SELECT `id` FROM `network_interfaces` WHERE `type`='pppoe'"))
        pppoe_ids.push_back(field(row, "id", nullptr));
    for (const json& id : pppoe_ids) uplinks.emplace_back(PPPOE(id));
    return uplinks;
}

// Works on the stored rows of type "wan" only, so PPPoE uplinks do not count. MTUs of 1500 and
// 1400 give 1400 - 80 = 1320; a lone 9000 gives 1420, because the search starts at 1500 and only
// goes down.
long long calculate_tunnel_mtu() {
    json values = json::array();
    for (const json& row : detail::query("SELECT `data` FROM `network_interfaces` WHERE `type`='wan'"))
        values.push_back(field(row, "data", nullptr));
    long long lowest = 1500;
    for (json value : values) {
        if (value.is_string()) value = json::parse(value.get<std::string>());
        // A row without settings says nothing about its MTU and leaves the minimum alone, just as
        // settings without an mtu key count as 1500.
        if (!truthy(value)) continue;
        if (!value.is_object()) throw std::invalid_argument("uplink data is no object");
        // A stored MTU outside the range an interface can have names no link.
        const auto number = mtu_number(field(value, "mtu", 1500));
        if (number && *number < lowest) lowest = *number;
    }
    const long long tunnel_mtu = lowest - 80;
    // Stored as decimal text under the key that set_tunnel_mtu reads, so this has to run first for
    // a changed uplink MTU to reach the tunnels.
    RedisClient("config").connection().set("tunnel_mtu", std::to_string(tunnel_mtu));
    return tunnel_mtu;
}

void set_tunnel_mtu() {
    std::vector<json> names;
    for (const json& row : detail::query("SELECT `interface_name` FROM `vpn`"))
        names.push_back(field(row, "interface_name", nullptr));
    const json stored = RedisClient("config").connection().get("tunnel_mtu");
    // Equals 1500 - 80, what calculate_tunnel_mtu stores when no uplink is below 1500. It also
    // applies when the stored value is outside the range mtu_number accepts.
    long long mtu = 1420;
    if (const auto number = mtu_number(stored)) mtu = *number;
    Log log(detail::worker_tag());
    for (const json& name : names) {
        // A row without a name can only fail; it is skipped.
        if (name.is_null()) continue;
        const auto word = detail::checked_word(log, detail::text_of(name), "Network.set_tunnel_mtu");
        if (!word) continue;
        Helper::run_process("ip link set dev " + *word + " mtu " + std::to_string(mtu));
    }
}

}  // namespace library::network::network
