/*
 * Turns queued intrusion-prevention requests into calls on objects shared by the whole process,
 * and the outcome of each call into a task answer. Loading the module constructs `declarations`,
 * whose constructor registers the tasks; the shared objects stay unbuilt at that point, because
 * the accessors are called inside the task bodies. Most bodies pass their result through
 * facade_answer to checked_answer, which maps true, false or nothing to an answer or an exception.
 * ips.ips_update works on its own control object instead of the facade's, and ips.ips_recovery
 * checks no result.
 */
#include "tasks/ipsjobs.hpp"

#include <string>

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::ipsjobs {

using json = nlohmann::ordered_json;

// A local static is built once even when several threads make the first call together. If its
// constructor throws, it stays unbuilt and the next call tries again.
module::ips::Gardal& gardal() {
    static module::ips::Gardal facade;
    return facade;
}

service::services::Services& services() {
    static service::services::Services maintenance;
    return maintenance;
}

library::ips::ips::IPS& ips() {
    static library::ips::ips::IPS control;
    return control;
}

// `control` has to be the object that ran the operation, since it is asked afterwards why an empty
// `result` came back.
json checked_answer(const char* what, const std::optional<bool>& result,
                    const library::ips::ips::IPS& control, bool skip_is_success) {
    // An empty optional equals neither true nor false, so it passes both tests and reaches the
    // lock question below.
    if (result == true) return true;
    if (result == false) throw exceptions::TaskException(std::string(what) + " failed");
    if (control.lock_held_elsewhere()) {
        if (skip_is_success) return nullptr;
        throw exceptions::TaskException(std::string(what) +
                                        " did not run: another process held the IPS lock for the whole wait");
    }
    throw exceptions::TaskException(std::string(what) + " ended in an error");
}

namespace {

using exceptions::TaskException;
using taskbase::ThreadSafe;

json facade_answer(const char* what, const std::optional<bool>& result, bool skip_is_success = false) {
    return checked_answer(what, result, gardal().ips(), skip_is_success);
}

json ips_recovery(json&) {
    services().recover_gardal_signatures();
    return nullptr;
}

json ips_update(json&) {
    auto& control = ips();
    return checked_answer("The IPS signature update", control.update_signatures(), control, true);
}

// Limits above the worst case of the operation: a lock wait of 30 s, a
// state query of 10 s and a command of 30 s per service step; the walk of
// the cloud's pages stops after 120 s.
json options(int time_limit, std::optional<int> lock_expiry = std::nullopt) {
    json options = {{"time_limit", time_limit}};
    // Without an expiry the key is left out, not set to null: options(600) has no lock_expiry,
    // options(90, 10) has 10.
    if (lock_expiry) options["lock_expiry"] = *lock_expiry;
    options["publish_response"] = true;
    options["throws"] = json::array({"TaskException"});
    return options;
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        app.task<ThreadSafe>(
            "ips.start", [](json&) { return facade_answer("The IPS start", gardal().start()); },
            options(90, 10));
        app.task<ThreadSafe>(
            "ips.stop", [](json&) { return facade_answer("The IPS stop", gardal().stop()); },
            options(90, 10));
        app.task<ThreadSafe>(
            "ips.restart", [](json&) { return facade_answer("The IPS restart", gardal().restart()); },
            options(180, 10));
        app.task<ThreadSafe>(
            "ips.rebuild", [](json&) { return facade_answer("The IPS rebuild", gardal().rebuild()); },
            options(300, 10));
        app.task<ThreadSafe>(
            "ips.add_signatures",
            [](json&) {
                return facade_answer("The IPS signature resynchronisation", gardal().add_signatures());
            },
            options(600, 10));
        app.task<ThreadSafe>(
            "ips.remove_signatures",
            [](json&) {
                return facade_answer("The IPS signature resynchronisation", gardal().remove_signatures());
            },
            options(600, 10));
        app.task<ThreadSafe>(
            "ips.rebuild_signatures",
            [](json&) { return facade_answer("The IPS signature rebuild", gardal().rebuild_signatures()); },
            options(600, 10));
        app.task<ThreadSafe>(
            "ips.update_signatures",
            [](json&) {
                // The true lets a skipped reload answer null; in the other facade tasks the same
                // skip raises TaskException.
                return facade_answer("The IPS signature update", gardal().update_signatures(), true);
            },
            options(150, 10));
        app.task<ThreadSafe>("ips.ips_recovery", ips_recovery, options(600));
        app.task<ThreadSafe>("ips.ips_update", ips_update, options(300));
    }
};

const Declarations declarations;

}  // namespace
}  // namespace tasks::ipsjobs
