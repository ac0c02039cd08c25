/*
 * Keeps the device records and their tags, and passes each change on to the cloud, to other nodes
 * and to the firewall. Requests arrive as JSON maps; their MAC, address and ids are brought to one
 * form, and a DeviceInstance found by MAC, site and node carries the change. The database is
 * changed first, events and hand-offs to edge nodes follow, and a requested firewall rebuild comes
 * last. Tagging an unknown device first records it through the ordinary upsert with the rebuild
 * held back, so that one rebuild covers both. Login and logout change no record: they start the
 * flush script for one address.
 */
#include "module/device.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/database/sqllink.hpp"
#include "library/edge/edge.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/payload.hpp"
#include "platform/process.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::device {
namespace {

namespace addr = platform::ipaddr;
using library::database::sqllink::SQLClient;
using library::helper::errors::type_text;
using library::helper::logger::text_form;
using platform::json_text::truthy;

// The names below are handed to the log as the origin of a line. kUpsertEvent also marks the
// removals that _check_for_repeated_ips announces.
constexpr const char* kUpsert = "module.device.upsert";
constexpr const char* kRemove = "module.device.remove";
constexpr const char* kCleanUp = "module.device._check_for_repeated_ips";
constexpr const char* kUpsertEvent = "module.Device.upsert";
constexpr const char* kRemoveEvent = "module.Device.remove_device";
constexpr const char* kLogin = "module.device.login";
constexpr const char* kLogout = "module.device.logout";
constexpr const char* kAddTag = "module.device.add_tag";
constexpr const char* kNewSent =
    "the event related to a new device connecting to the network has been sent to the cloud";
constexpr const char* kRemoveSent =
    "the event related to a device removing to the network has been sent to the cloud.";

// A missing key and a null value read alike, and so does a map that is no object at all, because
// find then returns end().
json value_of(const json& kwargs, const char* key) {
    const auto found = kwargs.find(key);
    return found == kwargs.end() ? json(nullptr) : *found;
}

// A site or node id of a request: a text becomes the integer it spells
// (raising when it spells none); other values stay as they are.
json id_of(const json& kwargs, const char* key) {
    json id = value_of(kwargs, key);
    if (id.is_string()) id = platform::json_text::to_integer(id);
    return id;
}

// A node without an id gets null here, which compares equal to the null of a request that names
// none.
json id_json(const std::optional<long long>& id) {
    return id ? json(*id) : json(nullptr);
}

// The canonical text of an address, or nothing for anything that is not an
// IPv4 or IPv6 address text (placeholders such as "None" or " " included).
std::optional<std::string> usable_address(const json& ip) {
    if (!ip.is_string()) return std::nullopt;
    try {
        // Parsing and printing again gives one spelling per address, which matters because
        // addresses are later compared as text, in SQL and in the list of static addresses.
        return addr::to_string(addr::parse_address(ip.get_ref<const std::string&>()));
    } catch (const addr::AddressValueError&) {
        return std::nullopt;
    }
}

// How an address reads in a log line: the canonical address, else the value
// as JSON, so that no control character of a refused value reaches the log.
std::string address_line(const json& ip, const std::optional<std::string>& address) {
    if (address) return *address;
    return ip.is_null() ? text_form(ip) : platform::json_text::compact(ip);
}

std::optional<std::string> interface_of(const json& interface) {
    if (!truthy(interface)) return std::nullopt;
    return text_form(interface);
}

// Raises for a value that is no network, so in _check_ip_to_networks one unreadable row ends the
// whole check, whereas lan_subnet_of passes over such rows.
addr::Network network_of(const json& text) {
    if (!text.is_string())
        throw addr::AddressValueError("not a network: " + platform::json_text::compact(text));
    return addr::parse_network(text.get_ref<const std::string&>(), false);
}

// The `edge_networks` of an interface's `data` (JSON text, a map, or empty;
// empty text counts as empty).
json edge_networks_of(const json& data) {
    json value = data;
    // Empty text must not reach the parser, which would raise on it; it falls through to the
    // truthy test and yields an empty list.
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        value = json::parse(value.get_ref<const std::string&>());
    if (!truthy(value)) return json::array();
    if (!value.is_object())
        throw std::invalid_argument("interface data is no JSON object: " +
                                    platform::json_text::compact(value));
    // The default covers only a missing key. An edge_networks that is present but null is no list
    // and raises below.
    const json networks = value.value("edge_networks", json::array());
    if (!networks.is_array())
        throw std::invalid_argument("edge_networks is no list: " + platform::json_text::compact(networks));
    return networks;
}

// The host of a WireGuard endpoint: "203.0.113.7:443" and "[2001:db8::1]:443"
// give the address without brackets and port.
std::string endpoint_host(const std::string& endpoint) {
    if (!endpoint.empty() && endpoint.front() == '[') {
        // For "[2001:db8::1]:443" the closing bracket is at index 12, so 11 characters from index
        // 1 are taken: "2001:db8::1". Without a closing bracket the rest of the text is taken.
        const auto close = endpoint.find(']');
        return endpoint.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return endpoint.substr(0, endpoint.rfind(':'));
}

std::string strip(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // A text of blanks only has no first character to cut from, so it must return before the
    // substr below.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

json payload_data(const json& kwargs) {
    return platform::payload::data_map(kwargs);
}

json own_site_id() {
    return id_json(library::helper::helper::Helper().get_site_id());
}
json own_node_id() {
    return id_json(library::helper::helper::Helper().get_node_id());
}

// The ids a tag lands under: a static tag that names neither site nor node
// is this node's (an edge node receives its controller's hand-offs so).
void default_to_own_ids(const json& tag, json& site_id, json& node_id) {
    if (tag != "static" || !site_id.is_null() || !node_id.is_null()) return;
    site_id = own_site_id();
    node_id = own_node_id();
}

bool is_local(const json& site_id, const json& node_id) {
    // Both ids have to match. The same node id under another site is not this node.
    const json own_site = own_site_id();
    const json own_node = own_node_id();
    return node_id == own_node && site_id == own_site;
}

// The subnet (canonical network text) of this node's first bridge or VLAN
// whose network holds `address`; nothing when none does.
std::optional<std::string> lan_subnet_of(const std::string& address) {
    json rows;
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT `network` FROM `network_interfaces` WHERE `type` = 'bridge' OR `type` = 'vlan'");
        rows = block.cursor().json();
    }
    const addr::Address held = addr::parse_address(address);
    for (const auto& row : rows) {
        const json network = value_of(row, "network");
        if (!network.is_string()) continue;
        try {
            const addr::Network lan = addr::parse_network(network.get_ref<const std::string&>(), false);
            if (lan.contains(held)) return addr::to_string(lan);
        } catch (const addr::AddressValueError&) {
            // A row without a readable network serves no device address.
        }
    }
    return std::nullopt;
}

}  // namespace

Device::Device() : log(std::string(library::helper::settings::Paths::Logs::Tags::worker)) {}

void Device::_check_for_repeated_ips(const json& ip, const json& mac) {
    json rows;
    {
        // The inner scope ends the cursor and the client before the loop below, which deletes
        // records and sends events; only the fetched rows are carried out of it.
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        auto& cursor = block.cursor();
        // With a MAC, its own rows are spared and the other holders of the address go. Without one
        // there is nobody to spare, so every holder of the address is selected.
        if (truthy(ip) && truthy(mac))
            cursor.execute("SELECT id, mac FROM device WHERE ip = %s AND mac <> %s", json::array({ip, mac}));
        else
            cursor.execute("SELECT id, mac FROM device WHERE ip = %s", json::array({ip}));
        rows = cursor.json();
    }
    for (const auto& row : rows) {
        // The id is needed to load the record and the MAC to log it, so a row lacking either is
        // left alone.
        if (!row["mac"].is_string() || !row["id"].is_number_integer()) continue;
        // By the row itself: looked up by its MAC, a row without site and
        // node would stand for the first device of that MAC, of any site.
        auto holder = DeviceInstance::stored(row["id"].get<long long>());
        // A row that has vanished since the query, or that delete_ declines to remove, is neither
        // logged nor announced. The record object stays usable after the delete, and the event
        // below is built from it.
        if (!holder || !holder->delete_()) continue;
        log.info("Device deleted in database. Mac address: " + row["mac"].get<std::string>(), kCleanUp);
        announce("remove", *holder, nullptr, nullptr, nullptr, nullptr, kUpsertEvent);
    }
}

std::optional<std::string> Device::_check_ip_to_networks(const json& ip) const {
    json rows;
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        auto& cursor = block.cursor();
        cursor.execute("SELECT `network`, `edge_network`, `data` FROM `network_interfaces`");
        rows = cursor.json();
    }
    if (!ip.is_string())
        throw addr::AddressValueError("not an IP address: " + platform::json_text::compact(ip));
    const addr::Address address = addr::parse_address(ip.get_ref<const std::string&>());
    const std::string address_text = addr::to_string(address);
    for (const auto& row : rows) {
        const json network = value_of(row, "network");
        // Each row is tried in the order network, edge_network, then the edge_networks in its
        // data, and the first hit ends the search. An address inside the row's own network is
        // returned unchanged.
        if (truthy(network) && network_of(network).contains(address)) return address_text;
        const json edge_network = value_of(row, "edge_network");
        if (truthy(edge_network)) {
            const addr::Network edge = network_of(edge_network);
            // An address in the edge network is not returned as it stands: map_ip gets it with
            // both networks, and its result is what add_tag stores as the device's address. A row
            // without a network passes empty text.
            if (edge.contains(address))
                return library::helper::helper::Helper::map_ip(
                    address_text, network.is_string() ? network.get<std::string>() : std::string(),
                    addr::to_string(edge));
        }
        for (const auto& entry : edge_networks_of(value_of(row, "data")))
            if (network_of(entry).contains(address)) return address_text;
    }
    // No interface knows the address; add_tag turns this into an error.
    return std::nullopt;
}

std::optional<std::string> Device::_get_remote_device_public_ip(const json& public_key) const {
    // Without a key there is no peer to look for, so no command is run. Removals announced with a
    // null key end here.
    if (!public_key.is_string() || public_key.get_ref<const std::string&>().empty()) return std::nullopt;
    const std::string& key = public_key.get_ref<const std::string&>();
    const auto listing = helper.run_process("wg show all endpoints");
    if (!listing.successful || !listing.output) return std::nullopt;
    // One line per peer: public key and endpoint, tab-separated, "(none)" for
    // a peer that has not connected; the first peer of each interface has
    // the interface's name in front.
    std::optional<std::string> found;
    std::size_t start = 0;
    const std::string& output = *listing.output;
    while (start < output.size()) {
        // min turns the npos of a last line without a newline into the end of the output, so that
        // line is read too.
        const auto end = std::min(output.find('\n', start), output.size());
        std::vector<std::string> fields;
        // The test is <= so that an empty last field still counts: "KEY" followed by a tab gives
        // two fields, "KEY" and "".
        for (std::size_t from = start; from <= end;) {
            const auto tab = std::min(output.find('\t', from), end);
            fields.push_back(output.substr(from, tab - from));
            from = tab + 1;
        }
        start = end + 1;
        if (fields.size() == 3) fields.erase(fields.begin());
        if (fields.size() != 2 || fields[0] != key) continue;
        const std::string endpoint = strip(fields[1]);
        if (endpoint.empty() || endpoint == "(none)") continue;
        // The scan goes on after a hit, so for a key listed under several interfaces the last one
        // with an endpoint decides.
        found = endpoint_host(endpoint);
    }
    return found;
}

void Device::announce(const std::string& event, const DeviceInstance& record, const json& user_id,
                      const json& public_key, const json& site_id, const json& node_id, const char* definer) {
    // The database change has already been made when this runs, so a failed endpoint lookup or a
    // failed send is logged and goes no further. The caller still carries on with its rebuild.
    try {
        const auto public_ip = _get_remote_device_public_ip(public_key);
        arp.send_arp_event(event, record, user_id, public_ip ? json(*public_ip) : json(nullptr), site_id,
                           node_id);
        log.info(event == "new" ? kNewSent : kRemoveSent, definer);
    } catch (const std::exception& error) {
        log.error("The \"" + event + "\" event of device " + text_form(record.mac) +
                      " could not be sent to the cloud: " + error.what(),
                  definer);
    }
}

json Device::rebuild_firewall(json& kwargs) {
    // Takes the parent out of the request and raises when it has none, so an upsert or remove that
    // rebuilds must carry "parent". The payload-style operations pass their own kwargs as the
    // parent instead.
    return rebuild_firewall_from(kwargs.at("parent"), rebuild_wait_seconds);
}

json Device::rebuild_firewall_from(json& parent, double seconds) {
    tasks::taskevents::EventOptions options;
    options.event = "firewall.rebuild";
    options.payload_data = json{{"internal", false}, {"proxy", true}};
    options.parent = &parent;
    return tasks::taskhub::send_event_and_wait(options, seconds);
}

json Device::upsert(json& kwargs) {
    // Answers null when no usable address is known or an existing record could not be stored, else
    // true or the result of the rebuild. A new device that cannot be stored raises instead.
    log.info("Device upsert started. Params: " + text_form(kwargs), kUpsert);
    const json is_device_request = value_of(kwargs, "is_device_request");
    const json mac = value_of(kwargs, "mac");
    json ip = value_of(kwargs, "ip");
    const json name = value_of(kwargs, "name");
    const json public_key = value_of(kwargs, "public_key");
    const json interface = value_of(kwargs, "interface");
    const json user_id = value_of(kwargs, "user_id");
    // Converted before the record is looked up, so that an id sent as "12" finds the same device
    // as the number 12.
    const json site_id = id_of(kwargs, "site_id");
    const json node_id = id_of(kwargs, "node_id");
    const bool rebuild = truthy(value_of(kwargs, "rebuild"));

    if (!mac.is_string()) RaiseError::FeildTypeError("Mac Address", "string", type_text(mac));
    if (truthy(ip) && !ip.is_string()) RaiseError::FeildTypeError("IP Address", "string", type_text(ip));
    const std::string device_mac = DeviceInstance::format_mac(mac);
    DeviceInstance record(device_mac, site_id, node_id);

    // A missing, null or empty address is no error: it is looked up by MAC, on the given interface
    // if one is named.
    if (!truthy(ip)) {
        const auto on = interface_of(interface);
        if (on)
            log.info("No ip provided for device upsert. Mac Address: " + device_mac + ", Interface: " + *on,
                     kUpsert);
        else
            log.info("No ip or interface provided for device upsert. Mac Address: " + device_mac, kUpsert);
        const auto found = library::helper::helper::Helper::get_ip_by_mac(device_mac, on);
        ip = found ? json(*found) : json(nullptr);
    }
    // Placeholders and other text that is no address leave this empty, and both branches below
    // then return null before anything is stored.
    const std::optional<std::string> address = usable_address(ip);
    log.info("IP Address: " + address_line(ip, address), kUpsert);
    const std::string details = device_mac + " with ip " + address_line(ip, address) + " and name " +
                                text_form(name) + " and public key " + text_form(public_key);

    if (record.exists) {
        log.info("Device is exists in database.", kUpsert);
        if (!address) return nullptr;
        log.info("Updating " + details, kUpsert);
        // The stored name survives a request without one, whereas the public key and both ids are
        // taken as sent, null included.
        if (truthy(name)) record.name = name;
        record.mac = device_mac;
        record.ip = *address;
        record.public_key = public_key;
        record.site_id = site_id;
        record.node_id = node_id;
        if (!record.upsert()) return nullptr;
        // Only once this device holds the address do the others lose it.
        _check_for_repeated_ips(*address, device_mac);
        if (truthy(is_device_request))
            announce("new", record, user_id, public_key, site_id, node_id, kUpsertEvent);
        return rebuild ? rebuild_firewall(kwargs) : json(true);
    }

    log.info("Device is not exists in database.", kUpsert);
    if (!address) return nullptr;
    record.mac = device_mac;
    record.ip = *address;
    record.public_key = public_key;
    record.site_id = site_id;
    record.node_id = node_id;
    if (truthy(name)) record.name = name;
    log.info("Adding " + details, kUpsert);
    // From here on the device is known to be stored, so neither the event nor the active_device
    // entry can describe a device that the database refused.
    if (!record.upsert()) RaiseError::ModuleError::Device::IPNotFound(device_mac, *address);
    if (truthy(is_device_request))
        announce("new", record, user_id, public_key, site_id, node_id, kUpsertEvent);
    // Written for newly added devices only, under the address as key. The path "." sets the whole
    // document, so an entry left by an earlier holder of the address is replaced, user and group
    // included.
    library::database::kvlink::RedisClient("active_device")
        .connection()
        .json_set(*address, ".", json{{"mac", record.mac}, {"user_id", nullptr}, {"group_id", nullptr}});
    return rebuild ? rebuild_firewall(kwargs) : json(true);
}

json Device::remove(json& kwargs) {
    log.info("Device remove started. Params: " + text_form(kwargs), kRemove);
    const json is_device_request = value_of(kwargs, "is_device_request");
    const json mac = value_of(kwargs, "mac");
    if (!mac.is_string()) RaiseError::FeildTypeError("Mac Address", "string", type_text(mac));
    const json site_id = id_of(kwargs, "site_id");
    const json node_id = id_of(kwargs, "node_id");
    // Rebuilds unless told otherwise, the reverse of upsert, where a request without "rebuild"
    // does not rebuild.
    const bool rebuild = kwargs.contains("rebuild") ? truthy(kwargs["rebuild"]) : true;
    const bool force = truthy(value_of(kwargs, "force"));
    const json own_site_id = id_json(library::helper::helper::Helper().get_site_id());
    const json own_node_id = id_json(library::helper::helper::Helper().get_node_id());

    const std::string device_mac = DeviceInstance::format_mac(mac);
    DeviceInstance record(device_mac, site_id, node_id);
    // An unknown device and a refused delete both answer false, with no event, no hand-off and no
    // rebuild. Only this delete passes on the request's force; the one for repeated addresses does
    // not.
    if (!record.exists || !record.delete_(force)) return false;
    // The row is gone by now; the event is built from the record object still in memory.
    if (truthy(is_device_request))
        announce("remove", record, nullptr, nullptr, site_id, node_id, kRemoveEvent);
    log.info("DEVICE " + device_mac + " REMOVED", kRemoveEvent);
    // A device of another node (and site) is that edge node's to remove too.
    if (own_node_id != node_id && own_site_id != site_id)
        library::edge::edge::Edge().remove_device(device_mac, site_id, node_id);
    return rebuild ? rebuild_firewall(kwargs) : json(true);
}

// ------------------------------------------------------- login and logout

json Device::flush_connections(json& kwargs, const std::string& message, const char* definer) {
    log.info(message + text_form(kwargs), definer);
    // Login and logout differ only in their log texts. Both read their fields from the payload's
    // data, unlike upsert and remove, which read them from the request itself.
    const json data = payload_data(kwargs);
    const json mac = value_of(data, "mac");
    const json ip = value_of(data, "ip");
    const bool rebuild = truthy(value_of(data, "rebuild"));
    if (!mac.is_string()) RaiseError::FeildTypeError("Mac Address", "string", type_text(mac));
    if (!ip.is_string()) RaiseError::FeildTypeError("IP Address", "string", type_text(ip));

    // Only an address reaches the flush script, as one quoted word, and the
    // script runs in the background (its own status is its business).
    bool started = false;
    // Text that is no address starts nothing and the answer is false, yet a requested rebuild
    // still runs.
    if (usable_address(ip)) {
        // The trailing & lets the shell return at once, and the redirections keep the script's
        // output out of what run_process collects. The answer therefore says that the script was
        // started, not that it succeeded.
        const std::string command =
            platform::process::shell_quote(library::helper::settings::Paths::Scripts::rmtrack) + " " +
            platform::process::shell_quote(ip.get_ref<const std::string&>()) + " >/dev/null 2>&1 &";
        started = library::helper::helper::Helper::run_process(command).successful;
    }
    // The rebuild's result is not used; the answer depends on the script's start alone.
    if (rebuild) rebuild_firewall_from(kwargs, rebuild_wait_seconds);
    return started;
}

json Device::login(json& kwargs) {
    return flush_connections(kwargs, "Device login started. Params: ", kLogin);
}

json Device::logout(json& kwargs) {
    return flush_connections(kwargs, "Device logout started. Params: ", kLogout);
}

// ------------------------------------------------------------------- tags

json Device::add_tag(json& kwargs) {
    log.info("Device add tag started. Params: " + text_form(kwargs), kAddTag);
    const json request = payload_data(kwargs);
    const json mac = value_of(request, "mac");
    const json tag = value_of(request, "tag");
    const json data = value_of(request, "data");
    json site_id = id_of(request, "site_id");
    json node_id = id_of(request, "node_id");
    if (!mac.is_string()) RaiseError::FeildTypeError("Mac Address", "string", type_text(mac));
    if (!tag.is_string()) RaiseError::FeildTypeError("Tag", "string", type_text(tag));
    // Only a static tag reports missing data as an empty field. For other tags, missing data fails
    // the map check further down.
    if (tag == "static" && !truthy(data)) RaiseError::EmptyFeild("data");
    // Must come before is_local and the record lookup, since both work with the ids it fills in.
    default_to_own_ids(tag, site_id, node_id);
    const bool local_device = is_local(site_id, node_id);

    const std::string device_mac = DeviceInstance::format_mac(mac);
    DeviceInstance record(device_mac, site_id, node_id);

    if (!data.is_object())
        throw std::invalid_argument("the tag data is not a map: " + platform::json_text::compact(data));
    const json ip = value_of(data, "ip");
    json subnet = value_of(data, "subnet");
    if (!truthy(ip)) RaiseError::EmptyFeild("IP in Data");
    // A static tag without subnet (as an edge node receives it from its
    // controller) takes the subnet its reservation is served from.
    if (!truthy(subnet) && tag != "static") RaiseError::EmptyFeild("subnet in data");
    // Resolved before the subnet, because a static tag without one derives it from this address.
    const std::optional<std::string> validated_ip = _check_ip_to_networks(ip);
    if (!truthy(subnet)) {
        // A static tag that brings no subnet and whose address is in no known network fails here,
        // with the missing subnet as the error rather than the branch error below.
        const auto lan = validated_ip ? lan_subnet_of(*validated_ip) : std::nullopt;
        if (!lan) RaiseError::EmptyFeild("subnet in data");
        subnet = *lan;
    }
    if (!validated_ip || validated_ip->empty())
        throw library::helper::errors::ErrorText("m_device09", "Provided ip does not belong to any branch");

    bool recorded = false;
    if (!record.exists) {
        // Recorded without a rebuild of its own: the tag's rebuild below
        // follows, and two would not fit in the task's time limit.
        json recording = {{"mac", device_mac},  {"ip", *validated_ip}, {"rebuild", false},
                          {"site_id", site_id}, {"node_id", node_id},  {"parent", kwargs}};
        // Any error raised here leaves add_tag directly, before the try below, so no tag is stored
        // and no rebuild is sent.
        upsert(recording);
        recorded = true;
    }
    bool tagged = false;
    try {
        tagged = store_tag(record, tag, *validated_ip, subnet, site_id, node_id, local_device);
    } catch (...) {
        // A device recorded for this tag still gets the rebuild it went
        // without.
        if (recorded) rebuild_firewall_from(kwargs, tag_rebuild_wait_seconds);
        throw;
    }
    // A device recorded just now needs the rebuild even if its tag was not stored. The answer
    // speaks of the tag alone, so it can be false after a rebuild.
    if (tagged || recorded) rebuild_firewall_from(kwargs, tag_rebuild_wait_seconds);
    return tagged;
}

bool Device::store_tag(DeviceInstance& record, const json& tag, const std::string& validated_ip,
                       const json& subnet, const json& site_id, const json& node_id, bool local_device) {
    // An unknown tag is refused only here, after add_tag may have recorded the device; its catch
    // block then sends the rebuild for that device.
    if (tag != "static" && tag != "bypass")
        throw library::helper::errors::ErrorText("m_device010", "Unknown Tag");
    const json tag_data = {{"ip", validated_ip}, {"subnet", subnet}};
    if (tag == "static") {
        // A static address is reserved once per site and node, so this test has to precede add_tag
        // on the record. The same address held on another node does not clash.
        const json held = get_list_of_static_ips(site_id, node_id);
        if (std::find(held.begin(), held.end(), json(validated_ip)) != held.end())
            RaiseError::ModuleError::Device::UsedIP();
    }
    // Nothing is handed to an edge node unless the tag was stored here first.
    if (!record.add_tag(tag.get<std::string>(), tag_data, site_id, node_id, local_device)) return false;
    if (tag == "static") {
        if (record.ip != validated_ip) record.ip = validated_ip;
        // Sends the address without its subnet. A node that gets a static tag without one finds
        // the subnet among its own bridges and VLANs, as add_tag does above.
        if (!local_device)
            library::edge::edge::Edge().add_static_device(record.mac.get<std::string>(),
                                                          json{{"ip", validated_ip}}, site_id, node_id);
    }
    return true;
}

json Device::remove_tag(json& kwargs) {
    const json request = payload_data(kwargs);
    const json mac = value_of(request, "mac");
    const json tag = value_of(request, "tag");
    json site_id = id_of(request, "site_id");
    json node_id = id_of(request, "node_id");
    if (!mac.is_string()) RaiseError::FeildTypeError("Mac Address", "string", type_text(mac));
    if (!tag.is_string()) RaiseError::FeildTypeError("Tag", "string", type_text(tag));
    // The same defaults as in add_tag, so a static tag that was stored without named ids is found
    // again by a request that names none.
    default_to_own_ids(tag, site_id, node_id);
    const bool local_device = is_local(site_id, node_id);

    const std::string device_mac = DeviceInstance::format_mac(mac);
    DeviceInstance record(device_mac, site_id, node_id);
    // The outcome is not examined: unless a step raises, the rebuild runs and the answer is true.
    record.remove_tag(tag.get<std::string>(), local_device);
    if (tag == "static" && !local_device)
        library::edge::edge::Edge().remove_static_device(device_mac, json{{"ip", record.ip}}, site_id,
                                                         node_id);
    rebuild_firewall_from(kwargs, tag_rebuild_wait_seconds);
    return true;
}

std::optional<std::vector<DeviceInstance>> Device::get_devices_by_tag(const json& kwargs) const {
    const json tag = value_of(payload_data(kwargs), "tag");
    if (!tag.is_string()) RaiseError::FeildTypeError("Tag", "string", type_text(tag));
    json rows;
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT mac FROM device_tag WHERE tag = %s", json::array({tag}));
        rows = block.cursor().json();
    }
    // No tagged device is reported as no value, not as an empty list, so callers must test the
    // result before they walk it.
    if (rows.empty()) return std::nullopt;
    std::vector<DeviceInstance> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.emplace_back(row.at("mac").get<std::string>());
    return records;
}

// ---------------------------------------------------------------- queries

std::vector<DeviceInstance> Device::get_all_device_objects() const {
    json rows;
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT mac FROM device");
        rows = block.cursor().json();
    }
    std::vector<DeviceInstance> records;
    records.reserve(rows.size());
    // A row whose MAC is null makes get raise, which ends the whole query instead of leaving that
    // device out.
    for (const auto& row : rows) records.emplace_back(row.at("mac").get<std::string>());
    return records;
}

json Device::get_list_of_static_ips(const json& site_id, const json& node_id) const {
    json rows;
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT data FROM device_tag WHERE tag = %s AND site_id = %s AND node_id = %s",
                               json::array({"static", site_id, node_id}));
        rows = block.cursor().json();
    }
    json addresses = json::array();
    for (const auto& row : rows) {
        const json text = value_of(row, "data");
        // Raises instead of passing over the row: a reservation missing from this list would let
        // store_tag give the same address to a second device.
        if (!text.is_string())
            throw std::invalid_argument("static tag data is no JSON text: " +
                                        platform::json_text::compact(text));
        const json data = json::parse(text.get_ref<const std::string&>());
        if (!data.is_object())
            throw std::invalid_argument("static tag data is no JSON object: " +
                                        platform::json_text::compact(data));
        // Data without an "ip" adds a null, which is harmless to store_tag because a null never
        // equals the address text it searches for.
        addresses.push_back(value_of(data, "ip"));
    }
    return addresses;
}

json Device::get_device(const json& kwargs) {
    // The payload and the ids are read inside the try as well, so a malformed request, a failed
    // lookup and an unknown device all answer null. Of these, only the unknown device leaves no
    // error line in the log.
    try {
        const json request = payload_data(kwargs);
        const json mac = value_of(request, "mac");
        const json site_id = id_of(request, "site_id");
        const json node_id = id_of(request, "node_id");
        const DeviceInstance record(DeviceInstance::format_mac(mac), site_id, node_id);
        if (!record.exists) return nullptr;
        json attributes = record.attributes();
        // Erasing by key does nothing when the key is absent, so neither entry has to be present.
        attributes.erase("db");
        attributes.erase("log");
        return attributes;
    } catch (const std::exception& error) {
        log.error(std::string("Error while getting is device.Err:") + error.what(), "Device");
        return nullptr;
    }
}

}  // namespace module::device
