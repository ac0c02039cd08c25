/*
 * Turns connector records, one JSON file for each private interface, into strongSwan connection
 * and secrets files, iptables rules tagged with the connector's id, and running child connections.
 * The networks in a record are mostly keys, resolved through the tunnel_ips map that
 * ConnectorHelper builds from the devices and interface configurations. upsert and delete_ handle
 * one connector, while update_tunnels_ips compares the stored map with a fresh one, reworks the
 * connectors whose entries changed and stores the fresh map last. An upsert renders and checks
 * everything against the new record before the old files and rules go.
 */
#include "library/vpn/connector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/masking.hpp"
#include "platform/template.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::vpn::connector {

using library::database::sqllink::SQLClient;
using library::helper::errors::Error;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using platform::json_text::truthy;
using platform::process::shell_quote;

namespace {

namespace fs = std::filesystem;

constexpr mode_t public_mode = 0644;
// For the files that carry the pre-shared key: the stored record and the strongSwan secrets file.
// The connection file and the address map use the public mode.
constexpr mode_t secret_mode = 0600;
constexpr const char* kDefiner = "ipsec";
// The folder of the connector records (ConnectorHelper::connector_config_dir).
constexpr const char* kConnectorConfigDir = "/etc/vesk/connector";

// ---------------------------------------------------------------------------
// Reading values

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it comes back as "" and only a
    // real read error trips the check below.
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return text.str();
}

// A file of the runtime configuration folder, which lies in /tmp where
// another user could make the folder first and fill it: read only from a
// folder of root's and never through a link. Nothing when the folder or the
// file is missing or the file is no regular file.
std::optional<std::string> read_shared(const std::string& path) {
    if (!platform::apply::root_folder_present(fs::path(path).parent_path().string())) return std::nullopt;
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is no regular file here and gives
    // nothing, even when it points at one.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return platform::apply::read_unfollowed(path);
}

// A missing key, or a value that is no object, gives a reference to one shared null, so look-ups
// can be nested, as in member(member(config, "local_peer"), "id"), without a check at each level.
// Otherwise the reference points into `object`, which must outlive it; do not pass a temporary.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// A map key or a look-up argument as text: text as it is, numbers in decimal.
std::string key_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return helper::logger::text_form(value);
}

// A list member of `object`: absent or null is an empty list.
json list_or_empty(const json& object, const char* key, const std::string& where) {
    // Returns a copy, so the caller may loop over it whatever happens to the record. A value of a
    // wrong type is refused rather than taken as empty, since that would silently drop networks
    // from the connector.
    const json& value = member(object, key);
    if (value.is_null()) return json::array();
    if (!value.is_array()) throw ConnectorValueError(where + "." + key + " is no list");
    return value;
}

// ASCII only, independent of the locale. Connector names pass with `dots` set; algorithm, protocol
// and version words do not, so "aes.256" is refused where "aes256" goes through. Empty text is no
// word.
bool is_word(const std::string& text, bool dots) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [dots](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               (dots && c == '.');
    });
}

// The items of an address text ("a" or "a,b"): each an IPv4 address or
// network, host bits allowed. Refused otherwise, naming the value.
void check_addresses(const std::string& text, const std::string& what) {
    std::size_t from = 0;
    while (true) {
        const auto comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!platform::ipaddr::network_of(item, false, 4))
            throw ConnectorValueError("connector: " + what + " is no IPv4 address or network: " +
                                      platform::json_text::compact(json(text)));
        if (comma == std::string::npos) return;
        from = comma + 1;
    }
}

// Gives at least one part: "" yields one empty part and "a,,b" yields three, the middle one empty.
// Callers that split command output must therefore expect empty parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// A resolved selector value as text: null and "" are no address; a number
// (an address given as a whole number) in dotted-quad form.
std::string resolved_text(const json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    // A whole number is read as the 32-bit value of an IPv4 address: 3232235777 becomes
    // 192.168.1.1. Numbers outside 0 to 4294967295 and values of other types fall through to the
    // throw.
    if (is_valid_network(value) && !value.is_string()) {
        platform::ipaddr::Address address;
        address.version = 4;
        address.value = value.get<unsigned long long>();
        return platform::ipaddr::to_string(address);
    }
    throw ConnectorValueError("connector: a selector resolves to no address text: " +
                              platform::json_text::compact(value));
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // The cast to unsigned char matters: a byte above 127 in a signed char would be extended
        // with one bits and spoil the upper part of the group.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        // Each three bytes become four characters of six bits. For the single byte "a" (0x61), v
        // is 0x610000, the first two indexes are 24 and 16, and the two absent bytes are padded,
        // which gives "YQ==".
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += left > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

// The interface id: a whole number, or its digits as text.
long long interface_number(const json& id) {
    const auto number = platform::json_text::whole_number(id, 0);
    if (!number) throw ConnectorValueError("connector: the private interface id is no whole number: " +
                                           platform::json_text::compact(id));
    return *number;
}

// ---------------------------------------------------------------------------
// Interface look-ups

json interface_field(const char* column, const char* key_column, const json& argument) {
    // Reads one column of the first matching interface row. The two column names are pasted into
    // the SQL text, so they must stay literals of this file; only the argument is bound as a
    // parameter. It goes in as text, so the number 5 and the text "5" query alike.
    json rows;
    {
        // The inner block ends the cursor and the client before the result is examined, so a throw
        // below happens with the connection objects already gone.
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(std::string("SELECT ") + column + " FROM network_interfaces WHERE " + key_column +
                                   " = %s",
                               json::array({key_text(argument)}));
        rows = block.cursor().json();
    }
    if (!rows.is_array()) throw std::runtime_error(std::string("connector: the ") + column + " look-up failed");
    // No such interface is null and not an error; resolved_text turns it into "", which the
    // callers take as "no address".
    if (rows.empty()) return nullptr;
    return member(rows.front(), column);
}

// ---------------------------------------------------------------------------
// Firewall rule texts

std::string q(const std::string& value) {
    return shell_quote(value);
}

// One shell line: every command followed by ";".
std::string group(const std::vector<std::string>& commands) {
    // Two commands "a" and "b" become "a; b;". With ";" rather than "&&" the later commands run
    // even after an earlier one fails, and an empty list gives an empty line.
    std::string line;
    for (const auto& command : commands) {
        if (!line.empty()) line += ' ';
        line += command + ";";
    }
    return line;
}

struct Chain {
    const char* name;
    const char* table;
};
// generate_fw_rules makes sure that each chain listed here exists before it appends rules. A rule
// added in plan_rules for another chain needs its row here first.
constexpr Chain kChains[] = {{"CONNECTORINPUT", "filter"},
                             {"CONNECTOROUTPUT", "filter"},
                             {"CONNECTORPOSTROUTE", "nat"},
                             {"CONNECTORPREROUTE", "nat"},
                             {"CONNECTOR_ROUTING_MARK", "mangle"}};

}  // namespace

// ---------------------------------------------------------------------------
// Networks

bool is_valid_network(const json& network) {
    // The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
    // both, so the unsigned case comes first: a huge unsigned value is then compared as it is and
    // not squeezed into a signed type.
    if (network.is_number_unsigned()) return network.get<unsigned long long>() <= 0xffffffffULL;
    if (network.is_number_integer()) {
        const long long value = network.get<long long>();
        return value >= 0 && value <= 0xffffffffLL;
    }
    if (!network.is_string()) return false;
    return platform::ipaddr::network_of(network.get_ref<const std::string&>(), true, 4).has_value();
}

// ---------------------------------------------------------------------------
// ConnectorHelper

ConnectorHelper::ConnectorHelper()
    : log(std::string(Paths::Logs::Tags::worker)),
      devices_config(Paths::Configurations::devices_config),
      persistent_configs(Paths::Configurations::persistent_configs) {}

// Builds the whole map afresh in layers: users, groups, device addresses by MAC, tags, then
// interfaces. The layers share one flat set of keys, so a later layer replaces an equal key of an
// earlier one. A malformed source throws instead of giving a partial map, which would look like
// vanished networks to the refresh.
json ConnectorHelper::new_tunnel_ips() {
    json map = json::object();
    if (const auto text = read_shared(devices_config)) {
        const json devices = json::parse(*text);
        if (!devices.is_object()) throw ConnectorValueError("devices configuration: no map");
        // Users, Groups and Devices must be there once the file exists; a missing one throws.
        // Tags, looked up further down, may be absent.
        const auto records_of = [](const json& object, const char* key) -> const json& {
            const auto found = object.find(key);
            if (found == object.end() || !found->is_object())
                throw ConnectorValueError(std::string("devices configuration: ") + key + " is no map");
            return *found;
        };
        const auto ip_of = [](const json& record) -> const json& {
            if (!record.is_object()) throw ConnectorValueError("devices configuration: a device record is no map");
            return member(record, "ip");
        };
        for (const auto& [user, records] : records_of(devices, "Users").items()) {
            if (!records.is_array()) throw ConnectorValueError("devices configuration: a user's devices are no list");
            // One address is kept for a user: with several devices, the last one in the list that
            // has an address stands. A user without any gets no key at all.
            for (const json& record : records)
                if (truthy(ip_of(record))) map[user] = ip_of(record);
        }
        for (const auto& [group_id, records] : records_of(devices, "Groups").items()) {
            if (!records.is_array()) throw ConnectorValueError("devices configuration: a group's devices are no list");
            // Unlike a user, a group gets its key even when none of its devices has an address.
            // The empty array later resolves to "", so selectors that name the group are skipped.
            json addresses = json::array();
            for (const json& record : records)
                if (truthy(ip_of(record))) addresses.push_back(ip_of(record));
            map[group_id] = std::move(addresses);
        }
        for (const auto& [category, members] : records_of(devices, "Devices").items()) {
            if (!members.is_object()) throw ConnectorValueError("devices configuration: Devices." + category + " is no map");
            for (const auto& [mac, address] : members.items())
                if (truthy(address)) map[mac] = address;
        }
        const auto tags = devices.find("Tags");
        if (tags != devices.end()) {
            if (!tags->is_object()) throw ConnectorValueError("devices configuration: Tags is no map");
            for (const auto& [tag, value] : tags->items()) map[tag] = value;
        }
    }

    // Takes names that begin with a digit and end in ".config"; find also descends into
    // subfolders. When the search fails, the map gathered so far is returned without interfaces.
    const auto search =
        Helper::run_process("find " + shell_quote(persistent_configs) + " -name '[0-9]*.config'");
    if (!search.successful) return map;
    const std::string output = search.output.value_or("");
    // Splitting an empty output would give one empty path, and reading that would throw; no match
    // is a normal state.
    if (output.empty()) return map;
    for (const auto& path : split(output, '\n')) {
        const json interface = json::parse(read_text(path));
        if (!interface.is_object()) throw ConnectorValueError("interface configuration " + path + ": no map");
        const json& id = member(interface, "id");
        const json& network = member(interface, "network");
        if (truthy(network) && !id.is_null()) map[key_text(id)] = network;
        const json& name = member(interface, "name");
        const json& ip = member(interface, "ip");
        if (truthy(ip) && !name.is_null()) map[key_text(name)] = ip;
    }
    return map;
}

json ConnectorHelper::current_tunnel_ips() {
    const auto text = read_shared(tunnel_ips_path);
    // No stored map is an empty one, so on a first refresh each key with a fresh value counts as
    // changed. A stored map that is no JSON throws.
    if (!text) return json::object();
    return json::parse(*text);
}

void ConnectorHelper::write_tunnel_ips(const json& tunnel_ips) {
    // The folder has to be there as root's first: read_shared takes nothing from a folder that
    // fails that test, so a map written elsewhere would never be read back.
    platform::apply::ensure_root_folder(fs::path(tunnel_ips_path).parent_path().string(), 0755);
    platform::apply::replace_unfollowed(tunnel_ips_path, platform::json_text::indented(tunnel_ips, 4),
                                        public_mode);
}

json ConnectorHelper::id2network(const json& tunnel_ips, const json& ipsec_network_id) {
    // A literal network is returned untouched and never looked up. Whole numbers in the IPv4 range
    // count as addresses too, so a key must come as text to reach the map: "office" is looked up,
    // while the number 3 means 0.0.0.3.
    if (is_valid_network(ipsec_network_id)) return ipsec_network_id;
    if (!tunnel_ips.is_object() || ipsec_network_id.is_null()) return nullptr;
    // Map keys are texts: a number or any other value finds nothing.
    if (!ipsec_network_id.is_string()) return nullptr;
    const auto found = tunnel_ips.find(ipsec_network_id.get<std::string>());
    if (found == tunnel_ips.end()) return nullptr;
    if (!found->is_array()) return *found;
    std::string joined;
    bool first = true;
    for (const json& item : *found) {
        if (!item.is_string()) throw ConnectorValueError("connector: an address list holds a value that is no text");
        if (!first) joined += ',';
        first = false;
        joined += item.get<std::string>();
    }
    return joined;
}

json ConnectorHelper::get_all_remote_networks() {
    json networks = json::array();
    std::error_code error;
    if (!fs::is_directory(connector_config_dir, error)) return networks;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(connector_config_dir)) {
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(".config"))
            files.push_back(entry.path());
    }
    // The folder is listed in no particular order; sorting makes the order of the returned ids the
    // same from call to call.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        if (!in) {
            // Removed since the folder was listed: no longer a connector.
            if (!fs::exists(file, error)) continue;
            throw std::runtime_error("cannot read " + file.string());
        }
        const json config = json::parse(in);
        // Records that parse but lack the expected shape are passed over, level by level, while a
        // file that is no JSON throws and ends the whole listing.
        if (!config.is_object() || !config.contains("tunnels") || !config["tunnels"].is_array()) continue;
        for (const json& tunnel : config["tunnels"]) {
            if (!tunnel.is_object() || !tunnel.contains("phase2") || !tunnel["phase2"].is_object()) continue;
            const json& phase2 = tunnel["phase2"];
            if (!phase2.contains("remote_networks") || !phase2["remote_networks"].is_array()) continue;
            for (const json& remote : phase2["remote_networks"]) {
                if (!remote.is_object() || !remote.contains("id")) continue;
                const json& id = remote["id"];
                // Keeps each id once, at its first place. The comparison is by JSON value, so the
                // number 3 and the text "3" remain two entries.
                if (std::find(networks.begin(), networks.end(), id) == networks.end()) networks.push_back(id);
            }
        }
    }
    return networks;
}

// ---------------------------------------------------------------------------
// ConnectorTunnel: object and record

ConnectorTunnel::ConnectorTunnel(const json& private_interface_id, const json& config_given,
                                 const json& tunnel_ips_given)
    : IPsec(interface_number(private_interface_id)),
      log(std::string(Paths::Logs::Tags::worker)),
      templates_dir(Paths::Assets::vpn) {
    config_path = std::string(kConnectorConfigDir) + "/" + id_text() + ".config";
    // A given record wins; null or an empty one means "use the stored file". That may again be
    // null when there is no file, so methods that need a record check for it themselves. A stored
    // file without a usable record throws out of the constructor.
    config = truthy(config_given) ? config_given : _read_config();
    ipsec_config_path = "/etc/ipsec.d/" + id_text() + ".ipsec.conf";
    secrets_config_path = "/etc/ipsec.d/" + id_text() + ".ipsec.secrets";
    // An empty map counts as not given, and the stored one is read instead.
    tunnel_ips = truthy(tunnel_ips_given) ? tunnel_ips_given : ConnectorHelper().current_tunnel_ips();
}

// The constructor behind for_removal. It has to succeed even when the stored record is damaged,
// because a connector that cannot be constructed could not be deleted either. The price is a
// config that may be null, which delete_ allows for.
ConnectorTunnel::ConnectorTunnel(const json& private_interface_id, const json& tunnel_ips_given, Tolerant)
    : IPsec(interface_number(private_interface_id)),
      log(std::string(Paths::Logs::Tags::worker)),
      templates_dir(Paths::Assets::vpn) {
    config_path = std::string(kConnectorConfigDir) + "/" + id_text() + ".config";
    // Only the error raised for an invalid record is swallowed. A file that exists but cannot be
    // read throws a system_error from read_text, and that still reaches the caller.
    try {
        config = _read_config();
    } catch (const library::helper::errors::ErrorText&) {
        config = nullptr;  // logged by _read_config
    }
    ipsec_config_path = "/etc/ipsec.d/" + id_text() + ".ipsec.conf";
    secrets_config_path = "/etc/ipsec.d/" + id_text() + ".ipsec.secrets";
    // A removal resolves no selector: a map that cannot be read is no reason
    // to keep the connector.
    tunnel_ips = tunnel_ips_given;
    if (!truthy(tunnel_ips)) {
        try {
            tunnel_ips = ConnectorHelper().current_tunnel_ips();
        } catch (const std::exception&) {
            tunnel_ips = json::object();
        }
    }
}

ConnectorTunnel ConnectorTunnel::for_removal(const json& private_interface_id, const json& tunnel_ips) {
    return ConnectorTunnel(private_interface_id, tunnel_ips, Tolerant{});
}

std::string ConnectorTunnel::id_text() const {
    // This text names the three files and is the comment on each iptables rule. It must come out
    // the same at upsert and at removal, or the old rules and files would not be found again.
    return connection_name();
}

const std::vector<std::string>& ConnectorTunnel::secret_fields() {
    static const std::vector<std::string> fields = {"pre_shared_key"};
    return fields;
}

// Three outcomes: no file gives null, a non-empty record is returned, and anything else (broken
// JSON, null, an empty map) is logged and raised. The parse error is turned into null so that
// broken and empty records share that last path.
json ConnectorTunnel::_read_config() {
    std::error_code error;
    if (!fs::exists(config_path, error)) return nullptr;
    const std::string text = read_text(config_path);
    json record;
    try {
        record = json::parse(text);
    } catch (const json::parse_error&) {
        record = nullptr;
    }
    if (truthy(record)) return record;
    log.error("ipsec file is not valid !", kDefiner);
    Error::DNE(config_path);
}

void ConnectorTunnel::_write_config(const json& record) {
    Helper::run_process("mkdir -p " + shell_quote(kConnectorConfigDir));
    platform::apply::replace_file(config_path, platform::json_text::indented(record, 4, true), secret_mode);
    // The object follows the file: what is asked of it afterwards, such as connector_name or
    // generate_fw_rules, sees the record just stored.
    config = record;
}

// ---------------------------------------------------------------------------
// Look-ups

std::string ConnectorTunnel::generate_esp(const json& phase2) const {
    // Each cipher is combined with each integrity algorithm. "aes 256" with "sha256" and the group
    // "modp2048" under PFS gives "aes256-sha256-modp2048!"; a second integrity algorithm adds a
    // second item after a comma. The closing "!" tells strongSwan to accept these proposals only
    // and not to add its defaults.
    const json& encryption = phase2.at("encryption_algorithm");
    const json& authentication = phase2.at("authentication_algorithm");
    if (!encryption.is_array() || !authentication.is_array())
        throw ConnectorValueError("connector: the phase2 algorithms are no lists");
    std::string line;
    for (const json& cipher : encryption) {
        for (const json& integrity : authentication) {
            if (!line.empty()) line += ',';
            std::string name = cipher.get<std::string>();
            name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
            line += name + "-" + integrity.get<std::string>();
            if (truthy(phase2.at("pfs_enabled"))) line += "-" + phase2.at("pfs_group").get<std::string>();
        }
    }
    return line + "!";
}

std::string ConnectorTunnel::proto(const json& phase2) const {
    // The protocol goes behind a selector in brackets, as strongSwan writes it: "tcp" gives
    // "[tcp]". An empty value and "ALL" mean no restriction and give "". The key itself must be
    // present, since at() throws without it.
    const json& protocol = phase2.at("tunnelled_protocol");
    if (!truthy(protocol) || protocol == "ALL") return "";
    return "[" + key_text(protocol) + "]";
}

json ConnectorTunnel::if2ip(const json& iface_name) const {
    return interface_field("ip", "name", iface_name);
}

json ConnectorTunnel::id2ifIp(const json& interface_id) const {
    return interface_field("ip", "id", interface_id);
}

json ConnectorTunnel::id2ifName(const json& interface_id) const {
    return interface_field("name", "id", interface_id);
}

json ConnectorTunnel::id2network(const json& ipsec_network_id) const {
    return ConnectorHelper::id2network(tunnel_ips, ipsec_network_id);
}

std::string ConnectorTunnel::id2network_address(const json& ipsec_network_id) const {
    const json network = is_valid_network(ipsec_network_id) ? ipsec_network_id : id2network(ipsec_network_id);
    if (network.is_number()) return resolved_text(network);
    if (!network.is_string())
        throw platform::ipaddr::AddressValueError("connector: no IPv4 network: " + platform::json_text::compact(network));
    return platform::ipaddr::to_string(platform::ipaddr::parse_network(network.get<std::string>(), true).first);
}

void ConnectorTunnel::_log_charon(const json& msg) const {
    Helper::run_process("logger -t charon " + shell_quote(helper::logger::text_form(msg)));
}

// ---------------------------------------------------------------------------
// Selector pairs and child connections

std::vector<SelectorPair> ConnectorTunnel::selector_pairs() const {
    // Forms every combination of a local and a remote network within one enabled tunnel. Both ends
    // must resolve to some address; the others are left out without an error, since a user or
    // group may have no address at the moment.
    std::vector<SelectorPair> pairs;
    const json tunnels = list_or_empty(config, "tunnels", "connector");
    std::size_t p = 0;
    for (const json& tunnel : tunnels) {
        // The three counters start at 1 and also advance over entries that are skipped, so a
        // number is the position in the record. With locals A, B, C, where B does not resolve, and
        // one remote, tunnel 1 gives 1_1_1 and 1_3_1; when B gets an address later, C keeps its
        // name.
        ++p;
        const json& phase2 = member(tunnel, "phase2");
        if (!truthy(member(phase2, "enabled"))) continue;
        const json locals = list_or_empty(phase2, "local_networks", "phase2");
        const json remotes = list_or_empty(phase2, "remote_networks", "phase2");
        std::size_t l = 0;
        for (const json& local : locals) {
            ++l;
            const std::string local_network = resolved_text(id2network(member(local, "id")));
            if (local_network.empty()) continue;
            std::size_t r = 0;
            for (const json& remote : remotes) {
                ++r;
                const std::string remote_network = resolved_text(id2network(member(remote, "id")));
                if (remote_network.empty()) continue;
                pairs.push_back({p, l, r, phase2, local, local_network, remote_network});
            }
        }
    }
    return pairs;
}

std::string ConnectorTunnel::connector_name() const {
    const json& name = member(config, "name");
    // The name ends up in strongSwan's files and in command arguments, so it is checked each time
    // it is asked for. A missing record or name throws the same ConnectorValueError, which upsert
    // and delete_ catch to tell "no usable name" from other errors.
    if (!name.is_string() || !is_word(name.get<std::string>(), true))
        throw ConnectorValueError("connector: its name is no word of letters, digits, '_', '.' and '-': " +
                                  platform::json_text::compact(name));
    return name.get<std::string>();
}

std::vector<Child> ConnectorTunnel::children() const {
    const std::string name = connector_name();
    std::vector<Child> children;
    for (auto& pair : selector_pairs()) {
        Child child;
        // Tunnel 2, local 1 and remote 3 of "office" make "office_2_1_3". connection_of recognises
        // a connector's connections by exactly this shape, so the two must change together.
        child.name = name + "_" + std::to_string(pair.tunnel) + "_" + std::to_string(pair.local) + "_" +
                     std::to_string(pair.remote);
        child.local_ts = pair.local_network;
        // With NAT the peer must be told the translated network, so that one becomes the announced
        // selector. The pair keeps the original local network. If the NAT id resolves to nothing,
        // the original is announced.
        if (truthy(member(pair.local_entry, "nat_enabled"))) {
            const std::string nat = resolved_text(id2network(member(pair.local_entry, "nat_network_id")));
            if (!nat.empty()) child.local_ts = nat;
        }
        // The pair is moved only now because the lines above still read from it.
        child.pair = std::move(pair);
        children.push_back(std::move(child));
    }
    return children;
}

// ---------------------------------------------------------------------------
// strongSwan files

std::string TemplateEnvironment::render(const std::string& name, const json& data) const {
    platform::templates::Options options;
    options.strict = true;
    // The templates produce line-based files, so a line break inside a record value could begin a
    // line of its own there; control characters in values are refused for that reason.
    options.escape = platform::templates::refuse_control_characters;
    for (const auto& [filter_name, filter] : filters) options.filters[filter_name] = filter;
    return platform::templates::render_file(platform::templates::find(folder, name), data, options);
}

TemplateEnvironment ConnectorTunnel::_get_env(
    const std::string& path, const std::vector<std::pair<std::string, TemplateEnvironment::Filter>>& filters) {
    TemplateEnvironment environment;
    environment.folder = path;
    // Of two filters with one name the later wins.
    for (const auto& filter : filters) {
        const auto same = std::find_if(environment.filters.begin(), environment.filters.end(),
                                       [&](const auto& known) { return known.first == filter.first; });
        if (same != environment.filters.end())
            same->second = filter.second;
        else
            environment.filters.push_back(filter);
    }
    return environment;
}

namespace {

// Each item of a traffic selector with the protocol part after it.
std::string selector(const std::string& networks, const std::string& protocol) {
    std::string text;
    for (const auto& item : split(networks, ',')) {
        if (!text.empty()) text += ',';
        text += item + protocol;
    }
    return text;
}

void check_proposal(const std::string& line, const std::string& what) {
    // For an empty line size() - 1 wraps to the largest value, which substr takes as "to the end";
    // the body is then empty and the next test refuses the line. Otherwise the body is all but the
    // closing "!", so a "!" anywhere else is refused.
    const std::string body = line.substr(0, line.size() - 1);
    if (line.empty() || line.back() != '!' || body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-,") != std::string::npos)
        throw ConnectorValueError("connector: the " + what + " proposal holds a value that is no algorithm word: " +
                                  platform::json_text::compact(json(line)));
}

std::string word_of(const json& value, const std::string& what) {
    const std::string text = key_text(value);
    // Whole numbers are allowed beside text, so an IKE version may be stored as 2 or "2".
    // Booleans, null, lists and maps are refused even when their text form would look like a word.
    if (!(value.is_string() || value.is_number_integer() || value.is_number_unsigned()) || !is_word(text, false))
        throw ConnectorValueError("connector: " + what + " is no word of letters, digits, '_' and '-': " +
                                  platform::json_text::compact(value));
    return text;
}

}  // namespace

namespace {

// What both templates see besides the record: its checked name, the child
// connections with their proposals and selectors, the IKE proposal and the
// pre-shared key in strongSwan's base64 form.
json render_data(const ConnectorTunnel& tunnel) {
    const json& record = tunnel.config;
    if (!record.is_object()) throw ConnectorValueError("connector " + tunnel.id_text() + ": no record");
    json data = json::object();
    data["id"] = tunnel.id;
    data["name"] = tunnel.connector_name();
    // The whole record, pre-shared key included, is visible to both templates. The connection file
    // is written readable for everyone, so its template must not print the key.
    data["connector"] = record;

    json children = json::array();
    // Resolved values are checked here, before the templates see them: the map they come from is
    // filled from other configuration files. One bad child throws and nothing is rendered at all.
    for (const Child& child : tunnel.children()) {
        const std::string esp = tunnel.generate_esp(child.pair.phase2);
        check_proposal(esp, "ESP");
        const std::string protocol = tunnel.proto(child.pair.phase2);
        // Checks the word between the brackets that proto() put around it: "[tcp]" is cut to
        // "tcp".
        if (!protocol.empty()) word_of(json(protocol.substr(1, protocol.size() - 2)), "the tunnelled protocol");
        check_addresses(child.local_ts, "a local selector");
        check_addresses(child.pair.remote_network, "a remote selector");
        children.push_back({{"name", child.name},
                            {"esp", esp},
                            {"proto", protocol},
                            {"local_ts", selector(child.local_ts, protocol)},
                            {"remote_ts", selector(child.pair.remote_network, protocol)}});
    }
    data["children"] = std::move(children);

    const json& phase1 = member(record, "phase1");
    if (phase1.is_object()) {
        if (phase1.contains("ike_version")) data["keyexchange"] = word_of(phase1["ike_version"], "the IKE version");
        // The IKE proposal is made only when all three parts are present; otherwise the key "ike"
        // is left out of the data and the template has to cope without it.
        if (phase1.contains("encryption_algorithm") && phase1.contains("authentication_algorithm") &&
            phase1.contains("dh_group")) {
            const std::string group_word = word_of(phase1["dh_group"], "the IKE group");
            std::string ike;
            // The same product as for ESP, with the group in every item: "aes256" with "sha256"
            // and "sha512" and the group "modp2048" gives
            // "aes256-sha256-modp2048,aes256-sha512-modp2048!".
            for (const json& cipher : list_or_empty(phase1, "encryption_algorithm", "phase1"))
                for (const json& integrity : list_or_empty(phase1, "authentication_algorithm", "phase1")) {
                    if (!ike.empty()) ike += ',';
                    ike += word_of(cipher, "an IKE algorithm") + "-" + word_of(integrity, "an IKE algorithm") + "-" +
                           group_word;
                }
            data["ike"] = ike + "!";
        }
        const json& key = member(phase1, "pre_shared_key");
        // The prefix "0s" tells strongSwan that base64 follows, so quotes, spaces or "#" in the
        // key cannot disturb the secrets line. The key "a" is written as "0sYQ==". Without a key
        // no "psk" is set.
        if (key.is_string() && !key.get_ref<const std::string&>().empty())
            data["psk"] = "0s" + base64(key.get<std::string>());
    }
    return data;
}

// The text look-ups as template filters: a value no interface or map holds
// is written "%any"; whatever else they give must be addresses.
TemplateEnvironment::Filter address_filter(std::function<json(const std::string&)> look_up, std::string what) {
    return [look_up = std::move(look_up), what = std::move(what)](const std::string& section) {
        const std::string text = resolved_text(look_up(section));
        if (text.empty()) return std::string("%any");
        check_addresses(text, what);
        return text;
    };
}

}  // namespace

std::string ConnectorTunnel::render_ipsec_config() const {
    const json data = render_data(*this);
    // The filters hold `this` and do their look-ups, some of them database queries, while the
    // template is rendered. The environment must therefore not outlive this object; here it ends
    // with the method.
    const auto environment = _get_env(
        templates_dir,
        {{"if2ip", address_filter([this](const std::string& s) { return if2ip(s); }, "an interface address")},
         {"id2network", address_filter([this](const std::string& s) { return id2network(s); }, "a network")},
         {"id2ifIp", address_filter([this](const std::string& s) { return id2ifIp(s); }, "an interface address")},
         {"id2network_address", [this](const std::string& s) { return id2network_address(s); }}});
    return environment.render("connector-ipsec.conf.template", data);
}

std::string ConnectorTunnel::render_ipsec_secrets() const {
    const json data = render_data(*this);
    const auto environment = _get_env(
        templates_dir,
        {{"if2ip", address_filter([this](const std::string& s) { return if2ip(s); }, "an interface address")},
         {"id2network_address", [this](const std::string& s) { return id2network_address(s); }},
         {"id2ifIp", address_filter([this](const std::string& s) { return id2ifIp(s); }, "an interface address")}});
    return environment.render("connector-ipsec.secrets.template", data);
}

void ConnectorTunnel::generate_ipsec_config() {
    // Rewrites the connection file only. The refresh uses it when addresses changed, and the
    // secrets file stays as the last upsert left it.
    platform::apply::replace_file(ipsec_config_path, render_ipsec_config(), public_mode);
}

void ConnectorTunnel::_generate_ipsec_secrets() {
    platform::apply::replace_file(secrets_config_path, render_ipsec_secrets(), secret_mode);
}

void ConnectorTunnel::generate_ipsec_files() {
    // Both texts are rendered before either file is replaced, so a record that fails to render
    // leaves the old pair in place and no new secrets beside old connections.
    const std::string secrets = render_ipsec_secrets();
    const std::string connections = render_ipsec_config();
    platform::apply::replace_file(secrets_config_path, secrets, secret_mode);
    platform::apply::replace_file(ipsec_config_path, connections, public_mode);
}

// ---------------------------------------------------------------------------
// Firewall rules and flows

namespace {

// What one selector pair needs. `nat` is set only when translation is enabled and its network
// resolves. `src` and `dst` are the plain, unquoted address texts, kept for dropping the flows
// after the rules are in.
struct PairRules {
    std::optional<std::string> nat;
    std::string filter;
    std::string src;
    std::string dst;
};

// The finished shell lines of one connector, ready to run. `wan` and `mark` are set together or
// not at all, depending on whether the peers resolve; `no_tunnels` marks a record without tunnels,
// for which no look-up is made.
struct RulePlan {
    bool no_tunnels = false;
    std::optional<std::string> wan;
    std::optional<std::string> mark;
    std::vector<PairRules> pairs;
};

// A one-way translation's NAT value: iptables's SNAT takes one address, so a
// network there would be refused while strongSwan announces it.
void check_one_address(const std::string& nat_network) {
    if (!platform::ipaddr::address_of(nat_network, 4))
        throw ConnectorValueError(
            "connector: a NAT value without 1:1 translation is no single IPv4 address: " +
            platform::json_text::compact(json(nat_network)));
}

// Every look-up and check of the connector's rules, nothing run: a value
// that may not reach iptables raises here.
RulePlan plan_rules(const ConnectorTunnel& tunnel) {
    const json& config = tunnel.config;
    RulePlan plan;
    // The connector id goes on every rule as an iptables comment. _delete_fw_rules finds the rules
    // by it, so a rule added without the tag would survive updates and removal.
    const std::string tag = q(tunnel.id_text());
    const json& tunnels = member(config, "tunnels");
    if (!truthy(tunnels)) {
        plan.no_tunnels = true;
    } else {
        const json& local_peer_id = member(member(config, "local_peer"), "id");
        const std::string local_peer_ip = resolved_text(tunnel.id2ifIp(local_peer_id));
        const std::string local_peer_name = resolved_text(tunnel.id2ifName(local_peer_id));
        const std::string remote_peer_ip =
            resolved_text(tunnel.id2network(member(member(config, "remote_peer"), "id")));
        const auto mark = Helper().get_wan_mark_by_id(local_peer_id);
        // When the local interface or either peer address is unknown, only the rules for the outer
        // traffic are left out; the rules of the selector pairs are still planned.
        if (!local_peer_name.empty() && !local_peer_ip.empty() && !remote_peer_ip.empty()) {
            if (!platform::ipaddr::is_interface_name(local_peer_name))
                throw ConnectorValueError("connector: the local peer's interface name is no interface name: " +
                                          platform::json_text::compact(json(local_peer_name)));
            check_addresses(local_peer_ip, "the local peer's address");
            check_addresses(remote_peer_ip, "the remote peer's address");
            const std::string name = q(local_peer_name), lip = q(local_peer_ip), rip = q(remote_peer_ip);
            const std::string m = q(mark ? std::to_string(*mark) : "");
            const std::string comment = " -m comment --comment " + tag;
            // Lets the tunnel's own traffic through between the two peers: IKE on UDP port 500, or
            // 4500 behind NAT, and the ESP packets. Incoming UDP is accepted with these ports on
            // either side, which covers a peer whose source port was rewritten as well as replies
            // sent from them.
            plan.wan = group({
                "iptables -w -A CONNECTOROUTPUT -o " + name + " -p udp -s " + lip + " -d " + rip +
                    " -m multiport --dports 500,4500 -j ACCEPT" + comment,
                "iptables -w -A CONNECTOROUTPUT -o " + name + " -p esp -s " + lip + " -d " + rip + " -j ACCEPT" +
                    comment,
                "iptables -w -A CONNECTORINPUT -i " + name + " -p udp -s " + rip + " -d " + lip +
                    " -m multiport --dports 500,4500 -j ACCEPT" + comment,
                "iptables -w -A CONNECTORINPUT -i " + name + " -p udp -s " + rip + " -d " + lip +
                    " -m multiport --sports 500,4500 -j ACCEPT" + comment,
                "iptables -w -A CONNECTORINPUT -i " + name + " -p esp -s " + rip + " -d " + lip + " -j ACCEPT" +
                    comment,
            });
            const std::string head = "iptables -w -t mangle -A CONNECTOR_ROUTING_MARK -i " + name;
            // Value and mask are the same, so only the mark's own bits are set and other bits of
            // the packet mark stay. With mark 256 this reads "256/256".
            const std::string set_mark = " -j MARK --set-mark " + m + "/" + m;
            const std::string save_mark = " -j CONNMARK --save-mark --nfmask " + m + " --ctmask " + m;
            const std::string udp = " -p udp -s " + lip + " -d " + rip + " -m multiport";
            const std::string esp = " -p esp -s " + lip + " -d " + rip;
            // The order within each pair matters: the packet gets its mark first, and the second
            // rule then copies those bits to the connection's mark. The other way round it would
            // save the mark from before.
            plan.mark = group({
                head + udp + " --dports 500,4500" + set_mark + comment,
                head + udp + " --dports 500,4500" + save_mark + comment,
                head + udp + " --sports 500,4500" + set_mark + comment,
                head + udp + " --sports 500,4500" + save_mark + comment,
                head + esp + set_mark + comment,
                head + esp + save_mark + comment,
            });
        }
        for (const SelectorPair& pair : tunnel.selector_pairs()) {
            check_addresses(pair.local_network, "a local selector");
            check_addresses(pair.remote_network, "a remote selector");
            // A comma list stays one argument for -s and -d; iptables itself makes one rule for
            // each combination of addresses.
            const std::string local = q(pair.local_network), remote = q(pair.remote_network);
            const std::string comment = " -m comment --comment " + tag;
            PairRules rules;
            if (truthy(member(pair.local_entry, "nat_enabled"))) {
                const std::string nat_network =
                    resolved_text(tunnel.id2network(member(pair.local_entry, "nat_network_id")));
                if (!nat_network.empty()) {
                    check_addresses(nat_network, "a NAT network");
                    if (!truthy(member(pair.local_entry, "binat"))) check_one_address(nat_network);
                    const std::string nat = q(nat_network);
                    if (truthy(member(pair.local_entry, "binat")))
                        rules.nat = group({"iptables -w -t nat -A CONNECTORPOSTROUTE -s " + local + " -d " + remote +
                                               " -j NETMAP --to " + nat + comment,
                                           "iptables -w -t nat -A CONNECTORPREROUTE -s " + remote + " -d " + nat +
                                               " -j NETMAP --to " + local + comment});
                    else
                        rules.nat = group({"iptables -w -t nat -A CONNECTORPOSTROUTE -s " + local + " -d " + remote +
                                           " -j SNAT --to " + nat + comment});
                }
            }
            // These rules name the original local network even with NAT: netfilter rewrites the
            // destination before the filter table and the source after it, so the filter sees the
            // untranslated address.
            rules.filter = group({"iptables -w -t filter -A CONNECTORINPUT -s " + remote + " -d " + local +
                                      " -j ACCEPT" + comment,
                                  "iptables -w -t filter -A CONNECTOROUTPUT -s " + local + " -d " + remote +
                                      " -j ACCEPT" + comment});
            rules.src = pair.local_network;
            rules.dst = pair.remote_network;
            plan.pairs.push_back(std::move(rules));
        }
    }
    return plan;
}

}  // namespace

void ConnectorTunnel::check_fw_rules() const {
    // The plan is thrown away; the call is made for the exceptions it raises. upsert uses it to
    // refuse a record before anything stored or in force is touched.
    plan_rules(*this);
}

void ConnectorTunnel::generate_fw_rules() {
    // Everything is looked up and checked before the rules in force go, so a
    // value that may not reach iptables leaves them as they are.
    const RulePlan plan = plan_rules(*this);
    for (const Chain& chain : kChains) {
        const std::string table = chain.table;
        // The filter table is the default of iptables and needs no --table here. The chain is
        // created only when listing it fails, so an existing chain keeps its rules, those of other
        // connectors among them.
        const std::string listing = table == "filter" ? std::string("iptables --list ") + chain.name + " --numeric"
                                                      : std::string("iptables --list ") + chain.name +
                                                            " --table " + table + " --numeric";
        Helper::run_process(listing + " || iptables --table " + table + " --new-chain " + chain.name);
    }
    // The old rules go without their flows, since each pair below drops its own. This comes before
    // the test for tunnels on purpose: a connector that lost all its tunnels must lose its rules
    // as well.
    _delete_fw_rules(false);
    if (plan.no_tunnels) {
        log.error("Cannot found tunnels config.", "ConnectorTunnel.generate_fw_rules");
        return;
    }
    // A group that fails is logged and the others still go in; the
    // operation fails once all were tried.
    std::size_t failed = 0;
    const auto run_group = [this, &failed](const std::string& line, const char* message) {
        const auto result = Helper::run_process(line);
        if (result.successful) return;
        ++failed;
        log.error(std::string(message) + result.error.value_or(""), kDefiner);
    };
    if (plan.wan) run_group(*plan.wan, "Cannot add connector wan rules. Err: ");
    if (plan.mark) run_group(*plan.mark, "Cannot add connector routing mark rules. Err: ");
    for (const PairRules& rules : plan.pairs) {
        if (rules.nat) run_group(*rules.nat, "Cannot add connector nat rules. Err: ");
        run_group(rules.filter, "Cannot add connector filter rules. Err: ");
        // The flows go after the new rules are in. NAT is decided on the first packet of a
        // connection, so one that is already open would keep its old translation until it ended.
        _delete_fw_active_flows(rules.src, rules.dst);
    }
    if (failed != 0)
        throw ConnectorRulesError("connector " + id_text() + ": " + std::to_string(failed) +
                                  " rule group(s) could not be added");
}

void ConnectorTunnel::_delete_fw_rules(bool delete_flows) {
    // Matches the way `iptables -S` prints a tagged rule, with the comment right before the
    // target. The text around the id keeps ids apart: for connector 1 the pattern is "comment 1
    // -j", which neither "comment 12 -j" nor "comment 21 -j" contains.
    const std::string match = "grep " + q("comment " + id_text() + " -j");
    std::vector<std::string> flows;
    // The addresses are read out of the rules themselves, so this must happen before the rules are
    // removed. It also means that a removal needs no readable record to find its flows.
    if (delete_flows) {
        for (const char* listing : {"iptables -w -t nat -S", "iptables -w -S"}) {
            const auto result =
                Helper::run_process(std::string(listing) + " | " + match + " | awk '{print $4 \"-\" $6}'");
            if (!result.successful) continue;
            for (auto& line : split(result.output.value_or(""), '\n')) flows.push_back(std::move(line));
        }
    }
    const auto removal = [&match](const std::string& listing, const std::string& remove) {
        // Turns each listed rule into its own removal: cut drops the leading "-A", and xargs puts
        // the rest behind "-D", one rule at a time. With no matching rule -r keeps xargs from
        // running iptables at all.
        return listing + " | " + match + " | cut -d ' ' -f 2- | xargs -rL1 " + remove;
    };
    Helper::run_process(removal("iptables -w -t nat -S", "iptables -w -t nat -D") + "; " +
                        removal("iptables -w -S", "iptables -w -D") + "; " +
                        removal("iptables -w -t mangle -S", "iptables -w -t mangle -D"));
    for (const auto& line : flows) {
        const auto parts = split(line, '-');
        // An empty line of the output splits into one part and is passed over here.
        if (parts.size() == 2) _delete_fw_active_flows(parts[0], parts[1]);
    }
}

void ConnectorTunnel::_delete_fw_active_flows(const std::string& src, const std::string& dst) {
    // conntrack takes one address or network a side.
    std::vector<std::string> commands;
    // Takes comma lists apart into every combination: "a,b" against "c" gives two commands.
    for (const auto& source : split(src, ','))
        for (const auto& destination : split(dst, ','))
            commands.push_back("conntrack -D -s " + q(source) + " -d " + q(destination));
    // The result is not looked at: conntrack reports a failure when no flow matched, and having
    // none to drop is normal.
    Helper::run_process(group(commands));
}

// ---------------------------------------------------------------------------
// Status listing

namespace {

constexpr double kCommandTimeout = 10;
constexpr const char* kStatusTask = "system.send_connector_status";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entry of `map` for a key of a record: a text key's entry, or nothing
// (null) for a key that is absent or no text.
json map_entry(const json& map, const json& key) {
    if (!map.is_object() || !key.is_string()) return json();
    const auto found = map.find(key.get<std::string>());
    return found == map.end() ? json() : *found;
}

bool same_entry(const json& current, const json& fresh, const json& key) {
    const json a = map_entry(current, key);
    const json b = map_entry(fresh, key);
    // Maps compare by their members, whatever their order.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

std::string ipsec_status_listing() {
    // Only the output is used, not the exit status, so a listing that fails with no output reads
    // as "no connections" and a tear-down then has nothing to do.
    return platform::process::run_args({"ipsec", "status"}, kCommandTimeout).out;
}

std::string status_connection(const std::string& line) {
    // "office_1_1_1[2]: ESTABLISHED" and "office_1_1_1{3}: INSTALLED" both give "office_1_1_1". A
    // line without any of the three characters is taken whole and later fails the shape test in
    // connection_of.
    const auto end = line.find_first_of("[{:");
    return trimmed(line.substr(0, end));
}

bool connection_of(const std::string& connection, const std::string& name) {
    // Comparing the beginning is not enough, because one connector's name may begin with
    // another's. For "office", the connection "office_2_1_1" has three numbers left and belongs to
    // it; "office_2_1_1_1" has four left and belongs to the connector "office_2".
    if (name.empty() || connection.size() <= name.size() + 1 || connection.compare(0, name.size(), name) != 0 ||
        connection[name.size()] != '_')
        return false;
    const auto numbers = split(connection.substr(name.size() + 1), '_');
    return numbers.size() == 3 && std::all_of(numbers.begin(), numbers.end(), all_digits);
}

std::vector<std::string> connector_lines(const std::string& listing, const std::string& name) {
    std::vector<std::string> lines;
    for (const auto& line : split(listing, '\n'))
        if (connection_of(status_connection(line), name)) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Bring-up and tear-down

void ConnectorTunnel::ipsec_up(json& kwargs) {
    if (!config.is_object()) throw ConnectorValueError("connector " + id_text() + ": no record");
    if (!member(config, "tunnels").is_array())
        throw ConnectorValueError("connector " + id_text() + ": the record has no tunnel list");
    // The name is needed (and checked) only when a connection starts.
    const std::vector<Child> starts = selector_pairs().empty() ? std::vector<Child>{} : children();
    // "up-nb" asks for the connection and returns without waiting for it to be established, so one
    // unreachable peer does not hold up the others. The results are not looked at here; the status
    // report requested below shows what came up.
    for (const Child& child : starts)
        platform::process::run_args({"ipsec", "stroke", "up-nb", child.name}, kCommandTimeout);
    tasks::taskevents::EventOptions options{.event = kStatusTask};
    // The parent is passed as a pointer to the caller's own record, so that record must live until
    // the wait is over. An empty one is not passed on.
    if (kwargs.is_object() && !kwargs.empty()) options.parent = &kwargs;
    tasks::taskhub::send_event_and_wait(options, 300, status_wait);
}

void ConnectorTunnel::_ipsec_down() {
    _ipsec_down(connector_name());
}

void ConnectorTunnel::_ipsec_down(const std::string& name) {
    // Consecutive lines often belong to the same connection; remembering the last word avoids
    // asking for the same tear-down twice in a row. Repeats further apart are sent again.
    std::string last;
    for (const auto& line : connector_lines(ipsec_status_listing(), name)) {
        // The listing's word for the connection: "name[n]" on an IKE line,
        // "name" on a child line ("name{n}").
        std::string word = line.substr(0, line.find('{'));
        word = trimmed(word.substr(0, word.find(':')));
        if (word.empty() || word == last) continue;
        last = word;
        platform::process::run_args({"ipsec", "stroke", "down-nb", word}, kCommandTimeout);
    }
}

// ---------------------------------------------------------------------------
// Upsert and delete

void ConnectorTunnel::remove_files() const {
    // Files that are already gone are no error for rm -f, so removing a connector twice, or one
    // that was never completed, works. The paths are passed as arguments without a shell.
    platform::process::run_args({"rm", "-f", config_path, ipsec_config_path, secrets_config_path}, kCommandTimeout);
}

void ConnectorTunnel::upsert(json& kwargs) {
    if (!kwargs.is_object() || kwargs.empty())
        throw ConnectorValueError("connector " + id_text() + ": no record to store");
    if (!kwargs.contains("parent"))
        throw ConnectorValueError("connector " + id_text() + ": the record comes without its event (parent)");
    // Everything is rendered and checked before anything in force goes.
    std::string secrets;
    std::string connections;
    {
        // The render methods and plan_rules read the member `config`, so the new record is put
        // there for the trial only. The old one returns on both ways out: after a failure so that
        // the object still matches the stored file, after success because its name is needed next.
        json previous = std::move(config);
        config = kwargs;
        try {
            secrets = render_ipsec_secrets();
            connections = render_ipsec_config();
            // The rules' look-ups too (the local peer's interface and mark):
            // a record whose rules cannot be made is not stored.
            check_fw_rules();
        } catch (...) {
            config = std::move(previous);
            throw;
        }
        config = std::move(previous);
    }
    // The connections running are named after the stored record: a renamed
    // connector's old ones go down by that name.
    std::optional<std::string> stored_name;
    // The old name must be taken before _write_config replaces the record. A first upsert, or a
    // stored record without a valid name, leaves it empty, and no tear-down by an old name
    // follows.
    if (config.is_object()) {
        try {
            stored_name = connector_name();
        } catch (const ConnectorValueError&) {
        }
    }

    // From here on the old state goes, so whatever can be refused has to be refused above. The
    // secrets and connections written below are the texts already rendered, not rendered again.
    remove_files();
    _write_config(kwargs);
    platform::apply::replace_file(secrets_config_path, secrets, secret_mode);
    platform::apply::replace_file(ipsec_config_path, connections, public_mode);
    // Rules that did not all go in fail the upsert once the connector is up
    // with the rules that did.
    std::exception_ptr rules_failed;
    // Only rule groups that iptables refused are held back until the end; any other exception
    // leaves at once, before the connections are touched.
    try {
        generate_fw_rules();
    } catch (const ConnectorRulesError&) {
        rules_failed = std::current_exception();
    }
    sync();
    const std::string name = connector_name();
    // Needed only after a rename: the old name no longer stands in any record, so its running
    // connections could not be found by a later call.
    if (stored_name && *stored_name != name) _ipsec_down(*stored_name);
    // Connections of the current name go down too, so that ipsec_up starts them with the new
    // settings rather than leaving the old ones running.
    _ipsec_down(name);
    ipsec_up(kwargs["parent"]);
    // The record shown is the one in hand, its parent as the bring-up left it.
    config["parent"] = kwargs["parent"];
    // The record is masked before it is logged because it holds the pre-shared key.
    log.debug("ipsec upserted, private interface config:, " + helper::logger::text_form(platform::masking::masked(config)),
              kDefiner);
    if (rules_failed) std::rethrow_exception(rules_failed);
}

void ConnectorTunnel::delete_() {
    // Files may go first because the name needed for the tear-down comes from the record already
    // in memory. The rules are removed with their flows here, since no new rules follow that would
    // drop them.
    remove_files();
    _delete_fw_rules(true);
    sync();
    std::optional<std::string> name;
    // A connector opened by for_removal may have no record. Its files and rules are found by the
    // interface id alone, so they are gone already; only the running connections need the name,
    // and without it that step is logged and skipped.
    try {
        name = connector_name();
    } catch (const ConnectorValueError&) {
    }
    if (name)
        _ipsec_down();
    else
        log.error("ipsec tear-down skipped: no record names the connector of interface " + id_text(), kDefiner);
    log.debug("ipsec deleted " + id_text(), kDefiner);
}

// ---------------------------------------------------------------------------
// Refresh

void ConnectorHelper::update_tunnels_ips(const json& kwargs) {
    log.info("Connector tunnel update request arrived", kDefiner);
    const json& data = kwargs.at("payload").at("data");
    if (!data.is_object())
        throw ConnectorValueError("connector refresh: the payload data is no map: " + platform::json_text::compact(data));
    const auto force = data.find("force_update");
    const bool force_update = force != data.end() && truthy(*force);
    // A forced update compares against an empty map, so each entry that has a fresh value looks
    // changed and its connectors are reworked even if nothing moved.
    const json current = force_update ? json::object() : current_tunnel_ips();
    // Built before any connector is touched: a damaged source configuration throws here and leaves
    // files, rules and the stored map as they were.
    const json fresh = new_tunnel_ips();

    // The bring-ups derive one record in turn, each from the one before, as
    // the status reports' parent; the task's own record stays as it is.
    json parent = kwargs;
    std::size_t failed = 0;
    std::error_code error;
    if (fs::is_directory(connector_config_dir, error)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(connector_config_dir))
            if (entry.is_regular_file() && entry.path().filename().string().ends_with(".config"))
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        // Each record on its own: one that fails is logged and the others
        // still go. Every connector's rules are in before the first bring-up
        // waits for its status report (a firewall rebuild meanwhile empties
        // the chains of those not yet done).
        std::vector<std::unique_ptr<ConnectorTunnel>> bring_ups;
        for (const auto& file : files) {
            try {
                const json record = json::parse(read_text(file));
                // The local peer is looked up by interface name, whose entry is the interface's
                // own address. A new address there changes the outer side of the tunnel even when
                // every selector stayed the same.
                bool update_ips = !same_entry(current, fresh, member(member(record, "local_peer"), "name"));
                const json& tunnels = member(record, "tunnels");
                if (tunnels.is_array()) {
                    for (const json& tunnel : tunnels) {
                        const json& phase2 = member(tunnel, "phase2");
                        for (const char* list : {"remote_networks", "local_networks"}) {
                            const json& entries = member(phase2, list);
                            if (!entries.is_array()) continue;
                            // One changed key on either side is enough; the connector is then
                            // rewritten as a whole. NAT network ids are not among the keys
                            // compared.
                            for (const json& entry : entries)
                                if (!same_entry(current, fresh, member(entry, "id"))) update_ips = true;
                        }
                    }
                }
                auto tunnel =
                    std::make_unique<ConnectorTunnel>(member(record, "private_interface_id"), record, fresh);
                tunnel->status_wait = status_wait;
                if (update_ips) {
                    // The connection file must be new before the sync, and the bring-up comes only
                    // in the second loop. A record that fails in this step or earlier is not
                    // queued and gets no bring-up.
                    tunnel->generate_ipsec_config();
                    tunnel->sync();
                    // Queued before its rules are made: if some rule groups are refused, the
                    // exception is counted below but the connector is still brought up with the
                    // rules that went in.
                    bring_ups.push_back(std::move(tunnel));
                    bring_ups.back()->generate_fw_rules();
                } else {
                    // Rules are made again even for an unchanged connector, because they may have
                    // been flushed since; its connection file and running connections are left
                    // alone.
                    tunnel->generate_fw_rules();
                }
            } catch (const std::exception& error) {
                ++failed;
                log.error("connector refresh: " + file.string() + " left as it was: " + error.what(),
                          kDefiner);
            }
        }
        // The failures here add to those of the first loop, so a connector whose rules and
        // bring-up both fail counts twice in the final message.
        for (const auto& tunnel : bring_ups) {
            try {
                tunnel->ipsec_up(parent);
                log.info("connector tunnel config updated " +
                             key_text(member(tunnel->config, "private_interface_id")),
                         kDefiner);
            } catch (const std::exception& error) {
                ++failed;
                log.error(
                    "connector refresh: connector " + tunnel->id_text() + " did not come up: " + error.what(),
                    kDefiner);
            }
        }
    }
    // Stored last, since the comparisons above need the old map, and only when it differs. Both
    // sides go through the plain JSON type so that a mere change in the order of keys does not
    // count as a difference.
    if (nlohmann::json::parse(current.dump()) != nlohmann::json::parse(fresh.dump())) write_tunnel_ips(fresh);
    if (failed != 0)
        throw ConnectorRulesError("connector refresh: " + std::to_string(failed) + " connector(s) failed");
}

}  // namespace library::vpn::connector
