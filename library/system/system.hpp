#pragma once
// The node's system-administration object: it keeps the site's settings
// files in step with the cloud, rebuilds the node's services by group after
// a settings change, applies the site's DNS host bindings, gives the log
// senders their upload intervals, records the controller roles the cloud
// reports (and answers, without an object, whether this node is the master
// or the active controller), powers the host off or restarts it, and
// refreshes the cloud service URLs and the log level.
//
// A System keeps no state between calls: every operation reads its files,
// the key-value store or the cloud when it runs, so a caller may keep one
// for its lifetime or build one per operation.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/firewall/firewall.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/system/settings.hpp"
#include "tasks/exceptions.hpp"

namespace library::system::system {

using json = nlohmann::ordered_json;

// A sub-task of the antivirus configuration failed during a rebuild. The
// rebuild still ran the steps after that block; this error reports the
// failure once they are done.
class RebuildError : public tasks::exceptions::TaskException {
public:
    RebuildError(std::string task, const std::string& reason);
    ~RebuildError() override;
    // The name of the task that failed.
    const std::string& task() const { return task_; }

private:
    std::string task_;
};

// The LAN address services as the rebuild and the DNS host bindings drive
// them (library.network.network by default; tests record the calls).
struct NetworkSteps {
    std::function<json()> fetch_dhcp_settings;
    std::function<std::pair<json, json>()> prepare_dhcp_dns_config;
    std::function<bool(const json&)> configure_dhcp;
    std::function<bool(const json&)> configure_dns;
};
NetworkSteps real_network_steps();

class System {
public:
    static constexpr const char* package_name = "vesk-control";
    static constexpr const char* update_marker = "/tmp/UPDATING_VESK";
    // Every awaited sub-task: expiry in the queue and wait, in seconds.
    static constexpr double subtask_timeout = 300;
    // The proxy's rule ACL helper, signalled after a log-level refresh.
    static constexpr const char* rule_acl_helper = "zelto-squid-external-rule-acl";

    // Builds the collaborators; reads, writes and sends nothing. An error
    // while one is built reaches the caller.
    System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // --- settings refresh
    // The site's settings document fetched and written into the per-program
    // settings files: the firewall manager's retrieve_settings, unchanged
    // (false when the fetch or a write failed; nothing is raised for that).
    bool get_settings();

    // --- rebuild by group
    // Runs the settings refresh as the sub-task `system.get_settings`, then
    // re-applies the services of `group` (compared letter for letter):
    //   nothing, "" or any value that tests false: everything below, in the
    //     order antivirus, network, log restart, firewall rebuild; the
    //     firewall rebuild's result;
    //   "log": the log services restarted ("vesk log restart &"); whether
    //     the command succeeded;
    //   "objcache", "firewall", "proxy": the firewall rebuild's result;
    //   "antivirus": the antivirus configuration, then the firewall rebuild;
    //     the firewall rebuild's result;
    //   "network": DHCP and DNS from the stored host bindings, then the DNS
    //     servers of the edge nodes; true when DHCP and DNS both succeeded;
    //   anything else: only the refresh; null.
    // Every sub-task is sent as a sub-task of `kwargs` (the calling task's
    // record, which each derivation updates), expires after 300 s and is
    // waited for up to 300 s. A failed refresh, firewall rebuild or network
    // step ends the call with its error; a refresh that answers anything but
    // true raises RebuildError before anything else runs. A failed antivirus sub-task ends
    // only the antivirus block: the later steps still run, then RebuildError
    // names the task.
    json rebuild(json& kwargs, const json& group = nullptr);

    // --- DNS host bindings and log intervals
    // The site's DNS host bindings fetched from the cloud, then DHCP and DNS
    // configured anew (both always run); true when both succeeded. Errors
    // of a step reach the caller.
    bool set_dns_hosts();
    // A log sender's upload interval in seconds from the log-interval
    // settings file: an integer above 1 as it is; a decimal text or a
    // fraction (cut toward zero) converted, when the result is at least 1.
    // Nothing, with one line in the worker log, when the file is missing,
    // not JSON, empty or no map, or the value cannot be converted; nothing
    // without a line for a value below those bounds. Only a file that exists
    // but cannot be opened raises.
    std::optional<long long> get_sleep_interval(const std::string& key) const;

    // --- node roles
    // The cloud's controller nodes ("/nodes" of the configuration service):
    // the answer is kept in the node-states file, the active node's id in
    // the key `active` and the roles {master, slaves} in the document `nodes`
    // (pool `node`), which is returned. Null, with nothing written, for an
    // empty answer. Every record's node id is converted before anything is
    // written, so a bad record leaves the file and both keys as they were.
    // A failed request raises (RequestError).
    json node_information();
    // Whether this node is the master, or the active controller, as the pool
    // `node` says; false when this node has no id.
    static bool is_master();
    static bool is_active();

    // --- software update
    // Upgrades the node software's package: pinned to `version` when it is
    // text that differs from the installed version (dpkg's, else the edge
    // edition's version file, else ""), otherwise to the newest version the
    // sources offer. `kernel` is accepted and changes nothing. First
    // `dpkg --configure -a` finishes what an earlier run left half-done;
    // then the package lists are refreshed and the package is downloaded
    // (`apt-get -d`), each within its time-out; then the install runs to its
    // end, however long dpkg takes: ending apt-get half-way leaves dpkg
    // interrupted and every later update failing. What the download and the
    // install wrote replaces the update log. True when the install
    // succeeded, false when the refresh, the download (or its time-out) or
    // the install failed.
    //
    // The update marker is held (exclusive flock, opened without following a
    // link) for the whole run and removed when it ends, whatever the way.
    // The programs that change dpkg's database hold the lock too, in a
    // session of their own that the task's time limit does not end, so a
    // run cut off leaves the marker locked until dpkg has ended. While
    // another live run holds it the call raises the error "system001"
    // (UPDATE ALREADY IN PROGRESS) and does nothing else; a marker that no
    // run holds (left by a run that was killed, or planted) is taken over.
    bool update(const json& version = nullptr, const json& kernel = false);
    // Time-outs of the list refresh and of the download, in seconds:
    // together they stay inside the update task's 300 s.
    double list_refresh_timeout = 60;
    double install_timeout = 220;
    // The edge edition's version file, read when dpkg knows no version.
    static constexpr const char* edition_version_file = "/opt/korvane.edge.setvesk/VERSION";

    // --- power, and the settings fetches
    // "shutdown -h now" / "shutdown -r now"; whether the command succeeded.
    bool shutdown();
    bool restart();
    // The cloud service URLs, or the log level, fetched anew (a failed fetch
    // raises), then, unless the event's payload data says `restart_services`
    // false, the node's services restarted in the background; after a
    // log-level fetch the running rule ACL helpers also get USR1. `kwargs`
    // is the task's event record; its `payload` must hold `data` (a map or
    // the JSON text of one), else the call fails before fetching.
    void fetch_service_urls(const json& kwargs);
    void fetch_log_settings(const json& kwargs);

    // The collaborators.
    std::string interval;  // the log-interval settings file
    library::helper::helper::Helper helper;
    library::helper::api::Cloud cloud;
    std::string package = package_name;
    library::firewall::firewall::Firewall firewall;
    library::database::kvlink::RedisClient node_rc;
    std::string in_progress_flag_path = update_marker;
    std::string update_log{library::helper::settings::Paths::Logs::Files::update_log};
    library::system::settings::Settings settings;

    NetworkSteps network = real_network_steps();
    // The process-id lines of the running rule ACL helpers.
    std::function<std::vector<std::string>()> find_rule_acl_helpers;

private:
    json wait_for_subtask(json& kwargs, const std::string& event,
                          const std::optional<json>& data = std::nullopt);
    // True when DHCP and DNS both succeeded.
    bool configure_lan_services();
    bool restart_log_services();
    void restart_services();
    void signal_rule_acl_helpers();
    std::string installed_version();
    bool install(const std::optional<std::string>& pinned, int marker);
};

}  // namespace library::system::system
