// Recording operations for the system tasks, put in place in every process
// of the worker that runs tasks (loaded after tasks.sysjobs). Each operation
// notes its call in the list "test:sysjobs:calls" (database 0) as the JSON
// text {"operation": name} with "kwargs" for the operations that take the
// event; it fails while the key "test:sysjobs:fail:<operation>" exists, and
// otherwise returns the JSON value kept in "test:sysjobs:result:<operation>"
// (true when there is none). The site script runs for real.

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/sysjobs.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::helper::helper::ShellProcess;

json noted(const char* operation, const json* kwargs) {
    auto redis = library::database::kvlink::RedisClient("default").connection();
    json call = {{"operation", operation}};
    if (kwargs) call["kwargs"] = *kwargs;
    redis.execute_command({"RPUSH", "test:sysjobs:calls", platform::json_text::compact(call)});
    if (redis.exists(std::string("test:sysjobs:fail:") + operation))
        throw tasks::exceptions::TaskException(std::string(operation) + " failed in its double");
    const json result = redis.get(std::string("test:sysjobs:result:") + operation);
    return result.is_string() ? json::parse(result.get<std::string>()) : json(true);
}

class Recording : public tasks::sysjobs::Operations {
public:
    json reconfigure(json& kwargs) override { return noted("reconfigure", &kwargs); }
    json set_dns_servers(json& kwargs) override { return noted("set_dns_servers", &kwargs); }
    json update(json& kwargs) override { return noted("update", &kwargs); }
    json nodes(json& kwargs) override { return noted("nodes", &kwargs); }
    json node_information() override { return noted("node_information", nullptr); }
    json shutdown() override { return noted("shutdown", nullptr); }
    json restart() override { return noted("restart", nullptr); }
    json get_settings() override { return noted("get_settings", nullptr); }
    json set_dns_hosts() override { return noted("set_dns_hosts", nullptr); }
    json fetch_service_urls(json& kwargs) override { return noted("fetch_service_urls", &kwargs); }
    json fetch_log_settings(json& kwargs) override { return noted("fetch_log_settings", &kwargs); }
    json clear_squid_blacklist_ext_acl_cache(json& kwargs) override {
        return noted("clear_squid_blacklist_ext_acl_cache", &kwargs);
    }
    void proxy_certificate_check() override { noted("proxy_certificate_check", nullptr); }
    void heartbeat() override { noted("heartbeat", nullptr); }
    json resolve_logo_ips(json& kwargs) override { return noted("resolve_logo_ips", &kwargs); }
    json setup_certificate_check() override { return noted("setup_certificate_check", nullptr); }
    json monitor() override { return noted("monitor", nullptr); }
    void send_connector_status() override { noted("send_connector_status", nullptr); }
    json connector_tunnel_update(json& kwargs) override { return noted("connector_tunnel_update", &kwargs); }
    void translate_domains(json& kwargs) override { noted("translate_domains", &kwargs); }
    json get_cloud_comm_settings() override { return noted("get_cloud_comm_settings", nullptr); }
    ShellProcess run_site_script(const std::string& script) override {
        const json call = {{"script", script}};
        noted("run_site_script", &call);
        return library::helper::helper::Helper::run_process(script);
    }
};

void install_doubles() {
    tasks::sysjobs::use_operations(std::make_unique<Recording>());
}

struct Installation {
    Installation() { tasks::taskhub::executer().signals().child_after_fork.push_back(install_doubles); }
} installation;

}  // namespace
