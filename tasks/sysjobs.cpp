/*
 * Registers the system and service tasks from one table and runs each body behind a check that
 * rejects positional arguments. Except for the two log rotations, which start their command
 * directly, the bodies call an Operations object held in a replaceable slot; by default that is
 * Dispatch, which forwards to the system facade or the maintenance object. Results that mean
 * failure become TaskException, and the others are returned or reduced to null. The table has to
 * be initialised before the object that registers from it, which their order in the source
 * ensures.
 */
#include "tasks/sysjobs.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "library/helper/settings.hpp"
#include "platform/taskq/task_logger.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::sysjobs {

using library::helper::helper::ShellProcess;

platform::logging::Logger& logger() {
    // The reference is bound on the first call, so the logger is looked up once and later calls
    // reuse it.
    static platform::logging::Logger& task_logger =
        platform::taskq::get_task_logger(taskhub::executer(), "tasks.sysjobs");
    return task_logger;
}

module::system::System& system() {
    static module::system::System facade;
    return facade;
}

service::services::Services& services() {
    static service::services::Services maintenance;
    return maintenance;
}

namespace {

using exceptions::TaskException;
using taskbase::ThreadSafe;

// The facade's and the maintenance object's own operations.
class Dispatch : public Operations {
public:
    // Creating Dispatch builds neither shared object. The facade or the maintenance object is made
    // when the first operation that needs it runs.
    json reconfigure(json& kwargs) override { return system().reconfigure(kwargs); }
    json set_dns_servers(json& kwargs) override { return system().set_dns_servers(kwargs); }
    json update(json& kwargs) override { return system().update(kwargs); }
    json nodes(json& kwargs) override { return system().nodes(kwargs); }
    // The first `system` is the accessor above, the second a member of the facade it returns.
    json node_information() override { return system().system.node_information(); }
    json shutdown() override { return system().shutdown(); }
    json restart() override { return system().restart(); }
    json get_settings() override { return system().system.get_settings(); }
    json set_dns_hosts() override { return system().set_dns_hosts(); }
    json fetch_service_urls(json& kwargs) override { return system().fetch_service_urls(kwargs); }
    json fetch_log_settings(json& kwargs) override { return system().fetch_log_settings(kwargs); }

    json clear_squid_blacklist_ext_acl_cache(json& kwargs) override {
        return services().clear_squid_blacklist_ext_acl_cache(kwargs);
    }
    void proxy_certificate_check() override { services().proxy_certificate_check(); }
    void heartbeat() override { services().heartbeat(); }
    // The maintenance call yields no answer of its own here, so null is returned to satisfy the
    // interface; the next two overrides do the same.
    json resolve_logo_ips(json& kwargs) override {
        services().resolve_logo_ips(kwargs);
        return nullptr;
    }
    json setup_certificate_check() override {
        services().setup_certificate_check();
        return nullptr;
    }
    json monitor() override {
        services().monitor();
        return nullptr;
    }
    void send_connector_status() override { services().send_connector_status(); }
    json connector_tunnel_update(json& kwargs) override {
        return json(services().connector_tunnel_update(kwargs));
    }
    void translate_domains(json& kwargs) override { services().translate_domains(kwargs); }
    json get_cloud_comm_settings() override { return services().get_cloud_comm_settings(); }
    // The script runs through the helper owned by the maintenance object, so a first call also
    // builds that object.
    ShellProcess run_site_script(const std::string& script) override {
        return services().helper.run_process(script);
    }
};

// The slot is filled with Dispatch on first access, so operations() has an object to return even
// if use_operations was never called.
std::unique_ptr<Operations>& operations_slot() {
    static std::unique_ptr<Operations> slot = std::make_unique<Dispatch>();
    return slot;
}

// Where an operation reports by its result that it did not do its work, the
// task fails, so that the cloud and a waiting sender learn of it. A null
// result (nothing to do) is no failure.
json unless_false(const char* task, const json& result, const char* what) {
    // Only the JSON boolean false matches. The number 0, an empty string and an empty object are
    // of other types and are returned as ordinary answers.
    if (result == false) throw TaskException(std::string(task) + " failed: " + what);
    return result;
}

// The task functions take keyword arguments only: a call that brings
// positional arguments fails before the body runs.
platform::taskq::Task::Body keyword_only(const char* name, std::function<json(json&)> body) {
    // The lambda keeps the bare `name` pointer, so the text must live as long as the task; the
    // string literals in kRegistrations do.
    return [name, body = std::move(body)](json& kwargs) -> json {
        // The task is looked up when it runs, not when it is wrapped, because the wrapper is
        // created before its own registration. If no task or no current request is found, the
        // check is skipped and the body runs. Two positional arguments to system.nodes give
        // "system.nodes() takes keyword arguments only (2 positional given)", raised as
        // std::invalid_argument and not as the declared TaskException.
        const auto* task = taskhub::executer().find(name);
        if (task != nullptr && task->has_request() && !task->request().args.empty())
            throw std::invalid_argument(std::string(name) + "() takes keyword arguments only (" +
                                        std::to_string(task->request().args.size()) + " positional given)");
        return body(kwargs);
    };
}

// The slot is read again on each call, so a replacement takes effect from the next call without
// registering the tasks again.
Operations& ops() {
    return operations();
}

// --- the bodies, in the order of the declarations below

json reconfigure(json& kwargs) {
    // The operation's own answer goes back to the sender unless it is false, so a null still
    // counts as success.
    return unless_false("system.reconfigure", ops().reconfigure(kwargs), "the services could not be rebuilt");
}

json set_dns_servers(json& kwargs) {
    return unless_false("system.set_dns_servers", ops().set_dns_servers(kwargs),
                        "DHCP and DNS could not be configured");
}

json update(json& kwargs) {
    return unless_false("system.update", ops().update(kwargs),
                        "the package lists could not be refreshed or the package could not be installed "
                        "(the update log tells why)");
}

json nodes(json& kwargs) {
    // The result is returned without a check, so even false would be a successful answer here.
    return ops().nodes(kwargs);
}

json node_information(json&) {
    return ops().node_information();
}

json shutdown(json&) {
    return unless_false("system.shutdown", ops().shutdown(), "the shutdown command failed");
}

json restart(json&) {
    return unless_false("system.restart", ops().restart(), "the restart command failed");
}

json clear_squid_blacklist_ext_acl_cache(json& kwargs) {
    // The call is made for its exception alone: the returned value is dropped and the task answers
    // null on success.
    unless_false("service.clear_squid_blacklist_ext_acl_cache", ops().clear_squid_blacklist_ext_acl_cache(kwargs),
                 "the proxy's ACL cache could not be cleared (the worker log tells why)");
    return nullptr;
}

json check_certificate(json&) {
    logger().info("CHECKING PROXY CERTIFICATE");
    ops().proxy_certificate_check();
    return nullptr;
}

json heartbeat(json&) {
    ops().heartbeat();
    return nullptr;
}

json resolve_logo_ips(json& kwargs) {
    return ops().resolve_logo_ips(kwargs);
}

json renew_cert(json&) {
    // The answer is whatever the operation returns, which is null with Dispatch.
    return ops().setup_certificate_check();
}

json monitor(json&) {
    return ops().monitor();
}

// The rotations report nothing: a failing or missing logrotate still ends
// the task normally.
json flow_log_rotator(json&) {
    // An unsuccessful run fails this task, unlike log_rotator, which drops the result. The command
    // bypasses Operations, so a replacement set with use_operations does not intercept it. In the
    // message, -1 takes the place of a return code that is absent.
    const auto run = library::helper::helper::Helper::run_process(flow_log_rotation);
    if (!run.successful)
        throw TaskException("system.flow_log_rotator failed: logrotate answered " +
                            std::to_string(run.return_code.value_or(-1)) + ": " + run.error.value_or(""));
    return nullptr;
}

json send_connector_status(json&) {
    logger().info("SENDING CONNECTOR STATUS TO CLOUD");
    ops().send_connector_status();
    return nullptr;
}

json update_connector_tunnel(json& kwargs) {
    logger().info("UPDATING IPSEC TUNNEL IPS AND RELOAD THE SERVICE");
    // A false answer raises before the return below, so null is reached only when the update did
    // not report failure.
    unless_false("system.update_connector_tunnel", ops().connector_tunnel_update(kwargs),
                 "the connector tunnels could not be updated (the worker log tells why)");
    return nullptr;
}

json translate_domains(json& kwargs) {
    logger().info("TRANSLATING REQUIRED CAPTIVE AND SERVICE DOMAINS AND WRITE IPS TO A JSON FILE");
    ops().translate_domains(kwargs);
    return nullptr;
}

// A site address-set script that fails leaves the site's sets as they were;
// the task fails so that the failure is seen.
json apply_site_ipsets(json&) {
    const std::string script(library::helper::settings::Paths::Scripts::apply_all_site_ipset);
    // Going through ops() lets a replacement object answer for the script without running it.
    const ShellProcess run = ops().run_site_script(script);
    if (!run.successful) {
        // The error text is appended only when there is some, so the message does not end in a
        // bare colon. A script that ends with 2 and prints "bad set" gives "<script> ended with 2:
        // bad set"; one without a return code shows -1.
        std::string detail = script + " ended with " + std::to_string(run.return_code.value_or(-1));
        const std::string error = run.error.value_or("");
        if (!error.empty()) detail += ": " + error;
        throw TaskException("system.apply_site_ipsets failed: " + detail);
    }
    return nullptr;
}

json log_rotator(json&) {
    // The result is ignored on purpose of the rule above: a failed rotation leaves the task
    // successful.
    library::helper::helper::Helper::run_process(main_log_rotation);
    return nullptr;
}

json get_settings(json&) {
    return unless_false("system.get_settings", ops().get_settings(),
                        "the site settings could not be retrieved");
}

json set_dns_hosts(json&) {
    return unless_false("system.set_dns_hosts", ops().set_dns_hosts(), "DHCP and DNS could not be configured");
}

json fetch_service_urls(json& kwargs) {
    return ops().fetch_service_urls(kwargs);
}

json fetch_log_settings(json& kwargs) {
    return ops().fetch_log_settings(kwargs);
}

json get_cloud_comm_settings(json&) {
    return ops().get_cloud_comm_settings();
}

// One row per task. `name` is both the registered name and the key keyword_only uses to find the
// running request, so the two cannot differ.
struct Registration {
    const char* name;
    json (*body)(json&);
    int time_limit;
    std::optional<int> lock_expiry;
};

// This table must stay above `declarations`: objects at namespace scope in one source file are
// initialised from top to bottom, and the constructor of Declarations reads these rows. A new body
// does nothing until it has a row here.
const std::vector<Registration> kRegistrations = {
    {"system.reconfigure", reconfigure, 300, std::nullopt},
    {"system.set_dns_servers", set_dns_servers, 300, 10},
    {"system.update", update, 300, 5},
    {"system.nodes", nodes, 300, 5},
    {"system.node_information", node_information, 300, std::nullopt},
    {"system.shutdown", shutdown, 300, 15},
    {"system.restart", restart, 300, 15},
    {"service.clear_squid_blacklist_ext_acl_cache", clear_squid_blacklist_ext_acl_cache, 300, std::nullopt},
    {"service.check_certificate", check_certificate, 300, std::nullopt},
    {"system.heartbeat", heartbeat, 15, std::nullopt},
    {"system.resolve_logo_ips", resolve_logo_ips, 300, std::nullopt},
    {"system.renew_cert", renew_cert, 300, std::nullopt},
    {"system.monitor", monitor, 300, std::nullopt},
    {"system.flow_log_rotator", flow_log_rotator, 300, 15},
    {"system.send_connector_status", send_connector_status, 60, std::nullopt},
    {"system.update_connector_tunnel", update_connector_tunnel, 300, std::nullopt},
    {"system.translate_domains", translate_domains, 300, std::nullopt},
    {"system.apply_site_ipsets", apply_site_ipsets, 300, std::nullopt},
    {"system.log_rotator", log_rotator, 300, std::nullopt},
    {"system.get_settings", get_settings, 300, std::nullopt},
    {"system.set_dns_hosts", set_dns_hosts, 300, std::nullopt},
    {"system.fetch_service_urls", fetch_service_urls, 300, std::nullopt},
    {"system.fetch_log_settings", fetch_log_settings, 300, std::nullopt},
    {"system.get_cloud_comm_settings", get_cloud_comm_settings, 300, std::nullopt},
};

// The row for system.update gives time_limit 300 and lock_expiry 5, while system.heartbeat gives
// time_limit 15 and no lock_expiry key at all. An absent expiry is left out rather than written as
// null.
json options(const Registration& registration) {
    json options = {{"time_limit", registration.time_limit}};
    if (registration.lock_expiry) options["lock_expiry"] = *registration.lock_expiry;
    options["publish_response"] = true;
    options["throws"] = json::array({"TaskException"});
    return options;
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        for (const auto& registration : kRegistrations)
            app.task<ThreadSafe>(registration.name, keyword_only(registration.name, registration.body),
                                 options(registration));
    }
} declarations;

}  // namespace

// The reference is valid until the next use_operations call, which destroys the object behind it;
// callers should fetch it again rather than keep it.
Operations& operations() {
    return *operations_slot();
}

// Takes ownership and destroys the previous object. `replacement` must not be null, because
// operations() dereferences the slot without a test, and no lock guards the swap, so it has to
// happen while no task body is running.
void use_operations(std::unique_ptr<Operations> replacement) {
    operations_slot() = std::move(replacement);
}

}  // namespace tasks::sysjobs
