/*
 * Registers the network tasks while the module loads and forwards each run to the network facade
 * or the maintenance object. The private-network tasks pass their keyword arguments to the facade
 * through private_network, which translates a failed step into the exception the tasks declare.
 * The monitoring tasks answer null whatever the maintenance object found, while the two address
 * updates fail on a false result. The facade lives in a slot that can be filled before the first
 * run; otherwise network() fills it.
 */
#include "tasks/netjobs.hpp"

#include <mutex>

#include "tasks/exceptions.hpp"
#include "tasks/taskbase.hpp"
#include "tasks/taskhub.hpp"

namespace tasks::netjobs {

using json = nlohmann::ordered_json;

// The slot starts empty and is handed out without a lock. Replacing its content after network()
// has been called destroys the object behind references already given out.
std::unique_ptr<module::network::Network>& network_slot() {
    static std::unique_ptr<module::network::Network> slot;
    return slot;
}

// The mutex keeps two threads from both finding the slot empty and building two facades. It covers
// only the lookup: the returned reference is used after the lock is released.
module::network::Network& network() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& slot = network_slot();
    if (!slot) slot = std::make_unique<module::network::Network>();
    return *slot;
}

service::services::Services& services() {
    static service::services::Services maintenance;
    return maintenance;
}

namespace {

using exceptions::TaskException;
using taskbase::ThreadSafe;

// A step of a private-network operation that reported failure fails the
// task with the step's name; any other error passes as it is.
template <typename Operation>
json private_network(Operation operation) {
    // Only StepFailed is translated, because TaskException is the type listed under "throws" in
    // options.
    try {
        return operation();
    } catch (const module::network::StepFailed& failed) {
        throw TaskException(failed.what());
    }
}

json upsert_private_network(json& kwargs) {
    // The lambda runs before this function returns, so capturing kwargs by reference holds.
    // Calling network() inside it puts the first construction of the facade under the same
    // translation.
    return private_network([&] { return network().upsert_private_network(kwargs); });
}

json delete_private_network(json& kwargs) {
    return private_network([&] { return network().delete_private_network(kwargs); });
}

json rebuild(json& kwargs) {
    return private_network([&] { return network().rebuild(kwargs); });
}

json check_wan_status(json&) {
    services().check_wans_status();
    return nullptr;
}

json wg_client_chk(json&) {
    services().remove_disconnected_devices();
    return nullptr;
}

json collect_wan_stats(json&) {
    services().send_wan_statistics();
    return nullptr;
}

json chk_wan_stats(json&) {
    // The records reach the cloud through the statistics file.
    services().collect_wan_network_data();
    return nullptr;
}

// The updates log why they did not go through; the task fails so that the
// sender learns of it.
json wan_update(json& kwargs) {
    if (!services().update_wan(kwargs)) throw TaskException("The uplink address update was not carried out");
    return nullptr;
}

json ppp_update(json& kwargs) {
    if (!services().update_ppp(kwargs))
        throw TaskException("The PPPoE uplink address update was not carried out");
    return nullptr;
}

json options(int time_limit, std::initializer_list<std::string> dependencies = {}) {
    json declared = {{"time_limit", time_limit}};
    // The key is present only for tasks that name others: options(60) has no "dependencies" entry.
    if (dependencies.size() != 0) declared["dependencies"] = taskbase::task_set(dependencies);
    declared["publish_response"] = true;
    declared["throws"] = json::array({"TaskException"});
    return declared;
}

struct Declarations {
    Declarations() {
        auto& app = taskhub::executer();
        // Each of the three private-network tasks names the other two as dependencies; a further
        // task of this group has to be added to all three lists.
        app.task<ThreadSafe>("network.upsert_private_network", upsert_private_network,
                             options(300, {"network.delete_private_network", "network.rebuild"}));
        app.task<ThreadSafe>("network.delete_private_network", delete_private_network,
                             options(300, {"network.upsert_private_network", "network.rebuild"}));
        app.task<ThreadSafe>("network.rebuild", rebuild,
                             options(300, {"network.upsert_private_network", "network.delete_private_network"}));
        app.task<ThreadSafe>("network.check_wan_status", check_wan_status, options(2));
        app.task<ThreadSafe>("network.wg_client_chk", wg_client_chk, options(60));
        app.task<ThreadSafe>("network.collect_wan_stats", collect_wan_stats, options(300));
        app.task<ThreadSafe>("network.chk_wan_stats", chk_wan_stats, options(240));
        app.task<ThreadSafe>("network.wan_update", wan_update, options(300));
        app.task<ThreadSafe>("network.ppp_update", ppp_update, options(300));
    }
} declarations;

}  // namespace
}  // namespace tasks::netjobs
