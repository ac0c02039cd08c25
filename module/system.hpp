#pragma once
// What the system tasks call: the system object's operations for a task's
// event. The event-taking operations read what they need from the event's
// payload data (a map, or the JSON text of one; anything else counts as an
// empty map):
//   reconfigure       the rebuild of the services of the data's `group`
//                     (everything when it is missing or false);
//   set_dns_servers   the rebuild of the group "network";
//   update            the software update to the data's `version`, with its
//                     `kernel` flag;
//   nodes             the controller roles fetched anew (node_information);
//   fetch_service_urls, fetch_log_settings
//                     the system object's fetches, with the whole event.
// The others call the system object's operation of the same name. Results
// are the system object's; its errors pass on.

#include <nlohmann/json.hpp>

#include "library/system/system.hpp"

namespace module::system {

using json = nlohmann::ordered_json;

class System {
public:
    // Builds the system object; reads, writes and sends nothing.
    System() = default;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    json reconfigure(json& kwargs);
    json set_dns_servers(json& kwargs);
    json update(json& kwargs);
    json nodes(json& kwargs);
    json fetch_service_urls(json& kwargs);
    json fetch_log_settings(json& kwargs);
    json shutdown();
    json restart();
    json set_dns_hosts();

    library::system::system::System system;
};

// The payload data of an event: a map, or the map its JSON text holds. A
// record without it, or data that is no map, raises: a version or group that
// cannot be read must not turn into "the newest" or "all".
json payload_data(const json& kwargs);

}  // namespace module::system
