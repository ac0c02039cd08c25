#include "module/network.hpp"

#include <stdexcept>

#include "library/network/interface_config.hpp"
#include "platform/json_text.hpp"

namespace module::network {

bool Network::set_private_interface_configuration(const json& interface_id, const json& results) {
    namespace files = library::network::network;
    const auto id = files::interface_config_id(interface_id);
    if (!id)
        throw files::InvalidInterfaceId("no interface file for the interface id " +
                                        platform::json_text::compact(interface_id));
    if (!results.is_object())
        throw std::invalid_argument("the interface configuration is no map: " +
                                    platform::json_text::compact(results));
    json config = results;
    config["id"] = *id;
    files::write_interface_config(*id, config);
    return true;
}

}  // namespace module::network
