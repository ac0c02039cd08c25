/*
 * Registers two VPN tasks on the shared application during static initialisation and runs them
 * through one facade made on first use. Each task turns a falsy answer from the facade into a
 * TaskException.
 */
#include "tasks/vpnjobs.hpp"

#include <mutex>

#include "platform/json_text.hpp"
#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::vpnjobs {

using json = nlohmann::ordered_json;

std::unique_ptr<module::vpn::VPN>& vpn_slot() {
    static std::unique_ptr<module::vpn::VPN> slot;
    return slot;
}

module::vpn::VPN& vpn() {
    static std::mutex mutex;
    // Covers the check and the creation, so two threads cannot both make a facade. It is released
    // on return, so calls on the facade itself are not serialised here.
    std::lock_guard lock(mutex);
    auto& slot = vpn_slot();
    if (!slot) slot = std::make_unique<module::vpn::VPN>();
    return *slot;
}

namespace {

using exceptions::TaskException;
using taskbase::BaseTask;
using taskbase::ThreadSafe;

// A run succeeds when it raises nothing: a sync or renewal that reported
// failure fails the task, so that the cloud learns of it.
json sync_client_vpn(json&) {
    const json synced = vpn().sync_client_vpn();
    if (!platform::json_text::truthy(synced))
        throw TaskException("The remote-access WireGuard server did not take the peers");
    return synced;
}

json renew_ca(json& kwargs) {
    const json renewed = vpn().renew_ca(kwargs);
    if (!platform::json_text::truthy(renewed))
        throw TaskException("The remote-access certificate authority was not renewed");
    return renewed;
}

json options(int time_limit, int lock_expiry) {
    return {{"time_limit", time_limit},
            {"lock_expiry", lock_expiry},
            {"publish_response", true},
            {"throws", json::array({"TaskException"})}};
}

struct Declarations {
    Declarations() {
        // executer() builds the application if this module is initialised first, so registration
        // does not depend on load order.
        auto& app = taskhub::executer();
        app.task<BaseTask>("vpn.sync", sync_client_vpn, options(30, 5));
        app.task<ThreadSafe>("vpn.renew_ca", renew_ca, options(300, 10));
    }
} declarations;

}  // namespace
}  // namespace tasks::vpnjobs
