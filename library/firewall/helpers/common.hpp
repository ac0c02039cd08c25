#pragma once
// The base of the firewall, QoS and routing rule managers.
//
// A manager keeps one kind of policy on the host as an executable script
// rendered from a template; the base gives it its collaborators and the
// steps of a rule set's life (fetch the rule document, render, back up, run,
// put the backup back, flush). It also fetches the firewall dataset, groups
// the online devices by user and group, keeps the devices configuration
// (/tmp/VESK_CONFIG/devices, under its lock file) and publishes one record
// per active device address in the `active_device` key-value pool.
//
// The runtime configuration folder is shared with other programs of the
// node and lies in the world-writable /tmp: it is used only while it is a
// folder owned by root, and nothing in it is opened through a symbolic link.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/api.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "platform/apply.hpp"

namespace library::firewall::helpers::common {

using json = nlohmann::ordered_json;

// The runtime configuration folder exists but is no folder owned by root
// (a symbolic link, a file, another user's folder).
using ConfigFolderError = platform::apply::ForeignFolderError;

// The devices configuration's lock was not free within the wait.
class LockTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The devices configuration could not be parsed.
class DevicesFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value of the cloud's data that is not what it must be: an id text that
// is not a whole number, a list that is a map, a record without its `ip`.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PolicyRules {
public:
    // Builds the collaborators; an error while one is built (no cloud
    // credentials, an unknown pool) propagates.
    PolicyRules();
    virtual ~PolicyRules() = default;
    PolicyRules(const PolicyRules&) = delete;
    PolicyRules& operator=(const PolicyRules&) = delete;

    // Interface id -> that interface's network (text or null), for tunnels,
    // VLANs, bridges and uplinks.
    virtual std::map<long long, json> get_internal_networks();
    // Fetches the cloud's rule document into json_config_path when it is a
    // list; any other answer is logged and leaves the file as it was.
    virtual void request_rules();
    // The firewall dataset {rules, online, bypass, bypassall, tags}, or null
    // when the cloud gave no map. Rewrites the firewall rule file first.
    virtual json get_dataset();
    // The grouping map {users, groups, online, local, guest} of the online
    // devices; `response` itself for another type; null for no list.
    virtual json get_devices(const std::string& _type, const json& response, const json& bypass);
    // Refetches the dataset, rewrites the devices configuration and
    // publishes the active-device records.
    virtual void request_active_users();
    // One record {mac, user_id, group_id} per address of `active_devices`
    // (MAC -> address), looked up in `active_groups` (group id -> records).
    virtual void set_active_devices_to_redis(const json& active_devices, const json& active_groups);
    // (found, user id or null) of the first record whose `ip` is `ip_address`.
    virtual std::pair<bool, json> find_device_and_user_id(const json& devices_list, const json& ip_address);
    // The devices configuration, refetched first when it is missing.
    virtual json get_active_users();
    // Device MAC -> address, every row of the device table (the last row of
    // a MAC wins; rows without a MAC cannot be looked up and are left out).
    virtual json get_active_devices();
    virtual void write_configuration();
    virtual bool backup();
    virtual void generate_configuration();
    virtual bool apply_config();
    virtual bool restore();
    virtual bool flush_current_ruleset();

    library::helper::api::Cloud cloud;
    library::helper::logger::Log log;
    library::helper::helper::Helper helper;
    library::database::kvlink::RedisClient active_device_rc;
    std::string assets_path;
    std::optional<std::string> name;
    json rules = nullptr;
    // The configuration service's endpoint of the manager's rule document;
    // nothing: "/qos".
    std::optional<std::string> endpoint;
    std::optional<std::string> config_path;
    std::optional<std::string> backup_config_path;
    std::optional<std::string> json_config_path;
    std::optional<std::string> template_name;
    std::optional<std::string> flush_script;

    // Every run of a rule script (apply, restore, flush) ends after this.
    double script_timeout = 10;
    // The longest wait for the devices configuration's lock, and the wait
    // between two attempts (the sum of the waits counts, not the clock).
    double devices_lock_timeout = 30;
    double devices_lock_poll = 0.1;
    std::function<void(double seconds)> sleep;

protected:
    // (address, {mac, user_id, group_id}) of every address of
    // `active_devices`, in the order addresses first appear: what
    // set_active_devices_to_redis stores. ValueError for a group or user id
    // that is no whole number, or a group's record without an `ip`.
    std::vector<std::pair<json, json>> active_device_records(const json& active_devices,
                                                             const json& active_groups);
    // Tag name -> member addresses and networks, from the dataset's tag
    // objects and the candidate device records.
    virtual json _get_tags(const json& tags, const json& candidates);
    // The description of the node interface `id`: its local file, else the
    // cloud's answer (null when there is none).
    virtual json _interface_document(long long id);
};

// The Part's text conversion: a text holding a whole number in decimal
// (blanks around it allowed) becomes that integer, any other text raises
// ValueError, and a value that is not text is returned as it is.
json int_of_text(const json& value);

}  // namespace library::firewall::helpers::common
