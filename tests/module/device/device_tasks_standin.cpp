// A test task over the device registry: "test.device.get_devices_by_tag"
// answers with the records of a tag as their attribute maps (false for
// none), the form in which a task hands device records on.

#include "module/device.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace {

using json = nlohmann::ordered_json;

json devices_by_tag(json& kwargs) {
    const auto records = module::device::Device().get_devices_by_tag(kwargs);
    if (!records) return false;
    return json(*records);
}

struct Declarations {
    Declarations() {
        tasks::taskhub::executer().task<tasks::taskbase::ThreadSafe>(
            "test.device.get_devices_by_tag", devices_by_tag,
            json{{"time_limit", 30}, {"publish_response", true}});
    }
} declarations;

}  // namespace
