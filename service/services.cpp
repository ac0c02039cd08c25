#include "service/services.hpp"

#include <stdexcept>

#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace service::services {
namespace {

// The full refresh after the rebuild: every rule set is fetched before any
// is applied.
constexpr const char* kRuleSteps[] = {"route.request_rules",        "qos.request_rules",
                                      "static_route.request_rules", "qos.recreate_rules",
                                      "route.recreate_rules",       "static_route.recreate_rules"};

void step(const char* event, json& kwargs, double timeout, const json* payload_data = nullptr) {
    tasks::taskevents::EventOptions options{.event = event, .parent = &kwargs};
    if (payload_data) options.payload_data = *payload_data;
    tasks::taskhub::send_event_and_wait(options, timeout);
}

}  // namespace

Services::Services() = default;

void Services::refresh_firewall(json& kwargs) {
    const json& data = kwargs.at("payload").at("data");
    if (!data.is_object())
        throw std::invalid_argument("firewall refresh: the payload data is no map: " +
                                    platform::json_text::compact(data));
    const auto check = data.find("check");
    if (check == data.end() || platform::json_text::truthy(*check)) {
        step("firewall.timed_check", kwargs, subtask_timeout);
        return;
    }
    const json rebuild_flags = {{"internal", true}, {"proxy", false}};
    step("firewall.rebuild", kwargs, subtask_timeout, &rebuild_flags);
    for (const char* event : kRuleSteps) step(event, kwargs, subtask_timeout);
}

}  // namespace service::services
