#pragma once
// The proxy tasks: proxy.whitelist_rebuild, proxy.renew_certificate,
// proxy.fetch_new_certificate, proxy.activate_new_certificate and
// proxy.update_whitelist, declared on `executer` when this module loads.
// The objects every run of this worker process shares (the proxy facade,
// then the maintenance object) are made on first use, in the process that
// runs the task, as the other task modules do.
//
// A whitelist rebuild whose reload and restart failed, an activation that
// found no new CA or whose script failed, and a renewal that answered false
// fail their task (TaskException naming the step), after the operation has
// logged what went wrong; a fetch that got no CA and a whitelist update
// without a whitelist answer false and succeed.

#include <nlohmann/json.hpp>

#include "module/proxy.hpp"
#include "service/services.hpp"

namespace tasks::proxyjobs {

// The proxy facade of this process.
module::proxy::Proxy& proxy();
// The maintenance object (built after the facade).
service::services::Services& services();

// The answers of the three tasks that fail on a false result: true, or
// TaskException naming what failed.
nlohmann::ordered_json whitelist_rebuild_answer(bool reloaded);
nlohmann::ordered_json activation_answer(bool activated);
nlohmann::ordered_json renewal_answer(bool renewed, const module::proxy::Proxy& facade);

}  // namespace tasks::proxyjobs
