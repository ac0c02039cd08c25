// The iptables manager's rule file put in force: the generation (backup,
// template data, rendered file), the static base rule set with the file over
// it, and the rollback to the file that was in force before.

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
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::iptables {

namespace fs = std::filesystem;
using library::helper::settings::Paths;

namespace {

constexpr const char* kKafkaSettings = "/etc/vesk/kafka_settings.json";
constexpr const char* kFailedCopy = "/tmp/iptables.fail";

// The edges' rules of the generation in force: a rollback to the generation
// before hands that one to the edges again.
constexpr const char* kEdgeRulesInForce = "/etc/vesk/iptables.edge_rules.json";

std::optional<json> edge_rules_in_force() {
    std::error_code missing;
    if (!fs::is_regular_file(fs::symlink_status(kEdgeRulesInForce, missing))) return std::nullopt;
    try {
        json rules = json::parse(library::firewall::helpers::files::read_whole(kEdgeRulesInForce));
        if (rules.is_object()) return rules;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string load_command(std::string_view program, std::string_view options, std::string_view file) {
    return std::string(program) + " " + std::string(options) + " < " + platform::process::shell_quote(file);
}

}  // namespace

bool Iptables::backup() {
    library::firewall::helpers::files::backup_copy(std::string(Paths::System::iptables),
                                                   std::string(Paths::System::iptables_backup));
    return true;
}

void Iptables::generate_configuration() {
    // A new generation: what an earlier one of this object handed to the
    // edges is no longer what a rollback of this one goes back to.
    edges_handed_off_ = false;
    edges_before_.reset();
    backup();
    if (configuration.is_null() || !configuration.contains("Devices"))
        throw std::runtime_error("the firewall configuration holds no Devices");
    json rules_dictionary;
    json data = template_data(rules_dictionary);
    // Handed to the edges once this generation is in force (apply_config).
    edge_rules_ = std::move(rules_dictionary);

    const json settings = json::parse(library::firewall::helpers::files::read_whole(kKafkaSettings));
    data["cloud_communication_info"] =
        cloud_communication_info(settings.at("consumer").at("config").at("bootstrap.servers"));
    if (!ts_enabled) throw std::runtime_error("ts_enabled is not set");
    data["ts_enabled"] = *ts_enabled;
    log.debug("iptables template data: " + data.dump(), "dev-debug");
    write_configuration(data);
}

bool Iptables::set_static_ruleset() {
    std::string_view file;
    if (ips_active && proxy_active)
        file = Paths::Scripts::all_static_firewall_rules;
    else if (!ips_active && !proxy_active)
        file = Paths::Scripts::basic_static_firewall_rules;
    else if (proxy_active)
        file = Paths::Scripts::noips_static_firewall_rules;
    else
        file = Paths::Scripts::no_proxy_static_firewall_rules;
    const auto result =
        library::helper::helper::Helper::run_process(load_command("iptables-restore", "-w", file));
    if (!result.successful) {
        log.error(result.error.value_or(""), "STATIC RULESET ERROR");
        return false;
    }
    return set_ipv6_ruleset();
}

bool Iptables::set_ipv6_ruleset() {
    // A kernel without IPv6 has nothing to guard.
    std::error_code missing;
    if (!fs::exists("/proc/net/if_inet6", missing)) return true;
    const auto result = library::helper::helper::Helper::run_process(
        load_command("ip6tables-restore", "-w", Paths::Scripts::ipv6_static_firewall_rules));
    if (result.successful) return true;
    log.error(result.error.value_or(""), "STATIC RULESET ERROR");
    return false;
}

bool Iptables::apply_config() {
    const std::string file(Paths::System::iptables);
    std::error_code missing;
    if (!fs::exists(file, missing)) return false;
    const auto result = library::helper::helper::Helper::run_process(
        load_command("/usr/sbin/iptables-restore", "-n -w", file));
    if (result.successful) {
        // The edges follow the generation now in force, never one that is
        // rolled back; the one they had is kept for a rollback.
        if (edge_rules_) {
            edges_before_ = edge_rules_in_force();
            edges_handed_off_ = true;
            keep_edge_rules(*edge_rules_);
            update_edge_rules(*edge_rules_);
            edge_rules_.reset();
        }
        return true;
    }
    const std::string error = result.error.value_or("");
    log.error(error, "iptables.apply");
    // The rejected rule file is kept as /tmp/iptables.fail, never written
    // through a link put in its place: the folder is writable by everyone.
    const auto copy_error = library::firewall::helpers::files::keep_failed_and_restore(
        {{file, kFailedCopy}}, [this] { restore(); }, 0600);
    if (copy_error) {
        try {
            std::rethrow_exception(copy_error);
        } catch (const std::exception& failure) {
            log.error(std::string("the rejected file was not kept: ") + failure.what(), "iptables.apply");
        }
    }
    throw library::helper::errors::ErrorText("l_iptable001", error);
}

bool Iptables::restore() {
    const std::string backup_file(Paths::System::iptables_backup);
    const std::string file(Paths::System::iptables);
    std::error_code missing;
    if (!fs::exists(backup_file, missing)) return false;
    library::firewall::helpers::files::backup_copy(backup_file, file);
    // The rule file still goes over what the base layer left when that
    // failed, but the answer says the rules in force are not whole.
    const bool base_loaded = set_static_ruleset();
    const auto result = library::helper::helper::Helper::run_process(
        load_command("/usr/sbin/iptables-restore", "-n -w", file));
    if (result.successful) {
        // The edges got this object's generation: they go back with the node.
        if (edges_handed_off_ && edges_before_) {
            keep_edge_rules(*edges_before_);
            update_edge_rules(*edges_before_);
        } else if (edges_handed_off_) {
            log.error(
                "The edges keep the rules of the generation rolled back: the rules of the one before "
                "are not known",
                "iptables.restore");
        }
        edges_handed_off_ = false;
        return base_loaded;
    }
    log.error(result.error.value_or(""), "iptables.restore");
    return false;
}

void Iptables::keep_edge_rules(const json& rules_dictionary) const {
    try {
        platform::apply::replace_file(kEdgeRulesInForce, platform::json_text::compact(rules_dictionary),
                                      0600);
    } catch (const std::exception& error) {
        log.error(std::string("The edges' rules in force were not kept: ") + error.what(), "iptables.apply");
    }
}

}  // namespace library::firewall::iptables
