// Uplink state in the key-value store: what each uplink is (pool "wan"),
// whether it is reachable (pool "route"), and its measured quality (pool
// "wan_stats").

#include <algorithm>
#include <chrono>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/helper_internal.hpp"
#include "platform/json_text.hpp"
#include "platform/ping.hpp"

namespace library::helper::helper {
namespace {

using library::database::kvlink::RedisClient;

// One field of the uplink document with this id: first under the id as an
// integer's decimal text, then under the id's own text ("07" stays "07").
// The whole document is read, so a document without the field gives null
// like a missing document, rather than the store's missing-path error.
json uplink_field(const json& interface_id, const std::string& field) {
    const RedisClient client("wan");
    const auto field_of = [&](const std::string& key) {
        // A document that is not an object yields end(), so the iterator is read only when the
        // field was found. A value that truthy refuses becomes null, the same as a missing field.
        const json document = client.connection().json_get(key);
        const auto found = document.is_object() ? document.find(field) : document.end();
        return found != document.end() && platform::json_text::truthy(*found) ? *found : json(nullptr);
    };
    // An id "07" is tried as key "7" first and as "07" only when that gave null. A refused value
    // under "7" therefore also leads to the second look-up.
    const json value = field_of(std::to_string(detail::to_integer(interface_id)));
    return value.is_null() ? field_of(detail::text_form(interface_id)) : value;
}

// The truthy test stands before the conversion, so an empty status means down and never reaches
// to_integer. Of the other values only 1 means up; a 2 would be down.
bool status_is_up(const std::string& wan_name) {
    const json status = RedisClient("route").connection().json_get(wan_name, "status");
    return platform::json_text::truthy(status) && detail::to_integer(status) == 1;
}

}  // namespace

json Helper::get_wan_name_by_id(const json& interface_id) const {
    return uplink_field(interface_id, "name");
}

// uplink_field has already turned a mark that truthy refuses into null, so such a mark comes back
// as nullopt, not as a number.
std::optional<long long> Helper::get_wan_mark_by_id(const json& interface_id) const {
    const json mark = uplink_field(interface_id, "mark");
    if (mark.is_null()) return std::nullopt;
    return detail::to_integer(mark);
}

// Reverse look-up by scanning: one read per key until a name matches, so the cost grows with the
// number of uplinks. The comparison is between JSON values, so the number 5 does not match the
// text "5". If two uplinks share a name, the one listed first is returned, and Redis promises no
// key order.
std::optional<std::string> Helper::get_wan_id_by_name(const json& interface_name) const {
    const RedisClient client("wan");
    for (const auto& key : client.connection().keys("*")) {
        if (client.connection().json_get(key, "name") == interface_name) return key;
    }
    return std::nullopt;
}

// Names keep the order in which the store lists the keys, which is not sorted. Empty names are
// left out and a repeated name appears once.
json Helper::get_wan_names() const {
    const RedisClient client("wan");
    json names = json::array();
    for (const auto& key : client.connection().keys("*")) {
        const json name = client.connection().json_get(key, "name");
        if (!platform::json_text::truthy(name)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// Expects the uplink's name, not its id; get_wan_status_by_id is the entry for ids. An empty name
// is down without asking the store.
bool Helper::get_wan_status(const json& wan_name) const {
    if (!platform::json_text::truthy(wan_name)) return false;
    return status_is_up(detail::text_form(wan_name));
}

// Writes at the root path, so the whole document under this name is replaced and any other field
// in it is lost. The status is stored as 1 or 0, the form status_is_up reads back.
bool Helper::set_wan_status(const json& wan_name, const json& online) const {
    const json document = {{"status", platform::json_text::truthy(online) ? 1 : 0}};
    const json reply = RedisClient("route").connection().json_set(detail::text_form(wan_name), ".", document);
    // Success may be reported as the text "OK" or as true; any other reply gives false.
    return reply == "OK" || reply == true;
}

// Takes two steps because the pools are keyed differently: "wan" gives the name for the id, and
// "route" is keyed by that name. An unknown id is reported as down.
bool Helper::get_wan_status_by_id(const json& wan_id) const {
    const json name = get_wan_name_by_id(wan_id);
    if (!platform::json_text::truthy(name)) return false;
    return status_is_up(detail::text_form(name));
}

std::optional<json> Helper::get_network_statistics(const std::optional<std::string>& interface,
                                                   const std::optional<std::string>& destination) const {
    const std::string target = destination && !destination->empty() ? *destination : "1.1.1.1";
    // Both values are checked before ping receives them; on refusal nothing is sent or stored. An
    // empty interface text is not treated like an absent one and has to pass the name check.
    const bool safe = detail::is_address(target) && (!interface || detail::is_interface_name(*interface));
    if (!safe) return std::nullopt;
    const auto stats = platform::ping::transmit(target, interface, 5, 5);
    if (!stats) return std::nullopt;
    // A duplicate answers a request that was already counted, so its time would distort the
    // jitter.
    std::vector<double> response_times;
    for (const auto& reply : stats->replies)
        if (!reply.duplicate) response_times.push_back(reply.rtt_ms);
    json record = json::object();
    record["name"] = interface ? json(*interface) : json(nullptr);
    // Jitter compares reply times and needs at least two of them. With fewer it is 0, so a 0 can
    // also mean that too few replies came, whereas a missing latency or loss is stored as null.
    record["jitter"] = response_times.size() < 2 ? json(0) : json(get_jitter(response_times));
    record["latency"] = stats->rtt_avg ? json(*stats->rtt_avg) : json(nullptr);
    record["loss"] = stats->packet_loss_rate ? json(*stats->packet_loss_rate) : json(nullptr);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The key is the Unix time in whole seconds; the interface appears only in the record's name.
    // The store's reply is not looked at, and the record is returned either way.
    RedisClient("wan_stats").connection().json_set(std::to_string(now.count()), ".", record);
    return record;
}

}  // namespace library::helper::helper
