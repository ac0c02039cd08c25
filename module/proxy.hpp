#pragma once
// What the proxy tasks call: the whitelist rebuild (the cloud's whitelist
// into the proxy's file, then a reload) and the renewal of the proxy's
// certificate authority through two sub-tasks, the fetch of a new CA and its
// activation, each waited for in turn.

#include <nlohmann/json.hpp>

#include <string>

#include "library/firewall/firewall.hpp"
#include "library/firewall/squid.hpp"

namespace module::proxy {

using json = nlohmann::ordered_json;

class Proxy {
public:
    // Builds the proxy control, the CA object and the firewall manager, in
    // this order; their errors pass on.
    Proxy();

    // The whitelist fetch (its errors pass on), then the proxy's reload (a
    // restart when the reload signal cannot be delivered): that result.
    bool whitelist_rebuild();
    // Deletes a leftover new-CA file, then sends proxy.fetch_new_certificate
    // and proxy.activate_new_certificate as sub-tasks of `kwargs`, one after
    // the other, each expiring after and waited for up to 300 s: true when
    // both answered a true value. A sub-task that fails or does not answer in
    // time raises, and nothing further is sent.
    bool renew_certificate(json& kwargs);

    // How long each sub-task of the renewal may wait to start, and be waited
    // for (tests shorten it).
    double subtask_seconds = 300;

    library::firewall::squid::Squid squid;
    library::firewall::squid::Certificate certificate;
    library::firewall::firewall::Firewall firewall;

    // Of the last renewal that answered false: the step that failed.
    std::string failed_step;
};

}  // namespace module::proxy
