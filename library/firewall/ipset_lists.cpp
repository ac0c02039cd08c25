// Host-name look-ups and the address lists the maintenance tasks store.

#include "library/firewall/ipset.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/ipset_internal.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::firewall::ipset {

using library::helper::settings::Paths;
using platform::json_text::truthy;
namespace fs = std::filesystem;
namespace ip = platform::ipaddr;

namespace {

json read_list(const std::string& path, bool logo, helper::logger::Log* log) {
    std::error_code missing;
    // This overload reports through the error code instead of throwing, so a path that cannot be
    // examined counts as missing.
    if (!fs::exists(path, missing)) return json::array();
    // The read is outside the try: an exception from it reaches the caller, while a parse error
    // below ends in an empty list.
    const std::string text = helpers::files::read_whole(path);
    try {
        json value = json::parse(text);
        // at() raises when the member is missing or the value is not a map, and the handler below
        // turns that into an empty list too.
        if (logo) return value.at("logo_ips");
        return value;
    } catch (const std::exception& error) {
        // Only the cloud communication list passes a log; for the others a broken file gives an
        // empty list silently.
        if (log != nullptr)
            log->error(
                "Error while load cloud communication ips from json file. Err: " + std::string(error.what()),
                "ipset.get_cloud_communication_ips");
        return json::array();
    }
}

bool is_host_name(const std::string& name) {
    return ip::is_host_name(name);
}

}  // namespace

json Ipset::translate_domains(const json& domain_list) {
    if (domain_list.is_null() || domain_list.empty()) return json::array();
    std::string names;
    for (const json& name : domain_list) {
        // One element that is not a text fails the whole call, before any look-up has run.
        if (!name.is_string()) throw std::invalid_argument("a host name is not a text: " + name.dump());
        const std::string text = name.get<std::string>();
        if (!is_host_name(text)) continue;
        // Each name brings its own leading space, so the first one stands clear of "+short" in the
        // command line.
        names += " " + platform::process::shell_quote(text);
    }
    // Without this return dig would run with no name and ask for the root servers.
    if (names.empty()) return json::array();
    helper::helper::ShellProcess result;
    try {
        // dig +short also prints the alias names it follows; the grep keeps only lines of digits
        // and dots. Its pattern matches empty lines too, which the loop below drops.
        result = helper::helper::Helper::run_process("dig +short" + names + " | grep '^[0-9.]*$'", 120);
    } catch (const std::exception&) {
        throw std::runtime_error("dig command failed");
    }
    json addresses = json::array();
    if (!result.successful || !result.output) return addresses;
    std::set<std::string> seen;
    std::istringstream lines(*result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || !seen.insert(line).second) continue;
        addresses.push_back(line);
    }
    return addresses;
}

json Ipset::get_captive_domain_ips() {
    return read_list(std::string(Paths::Configurations::captive_domain_translation), false, nullptr);
}

json Ipset::get_service_domain_ips() {
    return read_list(std::string(Paths::Configurations::service_domain_translation), false, nullptr);
}

json Ipset::get_logo_ips() {
    return read_list(std::string(Paths::Configurations::logo_ips_file), true, nullptr);
}

// The path is a public member rather than a fixed setting, so it can be changed on the object
// before the call.
json Ipset::get_cloud_communication_ips() {
    return read_list(cloud_communication_ips_file, false, &log);
}

}  // namespace library::firewall::ipset
