/*
 * Builds a device event from a device record and the caller's ids, posts it to the cloud and then
 * logs it. event_record does the building without sending anything and takes the time as an
 * argument, so it gives the same result for the same input and time zone.
 */
#include "library/log/arpmessen.hpp"

#include <array>

#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/localtime.hpp"

namespace library::log::arpmessen {
namespace {

// Local time in the ISO 8601 extended form, whole seconds, no zone.
std::string iso_local_time(std::time_t now) {
    const std::tm local = platform::localtime::local_time(now);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
    return text.data();
}

// The id given when it is true, else the record's; either as an integer.
long long id_or_records(const json& given, const json& records) {
    // With a given id of 3 and a record's id of 7 the result is 3; with null or 0 given it is 7.
    return platform::json_text::to_integer(platform::json_text::truthy(given) ? given : records);
}

}  // namespace

ArpMessenger::ArpMessenger() : log(std::string(helper::settings::Paths::Logs::Tags::arp_log)) {}

json ArpMessenger::event_record(const std::string& event, const device::device::Device& device,
                                const json& user_id, const json& public_ip, const json& site_id,
                                const json& node_id, std::time_t now) {
    json record = json::object();
    record["ip"] = device.ip;
    record["mac"] = device.mac;
    record["time"] = iso_local_time(now);
    record["name"] = device.name;
    // Tested for null, not for truth: a user id of 0 is sent as 0, whereas a site or node id of 0
    // falls back to the device's.
    record["user_id"] = user_id.is_null() ? json(nullptr) : json(platform::json_text::to_integer(user_id));
    record["event"] = event;
    record["public_ip"] = public_ip;
    record["site_id"] = id_or_records(site_id, device.site_id);
    record["node_id"] = id_or_records(node_id, device.node_id);
    return record;
}

void ArpMessenger::send_arp_event(const std::string& event, const device::device::Device& device,
                                  const json& user_id, const json& public_ip, const json& site_id,
                                  const json& node_id) {
    // Built once, so the post and the log line carry the same time.
    const json record = event_record(event, device, user_id, public_ip, site_id, node_id, std::time(nullptr));
    cloud.request({.service = "log", .endpoint = "/event", .payload = record, .post = true});
    log.info(record, "ARP LOG");
}

}  // namespace library::log::arpmessen
