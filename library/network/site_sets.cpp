// The address set "site_<id>" of a site: its networks in a script of
// /etc/vesk/sites, then the apply-all script.

#include <filesystem>
#include <string>

#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "library/network/network_internal.hpp"
#include "library/network/value_checks.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::network {
namespace {

namespace fs = std::filesystem;
namespace ipaddr = platform::ipaddr;
using library::helper::helper::Helper;
using library::helper::settings::Paths;
using library::network::checks::shown;
using platform::json_text::truthy;
using namespace detail;

constexpr const char* kSitesFolder = "/etc/vesk/sites";

// A failed folder query counts as no folder, so mkdir runs then too; with -p an existing folder is
// no error.
void ensure_sites_folder() {
    std::error_code ignored;
    if (!fs::is_directory(kSitesFolder, ignored))
        Helper::run_process(std::string("mkdir -p ") + kSitesFolder);
}

// The networks that parse, re-printed canonically, in their order; others
// are left out (texts with an error line).
json canonical_networks(const json& networks, Log& log, const std::string& definer) {
    // The result may be shorter than the input, or longer, as a /0 yields two entries. An empty
    // result is still passed on and gives a script without networks.
    json kept = json::array();
    for (const auto& value : networks) {
        // Null and empty values are rows without a network, not mistakes, so they are passed over
        // without an error line.
        if (!truthy(value)) continue;
        const auto network = checks::network_of(value, false, 4);
        if (network) {
            // hash:net takes no /0: the whole space is its two halves.
            if (network->prefix == 0) {
                kept.push_back("0.0.0.0/1");
                kept.push_back("128.0.0.0/1");
            } else {
                kept.push_back(ipaddr::to_string(*network));
            }
        } else {
            log.error("Site network " + shown(value) + " left out: no IPv4 network", definer);
        }
    }
    return kept;
}

// Renders the script of one site, puts it in place and runs the apply-all script. Both callers
// hold the lock on the sites folder and have checked that the id is positive.
bool write_and_apply_site_script(long long site_id, const json& networks) {
    const fs::path template_file = network_template("site_set.template");
    std::string path(Paths::Scripts::site_ipset);
    // The path setting must contain "{}": without it find returns npos and replace throws
    // std::out_of_range.
    path.replace(path.find("{}"), 2, std::to_string(site_id));
    platform::templates::Options options;
    options.escape = platform::templates::refuse_control_characters;
    // Gives the template a filter named "sh" that turns a value into one shell word, for a script
    // that is run afterwards.
    options.filters["sh"] = [](const std::string& text) { return platform::process::shell_quote(text); };
    const json data = round_trip(json{{"site_id", site_id}, {"networks", networks}});
    const std::string script = platform::templates::render_file(template_file, data, options);
    platform::apply::replace_file(path, script, 0755);
    Helper::run_process("chmod +x " + platform::process::shell_quote(path));
    // Runs after the new script is in place, so that this run can pick it up. Its success alone
    // decides the return value.
    const auto applied = Helper::run_process(std::string(Paths::Scripts::apply_all_site_ipset));
    if (!applied.successful)
        Log(worker_tag())
            .error("The site address sets were not applied: " + applied.error.value_or(""),
                   "Network.site_ipset");
    return applied.successful;
}

}  // namespace

bool create_controller_site_ipset() {
    // One regeneration of the site sets at a time, each reading the tables
    // under the lock: the last one started is the one in force.
    const platform::apply::FileLock lock{kSitesFolder};
    const json rows = query(
        "SELECT `network` from `network_interfaces` WHERE type='bridge' OR type='vlan' UNION ALL SELECT "
        "`network` "
        "from `vpn`");
    json networks = json::array();
    // Rows without a network add a null here, which canonical_networks drops.
    for (const auto& row : rows) networks.push_back(column(row, "network"));
    ensure_sites_folder();
    const auto site_id = Helper().get_site_id();
    // A missing id or 0 ends the call without an error line, while a negative id is logged below.
    // Either way no script is written.
    if (!site_id || *site_id == 0) return false;
    Log log(worker_tag());
    if (*site_id < 0) {
        log.error("Site id " + std::to_string(*site_id) + " is no positive integer", "Network.site_ipset");
        return false;
    }
    return write_and_apply_site_script(*site_id, canonical_networks(networks, log, "Network.site_ipset"));
}

bool create_edge_site_ipset(const json& network_configuration, const json& site_id) {
    // The same lock as in create_controller_site_ipset, so the two do not replace scripts or apply
    // them at the same time.
    const platform::apply::FileLock lock{kSitesFolder};
    ensure_sites_folder();
    // Anything but a branch needs no site set, so this is success with nothing written. The object
    // test comes first because value() throws on a JSON value that is no object.
    if (!network_configuration.is_object() || !is_text(network_configuration.value("type", json()), "branch"))
        return true;
    json id = site_id;
    json networks = json::array();
    const json interfaces = network_configuration.value("private_interfaces", json::array());
    // A `private_interfaces` that is no array, such as null, is treated as an empty list.
    for (const auto& interface : interfaces.is_array() ? interfaces : json::array()) {
        if (!interface.is_object()) continue;
        const json type = interface.value("type", json());
        if (!is_text(type, "bridge") && !is_text(type, "lan")) continue;
        // The caller's id wins; otherwise the first usable `site_id` of a bridge or lan interface
        // is taken, and later ones are ignored. With a null argument and interfaces carrying null,
        // 7 and 9, the id is 7. An interface without a network can still supply it.
        if (!truthy(id)) id = interface.value("site_id", json());
        const json network = interface.value("network", json());
        if (truthy(network)) networks.push_back(network);
    }
    if (!truthy(id)) return false;
    Log log(worker_tag());
    // The id may come from the configuration, so it is checked before it becomes part of a file
    // name.
    const auto checked = checks::whole_number(id, 1);
    if (!checked) {
        log.error("Site id " + shown(id) + " is no positive integer", "Network.site_ipset");
        return false;
    }
    return write_and_apply_site_script(*checked, canonical_networks(networks, log, "Network.site_ipset"));
}

}  // namespace library::network::network
