#pragma once
// The node's handle on its intrusion-prevention engine, the systemd unit
// `suricata`:
//
// - the settings file with the enable switch (`active`), the running check,
//   and start, stop, restart and reload of the engine, serialised across every
//   process of the node by the key-value lock "ips_lock" (Redis database 0);
// - the watchdog hook `check_service`, which brings the engine in line with
//   the enable switch, and the restart of the alert relay;
// - the engine's configuration: rendered from the rule files of the rule
//   folder and the node's home networks, backed up before it is replaced,
//   checked with the engine's own test mode, rolled back when it fails;
// - the per-category rule files, their rebuild from the cloud's signature
//   list, and the main rule set from the signature mirror.
//
// Every process builds IPS objects of its own: the task worker, the service
// watchdog and the control program `vesk_gardal`. The lock is the only state
// they share besides the files and the engine itself.
//
// Locked operations (`start`, `stop`, `reload`) answer true (the engine is as
// wanted, or the command succeeded), false (the command failed; logged) or
// nothing. Nothing has two causes that callers may want to tell apart:
// another process held the lock for the whole wait (then
// `lock_held_elsewhere()` is true, and nothing ran or was logged), or an error
// was raised and logged.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"
#include "platform/redis_lock.hpp"

namespace library::ips::ips {

using json = nlohmann::ordered_json;

class IPS {
public:
    static constexpr const char* lock_name = "ips_lock";
    static constexpr std::chrono::seconds lock_expiry{30};
    static constexpr std::chrono::seconds lock_wait{30};

    // Files of the engine that are fixed, whatever the path table says.
    static constexpr const char* local_rules_file = "/var/lib/suricata/rules/local.rules";
    static constexpr const char* failed_configuration = "/tmp/suricata.failed";
    static constexpr const char* tested_configuration = "/etc/suricata/suricata.yaml";
    static constexpr const char* configuration_template = "suricata.yaml.template";
    // How long the engine's test of a configuration may take (a test can
    // shorten it).
    static inline double configuration_test_timeout = 60;

    // Builds the collaborators (cloud client, key-value clients, the lock),
    // creates the IPS data folder when it is missing and deletes the engine
    // package's daily rule-update cron job. The results of those two commands
    // are not looked at; a failure to build a collaborator raises.
    IPS();
    virtual ~IPS() = default;
    IPS(const IPS&) = delete;
    IPS& operator=(const IPS&) = delete;

    // --- settings and state

    // The settings file's JSON value, or an empty map (logged) when the file
    // is missing or holds no JSON. An error opening the file raises.
    json get_settings();
    // Whether the settings enable the engine: true when they are empty or lack
    // `active`; a text value is read as JSON ("true", "false"), and a text that
    // is no JSON raises json::parse_error.
    bool is_enabled();
    // Whether systemd reports the unit active; a check that times out is false.
    bool is_running();

    // --- service control (see the top of this file for the results)

    std::optional<bool> start();
    std::optional<bool> stop();
    // Stops a running engine, then starts it; each step takes the lock by
    // itself. True only when the stop (if one was needed) and the start both
    // succeeded.
    bool restart();
    // Makes a running engine read its rules again; starts a stopped one under
    // the same hold of the lock.
    std::optional<bool> reload();
    // The watchdog hook (the service name is not used): true when the engine
    // already is as the settings want it, else the result of restart (enabled,
    // not running) or stop (disabled, running). Errors of is_enabled pass on.
    virtual std::optional<bool> check_service(const std::string& service_name);
    // Restarts the IDS alert relay through the product command; true when it
    // succeeded. Logs nothing.
    static bool restart_logger();

    // Whether the last start, stop or reload of this object gave up because
    // another holder kept "ips_lock" for the whole wait.
    bool lock_held_elsewhere() const { return lock_held_elsewhere_; }

    // --- configuration

    // Adds the ".rules" files of the rule folder (other than "local.rules" and
    // "suricata.rules") to `rule_files`, each once, and returns the list.
    // Names stay listed after their file is gone. A folder that cannot be read
    // raises.
    std::vector<std::string> list_signature_files();
    // Renders the configuration from `rule_files` and `networks` and puts it
    // in force in one step; creates an empty "local.rules" (mode 0600) when
    // there is none. Nothing is touched when the rendering fails.
    void write_configuration();
    // backup, `networks` made unique, list_signature_files, write_configuration.
    void generate_configuration();
    // Adds the node's own address to `networks`, stops the engine, generates
    // the configuration, restarts the alert relay and, when that worked,
    // restarts the engine (its result); false with the engine stopped when
    // the relay did not restart. Without a route to the internet the node's
    // address is unknown: that raises before the engine is stopped.
    virtual bool remake_configuration();
    // Copies the configuration in force over the backup (when there is one);
    // always true.
    static bool backup();
    // Copies the backup over the configuration in force (when there is one).
    static void restore();
    // The engine's own check of the configuration file; a check that does not
    // end within configuration_test_timeout (60 s) fails.
    static bool test_configuation();
    // Tests the configuration in force. Passed: restarts the engine and
    // returns the restart's result. Failed: keeps the rejected file as
    // "/tmp/suricata.failed", puts the backup back, restarts the engine and
    // raises ErrorText l_ids_ips001.
    bool apply_config();

    // --- signature categories

    // Puts the record's `rule` into the file of its `category` (the rule
    // folder's "<category>.rules"), created when missing; true when the rule
    // is there afterwards, false (logged) when the file could not be read or
    // written. A rule already present (as a whole word, also behind a comment
    // sign) is not added again. Raises ErrorText l_ids_ips002 for a category
    // that is missing, empty, "null" or holds "/" or NUL, and l_ids_ips003 for
    // such a rule or one that holds a line break or NUL; a record that is no
    // map raises as well.
    bool add_signature(const json& signature_dict);
    // Takes every line holding the record's rule (commented copies too) out of
    // its category file, which is replaced in one step. True when there is no
    // such file or the rule was taken out; false (logged) when the rule is not
    // in the file or a file step failed. Raises as add_signature.
    bool remove_signature(const json& signature_dict);

    // --- signature rebuild and update

    // Walks the cloud's signature pages from `query_endpoint` (a full link of
    // the configuration service) or from the first page (of `category` when
    // given), adding every entry to its category file; an entry refused or
    // not written is skipped (logged). After the last page it clears
    // "IPS_UPDATE_FAILED" and "ips_update_link" and remakes the
    // configuration: its result, false when an entry was skipped. An empty
    // page ends the walk with true (false when an entry was skipped, and
    // when the first page of a walk without link carries no `entries` list,
    // which says nothing of the signatures). A
    // failure: false; when the walk began at a link or on a later page, the
    // link of the failed page stays stored; when the first page of a walk
    // without link fails, "IPS_UPDATE_FAILED" is set to 1 and the
    // configuration is remade only when that page added an entry. Pages are
    // requested for at most `page_walk_budget`.
    std::optional<bool> rebuild_signatures(const std::optional<std::string>& query_endpoint = std::nullopt,
                                           const std::optional<std::string>& category = std::nullopt);
    // Copies the signature mirror's set into the IPS data folder; when files
    // were transferred, writes the enabled community rules to "suricata.rules"
    // and reloads the engine (its result). True when nothing was transferred;
    // false (logged) when the transfer or the selection failed.
    std::optional<bool> update_signatures();
    // The community rules (with their line ends, in file order) whose sid is
    // the id of an enabled sign of the rule configuration; nothing (logged)
    // when either file is missing. Unreadable files, content that is no JSON
    // and a rule line without "sid:" raise.
    std::optional<std::vector<std::string>> filter_rules();

    // What the last rebuild_signatures did: whether its walk reached the last
    // page (or an empty one), whether the page of its first call failed (the
    // flag was set), whether the configuration was remade, whether the first
    // page carried an `entries` list, how many entries were added, and how
    // many were skipped and, of those, refused (the rest could not be
    // written).
    struct RebuildOutcome {
        bool completed = false;
        bool first_page_failed = false;
        bool remade = false;
        bool listed = false;
        int added = 0;
        int failed = 0;   // entries refused or not written
        int refused = 0;  // of those, the entries the node does not take (left out)
    };
    const RebuildOutcome& last_rebuild() const { return last_rebuild_; }

    // How long a rebuild may keep requesting pages, and the transfer's limit.
    std::chrono::seconds page_walk_budget{120};
    double transfer_timeout = 35;
    // The mirror's settings file (host).
    std::string mirror_settings_file;

    // --- attributes, in the order they are set

    helper::logger::Log log;
    std::string log_definer = "IPS";
    std::vector<std::string> rule_files;
    std::vector<std::string> networks;
    helper::api::Cloud cloud;
    int request_limit = 200;
    database::kvlink::RedisClient config_rc;
    std::string configuration_directory;
    std::string community_rules;
    std::string active_rules_file;
    std::string base_signature_directory;
    std::string ips_settings_file;
    // The connection of the lock only (pool `default`, database 0).
    database::kvlink::RedisClient lock_rc;
    // Replaceable, so that a test can shorten the wait.
    platform::redis::Lock service_lock;

private:
    template <typename Steps>
    std::optional<bool> under_lock(const std::string& error_text, bool with_error, Steps steps);
    bool start_unlocked();
    bool run_service_command(const std::string& command, const std::string& failure_definer);

    bool remake_after_rebuild();

    bool lock_held_elsewhere_ = false;
    RebuildOutcome last_rebuild_;
};

}  // namespace library::ips::ips
