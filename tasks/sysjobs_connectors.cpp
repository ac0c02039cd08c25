// The connector tasks' operations of the maintenance object, put in place
// for system.send_connector_status and system.update_connector_tunnel when
// this module loads.

#include "tasks/sysjobs.hpp"

namespace tasks::sysjobs {
namespace {

struct Installation {
    Installation() {
        auto& operations = connector_operations();
        operations.send_connector_status = [] { services().send_connector_status(); };
        operations.connector_tunnel_update = [](json& kwargs) {
            return json(services().connector_tunnel_update(kwargs));
        };
    }
} installation;

}  // namespace
}  // namespace tasks::sysjobs
