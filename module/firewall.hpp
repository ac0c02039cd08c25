#pragma once
// What the firewall tasks call: the full rebuild for a task's event, and the
// firewall manager itself for the timed rule check and the address sets.

#include <nlohmann/json.hpp>

#include <memory>

#include "library/firewall/firewall.hpp"

namespace module::firewall {

using json = nlohmann::ordered_json;

class Firewall {
public:
    // Builds the firewall manager; reads and tests nothing.
    Firewall();

    // Runs the full rebuild for the event record `kwargs` of the running
    // task (its payload data carries `internal` and `proxy`); the rebuild's
    // result. Errors of the rebuild (raised after its rollback) pass on.
    bool rebuild(json& kwargs);

    std::unique_ptr<library::firewall::firewall::Firewall> firewall;
};

}  // namespace module::firewall
