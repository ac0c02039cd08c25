// The device operations of the maintenance object: device events from the
// cloud and the removal of clients that have left the network.

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library/database/sqllink.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/payload.hpp"
#include "platform/process.hpp"
#include "service/services.hpp"

namespace service::services {
namespace {

using library::helper::logger::text_form;
namespace addr = platform::ipaddr;

constexpr const char* kDeviceEvent = "handle_device_event";
constexpr const char* kCheckClients = "services.check_clients";
constexpr const char* kDeviceCheck = "Cron.device_check";
constexpr const char* kPingCheck = "client ip check";

// Gives null for a missing key and also for a value that is no map, because find() returns end()
// there. Callers therefore test the result, not the container.
json member(const json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? json() : *found;
}

// An unset id is passed on as null, so it cannot be mistaken for a real id such as 0.
json id_json(const std::optional<long long>& id) {
    return id ? json(*id) : json();
}

// "<mac> <ip> <name>": a missing MAC or address reads "None", a missing or
// empty name reads as nothing.
std::string device_words(const json& mac, const json& ip, const json& name) {
    const bool no_name = name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty());
    return text_form(mac) + " " + text_form(ip) + " " + (no_name ? std::string() : text_form(name));
}

// A registry answer that stored or removed nothing.
bool refused(const json& answer) {
    return !platform::json_text::truthy(answer);
}

// Whether `text` holds `word` with neither a letter, a digit nor "_" on
// either side.
bool holds_word(const std::string& text, const std::string& word) {
    // A plain ASCII test that does not depend on the process locale.
    const auto is_word_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at > 0 && is_word_char(text[at - 1]);
        const auto end = at + word.size();
        const bool after = end < text.size() && is_word_char(text[end]);
        if (!before && !after) return true;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ device events

DeviceEventOutcome Services::handle_device_event(json& kwargs) {
    // The try spans the whole body, so a malformed payload, a registry that cannot be built and a
    // failing registry call all end as the outcome "failed".
    try {
        worker_log.info("Handling device event. kwargs: " + text_form(kwargs), kDeviceEvent);
        const json data = platform::payload::data_map(kwargs);
        const json mac = member(data, "mac");
        const json ip = member(data, "ip");
        const json name = member(data, "name");
        const json event = member(data, "event");
        // Built before the event word is judged, so an unknown word also costs one registry.
        auto registry = new_registry();
        worker_log.info("Event information: " + text_form(event) + " " + device_words(mac, ip, name),
                        kDeviceEvent);

        json call;
        const char* done_line = nullptr;
        json answer;
        // The comparison is exact in type and case: null, a number or "Add" does not match.
        if (event == "add") {
            call = {{"mac", mac},
                    {"ip", ip},
                    {"name", name},
                    {"rebuild", true},
                    {"site_id", id_json(site_id)},
                    {"node_id", id_json(node_id)},
                    {"is_device_request", true},
                    {"public_key", member(data, "public_key")},
                    {"user_id", member(data, "user_id")},
                    {"parent", kwargs}};
            // The call map holds a copy of the task record as "parent", so what the registry
            // changes in its argument does not reach kwargs.
            answer = registry->upsert(call);
            done_line = "Added device: ";
        } else if (event == "remove" ||
                   (!data.contains("event") && kwargs.value("event", json()) == "device.remove")) {
            // Without an event word this is a controller handing the removal
            // of one of this node's devices on, with its `force`.
            call = {{"mac", mac},
                    {"rebuild", true},
                    {"site_id", id_json(site_id)},
                    {"node_id", id_json(node_id)},
                    {"is_device_request", true},
                    {"parent", kwargs}};
            // Added for the hand-off alone; a removal asked for by the word "remove" passes no
            // "force" at all. An absent member is null and becomes false.
            if (!data.contains("event")) call["force"] = platform::json_text::truthy(member(data, "force"));
            answer = registry->remove(call);
            done_line = "Removed device: ";
        } else {
            // Returns before the closing log line, so an ignored event leaves just the two opening
            // lines in the log.
            return DeviceEventOutcome::no_action;
        }
        worker_log.info(done_line + device_words(mac, ip, name), kDeviceEvent);
        // A falsy answer turns into "failed" even though nothing was thrown.
        return refused(answer) ? DeviceEventOutcome::failed : DeviceEventOutcome::done;
    } catch (const std::exception& error) {
        worker_log.error(std::string("Error occured while handling device event. Err: ") + error.what(),
                         kDeviceEvent);
        return DeviceEventOutcome::failed;
    }
}

// ------------------------------------------------------------ stale clients

json Services::get_devices_from_db() const {
    library::database::sqllink::SQLClient client;
    auto block = client.get_connection_and_cursor();
    // Devices with a public key are left out here; the silent "wg0" peers have their own removal
    // task.
    block.cursor().execute("SELECT `site_id`, `node_id`, `mac` FROM `device` WHERE `public_key` IS NULL");
    json rows = block.cursor().json();
    // Raising keeps an unreadable table apart from an empty one, which is a valid answer with no
    // rows.
    if (!rows.is_array()) throw std::runtime_error("the device table could not be read");
    return rows;
}

std::optional<std::string> Services::get_device_interface(const DeviceInstance& device) const {
    // The rows are fetched in an inner block so that the cursor and the client are gone before the
    // parsing starts.
    json rows;
    {
        library::database::sqllink::SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute(
            "SELECT `name`, `network` FROM `network_interfaces` WHERE `type` IN ('bridge', 'vlan')");
        rows = block.cursor().json();
    }
    if (!rows.is_array()) throw std::runtime_error("the interface table could not be read");
    // Comes after the table read, so an unreadable table raises even for a device that does not
    // exist.
    if (!device.exists) return std::nullopt;
    if (!device.ip.is_string()) throw std::invalid_argument("no device address: " + text_form(device.ip));
    const addr::Address address = addr::parse_address(device.ip.get_ref<const std::string&>());
    for (const auto& row : rows) {
        const json network = member(row, "network");
        // An interface without a network cannot hold an address, so its row is passed over; a
        // network of the wrong type raises instead.
        if (!platform::json_text::truthy(network)) continue;
        if (!network.is_string()) throw std::invalid_argument("no network: " + text_form(network));
        const addr::Network range = addr::parse_network(network.get_ref<const std::string&>(), false);
        if (range.first.version != address.version || !range.contains(address)) continue;
        const json name = member(row, "name");
        if (!name.is_string()) throw std::invalid_argument("no interface name: " + text_form(name));
        return name.get<std::string>();
    }
    return std::nullopt;
}

std::vector<DeviceInstance> Services::get_all_device_objects() const {
    return device_mod.get_all_device_objects();
}

// Returns nothing for a device that is not to be checked and throws for one whose data cannot be
// used, so callers can skip the first quietly and log the second.
std::optional<Services::Candidate> Services::candidate(const json& mac, long long site,
                                                       long long node) const {
    // Runs before the MAC is looked at, so rows of other nodes are dropped without an error. If
    // this node's own site or node id is unset, no device qualifies.
    if (!site_id || *site_id != site || !node_id || *node_id != node) return std::nullopt;
    if (!mac.is_string())
        throw std::invalid_argument("a device MAC that is no text: " + platform::json_text::compact(mac));
    const DeviceInstance record(mac.get<std::string>(), site, node);
    // The device may have been deleted since the table was listed.
    if (!record.exists) return std::nullopt;
    const json tags = record.tags();
    // The mere presence of the "static" tag exempts a device from stale removal; its value is not
    // read.
    if (tags.is_object() && tags.contains("static")) return std::nullopt;

    // The address and the interface reach a command line: only what parses
    // as one goes on.
    const auto ip = record.ip.is_string() ? addr::canonical_address(record.ip.get_ref<const std::string&>())
                                          : std::nullopt;
    if (!ip)
        throw std::invalid_argument("device " + platform::json_text::compact(mac) + ": no IP address " +
                                    platform::json_text::compact(record.ip));
    // No matching interface is not an error: the neighbour listing is then simply not narrowed to
    // one.
    const auto interface = get_device_interface(record);
    if (interface && !library::helper::helper::is_interface_name(*interface))
        throw std::invalid_argument("device " + platform::json_text::compact(mac) + ": no interface name " +
                                    platform::json_text::compact(json(*interface)));
    // The two MACs have different uses: the one from the table is the key of the stale counter,
    // the record's own goes to the log and the registry. Without a text in the record both are the
    // same.
    return Candidate{mac.get<std::string>(),
                     record.mac.is_string() ? record.mac.get<std::string>() : mac.get<std::string>(), *ip,
                     interface};
}

void Services::ping(const Candidate& device) {
    // check_clients runs this in plain threads, where an escaping exception would terminate the
    // process, so errors are logged here.
    try {
        // The outcome of the ping is not used; what counts is the state it leaves in the neighbour
        // table, read later by listed_stale.
        library::helper::helper::Helper::device_ping_check(device.ip, 2, 1);
    } catch (const std::exception& error) {
        worker_log.error(error.what(), kPingCheck);
    }
}

bool Services::listed_stale(const Candidate& device) const {
    // Asks for the neighbour states that mean a client has not been confirmed: stale, failed and
    // incomplete. An address that is missing from this listing counts as present.
    std::vector<std::string> argv = {"ip",  "neighbor", "show", "nud",       "stale",
                                     "nud", "failed",   "nud",  "incomplete"};
    if (device.interface) {
        argv.emplace_back("dev");
        argv.push_back(*device.interface);
    }
    platform::process::Result listing;
    try {
        listing = platform::process::run_args(argv, 10);
    } catch (const platform::process::SpawnError&) {
        // When the listing cannot be had, whether the program does not start, times out or returns
        // an error, the answer is "not stale". The caller then resets the counter, so a broken
        // command does not push a device towards removal.
        return false;
    }
    if (listing.timed_out || listing.status != 0) return false;
    std::size_t start = 0;
    while (start <= listing.out.size()) {
        // find() gives npos for a last line without a newline, and min() turns that into the
        // text's size. With "a\nb" the lines start at 0 and 2; then start becomes 4, past the size
        // 3, and the loop ends.
        const auto end = std::min(listing.out.find('\n', start), listing.out.size());
        if (holds_word(listing.out.substr(start, end - start), device.ip)) return true;
        start = end + 1;
    }
    return false;
}

long long Services::stored_stale_count(const std::string& mac) const {
    const json document = stale_device_rc.connection().json_get(mac);
    // A device without a stored document, or with one that is no map, yields null and so starts at
    // 0.
    const json count = document.is_object() ? member(document, "stale_count") : json();
    if (count.is_null()) return 0;
    // The count may be stored as text; an empty text or a single blank is read as 0.
    if (count.is_string()) {
        const std::string& text = count.get_ref<const std::string&>();
        if (text.empty() || text == " ") return 0;
        return platform::json_text::decimal(text);
    }
    return platform::json_text::to_integer(count);
}

// Keeps one counter per device in the stale_device pool. It must run after the ping, since it
// reads the neighbour state that the ping has refreshed.
void Services::judge(const Candidate& device, long long site, long long node, json& parent) {
    long long count = stored_stale_count(device.mac);
    auto store = stale_device_rc.connection();
    if (!listed_stale(device)) {
        // One check that finds the device present wipes the count, which is what makes the limit
        // mean stale checks in a row.
        store.json_set(device.mac, ".", json{{"stale_count", 0}});
        return;
    }
    ++count;
    // With the limit 5, a stored 3 becomes 4 and is written back; a stored 4 becomes 5, fails this
    // test and goes on to the removal.
    if (count < stale_limit) {
        store.json_set(device.mac, ".", json{{"stale_count", count}});
        return;
    }
    worker_log.info(device.record_mac + " STALE COUNT " + std::to_string(count), kDeviceCheck);
    // The counter goes before the registry is called, so a device that returns later starts from
    // 0. If the removal raises, counting begins anew as well.
    store.json_del(device.mac);
    json call = {{"mac", device.record_mac}, {"rebuild", true},           {"site_id", site},
                 {"node_id", node},          {"is_device_request", true}, {"parent", parent}};
    new_registry()->remove(call);
}

void Services::check_device_disconnected(const json& mac, long long site, long long node, json& parent) {
    const auto device = candidate(mac, site, node);
    if (!device) return;
    // The ping has to precede the judgement: a client that is merely quiet can have a stale entry,
    // and the traffic makes the kernel confirm it again.
    ping(*device);
    judge(*device, site, node, parent);
}

void Services::check_clients(json& kwargs) {
    worker_log.info("Checks connected client connection status", kCheckClients);
    json rows;
    try {
        rows = get_devices_from_db();
    } catch (const std::exception& error) {
        worker_log.exception(error, kCheckClients);
        // Without the device list there is nothing to check, so the pass ends and no counter
        // changes.
        return;
    }

    // Carries the parsed ids along with the device so that judging needs no second look at the
    // row.
    struct Checked {
        Candidate device;
        long long site;
        long long node;
    };
    std::vector<Checked> checked;
    for (const auto& row : rows) {
        // The handler sits inside the loop: a row with bad ids or an unusable address is logged
        // and the remaining rows still get their check.
        try {
            const auto site = platform::json_text::whole_number(member(row, "site_id"), LLONG_MIN, LLONG_MAX,
                                                                platform::json_text::TextForm::loose);
            const auto node = platform::json_text::whole_number(member(row, "node_id"), LLONG_MIN, LLONG_MAX,
                                                                platform::json_text::TextForm::loose);
            if (!site || !node)
                throw std::invalid_argument("a device row whose ids are no whole numbers: " +
                                            platform::json_text::compact(row));
            if (auto device = candidate(member(row, "mac"), *site, *node))
                checked.push_back({std::move(*device), *site, *node});
        } catch (const std::exception& error) {
            worker_log.exception(error, kCheckClients);
        }
    }

    // The pings only stir the neighbour table; they run side by side so that
    // a pass over many absent devices fits its time limit.
    std::atomic<std::size_t> next{0};
    // The atomic counter hands each index to exactly one thread. With 3 devices and 2 threads, 0,
    // 1 and 2 are taken once, and the threads that draw 3 and 4 stop. The vector is not changed
    // while they run, so reading it needs no lock.
    const auto pinger = [&] {
        for (auto at = next++; at < checked.size(); at = next++) ping(checked[at].device);
    };
    std::vector<std::thread> pingers;
    // With a limit of 64 and 10 devices 10 threads start; a limit of 0 is raised to 1, as
    // otherwise nothing would be pinged. No devices means no threads.
    const std::size_t count = std::min(std::max<std::size_t>(ping_concurrency, 1), checked.size());
    for (std::size_t i = 0; i < count; ++i) pingers.emplace_back(pinger);
    // Joining keeps the captured locals alive for the threads, and it ensures that the pings are
    // over before the first neighbour listing is read.
    for (auto& thread : pingers) thread.join();

    // Judging stays on one thread and in row order, so the shared task record is not used from two
    // threads at once.
    for (const auto& entry : checked) {
        try {
            judge(entry.device, entry.site, entry.node, kwargs);
        } catch (const std::exception& error) {
            worker_log.exception(error, kCheckClients);
        }
    }
}

}  // namespace service::services
