// The remote-access WireGuard clients: silent peers removed, the peer list
// rebuilt from the cloud's devices.

#include "platform/json_text.hpp"
#include "service/services.hpp"

namespace service::services {

void Services::remove_disconnected_devices() {
    worker_log.info("Removing disconnected clients", "remove_disconnected_devices");
    device_check.get_devices();
}

bool Services::sync_client_vpn() {
    json peers = json::array();
    // The server record first: a node without one learns it before asking
    // the cloud.
    auto server = new_client_vpn();
    const json devices = cloud.request({.service = "device", .endpoint = "/devices?limit=0"});
    if (devices.is_array()) {
        for (const json& device : devices) {
            if (!device.is_object())
                throw std::invalid_argument("the cloud's device list holds an entry that is no device: " +
                                            platform::json_text::compact(device).substr(0, 200));
            const json public_key = device.value("public_key", json());
            if (!platform::json_text::truthy(public_key)) continue;
            peers.push_back({{"public_key", public_key},
                             {"allowed_ips", json::array({server->network, server->ip,
                                                          device.value("ip", json())})}});
        }
    } else if (platform::json_text::truthy(devices)) {
        // A paging document or any other shape: no device can be read from it.
        throw std::invalid_argument("the cloud's device list is no list");
    }
    const json configuration = {{"port", server->port},
                                {"private_key", server->private_key},
                                {"peers", peers.empty() ? json(false) : peers}};
    return server->sync(configuration);
}

}  // namespace service::services
