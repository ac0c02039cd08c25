#pragma once
// The device event sender: tells the cloud's log service that a client
// device has connected to the node's network ("new") or has been removed
// from it ("remove"), and writes each event to the ARP log.

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>

#include "library/device/device.hpp"
#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"

namespace library::log::arpmessen {

using json = nlohmann::ordered_json;

class ArpMessenger {
public:
    ArpMessenger();

    // Posts the device event record {ip, mac, time, name, user_id, event,
    // public_ip, site_id, node_id} to the log service's "/event" and then
    // writes it to the ARP log. `user_id` is sent as an integer (null stays
    // null); `site_id` and `node_id` as integers, each the record's own when
    // the argument is false (null, 0, ""). A value that is no integer raises
    // before anything is sent; a failed post raises the cloud client's error
    // (RequestError, or MissingCredentials on a node that is not registered)
    // and nothing is logged.
    void send_arp_event(const std::string& event, const device::device::Device& device,
                        const json& user_id = nullptr, const json& public_ip = nullptr,
                        const json& site_id = nullptr, const json& node_id = nullptr);

    // The device event record that send_arp_event posts, at the time `now`.
    static json event_record(const std::string& event, const device::device::Device& device,
                             const json& user_id, const json& public_ip, const json& site_id,
                             const json& node_id, std::time_t now);

    helper::api::Cloud cloud;
    helper::logger::Log log;
};

}  // namespace library::log::arpmessen
