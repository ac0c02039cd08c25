// Entry points of the network module for modules it loads itself, which
// therefore cannot link against it (the WireGuard server reads the uplinks).

#include <nlohmann/json.hpp>

#include "library/network/wan.hpp"
#include "platform/module_loader.hpp"

namespace library::network::network {
namespace {

// The interface names of get_wans, in its order (null for a row without one).
nlohmann::ordered_json wan_names() {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& uplink : get_wans()) names.push_back(uplink_name(uplink));
    return names;
}

const platform::module_loader::Registration get_wans_entry{"library.network.network", "get_wans", &wan_names};

}  // namespace
}  // namespace library::network::network
