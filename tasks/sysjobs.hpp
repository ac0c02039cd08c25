#pragma once
// The system tasks: the node's system administration and maintenance, 24
// tasks declared on `executer` when this module loads, each a thin call of
// one operation of the system task facade, of the maintenance object, or of
// one fixed command. The facade and the maintenance object are made on first
// use, in the process that runs the task (built while the module loads, their
// file loggers would take over the logging the worker sets up only after
// loading its task modules), and shared by every run in that process.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "library/helper/helper.hpp"
#include "module/system.hpp"
#include "platform/logging.hpp"
#include "service/services.hpp"

namespace tasks::sysjobs {

using json = nlohmann::ordered_json;

// The task logger named after this module.
platform::logging::Logger& logger();
// The system task facade.
module::system::System& system();
// The maintenance object.
service::services::Services& services();

// Every operation a task body calls, by the task that calls it. The bodies
// reach the facade and the maintenance object only through this, so that a
// process may put in another (tests put in recording ones).
class Operations {
public:
    virtual ~Operations() = default;

    // The system task facade.
    virtual json reconfigure(json& kwargs) = 0;
    virtual json set_dns_servers(json& kwargs) = 0;
    virtual json update(json& kwargs) = 0;
    virtual json nodes(json& kwargs) = 0;
    virtual json node_information() = 0;  // of the facade's `system`
    virtual json shutdown() = 0;
    virtual json restart() = 0;
    virtual json get_settings() = 0;  // of the facade's `system`
    virtual json set_dns_hosts() = 0;
    virtual json fetch_service_urls(json& kwargs) = 0;
    virtual json fetch_log_settings(json& kwargs) = 0;

    // The maintenance object.
    virtual json clear_squid_blacklist_ext_acl_cache(json& kwargs) = 0;
    virtual void proxy_certificate_check() = 0;
    virtual void heartbeat() = 0;
    virtual json resolve_logo_ips(json& kwargs) = 0;
    virtual json setup_certificate_check() = 0;
    virtual json monitor() = 0;
    virtual void send_connector_status() = 0;
    virtual json connector_tunnel_update(json& kwargs) = 0;
    virtual void translate_domains(json& kwargs) = 0;
    virtual json get_cloud_comm_settings() = 0;
    // The site address-set script, run by the maintenance object's helper.
    virtual library::helper::helper::ShellProcess run_site_script(const std::string& script) = 0;
};

// The operations in use in this process (the facade's and the maintenance
// object's unless replaced).
Operations& operations();
void use_operations(std::unique_ptr<Operations> replacement);

// The two log rotations: one pass over the flow-log configurations with
// their own state file, and one over the agent's own logs.
inline constexpr const char* flow_log_rotation =
    "/sbin/logrotate /etc/logrotate.d/zelto/netifyd /etc/logrotate.d/zelto/iptables-drop "
    "/etc/logrotate.d/zelto/squid -s /var/lib/logrotate/flow_log.status";
inline constexpr const char* main_log_rotation = "/usr/sbin/logrotate /etc/logrotate.d/zelto/main";

}  // namespace tasks::sysjobs
