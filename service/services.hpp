#pragma once
// The maintenance object: its operations are the bodies of the node's
// periodic and cloud-requested maintenance tasks. Each task module that
// needs it builds one per worker process.

#include <nlohmann/json.hpp>

namespace service::services {

using json = nlohmann::ordered_json;

class Services {
public:
    Services();

    // The body of `firewall.refresh` for its event record `kwargs`. Reads
    // `check` from the payload data (true when absent; judged by truthiness,
    // so the text "false" is true). True: the timed rule check runs as the
    // task `firewall.timed_check`. False: the firewall is rebuilt from the
    // data on the node (`firewall.rebuild` with {"internal": true,
    // "proxy": false}), then the route, QoS and static-route rules are
    // fetched and applied: route.request_rules, qos.request_rules,
    // static_route.request_rules, qos.recreate_rules, route.recreate_rules,
    // static_route.recreate_rules. Each step is a sub-task of `kwargs` (the
    // derivation updates the record), sent when the one before has answered,
    // with an expiry and a wait of `subtask_timeout`; its result is dropped.
    // A record without payload data, payload data that is no map, a failed
    // step and a wait that runs out raise; later steps are not sent.
    void refresh_firewall(json& kwargs);

    // Expiry and longest wait of each step of a refresh.
    double subtask_timeout = 300;
};

}  // namespace service::services
