#pragma once
// What the QoS tasks call: a rebuild that fetches the rule document anew and
// runs the QoS cycle, and the rule manager itself for the other tasks.

#include <nlohmann/json.hpp>

#include <memory>

#include "library/firewall/qos.hpp"

namespace module::qos {

using json = nlohmann::ordered_json;

class QOS {
public:
    QOS();

    // Fetches the rule document through the task qos.request_rules (a
    // sub-task of `kwargs`, waited for), then runs the cycle with `kwargs`;
    // the cycle's result.
    json rebuild(json& kwargs);

    std::unique_ptr<library::firewall::qos::QOS> libqos;
};

}  // namespace module::qos
