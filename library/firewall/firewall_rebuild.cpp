// The full firewall rebuild, the traffic-shaping and routing hand-off and
// the address sets alone.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/common_shared.hpp"
#include "library/helper/errors.hpp"
#include "platform/json_text.hpp"
#include "platform/payload.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::firewall {

namespace {

namespace shared = helpers::common::shared;
using helpers::rules::FirewallRule;
using library::helper::errors::ErrorText;
using platform::json_text::truthy;

constexpr const char* kDefiner = "library.firewall.recreate_rules";
constexpr const char* kIpsetDefiner = "firewall.recreate_ipset";
constexpr const char* kRuleAcl = "zelto-squid-external-rule-acl";
constexpr const char* kSslUsersAcl = "zelto-squid-external-ssl-users-acl";

bool switch_of(const json& map, const char* key, bool absent) {
    const auto found = map.find(key);
    return found == map.end() ? absent : truthy(*found);
}

// The firewall mode as the settings give it; "statefull" when they give none.
std::string mode_of(const json& settings) {
    const auto found = settings.find("mode");
    if (found == settings.end()) return "statefull";
    return found->is_string() ? found->get<std::string>() : platform::json_text::compact(*found);
}

// Website, category and keyword rules are the proxy's; every other rule is
// enforced by iptables.
bool proxy_rule(const FirewallRule& rule) {
    const json& type = rule.destination_factor_type;
    return type == "website" || type == "website_category" || type == "keyword";
}

// The SSL-exemption helper rebuilds its sets from the address sets on USR1;
// nothing is reported of it. None runs while the proxy does not.
void tell_ssl_helper(double timeout) {
    shared::signal_running_copies(kSslUsersAcl, SIGUSR1, timeout);
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

double wait_until(const std::optional<Deadline>& deadline, double limit, const std::string& step) {
    if (!deadline) return limit;
    const double left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw std::runtime_error("the rebuild's time ran out before " + step);
    return std::min(limit, left);
}

bool Firewall::recreate_rules(json& kwargs) {
    // One deadline for every wait of the rebuild: its time limit less the
    // time its rollback may need.
    const Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, rebuild_timeout - rollback_margin)));

    // Preparation: nothing on the host changes yet.
    const json data = platform::payload::data_map(kwargs);
    const bool internal = switch_of(data, "internal", false);
    const bool proxy = switch_of(data, "proxy", false);

    log.info("Firewall recreate rules started.", kDefiner);
    const json settings = get_firewall_settings(kwargs, deadline);
    if (!truthy(settings)) {
        log.error("Firewall settings could not be retrieved", kDefiner);
        return false;
    }
    const bool ts_enabled = switch_of(settings, "ts_enabled", true);
    const bool squid_active = switch_of(settings, "proxy", false);
    const bool ips_active = switch_of(settings, "ips", false);
    const bool antivirus = switch_of(settings, "antivirus", false);
    const std::string fw_mode = mode_of(settings);

    json config;
    RuleSelection active_rules;
    json network_information;
    try {
        if (!internal) {
            request_active_users();
            // Fetched before the proxy asks for the route rules in force, so
            // the proxy's route marks and the routing script follow one document.
            tasks::taskhub::send_event_and_wait({.event = "route.request_rules", .parent = &kwargs},
                                                wait_until(deadline, subtask_timeout, "route.request_rules"));
        }
        config = get_active_users();
        active_rules = std::get<RuleSelection>(get_active_rules(config));
        network_information = _get_network_information();
        for (const auto& [key, value] : network_information.items()) config[key] = value;
    } catch (const std::exception& error) {
        // Nothing of the rule sets in force has changed; the caller gets the error.
        log.error(std::string("Firewall recreate rules refused. Err: ") + error.what(), kDefiner);
        throw;
    }

    // Nothing is started once the deadline is past.
    wait_until(deadline, 0, "the address sets");

    // The ordered part. The objects live until this call returns or its
    // rollback has ended: the address sets' object holds their file lock, so
    // a recreation of the sets waits for the whole rebuild.
    std::unique_ptr<IpsetProgram> ipset;
    std::unique_ptr<IptablesProgram> iptables;
    std::unique_ptr<SquidProgram> squid;
    // Which programs' files this rebuild has written (and backed up the
    // files in force before): only those are put back. A program whose
    // generation did not end has changed nothing, and its backup may be of
    // an older generation than the one in force.
    bool ipset_written = false;
    bool iptables_written = false;
    bool squid_written = false;
    // Whether squid was told to read this rebuild's file: it then reads the
    // file put back too.
    bool squid_loaded = false;
    try {
        ipset = programs.ipset();
        ipset->configuration = config;
        ipset->generate_configuration();
        ipset_written = true;
        const bool loaded = ipset->apply_config();
        tell_ssl_helper(signal_timeout);
        if (!loaded) throw ErrorText("m_firewall", "IPSET APPLY FAILED");
        log.info("IP set configuration applied successfully", kDefiner);

        iptables = programs.iptables();
        iptables->ips_active = ips_active;
        iptables->proxy_active = squid_active;
        iptables->mode = fw_mode;
        iptables->configuration = config;
        iptables->ts_enabled = ts_enabled;

        squid = programs.squid();
        squid->state = squid_active;
        squid->antivirus_state = antivirus;
        // iptables sends the LAN's web traffic to the proxy while it is on:
        // a proxy that does not run would leave the LAN without the web.
        if (squid->state) {
            if (!squid->start()) throw ErrorText("m_firewall", "SQUID START FAILED");
        } else {
            squid->stop();
        }

        if (!active_rules || active_rules->empty()) {
            log.debug("Active rules are not exist", kDefiner);
        } else {
            log.debug("Active rules are exist", kDefiner);
            for (RuleRecord& record : *active_rules) {
                if (auto* rule = std::get_if<FirewallRule>(&record); rule != nullptr && proxy_rule(*rule))
                    squid->rules.push_back(std::move(*rule));
                else
                    iptables->rules.push_back(std::move(record));
            }
        }

        if (squid_active) {
            squid->configuration = config;
            squid->configure_proxy_helper_db();
            log.debug("Configured squid proxy helper db", kDefiner);
            // The rule helper rereads the helper data on USR2.
            for (const auto& copy : shared::signal_running_copies(kRuleAcl, SIGUSR2, signal_timeout)) {
                if (copy.sent) {
                    log.debug("Signal USR2 was sent to pid: " + copy.line, kDefiner);
                    continue;
                }
                // kill(2) writes nothing: the output is empty.
                log.error("Signal USR2 was not sent to pid: " + copy.line + " output: " + " error " + copy.reason,
                          kDefiner);
            }
        } else {
            log.debug("Squid service is not active", kDefiner);
        }

        if (squid_active && proxy) {
            squid->active_route_rules = tasks::taskhub::send_event_and_wait(
                {.event = "route.get_active_rules", .parent = &kwargs},
                wait_until(deadline, subtask_timeout, "route.get_active_rules"));
            squid->generate_configuration(network_information);
            squid_written = true;
            log.info("Squid generated configuration successfully", kDefiner);
        }

        iptables->generate_configuration();
        iptables_written = true;
        log.info("IP tables generated configuration successfully", kDefiner);
        if (!iptables->set_static_ruleset()) throw ErrorText("m_firewall", "IPTABLES STATIC RULES FAILED");
        log.info("IP tables static ruleset setted successfully", kDefiner);
        if (!iptables->apply_config()) throw ErrorText("m_firewall", "IPTABLES APPLY FAILED");
        log.info("IP tables configuration applied successfully", kDefiner);

        if (proxy && squid_active) {
            // A file squid refuses raises and is put back by the apply
            // itself; an answer, true or false, follows a reload of the new file.
            const bool applied = squid->apply_config();
            squid_loaded = true;
            if (!applied) throw ErrorText("m_firewall", "SQUID APPLY FAILED");
            log.info("Squid configuration applied successfully", kDefiner);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Each restore on its own: one that fails is reported and the others
        // still run, and the caller gets the error that stopped the rebuild.
        const auto put_back = [this](const char* what, auto& program) {
            try {
                program->restore();
            } catch (...) {
                log.error(std::string("Restoring the ") + what +
                              " configuration failed. Err: " + error_text(std::current_exception()),
                          kDefiner);
            }
        };
        if (squid_written) {
            put_back("proxy", squid);
            if (squid_loaded) {
                try {
                    squid->reload();
                } catch (...) {
                    log.error("Reloading the restored proxy configuration failed. Err: " +
                                  error_text(std::current_exception()),
                              kDefiner);
                }
            }
        }
        if (iptables_written) put_back("iptables", iptables);
        if (ipset_written) {
            put_back("ipset", ipset);
            tell_ssl_helper(signal_timeout);
        }
        // The iptables restore reloaded the static base set, which empties
        // the connector chains: the connector tunnels put their rules back.
        // Sent without waiting, from a copy, so the caller's record keeps
        // the event it answers for.
        if (iptables_written) {
            try {
                json parent = kwargs;
                const json record = tasks::taskevents::generate_event_data(
                    {.event = "system.update_connector_tunnel", .parent = &parent});
                platform::taskq::SendOptions send;
                send.task_id = record.at("id").get<std::string>();
                tasks::taskhub::executer().send_task(record.at("event").get<std::string>(), record, send);
            } catch (...) {
                log.error("The connector tunnel update was not sent. Err: " + error_text(std::current_exception()),
                          kDefiner);
            }
        }
        log.error("Error occured while recreate rules. Err: " + error_text(error), kDefiner);
        std::rethrow_exception(error);
    }

    // Traffic shaping and routing come last and undo nothing of the above: a
    // script that fails has put back its own previous state, and the address
    // sets, iptables and the proxy stay as this rebuild applied them. The
    // rebuild still fails then, naming what was not applied.
    std::exception_ptr shaping_error;
    try {
        rebuild_qos_and_routes(kwargs, internal, !internal, deadline);
        log.info("QOS and routes applied successfully", kDefiner);
    } catch (...) {
        shaping_error = std::current_exception();
    }

    // The rules in force name no set of a user, group or tag that left; a
    // failure here costs nothing of the rebuild.
    try {
        ipset->destroy_stale_sets();
    } catch (const std::exception& failure) {
        log.error(std::string("Stale address sets were not destroyed: ") + failure.what(), kDefiner);
    }

    // Sent without waiting: the connector tunnels follow the new addresses.
    const json record = tasks::taskevents::generate_event_data(
        {.event = "system.update_connector_tunnel", .parent = &kwargs});
    platform::taskq::SendOptions send;
    send.task_id = record.at("id").get<std::string>();
    tasks::taskhub::executer().send_task(record.at("event").get<std::string>(), record, send);
    if (shaping_error) {
        log.error("Error occured while recreate rules. Err: " + error_text(shaping_error), kDefiner);
        std::rethrow_exception(shaping_error);
    }
    return true;
}

void Firewall::rebuild_qos_and_routes(json& kwargs, bool internal, bool route_rules_fetched,
                                      std::optional<Deadline> deadline) {
    std::vector<const char*> names;
    if (!internal && !route_rules_fetched) names.push_back("route.request_rules");
    if (!internal) names.push_back("qos.request_rules");
    for (const char* name : {"qos.flush_current_ruleset", "route.flush_current_ruleset",
                             "route.recreate_rules", "qos.recreate_rules"})
        names.push_back(name);
    // Each one waited for before the next goes; its result, false included,
    // is not looked at. One that fails (or is not sent for lack of time)
    // stops none of the others: a failed routing step must not leave the
    // shaping rules flushed.
    std::string failures;
    for (const char* name : names) {
        try {
            tasks::taskhub::send_event_and_wait({.event = name, .parent = &kwargs},
                                                wait_until(deadline, subtask_timeout, name));
        } catch (...) {
            failures += std::string(failures.empty() ? "" : "; ") + name + ": " +
                        error_text(std::current_exception());
        }
    }
    if (!failures.empty())
        throw std::runtime_error(
            "The firewall rules are in force; traffic shaping and routing were not fully applied: " + failures);
}

bool Firewall::recreate_ipset() {
    // Lives until the restore below has ended: it holds the address sets'
    // file lock from its generation on.
    std::unique_ptr<IpsetProgram> ipset;
    // Put back only once its file was written (see recreate_rules).
    bool written = false;
    try {
        json configuration = get_active_users();
        const json network_information = _get_network_information();
        for (const auto& [key, value] : network_information.items()) configuration[key] = value;
        ipset = programs.ipset();
        ipset->configuration = std::move(configuration);
        ipset->generate_configuration();
        written = true;
        // It answers true or raises.
        ipset->apply_config();
        tell_ssl_helper(signal_timeout);
        return true;
    } catch (const std::exception& error) {
        log.exception(error, kIpsetDefiner);
        if (written) {
            ipset->restore();
            tell_ssl_helper(signal_timeout);
        }
        return false;
    }
}

}  // namespace library::firewall::firewall
