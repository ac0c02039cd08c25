/*
 * Registers the proxy tasks and decides which false results fail a task and which are ordinary
 * answers. The bodies reach the proxy facade and the maintenance object through one shared holder,
 * then pass a rebuild, activation or renewal result to its answer function. Fetching a certificate
 * and updating the whitelist hand their result back unchanged.
 */
#include "tasks/proxyjobs.hpp"

#include <memory>
#include <optional>

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::proxyjobs {

using json = nlohmann::ordered_json;
using exceptions::TaskException;

namespace {

// Both objects, built together in their order on the first use of either.
struct Objects {
    // Members are built in the order they are declared, so swapping these two lines would build
    // the maintenance object first.
    module::proxy::Proxy proxy;
    service::services::Services services;
};

Objects& objects() {
    static Objects shared;
    return shared;
}

}  // namespace

module::proxy::Proxy& proxy() {
    return objects().proxy;
}

service::services::Services& services() {
    return objects().services;
}

json whitelist_rebuild_answer(bool reloaded) {
    if (!reloaded)
        throw TaskException("The proxy could neither be reloaded nor restarted with the new whitelist");
    return true;
}

json activation_answer(bool activated) {
    if (!activated) throw TaskException("The new proxy CA could not be activated");
    return true;
}

// `facade` must be the object that ran the renewal, as its failed_step supplies the reason; an
// empty failed_step gives the general text instead.
json renewal_answer(bool renewed, const module::proxy::Proxy& facade) {
    if (!renewed)
        throw TaskException("The proxy CA renewal failed: " + (facade.failed_step.empty()
                                                                   ? std::string("a step answered false")
                                                                   : facade.failed_step));
    return true;
}

namespace {

using taskbase::ThreadSafe;

json whitelist_rebuild(json&) {
    return whitelist_rebuild_answer(proxy().whitelist_rebuild());
}

json renew_certificate(json& kwargs) {
    auto& facade = proxy();
    // The facade is passed by reference, so failed_step is read after the renewal has returned.
    return renewal_answer(facade.renew_certificate(kwargs), facade);
}

json fetch_new_certificate(json&) {
    return proxy().certificate.fetch_new_ca();
}

json activate_new_certificate(json&) {
    return activation_answer(proxy().certificate.activate_new_ca());
}

json update_whitelist(json&) {
    return services().update_whitelist();
}

json options(std::optional<int> lock_expiry) {
    // The time limit is fixed here and the parameter is the lock expiry: options(10) means
    // time_limit 300 and lock_expiry 10. Passing std::nullopt leaves the lock_expiry key out.
    json out = {{"time_limit", 300}};
    if (lock_expiry) out["lock_expiry"] = *lock_expiry;
    out["publish_response"] = true;
    out["throws"] = json::array({"TaskException"});
    return out;
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        app.task<ThreadSafe>("proxy.whitelist_rebuild", whitelist_rebuild, options(10));
        app.task<ThreadSafe>("proxy.renew_certificate", renew_certificate, options(10));
        app.task<ThreadSafe>("proxy.fetch_new_certificate", fetch_new_certificate, options(10));
        app.task<ThreadSafe>("proxy.activate_new_certificate", activate_new_certificate, options(10));
        app.task<ThreadSafe>("proxy.update_whitelist", update_whitelist, options(std::nullopt));
    }
} declarations;

}  // namespace
}  // namespace tasks::proxyjobs
