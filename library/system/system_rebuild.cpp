// The service rebuild by group and the DNS host bindings.

#include <exception>
#include <string>

#include "library/edge/edge.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/system/system.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::system::system {

namespace {

constexpr const char* kDefiner = "SystemLib";
constexpr const char* kLogRestart = "vesk log restart &";
constexpr double kLogRestartTimeout = 60;

// The antivirus configuration, written anew and put in force, in order.
constexpr const char* kAntivirusTasks[] = {"antivirus.request_antivirus_options", "antivirus.save_settings",
                                           "clamav.generate_configuration", "clamav.reload"};

// The payload data of every firewall rebuild sent from here.
json firewall_rebuild_data() {
    return {{"internal", false}, {"proxy", true}};
}

bool firewall_group(const std::string& group) {
    return group == "objcache" || group == "firewall" || group == "proxy";
}

}  // namespace

json System::wait_for_subtask(json& kwargs, const std::string& event, const std::optional<json>& data) {
    return tasks::taskhub::send_event_and_wait({.event = event, .payload_data = data, .parent = &kwargs},
                                               subtask_timeout);
}

bool System::configure_lan_services() {
    const auto [dhcp, dns] = network.prepare_dhcp_dns_config();
    // DNS is configured even when DHCP failed: each serves on its own.
    const bool dhcp_done = network.configure_dhcp(dhcp);
    const bool dns_done = network.configure_dns(dns);
    return dhcp_done && dns_done;
}

bool System::restart_log_services() {
    return helper.run_process(kLogRestart, kLogRestartTimeout).successful;
}

json System::rebuild(json& kwargs, const json& group) {
    // Re-applying the old settings files would report the cloud's change as
    // in force: without a refresh nothing else runs.
    const json refreshed = wait_for_subtask(kwargs, "system.get_settings");
    if (refreshed != true)
        throw RebuildError("system.get_settings", "the site settings could not be retrieved");

    const bool everything = !platform::json_text::truthy(group);
    const std::string name = group.is_string() ? group.get<std::string>() : std::string();
    const bool antivirus = everything || name == "antivirus";
    const bool network_block = everything || name == "network";
    const bool log_restart = everything || name == "log";
    const bool firewall_rebuild = everything || name == "antivirus" || firewall_group(name);
    if (!group.is_string() && !everything) return nullptr;

    // A failed antivirus task holds back no other service: the steps after
    // its block still run, and the failure is reported at the end.
    std::optional<RebuildError> antivirus_failure;
    if (antivirus) {
        for (const char* task : kAntivirusTasks) {
            try {
                wait_for_subtask(kwargs, task);
            } catch (const std::exception& error) {
                library::helper::logger::Log(
                    std::string(library::helper::settings::Paths::Logs::Tags::worker))
                    .error(std::string("Antivirus configuration stopped at ") + task + ": " + error.what(),
                           kDefiner);
                antivirus_failure.emplace(task, error.what());
                break;
            }
        }
    }

    json result = nullptr;
    if (network_block) {
        const bool configured = configure_lan_services();
        library::edge::edge::Edge().update_edge_dns();
        if (!everything) return configured;
    }
    if (log_restart) {
        const bool restarted = restart_log_services();
        if (!everything) return restarted;
    }
    if (firewall_rebuild) result = wait_for_subtask(kwargs, "firewall.rebuild", firewall_rebuild_data());
    if (antivirus_failure) throw *antivirus_failure;
    return result;
}

bool System::set_dns_hosts() {
    network.fetch_dhcp_settings();
    return configure_lan_services();
}

}  // namespace library::system::system
