/*
 * Builds the DHCPv4 part of a Kea configuration from LAN entries and puts it in force through the
 * control agent's HTTP interface. The static device map has to be loaded first, because building a
 * subnet throws without it; configuring the interfaces then fills the interface list and the
 * subnet list that saving sends. Saving starts the service, fetches the running configuration,
 * replaces those two parts, sets the result and has the server write it to disk. If the server
 * refuses the set, its own test command finds the subnets to blame and the rest is sent again.
 * Malformed input mostly throws, while a single bad reservation or doubled subnet is logged and
 * left out.
 */
#include "library/network/leasesrv.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "library/database/sqllink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/ip.hpp"
#include "library/helper/settings.hpp"
#include "library/network/value_checks.hpp"
#include "platform/http.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::leasesrv {
namespace {

using library::helper::helper::Helper;
using platform::json_text::truthy;
namespace ip = library::helper::ip;
namespace ipaddr = platform::ipaddr;
namespace checks = library::network::checks;

// The control agent: plain HTTP on loopback, with basic authentication when
// its credentials are on this host (see agent_credentials).
constexpr const char* kAgentUrl = "http://127.0.0.1:8000/";
// Sent as the file name of config-write, so it is the DHCP server that writes this path; the code
// here does not open it.
constexpr const char* kConfigFile = "/etc/kea/kea-dhcp4.conf";

// Twelve hours in seconds (12 * 3600), used when an entry has no usable lease_time.
constexpr long long kDefaultLeaseTime = 43200;
// 2^32 - 1, the top of an unsigned 32-bit number. It bounds lease_seconds and is also sent as the
// max-valid-lifetime of each subnet built here.
constexpr unsigned long long kMaxLeaseTime = 4294967295ULL;
constexpr long long kMinLeaseTime = 60;

// send_command uses each of these both as the connect timeout and as the request timeout.
// config-test shares the config-set value.
constexpr std::chrono::seconds kConfigGetTimeout{30};
constexpr std::chrono::seconds kConfigSetTimeout{20};
constexpr std::chrono::seconds kConfigWriteTimeout{30};
constexpr std::chrono::seconds kStatusGetTimeout{5};

std::string trimmed(const std::string& text) {
    return std::string(platform::json_text::trimmed(text));
}

// A whole number (see library::network::checks); anything else is refused,
// naming the value.
long long integer_of(const json& value, const std::string& what) {
    if (const auto number = library::network::checks::whole_number(value)) return *number;
    throw std::invalid_argument(what + ": invalid integer " + value.dump());
}

// The server reads a lease time as an unsigned 32-bit number: a negative one
// would become a lease of some 136 years instead of a refusal. Too short a
// time (below the 60 s minimum) the server refuses itself.
long long lease_seconds(const json& lease_time) {
    const long long seconds = integer_of(lease_time, "lease_time");
    if (seconds < 0 || static_cast<unsigned long long>(seconds) > kMaxLeaseTime)
        throw std::invalid_argument("lease_time out of range: " + lease_time.dump());
    return seconds;
}

// Text comes back without its JSON quotes, anything else as compact JSON, so a name given as the
// number 5 becomes "5". Interface names and the keys of the reservation map pass through here.
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
}

// Returns a reference into `value`, so the caller must keep that JSON value alive for as long as
// it uses the text.
const std::string& required_text(const json& value, const std::string& what) {
    if (!value.is_string()) throw std::invalid_argument(what + " is not text: " + value.dump());
    return value.get_ref<const std::string&>();
}

// The result starts with the options every LAN gets, which carry a "name", followed by the custom
// ones, which carry a "code". Missing "domain_name_servers" or "gateway" keys throw.
json option_list(const json& server) {
    json options = json::array();
    const json& dns = server.at("domain_name_servers");
    std::string servers;
    for (const char* key : {"DNS1", "DNS2"}) {
        const json& address = dns.at(key);
        // An unset server is skipped, but its key must exist, since at() throws otherwise. The
        // comma goes in only when something precedes it, so DNS2 alone gives a list without a
        // leading comma.
        if (!truthy(address)) continue;
        if (!servers.empty()) servers += ",";
        servers += required_text(address, std::string("domain_name_servers.") + key);
    }
    if (!servers.empty()) options.push_back({{"name", "domain-name-servers"}, {"data", servers}});
    options.push_back({{"name", "routers"}, {"data", server.at("gateway")}});

    const auto custom = server.find("option_data");
    // Absent and null both mean no custom options; any other value that is not a list throws.
    if (custom == server.end() || custom->is_null()) return options;
    if (!custom->is_array()) throw std::invalid_argument("option_data is not a list: " + custom->dump());
    for (const auto& option : *custom) {
        if (!option.is_object())
            throw std::invalid_argument("option_data entry is not a map: " + option.dump());
        const json code = option.value("code", json());
        const json data = option.value("data", json());
        // A half-filled entry is dropped without a log line. The null defaults above make a
        // missing key count as an unset one.
        if (!truthy(code) || !truthy(data)) continue;
        // Custom options have a "code" and no "name". leave_out_refused tells them from the
        // built-in ones by that key, so a change of form here must be matched there.
        options.push_back({{"code", integer_of(code, "option code")}, {"data", data}});
    }
    return options;
}

// Addresses are handled as plain numbers so that they can be sorted, compared and stepped by one.
std::uint32_t ipv4_value(const json& address, const std::string& what) {
    return static_cast<std::uint32_t>(ipaddr::parse_ipv4(required_text(address, what)).value);
}

std::string ipv4_text(std::uint32_t value) {
    return ipaddr::to_string(ipaddr::Address{4, value});
}

json pool(const std::string& first, const std::string& last) {
    return {{"pool", first + "-" + last}};
}

// One range cut at the held addresses (ascending, each once): the maximal
// runs of free addresses, in ascending order.
void cut_range(const std::string& start_text, const std::string& end_text,
               const std::vector<std::uint32_t>& held, json& pools) {
    // Example with last octets: the range 10-20 with 10, 15 and 20 held gives 11-14 and 16-19. At
    // 10 nothing is free yet and `next` becomes 11; at 15 the run 11-14 is placed and `next`
    // becomes 16; at 20 the run 16-19 is placed and `next` becomes 21, past the end, so no tail
    // follows.
    const std::uint32_t start = ipv4_value(start_text, "range start");
    const std::uint32_t end = ipv4_value(end_text, "range end");
    // Skips the held addresses below the range. The binary search needs `held` in ascending order.
    auto it = std::lower_bound(held.begin(), held.end(), start);
    // With nothing held inside it, the range passes through whole, in the caller's own spelling of
    // the bounds.
    if (it == held.end() || *it > end) {
        pools.push_back(pool(start_text, end_text));
        return;
    }
    std::uint64_t next = start;  // first address not yet placed; 2^32 once past the top
    for (; it != held.end() && *it <= end; ++it) {
        // Equality means the held address is the range start or directly follows the previous held
        // one, so there is no free run to place. Otherwise `*it` is above `next`, and `*it - 1`
        // cannot wrap below zero.
        if (*it != next)
            pools.push_back(pool(next == start ? start_text : ipv4_text(static_cast<std::uint32_t>(next)),
                                 ipv4_text(*it - 1)));
        // The sum is made in 64 bits. In 32 bits, a held top address would wrap `next` to 0, and
        // the test after the loop would then add a pool starting at 0.
        next = std::uint64_t{*it} + 1;
    }
    // The tail after the last held address. A range whose addresses are all held adds no pool at
    // all.
    if (next <= end)
        pools.push_back(
            pool(next == start ? start_text : ipv4_text(static_cast<std::uint32_t>(next)), end_text));
}

// A hardware address as the server reads one: 1 to 20 groups of one or two
// hex digits, all separated by ':' or all by '-'; its normal form (two
// lower-case digits a group, ':' between) names it in comparisons.
std::optional<std::string> normal_hardware_address(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // One '-' anywhere makes '-' the separator. Mixed text such as "aa:bb-cc" then yields the
    // group "aa:bb", which is too long and is refused.
    const char separator = text.find('-') != std::string::npos ? '-' : ':';
    std::string normal;
    std::size_t groups = 0;
    std::size_t at = 0;
    while (true) {
        // find gives npos after the last separator; the min turns that into the text's end, so the
        // last group is read like the others.
        const auto end = std::min(text.find(separator, at), text.size());
        const std::string group = text.substr(at, end - at);
        // An empty group comes from a leading, doubled or trailing separator, and each of these
        // refuses the whole text.
        if (group.empty() || group.size() > 2 ||
            !std::all_of(group.begin(), group.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return std::nullopt;
        if (++groups > 20) return std::nullopt;
        if (!normal.empty()) normal += ':';
        // Pads a one-digit group, so "A-1b" becomes "0a:1b" and compares equal to "0A:1B".
        if (group.size() == 1) normal += '0';
        for (const unsigned char c : group) normal += static_cast<char>(std::tolower(c));
        if (end == text.size()) break;
        at = end + 1;
    }
    return normal;
}

// The reservations of one subnet the server can hold: each names a hardware
// address and an IPv4 address of this subnet, neither met before in it. One
// the server would refuse refuses the whole configuration, and with it every
// LAN's DHCP, so it is left out with an error line instead.
json usable_reservations(const json& held, const std::string& subnet, library::helper::logger::Log& log,
                         const std::string& where) {
    // When the subnet text cannot be read as a network there is nothing to contain an address, and
    // otherwise valid reservations are reported as outside the subnet.
    const auto network = ipaddr::network_of(subnet, false, 4);
    json kept = json::array();
    std::vector<std::string> hardware_seen;
    std::vector<std::uint32_t> addresses_seen;
    for (const auto& reservation : held) {
        // An entry that is not a map yields null for both values and so ends as "no hardware
        // address" instead of throwing.
        const json mac = reservation.is_object() ? reservation.value("hw-address", json()) : json();
        const json address = reservation.is_object() ? reservation.value("ip-address", json()) : json();
        const auto hardware = normal_hardware_address(mac);
        const auto parsed = address.is_string() ? ipaddr::address_of(address.get<std::string>(), 4)
                                                : std::optional<ipaddr::Address>{};
        // The first check that fails names the problem. The order matters: the later checks
        // dereference `network`, `parsed` and `hardware`, which the earlier ones have shown to be
        // present.
        std::string problem;
        if (!hardware)
            problem = "no hardware address";
        else if (!parsed)
            problem = "no IPv4 address";
        else if (!network || !network->contains(*parsed))
            problem = "the address lies outside the subnet";
        else if (std::find(hardware_seen.begin(), hardware_seen.end(), *hardware) != hardware_seen.end())
            problem = "the hardware address is reserved twice";
        else if (std::find(addresses_seen.begin(), addresses_seen.end(),
                           static_cast<std::uint32_t>(parsed->value)) != addresses_seen.end())
            problem = "the address is reserved twice";
        if (!problem.empty()) {
            log.error("Reservation " + platform::json_text::compact(mac) + " -> " +
                          platform::json_text::compact(address) + " of " + subnet + " left out: " + problem,
                      where);
            continue;
        }
        // Only kept reservations are remembered, so one left out does not make a later valid one
        // for the same device or address count as a repeat. The entry is kept as it came; the
        // normal form serves the comparison alone.
        hardware_seen.push_back(*hardware);
        addresses_seen.push_back(static_cast<std::uint32_t>(parsed->value));
        kept.push_back(reservation);
    }
    return kept;
}

}  // namespace

DhcpServer::DhcpServer() : log(std::string(library::helper::settings::Paths::Logs::Tags::worker)) {}

// Puts the operation in place of the first "{}" of log_definer; without that mark the text is
// returned unchanged.
std::string DhcpServer::definer(const std::string& operation) const {
    std::string text = log_definer;
    const auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, operation);
    return text;
}

// ---------------------------------------------------------------- subnets

bool DhcpServer::configure_interfaces(const json& interfaces_part) {
    log.debug("DHCP Server is being configured interfaces", definer("configure_interfaces"));
    // Starts from empty lists on each call, so results do not pile up. An empty list differs from
    // an unset one: save sends the empty list and then stops and disables the service.
    interfaces = std::vector<std::string>{};
    subnet4 = json::array();
    subnet_lans_.clear();
    doubled_.clear();
    // Both keys must exist, though their values may be empty. Bridges go first, so when a bridge
    // and a VLAN share a subnet, the bridge keeps it.
    const json& bridges = interfaces_part.at("bridges");
    if (truthy(bridges)) _configure_bridges(bridges);
    const json& vlans = interfaces_part.at("vlans");
    if (truthy(vlans)) _configure_vlans(vlans);
    return true;
}

void DhcpServer::_configure_bridges(const json& bridges) {
    log.debug("Bridge interfaces are being configured", definer("_configure_bridges"));
    configure_list(bridges);
}

void DhcpServer::_configure_vlans(const json& vlans) {
    log.debug("Vlan interfaces are being configured", definer("_configure_vlans"));
    configure_list(vlans);
}

// Needs `interfaces` and `subnet4` to hold lists already, which configure_interfaces sees to. It
// may run several times in one configuration, and the check for doubled subnets spans all those
// runs.
void DhcpServer::configure_list(const json& entries) {
    if (!entries.is_array()) throw std::invalid_argument("interface list is not a list: " + entries.dump());
    for (const auto& entry : entries) {
        const std::string name = text_of(entry.at("name"));
        // True when this entry is the one that adds the name. If its subnet is then left out, the
        // name is removed again only in that case; a name added by an earlier entry stays served.
        const bool named_here = std::find(interfaces->begin(), interfaces->end(), name) == interfaces->end();
        if (named_here) interfaces->push_back(name);
        json subnet = subnet_entry(entry);
        // kea refuses a configuration with one subnet twice, and with it
        // every LAN's change: the later LAN is left out, its interface too,
        // so that kea does not hand out the earlier LAN's addresses on it.
        const auto earlier = std::find_if(subnet4->begin(), subnet4->end(), [&](const json& kept) {
            // Compares the network and prefix text, so two LANs with different gateways in the
            // same network count as doubled.
            return kept.value("subnet", json()) == subnet["subnet"];
        });
        if (earlier != subnet4->end()) {
            // subnet4 and subnet_lans_ are filled side by side, so one index finds both a subnet
            // and the name of the LAN it came from.
            const std::string& first = subnet_lans_[static_cast<std::size_t>(earlier - subnet4->begin())];
            const std::string problem = "its subnet " + subnet["subnet"].get<std::string>() + " is that of " +
                                        checks::shown(first) + " too";
            log.error("DHCP of " + checks::shown(name) + " left out: " + problem,
                      definer("configure_interfaces"));
            // Kept apart from left_out, which save clears at its start; save puts these entries in
            // front once the configuration is set.
            doubled_.push_back("DHCP of " + checks::shown(name) + ": " + problem);
            if (named_here) interfaces->pop_back();
            continue;
        }
        subnet4->push_back(std::move(subnet));
        subnet_lans_.push_back(name);
    }
}

// Turns one LAN entry into one element of "subnet4". A missing required key or an unreadable value
// throws, which ends the whole configuration run and not just this LAN.
json DhcpServer::subnet_entry(const json& entry) {
    const json& server = entry.at("dhcp").at("server");
    json options = option_list(server);
    const std::string& gateway = required_text(server.at("gateway"), "gateway");
    const std::string& netmask = required_text(server.at("netmask"), "netmask");
    const std::string network = ip::ip_and_netmask_to_network_address(gateway, netmask);
    const std::string subnet = network + "/" + std::to_string(ip::netmask_to_cidr(netmask));

    // An unset map means set_static_device_map has not run. Going on would build the subnet
    // without its reservations and nobody would notice; an empty map, by contrast, is accepted.
    if (!reservations) throw std::logic_error("the static device map has not been loaded");
    const auto held = reservations->find(subnet);
    const json subnet_reservations =
        held != reservations->end() && held->is_array()
            ? usable_reservations(*held, subnet, log, definer("configure_interfaces"))
            : json::array();

    // The const operator[] must not be used on a missing key, hence the contains test. The
    // conditional makes a temporary, which the const reference keeps alive to the end of the
    // method.
    const json& lease_time = server.contains("lease_time") ? server["lease_time"] : json();
    json built = json::object();
    built["subnet"] = subnet;
    // The pools are cut with the filtered reservations, so the address of one that was left out is
    // not held back on its account.
    built["pools"] = calculate_pools(entry, subnet_reservations);
    built["reservations"] = subnet_reservations;
    built["option-data"] = std::move(options);
    built["valid-lifetime"] = truthy(lease_time) ? lease_seconds(lease_time) : kDefaultLeaseTime;
    built["max-valid-lifetime"] = kMaxLeaseTime;
    built["min-valid-lifetime"] = kMinLeaseTime;
    return built;
}

// ------------------------------------------------------------------ pools

json DhcpServer::calculate_pools(const json& interface, const json& reservations_of_subnet) const {
    const json& own_address = interface.at("ip");
    interface.at("mac");  // required of an entry, though only addresses matter to the cut
    const json& ranges = interface.at("dhcp").at("server").at("pools");
    json pools = json::array();
    // A null or empty list gives a subnet without pools, which then serves its reservations only.
    if (ranges.empty()) return pools;

    // Every held address once, ascending: the reservations and the
    // interface's own address. A repeat would otherwise cut a reversed pool,
    // which the server refuses together with the whole configuration.
    std::vector<std::uint32_t> held;
    held.reserve(reservations_of_subnet.size() + 1);
    // Each entry is known to have a readable IPv4 address here, because usable_reservations has
    // filtered the list.
    for (const auto& reservation : reservations_of_subnet)
        held.push_back(ipv4_value(reservation.at("ip-address"), "ip-address"));
    // Holding the interface's own address keeps it out of the pools, where a client could be given
    // it. The call also throws when the value is not text, which the get<std::string>() further
    // down relies on.
    held.push_back(ipv4_value(own_address, "interface ip"));
    // unique removes only neighbouring repeats, so the sort has to come first; cut_range needs the
    // ascending order as well.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());

    for (const auto& range : ranges) {
        const std::string& text = required_text(range.at("pool"), "pool");
        const auto dash = text.find('-');
        if (dash == std::string::npos) throw std::invalid_argument("address range without '-': " + text);
        const auto second_dash = text.find('-', dash + 1);
        const std::string start = trimmed(text.substr(0, dash));
        // The end bound stops at a second dash if there is one: in "5-9-12" the dashes stand at 1
        // and 3, so one character is taken and the end is "9".
        const std::string end = trimmed(text.substr(
            dash + 1, second_dash == std::string::npos ? std::string::npos : second_dash - dash - 1));
        // Refuses unreadable bounds and a start above the end.
        ip::is_ipaddress_in_between_range(own_address.get<std::string>(), start, end);
        cut_range(start, end, held, pools);
    }
    return pools;
}

// ---------------------------------------------------------- reservations

bool DhcpServer::set_static_device_map() {
    // Replaces any earlier map. A node without static devices ends with an empty map, which
    // subnet_entry accepts as loaded.
    reservations = json::object();
    const auto site_id = Helper().get_site_id();
    const auto node_id = Helper().get_node_id();
    if (!site_id) throw std::runtime_error("the site id of this node is unknown");
    if (!node_id) throw std::runtime_error("the node id of this node is unknown");

    json rows;
    {
        // The block ends the life of the client and its cursor before the rows are worked through;
        // only the copied rows outlive it.
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT mac, data FROM device_tag WHERE tag = %s AND site_id = %s AND node_id = %s",
            json::array({"static", *site_id, *node_id}));
        rows = block.cursor().json();
    }
    if (!truthy(rows)) return true;

    for (const auto& row : rows) {
        const json mac = row.value("mac", json());
        json data = row.value("data", json());
        if (!truthy(mac) || !truthy(data)) continue;
        // The column may arrive as text or as JSON already. With exceptions switched off,
        // unreadable text parses to a discarded value, which is not an object and so falls into
        // the branch below.
        if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
        // One row written by hand or by an older release must not keep every
        // LAN's reservations, and with them its DHCP, out.
        if (!data.is_object()) {
            log.error("Static reservation of " + platform::json_text::compact(mac) +
                          " left out: its data is no JSON object",
                      definer("set_static_device_map"));
            continue;
        }
        const json address = data.value("ip", json());
        const json subnet = data.value("subnet", json());
        // A static device without an address or a subnet has nothing to reserve and is passed over
        // without a log line.
        if (!truthy(address) || !truthy(subnet)) continue;
        // operator[] creates a null value the first time a subnet is met, and the next line turns
        // it into a list. The address is not checked here; usable_reservations does that when the
        // subnet is built.
        json& list = (*reservations)[text_of(subnet)];
        if (!list.is_array()) list = json::array();
        list.push_back({{"hw-address", mac}, {"ip-address", address}});
    }
    return true;
}

// ------------------------------------------------------- control agent

namespace {

// A check of a configuration that came back with neither a refusal nor an
// acceptance.
struct NoVerdict : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Naming the dhcp4 service makes the agent pass the command on to that server and answer with a
// list, one element per service. That is why the answers are read at index 0.
json command_object(const std::string& name, const std::optional<json>& arguments = std::nullopt) {
    json command = {{"command", name}, {"service", json::array({"dhcp4"})}};
    if (arguments) command["arguments"] = *arguments;
    return command;
}

std::string response_text(const AgentResponse& response) {
    return "<Response [" + std::to_string(response.status) + "]> " + response.body;
}

// Throws when the body is not JSON or not a list. Callers look at the HTTP status first, so an
// error page is logged and not parsed.
json parsed_answer(const AgentResponse& response) {
    json answer = json::parse(response.body);
    if (!answer.is_array())
        throw std::runtime_error("the control agent's answer is not a list: " + answer.dump());
    return answer;
}

// An empty list does not count as rejected here. set_or_write tests for it separately, and
// get_config passes it on to save, which takes it as a failure.
bool rejected(const json& answer) {
    return !answer.empty() && answer.at(0).at("result") != 0;
}

// The whole content of a file, as the control agent reads its own copy (a
// line end is part of it); nothing when it cannot be read.
std::optional<std::string> file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file is not a failure: it gives empty text, while a file that cannot be read gives
    // nothing.
    if (in.bad()) return std::nullopt;
    return content.str();
}

}  // namespace

// Both files or nothing: with one missing, the request goes out without authentication. They are
// read again for each command, so changed credentials apply from the next one on.
std::optional<std::pair<std::string, std::string>> DhcpServer::agent_credentials() const {
    auto user = file_content(agent_user_file);
    auto password = file_content(agent_password_file);
    if (!user || !password) return std::nullopt;
    return std::make_pair(std::move(*user), std::move(*password));
}

// Failures to reach the agent leave as exceptions, not as a status. agent_reports_up is the one
// caller here that catches a TransportError; from the others it travels up through save.
AgentResponse DhcpServer::send_command(const json& command, std::chrono::seconds timeout) {
    platform::http::Request request;
    request.basic_auth = agent_credentials();
    request.method = "POST";
    request.url = kAgentUrl;
    request.headers = {{"Content-type", "application/json"}};
    request.body = platform::json_text::compact(command);
    request.connect_timeout = timeout;
    request.timeout = timeout;
    const auto response = platform::http::send(request);
    return {response.status, response.body};
}

// A refusal or an HTTP error becomes an empty list, which save tests for. The detail goes to the
// debug log only.
json DhcpServer::get_config() {
    const auto response = send_command(command_object("config-get"), kConfigGetTimeout);
    if (response.status != 200) {
        log.debug(response_text(response), definer("get_dhcp_config"));
        return json::array();
    }
    json answer = parsed_answer(response);
    if (rejected(answer)) {
        log.debug(response_text(response), definer("get_dhcp_config"));
        return json::array();
    }
    return answer;
}

// Shared by config-set and config-write. It succeeds only on HTTP status 200 with a first answer
// whose result is 0.
bool DhcpServer::set_or_write(const json& command, std::chrono::seconds timeout,
                              const std::string& operation) {
    const auto response = send_command(command, timeout);
    if (response.status != 200) {
        log.debug(response_text(response), definer(operation));
        return false;
    }
    const json answer = parsed_answer(response);
    // An empty list carries no server's answer, so nothing says it applied.
    if (answer.empty() || rejected(answer)) {
        log.debug(answer, definer(operation));
        return false;
    }
    return true;
}

// Changes the running configuration only; without a following write_config it would be gone after
// a restart of the server.
bool DhcpServer::set_config(const json& kea_dhcp_config) {
    return set_or_write(command_object("config-set", json{{"Dhcp4", kea_dhcp_config}}), kConfigSetTimeout,
                        "set_config");
}

// Asks the server to check a configuration without applying it. Result 0 gives nothing, 1 gives
// the server's reason, and anything else, a missing result included, throws NoVerdict.
std::optional<std::string> DhcpServer::refusal_of(const json& kea_dhcp_config) {
    const auto response =
        send_command(command_object("config-test", json{{"Dhcp4", kea_dhcp_config}}), kConfigSetTimeout);
    if (response.status != 200) throw NoVerdict("config-test not answered: " + response_text(response));
    const json answer = parsed_answer(response);
    // Only the server's own refusal condemns a subnet; an answer without one
    // (no server behind the agent, a command it does not know) says nothing.
    if (answer.empty() || !answer.at(0).is_object())
        throw NoVerdict("config-test not answered: " + answer.dump());
    const json result = answer.at(0).value("result", json());
    if (result == 0) return std::nullopt;
    if (result != 1) throw NoVerdict("config-test not answered: " + answer.dump());
    // The reason may be empty text, which is still a refusal: callers test whether the optional
    // holds a value, not what the text says.
    return text_of(answer.at(0).value("text", json("")));
}

// Finds the subnets that make the server refuse and removes them from both the given configuration
// and subnet4. True means something was removed and a new set_config is worth trying. For n
// subnets it sends at most 2n + 1 tests, so 7 for three subnets, each with the config-set timeout.
bool DhcpServer::leave_out_refused(json& kea_dhcp_config) {
    json& subnets = kea_dhcp_config["subnet4"];
    // With subnet4 unset, the subnets are those the server itself reported, and none of them is
    // dropped.
    if (!subnet4 || !subnets.is_array() || subnets.empty()) return false;
    const std::string where = definer("save");
    // Results gather in local variables until the end, so a NoVerdict halfway leaves the subnets,
    // subnet4 and left_out as they were.
    json kept = json::array();
    std::vector<std::string> found;
    bool changed = false;
    try {
        // Refused with no subnet at all, the fault lies elsewhere (the served
        // interfaces): no subnet is to blame.
        json none = kea_dhcp_config;
        none["subnet4"] = json::array();
        if (refusal_of(none)) return false;
        for (const auto& subnet : subnets) {
            // Each subnet is tested alone with all other settings in place, so a refusal can be
            // pinned on it.
            json alone = kea_dhcp_config;
            alone["subnet4"] = json::array({subnet});
            const auto refusal = refusal_of(alone);
            if (!refusal) {
                kept.push_back(subnet);
                continue;
            }
            changed = true;
            const std::string name = text_of(subnet.value("subnet", json()));
            json plain = subnet;
            json options = json::array();
            for (const auto& option : subnet.value("option-data", json::array()))
                if (!option.contains("code")) options.push_back(option);
            // Sizes differ only when custom options were taken out. Without any, the second test
            // would just repeat the first.
            if (options.size() != subnet.value("option-data", json::array()).size()) {
                plain["option-data"] = options;
                alone["subnet4"] = json::array({plain});
                if (!refusal_of(alone)) {
                    // Logs the first refusal, the one that came with the custom options present.
                    // All custom options of the subnet go together, not just the one at fault.
                    log.error("Custom options of " + name + " left out: " + *refusal, where);
                    found.push_back("custom options of " + name + ": " + *refusal);
                    kept.push_back(std::move(plain));
                    continue;
                }
            }
            log.error("Subnet " + name + " left out: " + *refusal, where);
            found.push_back("subnet " + name + ": " + *refusal);
        }
        // Refused together though each is taken alone (a pair kea will not
        // hold side by side): the subnets go in one by one, and each that
        // makes the set refused is left out.
        if (!changed) {
            // Every subnet passed alone, so `kept` is full here and has to start again from
            // nothing. With A, B and C where B clashes with A: A is taken, A+B refused, A+C taken.
            // The earlier subnet of a clashing pair wins.
            kept = json::array();
            for (const auto& subnet : subnets) {
                json growing = kea_dhcp_config;
                growing["subnet4"] = kept;
                growing["subnet4"].push_back(subnet);
                const auto refusal = refusal_of(growing);
                if (!refusal) {
                    kept.push_back(subnet);
                    continue;
                }
                changed = true;
                const std::string name = text_of(subnet.value("subnet", json()));
                log.error("Subnet " + name + " left out: " + *refusal, where);
                found.push_back("subnet " + name + ": " + *refusal);
            }
        }
    } catch (const NoVerdict& error) {
        log.error(error.what(), where);
        return false;
    }
    // Neither pass found a culprit, so a second set_config would send the same content again.
    if (!changed) return false;
    // `subnets` refers into the caller's configuration, so this copy changes what save sends next.
    // The move into subnet4 has to come after it, and keeps a later save from sending the refused
    // subnets again.
    subnets = kept;
    subnet4 = std::move(kept);
    left_out = std::move(found);
    return true;
}

// The server writes the configuration it is running, so this belongs after a successful
// set_config.
bool DhcpServer::write_config() {
    return set_or_write(command_object("config-write", json{{"filename", kConfigFile}}), kConfigWriteTimeout,
                        "write_config");
}

// True means the server answers and its sockets are "ready" or "retrying"; other answers are
// logged as a warning and give false.
bool DhcpServer::get_dhcp_status() {
    const auto response = send_command(command_object("status-get"), kStatusGetTimeout);
    const auto not_up = [&] {
        log.warning("Cannot get data from DHCP server, " + response_text(response), definer("get_status"));
        return false;
    };
    if (response.status != 200) return not_up();
    const json answer = parsed_answer(response);
    if (answer.empty() || answer.at(0).at("result") != 0) return not_up();
    const json& sockets = answer.at(0).at("arguments").at("sockets");
    const json& status = sockets.at("status");
    // Some sockets could not be opened yet, but the server runs and takes commands, so it counts
    // as up. Otherwise wait_for_start would use up its time and start would restart the service.
    if (status == "retrying") {
        std::string errors;
        for (const auto& error : sockets.at("errors")) {
            if (!errors.empty()) errors += ",";
            errors += text_of(error);
        }
        log.warning(errors, definer("get_status"));
        return true;
    }
    if (status != "ready") return not_up();
    return true;
}

// ------------------------------------------------------- service switches

bool DhcpServer::switch_service(const std::string& command, const std::string& operation) {
    const auto result = Helper::run_process(command);
    if (result.successful) return true;
    log.error(result.error.value_or(""), definer(operation));
    return false;
}

// Empty text stands for a failed status command, and wait_for_start reads it that way.
std::string DhcpServer::info() {
    const auto result =
        Helper::run_process("service " + platform::process::shell_quote(service_name) + " status");
    if (result.successful) return result.output.value_or("");
    log.error(result.error.value_or(""), definer("start"));
    return "";
}

bool DhcpServer::stop() {
    return switch_service("service " + platform::process::shell_quote(service_name) + " stop", "stop");
}

bool DhcpServer::enable() {
    return switch_service("systemctl enable " + platform::process::shell_quote(service_name), "enable");
}

// Affects the next boot only; a running service goes on, which is why save calls stop before it.
bool DhcpServer::disable() {
    return switch_service("systemctl disable " + platform::process::shell_quote(service_name), "disable");
}

// A waiting time of 0 returns as soon as the start command has succeeded, without asking whether
// the server answers. Otherwise there are up to two waits with one restart between them, so the
// call can take about twice waiting_time seconds.
bool DhcpServer::start(int waiting_time) {
    const std::string service = "service " + platform::process::shell_quote(service_name);
    const auto started = Helper::run_process(service + " start");
    if (!started.successful) {
        log.error("Cannot start DHCP server, " + started.error.value_or(""), definer("start"));
        return false;
    }
    if (waiting_time == 0) return true;
    if (wait_for_start(waiting_time)) return true;
    const auto restarted = Helper::run_process(service + " restart");
    if (!restarted.successful) {
        log.error("Cannot restart DHCP server, " + restarted.error.value_or(""), definer("restart"));
        return false;
    }
    return wait_for_start(waiting_time);
}

// The control agent starts beside the server (the server's unit wants it) and
// may not listen yet: while it does not answer, the server is not up yet.
bool DhcpServer::agent_reports_up() {
    // Only the failure to reach the agent is turned into "not up yet". An answer that cannot be
    // parsed still throws out of the waiting loop.
    try {
        return get_dhcp_status();
    } catch (const platform::http::TransportError& error) {
        log.warning(std::string("Cannot get data from DHCP server, ") + error.what(), definer("get_status"));
        return false;
    }
}

// Checks about once a second. The time limit is tested only between checks, so a slow status
// request can run past it, and a timeout of 0 or less returns false without a single check.
bool DhcpServer::wait_for_start(int timeout) {
    const auto began = clock.now();
    while (clock.now() - began < std::chrono::seconds(timeout)) {
        // The agent is asked only after the service command has reported a status, which spares a
        // request while the service is down.
        if (!info().empty() && agent_reports_up()) return true;
        // A sleep function set on the clock is used in place of the real one, so the waiting can
        // be driven from outside.
        if (clock.sleep)
            clock.sleep(std::chrono::seconds(1));
        else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    log.warning(service_name + " could not go up in " + std::to_string(timeout) + " sec",
                definer("wait_for_start"));
    return false;
}

// ------------------------------------------------------------------ save

bool DhcpServer::save() {
    const std::string where = definer("save");
    log.debug("DHCP Server is being saved", where);
    // Both results are reset before anything can fail, so an early return does not leave those of
    // a previous save standing.
    left_out.clear();
    programmed = false;
    // One of the three is enough to go on. With only the reservations loaded, the fetched
    // configuration is sent back unchanged.
    if (!interfaces && !subnet4 && !reservations) {
        log.error("No configuration has been made", where);
        return false;
    }
    // The server has to be up before the next step, since its running configuration is the base
    // for the new one.
    if (!start()) {
        log.error(service_name + " could not started", where);
        return false;
    }
    const json dhcp_config = get_config();
    if (dhcp_config.empty()) {
        log.error("Failed to get DHCP config file", where);
        return false;
    }
    json kea_dhcp_config = dhcp_config.at(0).at("arguments").at("Dhcp4");
    // Both parts are replaced whole, not merged, while all other settings stay as the server
    // reported them. "interfaces-config" must already be there, as at() throws without it;
    // "subnet4" is created when absent.
    if (interfaces) kea_dhcp_config.at("interfaces-config")["interfaces"] = *interfaces;
    if (subnet4) kea_dhcp_config["subnet4"] = *subnet4;

    // One subnet the server refuses would keep every LAN's change out: such a
    // subnet goes without its custom options or, failing that, is left out,
    // and the rest is put in force.
    if (!set_config(kea_dhcp_config) &&
        !(leave_out_refused(kea_dhcp_config) && set_config(kea_dhcp_config))) {
        // leave_out_refused may have filled the list before the second set_config failed.
        left_out.clear();  // nothing of this configuration is in force
        log.error("Failed to set DHCP config file", where);
        return false;
    }
    log.info("Configuration set to dhcp agent successful", where);
    // Added only now that the configuration is set. doubled_ itself is kept, so saving again
    // reports the same LANs.
    left_out.insert(left_out.begin(), doubled_.begin(), doubled_.end());
    // On failure the new configuration is already running but not on disk, so `programmed` stays
    // false while left_out still tells what is missing.
    if (!write_config()) {
        log.error("Failed to set DHCP write file", where);
        return false;
    }
    log.info(std::string("Configuration written to ") + kConfigFile + " successful", where);
    // Lets a caller tell two kinds of false apart: with `programmed` true the configuration is in
    // force and written, and only the entries in left_out are missing.
    programmed = true;

    // Looks at the configuration that was sent, so it also works when `interfaces` was unset and
    // the server's own list was kept. The stop comes after config-write because the server must be
    // running to write its file.
    if (truthy(kea_dhcp_config.at("interfaces-config").at("interfaces"))) {
        enable();
    } else {
        stop();
        disable();
    }
    // The rest is in force, but a LAN left out hands out no address (or
    // lacks its options): that is no success.
    return left_out.empty();
}

}  // namespace library::network::leasesrv
