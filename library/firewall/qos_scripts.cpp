// The QoS cycle: the values the scripts take, rendering, backups, the apply
// with its rollback, and the cycle that ties them to the rule selection and
// the flush task.

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/firewall/helpers/set_names.hpp"
#include "library/firewall/qos.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"
#include "platform/value_checks.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::qos {
namespace {

using library::helper::logger::text_form;
using library::helper::settings::Paths;
using platform::json_text::compact;
using platform::json_text::truthy;
using platform::process::shell_quote;

// Carries a QoS cycle from the selected rules to running scripts. The selection is stored in
// `rules`, the scripts in force are copied aside, both templates are rendered, a sub-task flushes
// the old rules, and then marking and shaping run in that order. When either run fails, both new
// scripts are kept as failure copies and the backups take their place. This depends on the backup
// coming before the write, which replaces the very files the backups are copied from. The value
// checks serve the selection, which drops a rule before its values can reach a template.
constexpr const char* kCycle = "qos.recreate_rules";
constexpr const char* kApply = "qos.apply";
// The scripts are started by their own path, which needs the execute bit; only the owner may write
// them.
constexpr mode_t kScriptMode = 0755;

bool is_empty(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool is_ipv4_network(const json& value) {
    return platform::checks::is_network(value, false, 4);
}

// An id the scripts carry but do not read (an application, the id of an end
// without a type): nothing, a whole number, or a plain word.
bool is_plain_id(const json& value) {
    // Empty text is settled here, which is what lets text[0] be read below.
    if (is_empty(value) || value.is_number_integer()) return true;
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // A leading letter or digit keeps the id from looking like an option: "web:7" passes, "-j" and
    // "a b" do not. The cast is needed because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(text[0])) &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '/' || c == '-';
           });
}

std::optional<std::string> end_problem(const char* end, const json& type, const json& id) {
    const std::string where = std::string(end) + " ";
    // A device end must have been rewritten to "ip" by now, or it falls through to the unknown
    // type. A network destination still has its type but already holds an address.
    if (type == "ip" || type == "network") {
        if (!is_ipv4_network(id)) return where + "id " + compact(id) + " is no IPv4 address or network";
    } else if (type == "interface") {
        if (!id.is_string() || !library::helper::helper::is_interface_name(id.get_ref<const std::string&>()))
            return where + "id " + compact(id) + " is no interface name";
    } else if (type == "user" || type == "group") {
        if (!helpers::sets::set_id(type.get_ref<const std::string&>(), id))
            return where + "id " + compact(id) + " is no user or group id";
    } else if (is_empty(type) || type == "application") {
        if (!is_plain_id(id)) return where + "id " + compact(id) + " is no plain id";
    } else {
        return where + "type " + compact(type) + " is not known";
    }
    return std::nullopt;
}

// Takes whole numbers from 0 up, so 1.5, -1 and the text "100" are refused.
bool is_count(const json& value, bool may_be_empty) {
    if (may_be_empty && is_empty(value)) return true;
    return value.is_number_integer() && value.get<long long>() >= 0;
}

bool is_unit(const json& value, bool may_be_empty) {
    if (may_be_empty && is_empty(value)) return true;
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [given, kept] : helpers::rules::rate_map)
        if (text == given || text == kept) return true;
    return false;
}

bool is_regular(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// A marking script's run went through also when iptables complained only
// about a line without a command.
bool marking_ran(const library::helper::helper::ShellProcess& run) {
    return run.successful || (run.error && run.error->find("no command specified") != std::string::npos);
}

}  // namespace

// Gives the first problem found. Fields are read with a null default, so an absent field is judged
// like a null one: fatal for limit_rx, accepted for ceil_rx.
std::optional<std::string> script_value_problem(const json& rule) {
    if (auto problem =
            end_problem("source", rule.value("source_type", json()), rule.value("source_id", json())))
        return problem;
    if (auto problem = end_problem("destination", rule.value("destination_type", json()),
                                   rule.value("destination_id", json())))
        return problem;
    const json priority = rule.value("priority", json());
    if (!priority.is_number_integer() || priority.get<long long>() < 2 || priority.get<long long>() > 4)
        return "priority " + compact(priority) + " is not 2, 3 or 4";
    for (const char* name : {"limit_rx", "limit_tx"})
        if (!is_count(rule.value(name, json()), false))
            return std::string(name) + " " + compact(rule.value(name, json())) + " is no rate";
    for (const char* name : {"ceil_rx", "ceil_tx", "burst_rx", "burst_tx"})
        if (!is_count(rule.value(name, json()), true))
            return std::string(name) + " " + compact(rule.value(name, json())) + " is no rate";
    if (!is_unit(rule.value("limit_unit", json()), false)) return "limit_unit is no rate unit";
    for (const char* name : {"ceil_unit", "burst_unit"})
        if (!is_unit(rule.value(name, json()), true)) return std::string(name) + " is no rate unit";
    const json sub_class = rule.value("sub_class_id", json());
    // An empty number passes, because get_active_rules assigns one only after this check.
    if (truthy(sub_class)) {
        if (!sub_class.is_number_integer() || sub_class.get<long long>() < 1 ||
            sub_class.get<long long>() > 0xFFFF)
            return "sub-class " + compact(sub_class) + " is not 1 to 65535";
        // The number is decimal here and hex in tc: 16 is 0x10 and refused, while a rule may own
        // decimal 10.
        if (sub_class.get<long long>() == uplink_default_class)
            return "sub-class 16 is the uplinks' default class";
    }
    return std::nullopt;
}

Scripts render_scripts(const std::filesystem::path& folder, std::string_view marking_template,
                       std::string_view shaping_template, const json& data) {
    platform::templates::Options options;
    options.filters["sh"] = [](const std::string& text) { return shell_quote(text); };
    // Both templates are located before either is rendered, and nothing is written here, so a
    // throw leaves the scripts on disk alone.
    const auto marking_file = platform::templates::find(folder, marking_template);
    const auto shaping_file = platform::templates::find(folder, shaping_template);
    // Each template gets a copy of its own, made only of JSON values.
    const json marking_data = json::parse(platform::json_text::compact(data));
    const json shaping_data = json::parse(platform::json_text::compact(data));
    Scripts scripts;
    scripts.marking = platform::templates::render_file(marking_file, marking_data, options);
    scripts.shaping = platform::templates::render_file(shaping_file, shaping_data, options);
    return scripts;
}

QOS::QOS()
    : tc_config_path(Paths::System::qos_tc),
      tc_backup_config_path(Paths::System::tc_qos_backup),
      tc_template_name("qos_tc.rules.template") {
    name = "qos";
    json_config_path = std::string(Paths::System::qos_json);
    config_path = std::string(Paths::System::qos);
    backup_config_path = std::string(Paths::System::iptables_qos_backup);
    template_name = "qos.rules.template";
    flush_script = std::string(Paths::Scripts::qos_rules_flush);
}

bool QOS::recreate_rules(json& kwargs) {
    // A throw here or in the rendering ends the cycle before the flush, so the rules in force
    // stay.
    rules = get_active_rules(kwargs);
    log.debug("active rules: " + text_form(rules), kCycle);
    // The scripts in force are what a failed apply goes back to.
    backup();
    write_configuration();
    log.info("qos configurations has been written inside the /tmp folder", kCycle);

    // Waits for the flush, up to subtask_seconds, so that it does not remove the rules applied
    // next. Its outcome is not looked at: the apply follows either way.
    tasks::taskhub::send_event_and_wait({.event = "qos.flush_current_ruleset", .parent = &kwargs},
                                        subtask_seconds);
    log.info("Flushed current qos rules", kCycle);

    const bool status = apply_config();
    log.info("Applied qos configurations", kCycle);
    return status;
}

bool QOS::apply_config() {
    failed_script.reset();
    const std::string& marking = *config_path;
    // Without a marking script nothing has been run, so there is nothing to roll back.
    if (!is_regular(marking)) {
        failed_script = marking;
        return false;
    }
    auto run = helper.run_process(shell_quote(marking), script_timeout);
    std::string failed = marking;
    const bool marking_ok = marking_ran(run);
    if (marking_ok) {
        // Recorded before the shaping runs, since the marking rules are in force whatever tc does
        // next.
        helpers::files::note_in_force(marking);
        // Overwrites `run`, so the error logged below belongs to the script that failed.
        run = helper.run_process(shell_quote(tc_config_path), script_timeout);
        if (run.successful) return true;
        failed = tc_config_path;
    }
    // Either script failed: both new scripts are kept aside and both backups
    // go back, so marking and shaping stay of one configuration. Without a
    // backup nothing of the failed configuration may stay half in force: the
    // flush removes it.
    failed_script = failed;
    log.error(run.error ? json(*run.error) : json(nullptr), kApply);
    const auto copy_error = helpers::files::keep_failed_and_restore(
        {{marking, fail_copy}, {tc_config_path, tc_fail_copy}}, [this] {
            // restore returns false only when the marking backup could not be put back; the flush
            // takes over then.
            if (!restore()) flush_current_ruleset();
        });
    if (copy_error) std::rethrow_exception(copy_error);
    return false;
}

void QOS::write_configuration() {
    // Both are rendered before either file is touched.
    const Scripts scripts = render_scripts(assets_path, *template_name, tc_template_name, rules);
    platform::apply::replace_file(*config_path, scripts.marking, kScriptMode);
    platform::apply::replace_file(tc_config_path, scripts.shaping, kScriptMode);
}

// The results of both copies are dropped, so a first cycle without scripts in force can go on;
// restore finds out whether there is a marking backup.
bool QOS::backup() {
    helpers::files::backup_copy(*config_path, *backup_config_path);
    helpers::files::backup_copy(tc_config_path, tc_backup_config_path);
    return true;
}

// Does not select: it renders `rules` as they stand, and neither flushes nor applies.
void QOS::generate_configuration() {
    backup();
    write_configuration();
}

bool QOS::restore() {
    // The marking backup decides: without it the method returns before the shaping script is
    // replaced or either script is run.
    if (!helpers::files::backup_copy(*backup_config_path, *config_path)) return false;
    if (helpers::files::backup_copy(tc_backup_config_path, tc_config_path))
        helper.run_process(shell_quote(tc_config_path), script_timeout);
    if (marking_ran(helper.run_process(shell_quote(*config_path), script_timeout)))
        helpers::files::note_in_force(*config_path);
    // True says that the marking backup was put back, not that the scripts ran through.
    return true;
}

bool QOS::flush_current_ruleset() {
    const bool flushed = PolicyRules::flush_current_ruleset();
    // Noted only after success: after a failed flush the old rules may still be in force.
    if (flushed) helpers::files::note_flushed(*config_path);
    return flushed;
}

}  // namespace library::firewall::qos
