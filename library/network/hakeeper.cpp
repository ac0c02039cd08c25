/*
 * Keeps the high-availability settings of a pair of nodes and applies them to ucarp and
 * conntrackd, and watches the peer's announcements. HAConfiguration holds the settings and stores
 * them in a file, with a few copied to plain keys of the `ha` Redis pool. UCARP and VRRPListner
 * each load those settings when built and add what the link's own Redis record holds. UCARP turns
 * them into a systemd unit and a start script for one link, while Conntrack builds a single file
 * from all links. VRRPListner reads captured frames and records in the link's record whether the
 * peer is still heard.
 */
#include "library/network/hakeeper.hpp"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "library/database/sqllink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::hakeeper {
namespace {

using library::helper::helper::Helper;
using library::helper::settings::fill;
using library::helper::settings::Paths;
using platform::json_text::truthy;
using platform::process::shell_quote;

// ---------------------------------------------------------------------------
// The settings table: every field once, with its member and its default.

struct Field {
    const char* name;
    // A pointer to the member, so one loop over the table can read or write each setting of any
    // HAConfiguration.
    json HAConfiguration::*member;
    // A function rather than a stored value: each call builds a fresh default.
    std::function<json()> fallback;
};

// The single source for assign, settings, field_names and default_of. A new setting needs its
// member and a row here; without the row it is neither loaded nor saved.
const std::vector<Field>& fields() {
    static const std::vector<Field> table = {
        {"mode", &HAConfiguration::mode, [] { return json("ap"); }},
        {"status", &HAConfiguration::status, [] { return json(0); }},
        {"passphrase", &HAConfiguration::passphrase, [] { return json(""); }},
        {"ka_interval", &HAConfiguration::ka_interval, [] { return json(1); }},
        {"ka_attempts", &HAConfiguration::ka_attempts, [] { return json(5); }},
        {"hb_interval", &HAConfiguration::hb_interval, [] { return json(10); }},
        {"hb_attempts", &HAConfiguration::hb_attempts, [] { return json(3); }},
        {"monitor_ports", &HAConfiguration::monitor_ports, [] { return json(""); }},
        {"revert_to_initial_master", &HAConfiguration::revert_to_initial_master, [] { return json(1); }},
        {"sync_sessions", &HAConfiguration::sync_sessions, [] { return json(1); }},
        {"sync_sessions_interval", &HAConfiguration::sync_sessions_interval, [] { return json(10); }},
        {"sync_dhcp", &HAConfiguration::sync_dhcp, [] { return json(1); }},
        {"sync_dhcp_interval", &HAConfiguration::sync_dhcp_interval, [] { return json(10); }},
        {"sync_arp", &HAConfiguration::sync_arp, [] { return json(0); }},
        {"sync_arp_interval", &HAConfiguration::sync_arp_interval, [] { return json(0); }},
        {"primary_master", &HAConfiguration::primary_master, [] { return json(nullptr); }},
        {"master_node_id", &HAConfiguration::master_node_id, [] { return json(nullptr); }},
        {"spare_node_id", &HAConfiguration::spare_node_id, [] { return json(nullptr); }},
        {"current_master_node_id", &HAConfiguration::current_master_node_id, [] { return json(nullptr); }},
        {"failover_conditions", &HAConfiguration::failover_conditions,
         [] {
             // A list with one map in it, not a bare map: the outer braces are the list, the next
             // ones its only element.
             return json::array({{{"ka", false}, {"hb", false}, {"failover", true}}});
         }},
        {"links", &HAConfiguration::links, [] { return json::array(); }},
    };
    return table;
}

// The fields that are also plain keys of the `ha` pool, in the order they
// are written.
constexpr const char* kPlainKeys[] = {"status", "master_node_id", "spare_node_id", "passphrase",
                                      "current_master_node_id"};

// A plain key's text: text as it is, numbers in their JSON form, anything
// else as compact JSON.
std::string plain_text(const json& value) {
    // Text is stored without JSON quotes, so a passphrase abc is written as abc and not as "abc".
    if (value.is_string()) return value.get<std::string>();
    return platform::json_text::compact(value);
}

// The longest password ucarp takes, in bytes.
constexpr std::size_t kMaxPassphrase = 19;

// ---------------------------------------------------------------------------
// Checked values: an integer (or its decimal text), an IPv4 address.

std::optional<long long> integer_of(const json& value) {
    // Both 5 and "5" give 5. Fractions, booleans, null and text that is no decimal number give
    // nothing, which leaves it to the caller to refuse the value or skip it.
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
    if (value.is_string()) {
        try {
            return platform::json_text::decimal(value.get_ref<const std::string&>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The address is parsed and written out again, so what reaches a file is the parser's own spelling
// and not the stored text.
std::optional<std::string> ipv4_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    try {
        return platform::ipaddr::to_string(platform::ipaddr::parse_ipv4(value.get_ref<const std::string&>()));
    } catch (const platform::ipaddr::AddressValueError&) {
        return std::nullopt;
    }
}

bool is_link_name(const json& value) {
    return value.is_string() &&
           library::helper::helper::is_interface_name(value.get_ref<const std::string&>());
}

// Made for error messages: bytes that are not valid UTF-8 are replaced, because a plain dump would
// throw and hide the error being reported.
std::string shown(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Renders a template of the network template folder; `data` goes through
// its JSON text first, so the template sees plain JSON values only.
std::string render_network_template(std::string_view name, const json& data,
                                    platform::templates::Options options) {
    // Set here for every caller, whatever the options passed in say.
    options.strict = true;
    const auto file = platform::templates::find(std::string(Paths::Assets::network), name);
    return platform::templates::render_file(file, json::parse(data.dump()), options);
}

std::string worker_tag() {
    return std::string(Paths::Logs::Tags::worker);
}

// One service command judged by its success; its error text is logged
// under `definer` on failure.
bool run_logged(const std::string& command, Log& log, const std::string& definer) {
    const auto result = Helper::run_process(command);
    if (result.successful) return true;
    log.error(result.error.value_or(""), definer);
    return false;
}

// Success without output gives an empty text, so a caller can tell it from a failure, which gives
// nothing.
std::optional<std::string> run_status(const std::string& command, Log& log, const std::string& definer) {
    const auto result = Helper::run_process(command);
    if (result.successful) return result.output.value_or("");
    log.error(result.error.value_or(""), definer);
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// HAConfiguration

HAConfiguration::HAConfiguration(const json& params, bool fetch_from_file)
    : ha_rc("ha"), configuration_path(Paths::System::ha_config) {
    // With `fetch_from_file` and an existing file, the file wins completely: assign runs a second
    // time and sets every field, so a value from `params` that the file lacks ends up as the
    // default.
    if (!params.is_object()) throw std::invalid_argument("the HA settings must be a map");
    assign(params);
    if (fetch_from_file) read_from_file();
}

const std::vector<std::string>& HAConfiguration::field_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& field : fields()) list.emplace_back(field.name);
        return list;
    }();
    return names;
}

// A name that is not in the table throws instead of giving null, because null is a proper default
// for some settings.
json HAConfiguration::default_of(const std::string& field) {
    for (const auto& entry : fields())
        if (field == entry.name) return entry.fallback();
    throw std::out_of_range("no HA setting named " + field);
}

void HAConfiguration::assign(const json& source) {
    // Sets every field, not just those in `source`: {"ka_interval": 2} gives an interval of 2 and
    // puts ka_attempts back to 5. A key present with null keeps the null and does not take the
    // default.
    for (const auto& field : fields()) {
        const auto found = source.find(field.name);
        this->*field.member = found != source.end() ? *found : field.fallback();
    }
}

void HAConfiguration::read_from_file() {
    // No file is no error; the values assigned before stay.
    if (!std::filesystem::exists(configuration_path)) return;
    std::ifstream file(configuration_path);
    if (!file) throw std::runtime_error("cannot read the HA settings file " + configuration_path);
    std::stringstream text;
    text << file.rdbuf();
    json document;
    try {
        // Parsed and checked in full before assign runs, so a damaged file does not leave the
        // settings half changed. The error is thrown again with the path added.
        document = json::parse(text.str());
    } catch (const json::parse_error& error) {
        throw std::runtime_error("the HA settings file " + configuration_path +
                                 " is no JSON: " + error.what());
    }
    if (!document.is_object())
        throw std::runtime_error("the HA settings file " + configuration_path + " holds no JSON object");
    assign(document);
}

json HAConfiguration::settings() const {
    json document = json::object();
    for (const auto& field : fields()) document[field.name] = this->*field.member;
    return document;
}

// The file is written first, so when that fails the Redis keys still have their old values. Mode
// 0600 keeps the file to its owner, as it contains the passphrase.
void HAConfiguration::save() {
    const json document = settings();
    platform::apply::replace_file(configuration_path, platform::json_text::indented(document, 4, true), 0600);
    auto connection = ha_rc.connection();
    for (const char* key : kPlainKeys) {
        const json& value = document[key];
        // A null setting removes its key, so that a reader finds no value rather than the text
        // "null".
        if (value.is_null())
            connection.del({key});
        else
            connection.set(key, plain_text(value));
    }
    // Asks Redis to write its snapshot in the background, so that the keys outlast a restart of
    // Redis.
    connection.bgsave();
}

// ---------------------------------------------------------------------------
// UCARP

UCARP::UCARP(const std::string& link, std::optional<long long> given_skew)
    : ha_config(json::object(), true), log(worker_tag()) {
    // Checked before the name becomes a Redis key and part of the unit name and of the file paths.
    if (!library::helper::helper::is_interface_name(link))
        throw std::invalid_argument("no valid HA link name: " + shown(json(link)));
    // A node without an id counts as the primary master exactly when no primary master is set
    // either.
    const std::optional<long long> node_id = Helper().get_node_id();
    is_primary_master =
        node_id ? ha_config.primary_master == json(*node_id) : ha_config.primary_master.is_null();
    name = link;
    passphrase = ha_config.passphrase;
    advbase = ha_config.ka_interval;

    try {
        // The group id belongs to the link's own record, not to the settings. A missing one is no
        // error yet; start_script_data refuses it when the script is to be written, so a link
        // without one can still be stopped or destroyed.
        vid = RedisClient("ha").connection().json_get(name, "group_id");
    } catch (const library::database::kvlink::ResponseError&) {
        vid = nullptr;  // a record without the member
    }

    // A given skew of 0 counts as not given. The lower skew announces slightly more often and is
    // preferred as master, so 100 puts the primary ahead of the other node's 200.
    skew = given_skew && *given_skew != 0 ? *given_skew : (is_primary_master ? 100 : 200);

    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    // The shared address is the gateway of br0, whatever link this object stands for. Without that
    // row the constructor throws; an empty gateway is refused later by start_script_data.
    block.cursor().execute("SELECT `gateway` FROM `network_interfaces` WHERE `type` = %s AND `name` = %s",
                           json::array({"bridge", "br0"}));
    const json rows = block.cursor().json();
    if (!rows.is_array() || rows.empty())
        throw std::runtime_error("no bridge row named br0: the HA link " + name + " has no gateway to share");
    const auto found = rows[0].find("gateway");
    gateway = found != rows[0].end() ? *found : json(nullptr);
}

// The link eth2 gets the unit ucarp-eth2. The service commands, enable and disable all go by this
// name.
std::string UCARP::unit_name() const {
    return "ucarp-" + name;
}

std::string UCARP::unit_file() const {
    return fill(Paths::System::ucarp_service, name);
}

std::string UCARP::start_script() const {
    return fill(Paths::System::ucarp_start_script, name);
}

std::string UCARP::pass_file() const {
    // Sits beside the start script: for the link eth2 it is eth2.pass in the same folder. destroy
    // removes it together with the script.
    return (std::filesystem::path(start_script()).parent_path() / (name + ".pass")).string();
}

bool UCARP::service(const std::string& verb, const std::string& definer) {
    // The unit name is quoted, the verb is not, so it has to be a plain word.
    return run_logged("service " + shell_quote(unit_name()) + " " + verb, log, definer);
}

bool UCARP::systemctl(const std::vector<std::string>& words, const std::string& definer) {
    std::string command = "systemctl";
    // Each word is quoted on its own, so none of them can split into two arguments.
    for (const auto& word : words) command += " " + shell_quote(word);
    return run_logged(command, log, definer);
}

bool UCARP::start() {
    return service("start", "ucarp.start");
}

bool UCARP::stop() {
    return service("stop", "ucarp.stop");
}

bool UCARP::restart() {
    return service("restart", "ucarp.restart");
}

std::optional<std::string> UCARP::info() {
    return run_status("service " + shell_quote(unit_name()) + " status", log, "ucarp.status");
}

bool UCARP::daemon_reload() {
    return systemctl({"daemon-reload"}, "daemon-reload");
}

bool UCARP::enable() {
    return systemctl({"enable", unit_name()}, "daemon-enable");
}

bool UCARP::disable() {
    return systemctl({"disable", unit_name()}, "daemon-disable");
}

void UCARP::configure_service() {
    platform::templates::Options options;
    // A line break inside a value would begin a new line, and so a new directive, in the unit
    // file.
    options.escape = platform::templates::refuse_control_characters;
    const std::string text = render_network_template("ucarp_service.template", json{{"name", name}}, options);
    const std::filesystem::path file = unit_file();
    std::filesystem::create_directories(file.parent_path());
    // The unit file has to be in place before the reload that makes systemd read it, and the
    // reload comes before enable. Failures of those two are logged but not passed on, and the unit
    // is not started here.
    platform::apply::replace_file(file, text, 0644);
    daemon_reload();
    enable();
}

// Gathers what the script needs and throws at the first value that ucarp could not use. Numbers
// stored as text come out as integers, so a group id "7" is handed on as 7.
json UCARP::start_script_data() const {
    const auto number = integer_of(vid);
    // The group id travels as a single byte in the announcements, hence the upper limit of 255; 0
    // is refused as well.
    if (!number || *number < 1 || *number > 255)
        throw std::invalid_argument("the HA link " + name +
                                    " has no group id from 1 to 255 for ucarp: " + shown(vid));
    const auto base = integer_of(advbase);
    if (!base || *base < 1)
        throw std::invalid_argument("the HA keep-alive interval is no whole number of seconds from 1: " +
                                    shown(advbase));
    // The defaults of 100 and 200 fit, so this can fail only for a skew given to the constructor.
    if (skew < 0 || skew > 255)
        throw std::invalid_argument("the ucarp skew " + std::to_string(skew) + " is outside 0 to 255");
    const auto address = ipv4_of(gateway);
    if (!address) throw std::invalid_argument("the br0 gateway is no IPv4 address: " + shown(gateway));
    // ucarp refuses a password of 20 bytes or more and never starts.
    if (!passphrase.is_string()) throw std::invalid_argument("the HA passphrase is no text");
    // The size is counted in bytes, not letters: a letter such as é takes two bytes in UTF-8. 19
    // bytes pass, 20 do not.
    if (passphrase.get_ref<const std::string&>().size() > kMaxPassphrase)
        throw std::invalid_argument("the HA passphrase is longer than ucarp takes (" +
                                    std::to_string(kMaxPassphrase) + " bytes)");
    return json{{"name", name}, {"vid", *number},           {"advbase", *base},
                {"skew", skew}, {"passphrase", passphrase}, {"gateway", *address}};
}

void UCARP::configure_start_script() {
    // Checked before anything is written, so a bad setting leaves the script on disk as it was.
    const json data = start_script_data();
    platform::templates::Options options;
    // The filter the template can use to quote a value as one shell word. Without it a blank or
    // quote in the passphrase would change the command.
    options.filters["sh"] = [](const std::string& text) { return shell_quote(text); };
    const std::string text = render_network_template("ucarp-start.template", data, options);
    const std::filesystem::path script = start_script();
    std::error_code ignored;
    std::filesystem::create_directories(script.parent_path(), ignored);
    // The script has to be executable, and its data includes the passphrase, so the owner alone
    // gets any access.
    platform::apply::replace_file(script, text, 0700);
}

// Stops and disables the unit while its file still exists, then removes the files. Every step is a
// best effort: a file that is already gone is no error, and the result is true in any case.
bool UCARP::destroy() {
    stop();
    disable();
    std::error_code ignored;
    std::filesystem::remove(unit_file(), ignored);
    std::filesystem::remove(start_script(), ignored);
    std::filesystem::remove(pass_file(), ignored);
    return true;
}

// Rewrites the script but not the unit file, then restarts the service so that the new values take
// effect. If the settings are refused, the exception comes before the restart and the running
// service is left alone.
bool UCARP::reconfigure() {
    configure_start_script();
    return restart();
}

// ---------------------------------------------------------------------------
// Conntrack

namespace {

// conntrackd's commands: the service actions log their error text under
// their definer, the boot-time switches log nothing.
bool conntrackd(const std::string& command, const std::string& definer = "") {
    const auto result = Helper::run_process(command);
    if (result.successful) return true;
    if (!definer.empty()) Log(worker_tag()).error(result.error.value_or(""), definer);
    return false;
}

}  // namespace

bool Conntrack::start() {
    return conntrackd("service conntrackd start", "conntrackd.start");
}

bool Conntrack::stop() {
    return conntrackd("service conntrackd stop", "conntrackd.stop");
}

bool Conntrack::restart() {
    return conntrackd("service conntrackd restart", "conntrackd.restart");
}

std::optional<std::string> Conntrack::info() {
    Log log(worker_tag());
    return run_status("service conntrackd status", log, "conntrackd.status");
}

// No definer is passed here or in disable, so a failure shows only in the result.
bool Conntrack::enable() {
    return conntrackd("systemctl enable conntrackd");
}

bool Conntrack::disable() {
    return conntrackd("systemctl disable conntrackd");
}

json Conntrack::ha_ports() {
    auto connection = RedisClient("ha").connection();
    // The set `s_links` holds the link names, and each name is also the key of that link's record.
    // Redis sets have no order, so the ports follow the order of the reply.
    const json names = connection.execute_command({"SMEMBERS", "s_links"});
    json ports = json::array();
    if (!names.is_array()) return ports;
    for (const json& link : names) {
        if (!link.is_string()) continue;
        const std::string key = link.get<std::string>();
        // Turns an error reply into null for this one member; other exceptions, such as a lost
        // connection, are not caught here.
        const auto member = [&](const char* path) -> json {
            try {
                return connection.json_get(key, path);
            } catch (const library::database::kvlink::ResponseError&) {
                return nullptr;  // a record without the member
            }
        };
        const json conntrack_id = member("conntrack_id");
        const json multicast_ip = member("multicast_ip");
        const json ip = member("ip");
        const json priority = member("priority");
        // All four values are needed for a channel. Zero counts as missing, so a link with
        // priority 0 is left out.
        if (!truthy(conntrack_id) || !truthy(multicast_ip) || !truthy(ip) || !truthy(priority)) continue;
        // Everything below reaches conntrackd's file: a value that does not
        // parse leaves the link out like a missing one.
        const auto group = integer_of(conntrack_id);
        const auto rank = integer_of(priority);
        const auto own = ipv4_of(ip);
        const auto channel = ipv4_of(multicast_ip);
        if (!is_link_name(link) || !group || *group < 1 || !rank || !own || !channel) continue;
        // The template receives each port under these key names, the spelling `conntack_id`
        // included, so a change here has to be matched there.
        ports.push_back({{"name", key},
                         {"priority", *rank},
                         {"ip", *own},
                         {"multicast_address", *channel},
                         {"conntack_id", *group}});
    }
    return ports;
}

// Builds the text from the given ports alone, without reading Redis or writing a file. An empty
// list is valid and leaves out the Sync section.
std::string Conntrack::render(const json& ports) {
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    // The Sync section only with a channel (conntrackd refuses one without),
    // and the first channel marked as the default one.
    const bool any = !ports.empty();
    // The template passes the whole section through this filter, which returns it unchanged or
    // drops it.
    options.filters["when_channels"] = [any](const std::string& section) { return any ? section : ""; };
    // Shared through a pointer because the filter may be copied, and the copies must agree on
    // whether the first channel has passed. Two ports give "Default " and then an empty text.
    auto first = std::make_shared<bool>(true);
    options.filters["first_default"] = [first](const std::string&) {
        const bool now = *first;
        *first = false;
        return std::string(now ? "Default " : "");
    };
    return render_network_template("conntrackd.conf.template", json{{"ha_ports", ports}}, options);
}

void Conntrack::configure() {
    // Rendered before the folder or the file is touched, so a failure up to here leaves the
    // running configuration in place.
    const std::string text = render(ha_ports());
    const std::filesystem::path file(Paths::System::conntrackd);
    std::filesystem::create_directories(file.parent_path());
    platform::apply::replace_file(file, text, 0644);
    // The results of both calls are dropped; a failed restart shows only in the log.
    enable();
    restart();
}

// ---------------------------------------------------------------------------
// VRRPListner

namespace {

// A member of the link's record; nothing when the record or the member is
// missing.
json record_member(library::database::kvlink::RedisObject& connection, const std::string& key,
                   const char* member) {
    try {
        return connection.json_get(key, member);
    } catch (const library::database::kvlink::ResponseError&) {
        return nullptr;  // a record without the member
    }
}

// Narrower than truthy: 0 is not blank. That matters for `keepalive`, where a stored 0 means that
// the peer is lost and must not be replaced by the default of 1.
bool blank(const json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

// The stored HA state is converted as every other HA value is.
long long as_integer(const json& value, const char* what) {
    if (const auto number = integer_of(value)) return *number;
    throw std::invalid_argument(std::string(what) + " is no integer: " + value.dump());
}

// Where the network header starts in a frame of the link type; nothing for
// an unknown link type.
std::optional<std::size_t> network_offset(int link_type) {
    // The length of the header in front of the IP packet: Ethernet has two addresses of 6 bytes
    // and a type of 2, so 14. Raw captures start with the packet itself.
    switch (link_type) {
        case DLT_EN10MB: return 14;
        case DLT_LINUX_SLL: return 16;
        case DLT_LINUX_SLL2: return 20;
        case DLT_RAW:
        case DLT_IPV4: return 0;
        default: return std::nullopt;
    }
}

struct PcapCloser {
    // Lets a unique_ptr close the capture on every way out, exceptions included.
    void operator()(pcap_t* capture) const { pcap_close(capture); }
};

}  // namespace

// Takes up the state that the link's record holds. Settings or a `keepalive` value that cannot be
// read as integers throw here, before any capture is opened.
VRRPListner::VRRPListner(const std::string& interface_name)
    : ha_configuration(json::object(), true),
      ha_rc("ha"),
      node_id(Helper().get_node_id()),
      interface(interface_name) {
    auto connection = ha_rc.connection();
    const json pair = record_member(connection, interface, "pair_ip");
    // Left unset when the record has no peer address, and then no frame can count as coming from
    // the peer.
    if (!blank(pair)) pair_ip = pair.is_string() ? pair.get<std::string>() : pair.dump();
    threshold =
        ha_configuration.ka_attempts.is_null() ? 5 : as_integer(ha_configuration.ka_attempts, "ka_attempts");
    const json keepalive = record_member(connection, interface, "keepalive");
    // A link without a stored state starts as alive. The count of losses starts at 0 each time;
    // the stored `ka_fail_count` is not read back.
    keepalive_state = blank(keepalive) ? 1 : as_integer(keepalive, "keepalive");
    fail_count = 0;
}

bool VRRPListner::is_current_master() {
    if (!node_id) return false;
    // Read from Redis on every call, because the master can change while the capture is running.
    // HAConfiguration::save stores the id as plain text, so the comparison is between texts: node
    // 3 matches "3".
    const json value = ha_rc.connection().get("current_master_node_id");
    if (blank(value)) return false;
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    return text == std::to_string(*node_id);
}

void VRRPListner::set_keepalive(bool state) {
    auto connection = ha_rc.connection();
    connection.json_set(interface, "keepalive", state ? 1 : 0);
    connection.bgsave();
}

void VRRPListner::set_keepalive_fail_count(long long count) {
    auto connection = ha_rc.connection();
    connection.json_set(interface, "ka_fail_count", count);
    connection.bgsave();
}

// Returns an empty text for anything that is no IPv4 packet, so the caller has a single case for
// "no source".
std::string VRRPListner::source_address(const unsigned char* frame, std::size_t length, int link_type) {
    const auto offset = network_offset(link_type);
    // 20 bytes is the shortest IPv4 header, so an Ethernet frame needs at least 14 + 20 = 34
    // bytes.
    if (!offset || frame == nullptr || length < *offset + 20) return {};
    const unsigned char* ip = frame + *offset;
    // The upper half of the first byte is the IP version. The source address starts at byte 12 of
    // the header, which is byte 26 of an Ethernet frame.
    if ((ip[0] >> 4) != 4) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, ip + 12, text, sizeof text) == nullptr) return {};
    return text;
}

// Takes one frame and returns whether the link counts as healthy by it. On the current master
// nothing is judged and the counters stay as they are. Otherwise a frame from the peer resets the
// state, and any other frame counts as one loss.
bool VRRPListner::check_broadcast(const unsigned char* frame, std::size_t length, int link_type) {
    if (is_current_master()) return true;
    const std::string source = source_address(frame, length, link_type);
    if (pair_ip && !source.empty() && source == *pair_ip) {
        // Redis is written only when the state changes, not for each announcement the peer sends.
        if (keepalive_state != 1) {
            keepalive_state = 1;
            set_keepalive(true);
        }
        // The peer is back: a new loss is counted from the start again.
        if (fail_count > 0) {
            fail_count = 0;
            set_keepalive_fail_count(0);
        }
        return true;
    }
    // With a threshold of 5, the first five foreign frames raise the count from 0 to 5 and the
    // sixth marks the peer as lost. After that the count stands still and further frames write
    // nothing until the peer is heard again.
    if (fail_count >= threshold) {
        if (keepalive_state != 0) {
            keepalive_state = 0;
            set_keepalive(false);
        }
    } else {
        fail_count += 1;
        set_keepalive_fail_count(fail_count);
    }
    return false;
}

void VRRPListner::sniff(pcap_t* capture) {
    if (capture == nullptr) throw std::invalid_argument("no capture to read");
    bpf_program program{};
    // CARP uses the same IP protocol number as VRRP, 112, so this filter lets ucarp's
    // announcements through.
    if (pcap_compile(capture, &program, "vrrp", 1, PCAP_NETMASK_UNKNOWN) != 0)
        throw std::runtime_error(std::string("capture filter: ") + pcap_geterr(capture));
    const int set = pcap_setfilter(capture, &program);
    // Freed before the result is tested, so that the throw below does not leak it; the capture no
    // longer needs the program once the filter is set.
    pcap_freecode(&program);
    if (set != 0) throw std::runtime_error(std::string("capture filter: ") + pcap_geterr(capture));
    const int link_type = pcap_datalink(capture);
    // Refused before the loop starts: with an unknown link type source_address would give an empty
    // text for each frame, and each would be counted as a loss of the peer.
    if (!network_offset(link_type))
        throw std::runtime_error("capture on " + interface + ": link type " + std::to_string(link_type) +
                                 " is not supported");
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        const int got = pcap_next_ex(capture, &header, &data);
        if (got == 1) {
            // The captured length is passed, not the length on the wire, since only that many
            // bytes are in the buffer. The data is valid until the next read, so it is used at
            // once.
            check_broadcast(data, header->caplen, link_type);
        } else if (got == 0) {
            continue;  // the read timeout of a live capture
        } else if (got == PCAP_ERROR_BREAK) {
            return;  // the end of a savefile
        } else {
            throw std::runtime_error("capture on " + interface + ": " + pcap_geterr(capture));
        }
    }
}

void VRRPListner::sniff() {
    char error[PCAP_ERRBUF_SIZE] = {};
    // Takes frames of up to 65535 bytes in promiscuous mode. The timeout of 1000 milliseconds
    // makes a quiet line return 0 to the loop, which then reads again.
    std::unique_ptr<pcap_t, PcapCloser> capture(pcap_open_live(interface.c_str(), 65535, 1, 1000, error));
    if (!capture) throw std::runtime_error("capture on " + interface + ": " + error);
    // Returns only at the end of a savefile or by an exception, so on a live interface this call
    // keeps its thread busy.
    sniff(capture.get());
}

}  // namespace library::network::hakeeper
