// The route manager's settings, its files and its rebuild: the users and
// groups it reads, the script's apply and restore, and recreate_rules.

#include "library/firewall/route.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/process.hpp"
#include "platform/taskq/app.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::route {

namespace files = helpers::files;

using helpers::common::shared::DevicesLock;
using helpers::common::shared::is_own_regular_file;
using library::helper::settings::Paths;
using platform::process::shell_quote;

namespace {

// An empty variable counts as unset, so setting VESK_ROUTE_RULES_ENDPOINT to nothing still gives
// /qos.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

double env_seconds_or(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    // The whole text must be a number of at least 0: "120" gives 120 and "0" gives 0, while "300s"
    // stops at the s and "-5" is negative, so both give the fallback.
    return end && *end == '\0' && seconds >= 0 ? seconds : fallback;
}

// A script run counts as successful also when iptables complained only about
// a line without a command.
bool ran_well(const library::helper::helper::ShellProcess& run) {
    return run.successful || (run.error && run.error->find("no command specified") != std::string::npos);
}

// The error_code overload answers false for a path that cannot be examined instead of throwing.
bool is_regular_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string RouteSettings::rules_endpoint = env_or("VESK_ROUTE_RULES_ENDPOINT", "/qos");
double RouteSettings::quality_age = env_seconds_or("VESK_ROUTE_QUALITY_AGE", 300);
std::string RouteSettings::measuring_destination = env_or("VESK_ROUTE_MEASURE_DESTINATION", "1.1.1.1");

// `name` also titles the log lines: with "routes" a failed run is logged under routes.apply or
// routes.restore. The endpoint is copied here, so a later change of RouteSettings reaches only
// managers built after it.
Routes::Routes() : wan_quality_rc("wan_quality") {
    name = "routes";
    json_config_path = std::string(Paths::System::route_json);
    config_path = std::string(Paths::System::routes);
    backup_config_path = std::string(Paths::System::iptables_routes_backup);
    template_name = "route.rules.template";
    flush_script = std::string(Paths::Scripts::route_rules_flush);
    endpoint = RouteSettings::rules_endpoint;
}

json Routes::get_user_group(const LockWait& wait) {
    const std::string& path = helpers::common::shared::devices_path();
    if (!is_own_regular_file(path)) return json{{"users", json::array()}, {"groups", json::array()}};
    json configuration;
    {
        const auto sleep = wait.sleep ? wait.sleep : [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
        // The lock covers the read and the parse and is released at the end of this block, before
        // the members are picked.
        DevicesLock lock(wait.timeout, wait.poll, sleep);
        configuration = json::parse(helpers::common::shared::read_devices_file());
    }
    // A configuration that is no map yields end() here, so both lists come out empty; a member
    // that exists is passed on as it is, map or list.
    const auto member = [&](const char* key) {
        const auto found = configuration.is_object() ? configuration.find(key) : configuration.end();
        return found == configuration.end() ? json::array() : *found;
    };
    return json{{"users", member("Users")}, {"groups", member("Groups")}};
}

bool Routes::apply_config() {
    // Without a script nothing is run and nothing is rolled back.
    if (!is_regular_file(*config_path)) return false;
    const auto run = helper.run_process(shell_quote(*config_path), script_timeout);
    if (ran_well(run)) {
        files::note_in_force(*config_path);
        return true;
    }

    log.error(run.error ? json(*run.error) : json(nullptr), *name + ".apply");
    // A failure copy that cannot be kept must not cost the rollback.
    const auto copy_error =
        files::keep_failed_and_restore({{*config_path, "/tmp/" + *name + ".fail"}}, [this] { restore(); });
    // Thrown only after the rollback has been tried. Otherwise the answer is false even when
    // restore() worked, since it speaks of the new script.
    if (copy_error) std::rethrow_exception(copy_error);
    return false;
}

bool Routes::restore() {
    // The copy comes first, so config_path already holds the text that is run below and noted as
    // in force; if the copy fails, nothing is run.
    if (!files::backup_copy(*backup_config_path, *config_path)) return false;
    const auto run = helper.run_process(shell_quote(*backup_config_path), script_timeout);
    if (ran_well(run)) {
        files::note_in_force(*config_path);
        return true;
    }
    log.error(run.error ? json(*run.error) : json(nullptr), *name + ".restore");
    return false;
}

bool Routes::flush_current_ruleset() {
    const bool flushed = PolicyRules::flush_current_ruleset();
    if (flushed) files::note_flushed(*config_path);
    return flushed;
}

namespace {

// Sends the task `event` as a sub-task of `kwargs` and waits for its result.
json run_subtask(const char* event, json& kwargs, double wait) {
    return tasks::taskhub::send_event_and_wait({.event = event, .parent = &kwargs}, wait);
}

}  // namespace

bool Routes::recreate_rules(json& kwargs) {
    // The selection is stored in `rules`, where checked_rules() reads it while rendering. An
    // exception here leaves the script and the rules in force untouched.
    rules = run_subtask("route.get_active_rules", kwargs, task_wait);
    // The script in force becomes the backup, so that a failed apply puts
    // the routes that were in force back.
    files::backup_copy(*config_path, *backup_config_path);
    // Replaces the file at config_path, so the backup has to be taken before it. The flush waits
    // until the rendering is done: if that throws, the old routes have not been flushed.
    write_configuration();
    run_subtask("route.flush_current_ruleset", kwargs, task_wait);
    return apply_config();
}

}  // namespace library::firewall::route
