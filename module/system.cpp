/*
 * Forwards task events to the one system object the facade holds. Operations that need a group,
 * version or kernel flag take it from the event's payload data through the two helpers. The two
 * fetches answer null; the other operations hand back the system object's result.
 */
#include "module/system.hpp"
#include "platform/payload.hpp"

namespace module::system {

namespace {

// A missing key and a map that is no object both give null, the same as a stored null.
json member(const json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? json(nullptr) : *found;
}

}  // namespace

json payload_data(const json& kwargs) {
    return platform::payload::data_map(kwargs);
}

json System::reconfigure(json& kwargs) {
    return system.rebuild(kwargs, member(payload_data(kwargs), "group"));
}

json System::set_dns_servers(json& kwargs) {
    return system.rebuild(kwargs, "network");
}

json System::update(json& kwargs) {
    const json data = payload_data(kwargs);
    json kernel = member(data, "kernel");
    // Only the kernel flag has a default: {"version": "7"} calls update("7", false), while a
    // missing version goes on as null.
    return system.update(member(data, "version"), kernel.is_null() ? json(false) : kernel);
}

json System::nodes(json&) {
    return system.node_information();
}

json System::fetch_service_urls(json& kwargs) {
    system.fetch_service_urls(kwargs);
    return nullptr;
}

json System::fetch_log_settings(json& kwargs) {
    system.fetch_log_settings(kwargs);
    return nullptr;
}

json System::shutdown() {
    return system.shutdown();
}

json System::restart() {
    return system.restart();
}

json System::set_dns_hosts() {
    return system.set_dns_hosts();
}

}  // namespace module::system
