/*
 * Fetches the QoS rule document, then runs the rule cycle on the same event record.
 */
#include "module/qos.hpp"

#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::qos {

QOS::QOS() : libqos(std::make_unique<library::firewall::qos::QOS>()) {}

json QOS::rebuild(json& kwargs) {
    // The answer is dropped: only a raise keeps the cycle from running.
    tasks::taskhub::send_event_and_wait({.event = "qos.request_rules", .parent = &kwargs},
                                        libqos->subtask_seconds);
    return libqos->recreate_rules(kwargs);
}

}  // namespace module::qos
