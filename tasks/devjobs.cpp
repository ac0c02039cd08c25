/*
 * Declares the device tasks and translates what the registry and the maintenance object return
 * into task answers. Registration happens while the module loads, through the static object at the
 * end; both shared objects are built when a task first needs them. Bodies that must report a
 * refusal turn a false result into a TaskException, and the others return the result as it is.
 */
#include "tasks/devjobs.hpp"

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::devjobs {

using json = nlohmann::ordered_json;

// A local static, so that loading the module builds nothing; the first call does, once, even with
// several threads.
module::device::Device& device() {
    static module::device::Device registry;
    return registry;
}

service::services::Services& services() {
    static service::services::Services maintenance;
    return maintenance;
}

namespace {

using exceptions::TaskException;
using service::services::DeviceEventOutcome;
using taskbase::BaseTask;
using taskbase::ThreadSafe;

// A run succeeds when it raises nothing: an event the handler could not
// carry out (its error is in the worker log) or that the registry refused
// fails the task, so that the cloud learns of it.
json device_event(json& kwargs) {
    // Serves both device.upsert and device.remove and passes on nothing but the record, so the
    // record itself has to tell which event it is. Only the outcome failed raises; any other ends
    // in a null answer.
    if (services().handle_device_event(kwargs) == DeviceEventOutcome::failed)
        throw TaskException("The device event was not carried out; the worker log tells why");
    return nullptr;
}

json login(json& kwargs) {
    const json started = device().login(kwargs);
    // Only a boolean false is a failure; null or any other value is returned to the sender.
    if (started == false) throw TaskException("The connections of the device could not be flushed");
    return started;
}

json logout(json& kwargs) {
    const json started = device().logout(kwargs);
    if (started == false) throw TaskException("The connections of the device could not be flushed");
    return started;
}

json add_tag(json& kwargs) {
    const json stored = device().add_tag(kwargs);
    if (stored == false) throw TaskException("The device record refused the tag");
    return stored;
}

// Unlike add_tag, a false result is not raised here but reaches the sender as the answer.
json remove_tag(json& kwargs) {
    return device().remove_tag(kwargs);
}

// The records' attribute maps, or false when no device carries the tag.
json get_devices_by_tag(json& kwargs) {
    const auto records = device().get_devices_by_tag(kwargs);
    if (!records) return false;
    // Starts as an explicit array, since a default JSON value is null: a result that holds no
    // records answers with an empty list, distinct from the false above.
    json maps = json::array();
    for (const auto& record : *records) maps.push_back(record);
    return maps;
}

json get_device(json& kwargs) {
    return device().get_device(kwargs);
}

json client_check(json& kwargs) {
    services().check_clients(kwargs);
    return nullptr;
}

// The first number is the task's time limit, the second its lock expiry; device.client_check is
// declared with 60 and 15, the other tasks with an expiry of 5.
json options(int time_limit, int lock_expiry) {
    return {{"time_limit", time_limit},
            {"lock_expiry", lock_expiry},
            {"publish_response", true},
            {"throws", json::array({"TaskException"})}};
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        app.task<BaseTask>("device.upsert", device_event, options(60, 5));
        app.task<BaseTask>("device.remove", device_event, options(60, 5));
        app.task<BaseTask>("device.login", login, options(60, 5));
        app.task<BaseTask>("device.logout", logout, options(60, 5));
        app.task<BaseTask>("device.add_tag", add_tag, options(30, 5));
        app.task<BaseTask>("device.remove_tag", remove_tag, options(30, 5));
        app.task<BaseTask>("device.get_devices_by_tag", get_devices_by_tag, options(30, 5));
        app.task<BaseTask>("device.get_device", get_device, options(30, 5));
        app.task<ThreadSafe>("device.client_check", client_check, options(60, 15));
    }
} declarations;

}  // namespace
}  // namespace tasks::devjobs
