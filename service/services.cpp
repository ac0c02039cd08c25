/*
 * Carries out a node's service operations: firewall refreshes, intrusion-prevention rebuilds,
 * health reports and the look-up of cloud endpoints and credentials. A firewall refresh does no
 * rule work itself but sends task events one after another, each with the caller's kwargs as
 * parent. Endpoint look-ups prefer the service URL file and fall back to the product's defaults,
 * while the map from service_urls() is a separate copy, loaded once under a mutex and then kept.
 */
#include "service/services.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "library/helper/product.hpp"
#include "library/helper/registration.hpp"
#include "library/helper/settings.hpp"
#include "library/system/monitor.hpp"
#include "library/system/settings.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace service::services {
namespace {

using library::helper::settings::Paths;

// The full refresh after the rebuild: every rule set is fetched before any
// is applied.
constexpr const char* kRuleSteps[] = {"route.request_rules",        "qos.request_rules",
                                      "static_route.request_rules", "qos.recreate_rules",
                                      "route.recreate_rules",       "static_route.recreate_rules"};

// Sends one event and waits for it up to `timeout`, so consecutive calls keep their order. Without
// `payload_data` the event's payload option stays at its default.
void step(const char* event, json& kwargs, double timeout, const json* payload_data = nullptr) {
    tasks::taskevents::EventOptions options{.event = event, .parent = &kwargs};
    if (payload_data) options.payload_data = *payload_data;
    tasks::taskhub::send_event_and_wait(options, timeout);
}

// Drops all trailing slashes, so "a/b//" becomes "a/b" and a path can be appended without doubling
// the separator. Text made only of slashes ends up empty, which is why the loop tests for that
// before calling back().
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The service URL file's entries, or nothing when it cannot be read as a map.
std::optional<json> service_url_entries(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Too deeply nested text is refused before the parser sees it; the caller then treats the file
    // like a missing one.
    if (!platform::json_text::nesting_within(text.str(), 16)) return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value instead of a throw,
    // hence the check that follows.
    json entries = json::parse(text.str(), nullptr, false);
    if (entries.is_discarded() || !entries.is_object()) return std::nullopt;
    return entries;
}

// One id of the node's credential document through the helper; nothing when
// the document lacks the member (the helper's path read raises for it).
std::optional<long long> own_id(const library::helper::helper::Helper& helper, const char* member,
                                std::optional<long long> (library::helper::helper::Helper::*read)() const) {
    try {
        return (helper.*read)();
    } catch (const library::database::kvlink::ResponseError&) {
        // The error alone does not tell an absent member from another failure, so the document is
        // read again. Only an object that lacks the member counts as "no id"; otherwise, also when
        // there is no object at all, the original error goes on to the caller.
        const json document =
            library::database::kvlink::RedisClient("config").connection().json_get("credential");
        if (document.is_object() && !document.contains(member)) return std::nullopt;
        throw;
    }
}

// Adapts the device module to the registry interface. Each instance owns its own Device, and the
// factory set in the constructor makes a new instance per call.
class RegistryOfTheNode : public DeviceRegistry {
public:
    json upsert(json& kwargs) override { return device_.upsert(kwargs); }
    json remove(json& kwargs) override { return device_.remove(kwargs); }

private:
    module::device::Device device_;
};

}  // namespace

// ----------------------------------------------------------- registration

std::string CloudRegistration::client_id() const {
    // Only missing credentials turn into an empty id; other errors from loading the registration
    // reach the caller.
    try {
        return library::helper::registration::load_registration(registration_file).client_id;
    } catch (const library::helper::registration::MissingCredentials&) {
        return "";
    }
}

std::string CloudRegistration::client_secret() const {
    try {
        return library::helper::registration::load_registration(registration_file).client_secret;
    } catch (const library::helper::registration::MissingCredentials&) {
        return "";
    }
}

std::string CloudRegistration::endpoint(const std::string& service) const {
    // The file is opened on each call, so an edit takes effect at the next look-up. An unusable
    // file, an absent entry or one that is not a string leads to the fallback, but an empty string
    // is accepted as it is.
    if (const auto entries = service_url_entries(service_urls_file)) {
        const auto entry = entries->find(service);
        if (entry != entries->end() && entry->is_string())
            return without_trailing_slash(entry->get<std::string>());
    }
    return without_trailing_slash(library::helper::product::get_url(service));
}

// ----------------------------------------------------------------- object

Services::Services()
    : device_check("wg0"),
      config_rc("config"),
      stale_device_rc("stale_device"),
      node_id(own_id(helper, "node_id", &library::helper::helper::Helper::get_node_id)),
      worker_log(std::string(Paths::Logs::Tags::worker)),
      gardal(std::make_unique<module::ips::Gardal>()),
      site_id(own_id(helper, "site_id", &library::helper::helper::Helper::get_site_id)),
      new_registry([] { return std::make_unique<RegistryOfTheNode>(); }) {}

const json& Services::service_urls() {
    std::lock_guard lock(service_urls_mutex_);
    // If loading throws, nothing is stored and the next call tries again. Once set, the map is not
    // replaced here, so the returned reference stays usable after the lock is released.
    if (!service_urls_) service_urls_ = library::system::settings::Settings().get_service_urls();
    return *service_urls_;
}

// --------------------------------------------------------------- firewall

void Services::refresh_firewall(json& kwargs) {
    const json& data = kwargs.at("payload").at("data");
    if (!data.is_object())
        throw std::invalid_argument("firewall refresh: the payload data is no map: " +
                                    platform::json_text::compact(data));
    const auto check = data.find("check");
    // Only a `check` that is present and falsy asks for the full refresh: {"check": false}
    // rebuilds, while {} and {"check": true} both run just the timed check.
    if (check == data.end() || platform::json_text::truthy(*check)) {
        step("firewall.timed_check", kwargs, subtask_timeout);
        return;
    }
    const json rebuild_flags = {{"internal", true}, {"proxy", false}};
    step("firewall.rebuild", kwargs, subtask_timeout, &rebuild_flags);
    // Each step has its own time limit, so the rebuild and these six steps together can wait up to
    // seven times subtask_timeout.
    for (const char* event : kRuleSteps) step(event, kwargs, subtask_timeout);
}

// ---------------------------------------------------- intrusion prevention

void Services::rebuild_gardal() {
    gardal->rebuild();
}

void Services::recover_gardal_signatures() {
    const json failed = config_rc.connection().get("IPS_UPDATE_FAILED");
    if (failed.is_null()) return;
    // A value not stored as text is turned into its JSON text, so the number 1 and the string "1"
    // both trigger the signature rebuild.
    const std::string text = failed.is_string() ? failed.get<std::string>() : failed.dump();
    if (text.empty()) return;
    if (platform::json_text::decimal(text) == 1) gardal->rebuild_signatures(true);
}

// ------------------------------------------------------------ node health

void Services::monitor() {
    library::system::monitor::Monitor health;
    health.collect_and_send();
}

// --------------------------------------------------------- cloud endpoints

std::string Services::get_endpoints(const std::optional<std::string>& tag) const {
    // No tag and an unknown tag both give empty text, as do "id" and "key" when the credentials
    // are missing, so a caller cannot tell these cases apart.
    if (!tag) return "";
    if (*tag == "auth") return registration.auth_endpoint();
    if (*tag == "config") return registration.config_endpoint();
    if (*tag == "user") return registration.user_endpoint();
    if (*tag == "captive") return registration.captive_endpoint();
    if (*tag == "device") return registration.device_endpoint();
    if (*tag == "log") return registration.log_endpoint();
    if (*tag == "id") return registration.client_id();
    if (*tag == "key") return registration.client_secret();
    return "";
}

json Services::get_cloud_comm_settings() const {
    const std::string client_id = get_endpoints("id");
    const std::string auth = get_endpoints("auth");
    const std::string log = get_endpoints("log");
    const std::string config = get_endpoints("config");
    const std::string user = get_endpoints("user");
    // The path is joined on directly, so "a/b" becomes "a/b/node" and an empty auth endpoint would
    // give "/node". The client secret is not part of the result.
    return {
        {"client_id", client_id}, {"log", log}, {"config", config}, {"user", user}, {"auth", auth + "/node"}};
}

}  // namespace service::services
