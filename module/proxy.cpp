/*
 * Refreshes the proxy's whitelist and renews its certificate authority, the latter through two
 * sub-tasks whose answers are judged together at the end.
 */
#include "module/proxy.hpp"

#include <filesystem>

#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace module::proxy {

namespace fs = std::filesystem;

Proxy::Proxy() = default;

bool Proxy::whitelist_rebuild() {
    firewall.request_whitelist();
    return squid.reload();
}

bool Proxy::renew_certificate(json& kwargs) {
    // Stays empty when a sub-task raises, so the text has meaning only after a false result.
    failed_step.clear();
    // A CA left by an earlier attempt must not be activated in place of the
    // one fetched now.
    if (fs::exists(fs::symlink_status(certificate.new_pem_file))) fs::remove(certificate.new_pem_file);

    const json fetched = tasks::taskhub::send_event_and_wait(
        {.event = "proxy.fetch_new_certificate", .parent = &kwargs}, subtask_seconds);
    // Sent even when the fetch answered false; only a raise prevents it. The two waits can add up
    // to 2 x 300 = 600 s.
    const json activated = tasks::taskhub::send_event_and_wait(
        {.event = "proxy.activate_new_certificate", .parent = &kwargs}, subtask_seconds);

    const bool fetch_ok = platform::json_text::truthy(fetched);
    const bool activation_ok = platform::json_text::truthy(activated);
    // When both answers are false, the earlier step is named.
    if (!fetch_ok)
        failed_step = "the new CA could not be fetched";
    else if (!activation_ok)
        failed_step = "the new CA could not be activated";
    return fetch_ok && activation_ok;
}

}  // namespace module::proxy
