// The hand-off of the branch nodes' rules to the edge distribution, each in a
// thread of its own that outlives the object which started it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "library/edge/edge.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/iptables.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::iptables {

namespace fs = std::filesystem;
using library::helper::settings::Paths;

namespace {

void run_hand_off(json configuration, json rules_dictionary);

// The edge hand-offs still running. Never destroyed: a hand-off may outlive
// the static objects at the end of the process.
struct HandOffs {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
HandOffs& hand_offs() {
    static auto* state = new HandOffs;
    return *state;
}

}  // namespace

bool Iptables::wait_for_edge_hand_offs(std::chrono::milliseconds timeout) {
    auto& state = hand_offs();
    std::unique_lock lock(state.mutex);
    return state.ended.wait_for(lock, timeout, [&state] { return state.running == 0; });
}

void Iptables::update_edge_rules(const json& rules_dictionary) const {
    json own_configuration = configuration;
    json own_rules = rules_dictionary;
    {
        std::lock_guard lock(hand_offs().mutex);
        ++hand_offs().running;
    }
    std::thread([configuration = std::move(own_configuration),
                 rules_dictionary = std::move(own_rules)]() mutable {
        run_hand_off(std::move(configuration), std::move(rules_dictionary));
        auto& state = hand_offs();
        std::lock_guard lock(state.mutex);
        --state.running;
        state.ended.notify_all();
    }).detach();
}

namespace {

void run_hand_off(json configuration, json rules_dictionary) {
    try {
        const library::edge::edge::Edge edge;
        edge.update_edge_rules(std::move(configuration), std::move(rules_dictionary));
    } catch (const std::exception& error) {
        try {
            library::helper::logger::Log(std::string(Paths::Logs::Tags::worker))
                .error(std::string(error.what()), "iptables.update_edge_rules");
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

}  // namespace library::firewall::iptables
