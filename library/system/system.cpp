// The system object: construction, the settings refresh, the log senders'
// intervals, the node roles, power, and the settings fetches.

#include "library/system/system.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "library/firewall/helpers/common_shared.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/payload.hpp"

namespace library::system::system {

namespace {

using library::helper::logger::Log;
using library::helper::settings::Paths;
using platform::json_text::truthy;

constexpr const char* kDefiner = "SystemLib";
// Marks only the records about USR1; the interval records of this file carry kDefiner.
constexpr const char* kSignalDefiner = "library.firewall.squid.configure_proxy_helper_db";
// Bound on the search for the rule ACL helpers.
constexpr double kSearchTimeout = 10;

Log worker_log() {
    return Log(std::string(Paths::Logs::Tags::worker));
}

// Restarting is the default: a payload without `restart_services` counts as yes, and a member that
// is present decides by its truth value. An error from data_map is not caught here, so it ends the
// calling fetch method.
bool restart_requested(const json& kwargs) {
    const json data = platform::payload::data_map(kwargs);
    const auto found = data.find("restart_services");
    return found == data.end() || truthy(*found);
}

// A node id as the stores and the cloud give it: an integer, or its decimal
// text; nothing for a missing, null or empty value.
std::optional<long long> stored_id(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
    // Text that is no number fails in to_integer; the error is not caught here and passes through
    // is_master and is_active to their callers.
    return platform::json_text::to_integer(value);
}

// This node's id, read directly from the credential document.
std::optional<long long> own_node_id() {
    const json credential =
        library::database::kvlink::RedisClient("config").connection().json_get("credential");
    // The contains test has to come before the lookup: operator[] on a const json object must not
    // be given a missing key.
    if (!credential.is_object() || !credential.contains("node_id")) return std::nullopt;
    return stored_id(credential["node_id"]);
}

}  // namespace

// The base class is initialised before task_, so the message is built from `task` while it still
// holds its text; only then is it moved into the member.
RebuildError::RebuildError(std::string task, const std::string& reason)
    : TaskException(task + " failed: " + reason), task_(std::move(task)) {}
RebuildError::~RebuildError() = default;

NetworkSteps real_network_steps() {
    namespace network = library::network::network;
    return NetworkSteps{
        .fetch_dhcp_settings = [] { return network::fetch_dhcp_settings(); },
        .prepare_dhcp_dns_config = [] { return network::prepare_dhcp_dns_config(); },
        .configure_dhcp = [](const json& dhcp) { return network::configure_dhcp(dhcp); },
        .configure_dns = [](const json& dns) { return network::configure_dns(dns); },
    };
}

// The helper search is only stored here. It runs, bounded by kSearchTimeout, when
// signal_rule_acl_helpers calls it, and a test can replace the member before that.
System::System()
    : interval(Paths::Configurations::log_files), node_rc("node"), find_rule_acl_helpers([] {
          return library::firewall::helpers::common::shared::running_copies(rule_acl_helper, kSearchTimeout);
      }) {}

bool System::get_settings() {
    return firewall.retrieve_settings();
}

// --- log intervals

std::optional<long long> System::get_sleep_interval(const std::string& key) const {
    // A directory at this path is treated like a missing file, because only a regular file passes.
    if (!std::filesystem::is_regular_file(interval)) {
        worker_log().warning("Cloud Log interval Settings File not Found on System", kDefiner);
        return std::nullopt;
    }
    std::ifstream file(interval);
    // Thrown outside the try block below, so a file that cannot be opened reaches the caller
    // instead of becoming "no interval".
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + interval);

    json value;
    // A file of zero length fails in json::parse and is logged by the catch, while a parsed but
    // empty document gets its own message.
    try {
        std::ostringstream text;
        text << file.rdbuf();
        const json document = json::parse(text.str());
        if (!truthy(document)) {
            worker_log().error("Cloud Interval Settings File Contains empty list or is empty", kDefiner);
            return std::nullopt;
        }
        // A non-empty list or a bare number ends here; the throw goes to the catch just below,
        // which logs it and returns nothing.
        if (!document.is_object()) throw std::invalid_argument("the settings are not a map");
        const auto found = document.find(key);
        // A missing key and an explicit null become the same null, which is refused with a log
        // line at the conversion.
        value = found == document.end() ? json(nullptr) : *found;
    } catch (const std::exception& error) {
        worker_log().error(std::string("Failed loading settings from file: ") + error.what(), kDefiner);
        return std::nullopt;
    }

    // Booleans become integers first, so `true` turns into 1, fails the "above 1" test below and
    // gives nothing without a log line.
    if (value.is_boolean()) value = value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        const long long seconds = value.get<long long>();
        // The bound here differs from the one for converted values: a JSON 1 gives nothing, while
        // the text "1" or the fraction 1.5 goes on to to_integer and gives 1.
        return seconds > 1 ? std::optional(seconds) : std::nullopt;
    }
    long long seconds = 0;
    try {
        // Thrown into this block's own catch, so a missing value leaves the same kind of log line
        // as one that cannot be converted.
        if (value.is_null()) throw std::invalid_argument("no value for " + key);
        seconds = platform::json_text::to_integer(value);
    } catch (const std::exception& error) {
        worker_log().error(std::string("Failed to convert sleep interval value to integer: ") + error.what(),
                           kDefiner);
        return std::nullopt;
    }
    // A zero or negative interval would make a sender spin.
    return seconds >= 1 ? std::optional(seconds) : std::nullopt;
}

// --- node roles

json System::node_information() {
    const json nodes = cloud.request({.service = "config", .endpoint = "/nodes"});
    if (!truthy(nodes)) return nullptr;
    if (!nodes.is_array()) throw std::invalid_argument("the node list is not a list");

    // Holds what the second loop needs, so that loop no longer has to convert ids that could be
    // bad.
    struct Node {
        long long id;
        json failover;
        bool active;
    };
    std::vector<Node> records;
    for (const json& record : nodes) {
        if (!record.is_object() || !record.contains("node_id"))
            throw std::invalid_argument("a node record without node_id: " +
                                        platform::json_text::compact(record));
        long long id = 0;
        try {
            id = platform::json_text::to_integer(record["node_id"]);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("a node id that is no number: " +
                                        platform::json_text::compact(record));
        }
        // A record without `failover` gets null, which matches neither role below; one without
        // `active` counts as inactive.
        records.push_back(
            {id, record.value("failover", json(nullptr)), truthy(record.value("active", json(false)))});
    }

    // Keeps the cloud's whole answer, not just the roles. An error raised here ends the call
    // before either key in the store is touched.
    platform::apply::replace_file(std::string(Paths::Configurations::node_states),
                                  platform::json_text::indented(nodes, 4, true), 0644);

    // Read from the credential document directly: a credential without a
    // node id is a node without one, not an error.
    const std::optional<long long> own = own_node_id();
    // This node is the master until a record says otherwise. With own id 7 and no record marked
    // "master" or "slave", the result is master 7 and no slaves, and is_master then answers true
    // on this node.
    json roles = {{"master", own ? json(*own) : json(nullptr)}, {"slaves", json::array()}};
    auto redis = node_rc.connection();
    // With several records marked master, or several active, the last one in the list wins.
    for (const Node& node : records) {
        if (node.failover == "master")
            roles["master"] = node.id;
        else if (node.failover == "slave")
            roles["slaves"].push_back(node.id);
        // Independent of the role: a slave can be the active node. When no record is active, the
        // key keeps its earlier value.
        if (node.active) redis.set("active", std::to_string(node.id));
    }
    // Stored once, after the loop, so a reader of `nodes` does not meet half-collected roles.
    redis.json_set("nodes", ".", roles);
    return roles;
}

bool System::is_master() {
    const std::optional<long long> own = own_node_id();
    // Needed for the comparison at the end: two empty optionals compare equal, so a node without
    // an id would pass as master when the stored master is null.
    if (!own) return false;
    const json nodes = library::database::kvlink::RedisClient("node").connection().json_get("nodes");
    if (!nodes.is_object() || !nodes.contains("master")) return false;
    const std::optional<long long> master = stored_id(nodes["master"]);
    return master == own;
}

bool System::is_active() {
    const std::optional<long long> own = own_node_id();
    // As in is_master, this keeps a missing own id from equalling a missing active id.
    if (!own) return false;
    auto redis = library::database::kvlink::RedisClient("node").connection();
    json active = redis.get("active");
    // A reader may meet the key while it is being rewritten: one more look.
    if (!active.is_string() || active.get_ref<const std::string&>().empty()) active = redis.get("active");
    // If the second look also finds nothing, stored_id gives an empty optional, which cannot equal
    // the id held in `own`, so the answer is false.
    return stored_id(active) == own;
}

// --- power and the settings fetches

bool System::shutdown() {
    return helper.run_process("shutdown -h now").successful;
}

bool System::restart() {
    return helper.run_process("shutdown -r now").successful;
}

void System::fetch_service_urls(const json& kwargs) {
    // Evaluated before the fetch so that an unusable payload fails while nothing has changed yet.
    // A fetch that raises skips the restart.
    const bool restart = restart_requested(kwargs);
    settings.fetch_service_urls();
    if (restart) restart_services();
}

void System::fetch_log_settings(const json& kwargs) {
    const bool restart = restart_requested(kwargs);
    settings.fetch_log_settings();
    if (!restart) return;
    // The restart is not awaited, so helpers are looked up and signalled while it may still be
    // running; one that has ended by then only makes kill fail, which is logged.
    restart_services();
    signal_rule_acl_helpers();
}

void System::restart_services() {
    // The product command restarts every service of the node in the
    // background and returns at once; its outcome is not awaited.
    helper.run_process("vesk restart &");
}

void System::signal_rule_acl_helpers() {
    namespace shared = library::firewall::helpers::common::shared;
    // A line that fails is logged and the loop goes on to the next, so one stale pid does not keep
    // the other helpers from being signalled.
    for (const std::string& line : find_rule_acl_helpers()) {
        std::string reason = "not a process id";
        if (const auto pid = shared::process_id(line)) {
            if (::kill(*pid, SIGUSR1) == 0) {
                worker_log().debug("Signal USR1 was sent to pid: " + line, kSignalDefiner);
                continue;
            }
            // errno is read right after the failed kill, before logging or another call can
            // overwrite it. Without a parsed pid, the default reason above stays.
            reason = std::generic_category().message(errno);
        }
        // kill(2) writes nothing: the output is empty.
        worker_log().error("Signal USR1 was not sent to pid: " + line + " output: " + " error " + reason,
                           kSignalDefiner);
    }
}

}  // namespace library::system::system
