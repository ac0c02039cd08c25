#pragma once
// The node's antivirus: the settings the cloud keeps for the site (the
// largest file that is scanned and the whitelisted file types), and the
// control of the ClamAV daemon and of c-icap's squidclamav service that
// scans proxied downloads.
//
// `Antivirus` holds the settings: the stored size (JSON document `clamav`,
// member `max_fs`, in the key-value pool `config`) read when it is built, the
// fetch from the site configuration, the whitelist file and the store.
// `Clamav` is the control object: the squidclamav configuration file and its
// backup, and start/stop/restart/reload of the daemon under the key-value
// lock "antivirus_lock", which every process that drives the daemon shares.
//
// Values from the cloud that reach squidclamav.conf or the whitelist file are
// checked first: the size must be a whole number (or a text of its digits),
// each whitelist entry a text without control characters.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "platform/redis_lock.hpp"

namespace library::firewall::antivirus {

using json = nlohmann::ordered_json;

// A settings value that cannot be used: a stored size that is no whole
// number, or a cloud section whose size or whitelist would change the meaning
// of the configuration file.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The size in kilobytes for a size in megabytes as stored: its whole-number
// value times 1024 when it is set (not null, not 0, not ""), else 500000.
// A text must be digits ("0" counts as set); anything else SettingsError.
long long max_file_size_of(const json& max_size_in_kb);

class Antivirus {
public:
    // Reads the stored size from the key-value store (errors pass on).
    Antivirus();

    // Fetches the site's antivirus section from the cloud, keeps it on this
    // object, rewrites the whitelist file (when the section has entries) and
    // has the task "antivirus.save_settings" store the size, which it hands
    // over in the task's payload data as `max_size_in_kb`. `kwargs` is the
    // calling task's event record (the parent of the save's record). Returns
    // false when the cloud had no answer, else the save task's result.
    json request_antivirus_options(json& kwargs);
    // Stores `max_size_in_kb` (the given size, else this object's) as the
    // document `clamav` and in the environment variable
    // VESK_AV_max_file_size; true.
    bool save_settings(const std::optional<json>& max_size_in_kb = std::nullopt);

    // The fields in their order, as the squidclamav template sees them.
    json fields() const;

    json max_size_in_kb;               // megabytes, as stored or fetched; null when none
    long long max_file_size = 500000;  // kilobytes, computed when built
    std::string settings_file = "/tmp/VESK_CONFIG/antivirus_settings";
    json file_types = json::array();

    // How long the fetch waits for the save task (and lets it wait queued).
    double save_wait_seconds = 300;
};

class Clamav {
public:
    static constexpr const char* lock_name = "antivirus_lock";
    static constexpr std::chrono::seconds lock_expiry{30};
    static constexpr std::chrono::seconds lock_wait{30};
    static constexpr const char* icap_control_file = "/var/run/c-icap/c-icap.ctl";

    // Builds the collaborators; nothing is started or stopped.
    Clamav();

    // The parsed settings file, or an empty map (logged) when it is missing
    // or no JSON. Opening errors pass on.
    json get_settings();
    // The setting `active` (true when the settings are empty or lack it); a
    // text is decoded as JSON, and one that is no JSON throws.
    json is_enabled();
    // Whether the unit clamav-daemon is active; a check that times out is false.
    bool is_running();

    // Service control under the lock. true: the daemon is as wanted or the
    // command succeeded; false: the command failed (logged); nothing: the
    // lock was not obtained in its wait, or an error was caught (logged).
    std::optional<bool> start();
    std::optional<bool> stop();
    std::optional<bool> restart();
    std::optional<bool> reload();
    // Restarts an enabled daemon that is not running, stops a disabled one
    // that runs; true when nothing had to change. The name is not used.
    std::optional<bool> check_service(const std::string& service_name);

    // Backs up the file in force, then writes a new one.
    void generate_configuration();
    // Renders squidclamav.conf from the template and the settings (the size
    // as stored now, the whitelist of this object or else of its file) and
    // puts it in force in one step. Errors pass on; the file in force is
    // touched only once the rendering succeeded.
    void write_configuration();
    static bool backup();
    static bool restore();

    // Custom signatures. A signature record carries `category` and `type`
    // (the rule file "{category}.{type}" directly in `rules_dir`) and `rule`.
    // A missing category or type raises l_antivirus002, a missing rule (or a
    // text rule of more than one line) l_antivirus003. A category or type
    // that would not name a file directly in the folder, or that names one
    // of the mirror's own databases, names a file that cannot exist.
    //
    // Writes the rule (kind "cbc": the base64-decoded bytecode, replacing the
    // category's file; else one line, unless a line already holds it as a
    // whole word). File errors of the text kinds are logged and false; those
    // of "cbc" raise. The folder is the engine user's: a link in it is never
    // followed, it counts as a file that cannot be read or written.
    bool add_signature(const json& signature_dict);
    // Drops every line holding the rule text ("cbc": the whole file). True
    // when the file is missing; false (logged) when no line holds the rule as
    // a whole word or the file cannot be rewritten.
    bool remove_signature(const json& signature_dict);
    // Reads the cloud's signature list page by page (from `query_endpoint`,
    // a link of the configuration service, or from the first page, of one
    // `category` when given), hands every entry to the task
    // clamav.add_signature and ends with the task clamav.reload, whose result
    // it returns; false instead when an entry was refused or not written
    // (logged, the others still added). true when a page has no entries,
    // false when the first page carries no `entries` list at all (nothing is
    // then known of the signatures); false when a page reached by a link
    // fails; a first page that fails
    // sets AV_UPDATE_FAILED, still reloads and answers false.
    json rebuild_signatures(json& kwargs, const std::optional<std::string>& query_endpoint = std::nullopt,
                            const json& category = nullptr);
    // Brings the mirror's databases into `rules_dir` (rsync over ssh), and
    // when files came, gives the folder to clamav and waits for the task
    // clamav.reload: its result; true when nothing came; false when the
    // transfer or the reload failed (logged).
    json update_signatures(json& kwargs);

    // Set by every service operation: whether it ran nothing because another
    // holder kept the lock for the whole wait (its result is then empty).
    bool lock_missed = false;
    // Where the custom rule files and the mirror's databases lie (ends with
    // a separator), the mirror's settings file, and how long a sub-task may
    // wait queued and be waited for.
    std::string rules_dir{helper::settings::Paths::System::antivirus_rules_dir};
    std::string mirror_settings_file{helper::settings::Paths::System::signature_mirror};
    double subtask_seconds = 300;

    // Tells c-icap to read the squidclamav configuration again by writing
    // "squidclamav:cfgreload" into its control FIFO. Never blocks and never
    // creates, truncates or follows anything: a control file that is missing,
    // no FIFO, or without a reader ends the step at once.
    static void reload_icap(const std::string& control_file = icap_control_file);

    helper::logger::Log log;
    std::string log_definer = "Antivirus";
    Antivirus configuration;
    helper::api::Cloud cloud;
    database::kvlink::RedisClient config_kvlink;
    std::string settings_file;
    database::kvlink::RedisClient default_kvlink;
    platform::redis::Lock service_lock;

private:
    template <typename Steps>
    std::optional<bool> under_lock(const char* error_prefix, Steps steps);
    bool run_service_command(const std::string& command, double timeout, const char* failure_definer,
                             bool log_output);
    json template_data() const;
    json send_reload(json& kwargs);
};

}  // namespace library::firewall::antivirus
