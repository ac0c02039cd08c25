#pragma once
// The network facade the network tasks and the uplink address updates call.

#include <nlohmann/json.hpp>

namespace module::network {

using json = nlohmann::ordered_json;

class Network {
public:
    Network() = default;
    virtual ~Network() = default;

    // Keeps the configuration the cloud holds for a private interface as the
    // interface's configuration file: `results` (a map) with its `id` set to
    // the interface id as a number. Raises for an id that names no file and
    // for `results` that is no map; true once the file is written.
    virtual bool set_private_interface_configuration(const json& interface_id, const json& results);
};

}  // namespace module::network
