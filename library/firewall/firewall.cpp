#include "library/firewall/firewall.hpp"
#include "library/firewall/helpers/json_member.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "library/firewall/helpers/common_shared.hpp"
#include "library/firewall/helpers/files.hpp"
#include "library/firewall/objcache.hpp"
#include "library/helper/settings.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "tasks/taskevents.hpp"
#include "tasks/taskhub.hpp"

namespace library::firewall::firewall {

using helpers::member;
using library::helper::settings::Paths;
using platform::json_text::truthy;

namespace {

constexpr const char* kDefiner = "libfirewall";
constexpr const char* kRetrieveDefiner = "libfirewall_retreive";

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates `folder` (one level) when it is not a folder yet; a file in the
// way, or a missing parent, is an error.
void ensure_folder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (::mkdir(folder.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + folder);
}

// The whole file as text; a file that cannot be opened is the caller's error.
std::string read_text(const std::string& path) {
    return helpers::files::read_whole(path);
}

// A settings value that may come as JSON text ("true", "false").
json json_step(const json& value) {
    return value.is_string() ? json::parse(value.get_ref<const std::string&>()) : value;
}

// A settings document; one that is no object is bad content.
const json& settings_object(const json& document) {
    if (!document.is_object()) throw std::runtime_error("the settings are not a JSON object");
    return document;
}

// What a missing setting reads as.
const json kOn = true;
const json kStateful = "stateful";

// One of the three readers of an `active` switch: the fixed value false, an
// object without the key counts as on.
json read_switch(Firewall& firewall, const std::string& file, const char* field, const char* program) {
    json settings = {{field, false}};
    const std::string text = read_text(file);
    try {
        const json document = json::parse(text);
        if (truthy(document)) settings[field] = json_step(member(settings_object(document), "active", kOn));
    } catch (const std::exception& error) {
        firewall.log.error(std::string("Failed reading ") + program + " settings: " + error.what(), kDefiner);
    }
    return settings;
}

}  // namespace

Firewall::Firewall()
    : PolicyRules(),
      firewall_settings_file(Paths::Configurations::firewall_settings),
      proxy_settings_file(Paths::Configurations::proxy_settings),
      ips_settings_file(Paths::Configurations::ips_settings),
      dns_settings_file(Paths::Configurations::dns_settings),
      antivirus_settings_file(Paths::Configurations::antivirus) {
    name = "firewall";
    config_path = std::string(Paths::Configurations::firewall_config);
}

bool Firewall::retrieve_settings() {
    try {
        ensure_folder(std::string(Paths::Configurations::persistent_configs));
        // The antivirus file lies in the runtime folder, which is empty after
        // a boot; it is made here under the same checks as everywhere else.
        helpers::common::shared::ensure_config_folder();

        const auto site_id = helper.get_site_id();
        if (!site_id) throw std::runtime_error("the node has no site id");
        const json site =
            cloud.request({.service = "config", .endpoint = "/sites/" + std::to_string(*site_id)});
        if (!site.is_object()) throw std::runtime_error("the cloud gave no site document");

        const auto found = site.find("configurations");
        const json configurations = found == site.end() ? json::object() : *found;
        if (!configurations.is_object())
            throw std::runtime_error("the site's configurations are not a JSON object");

        // Every section is read and decoded before any file is touched, so a
        // bad section changes nothing.
        const auto section = [&](const char* key) {
            const auto it = configurations.find(key);
            if (it == configurations.end()) return json::array({json::object()});
            return it->is_string() ? json::parse(it->get_ref<const std::string&>()) : *it;
        };
        const json log_section = section("log");
        const json objcache = section("objcache");
        // Its values reach squid.conf: tested as the web cache's own fetch tests them.
        library::firewall::objcache::check_section(objcache);
        const json antivirus = section("antivirus");
        const json firewall = section("firewall");
        const json ips = section("ips");
        const json proxy = section("proxy");
        const json network = section("network");

        const std::array<std::pair<std::string, const json*>, 7> files = {{
            {std::string(Paths::Configurations::log_files), &log_section},
            {std::string(Paths::Configurations::objcache), &objcache},
            {antivirus_settings_file, &antivirus},
            {firewall_settings_file, &firewall},
            {proxy_settings_file, &proxy},
            {ips_settings_file, &ips},
            {dns_settings_file, &network},
        }};
        // Each file is replaced in one step: its readers see the old file or
        // the new one, never a part of it.
        for (const auto& [path, value] : files) {
            // The web-cache settings under their setters' lock, so that
            // neither this write nor a setter's in another process is lost.
            std::optional<platform::apply::FileLock> lock;
            if (path == Paths::Configurations::objcache) lock.emplace(path);
            platform::apply::replace_file(path, platform::json_text::indented(*value, 4, true), 0644);
        }
        return true;
    } catch (const std::exception& error) {
        log.exception(error, kRetrieveDefiner);
        return false;
    }
}

json Firewall::get_firewall_settings(json& kwargs, std::optional<Deadline> deadline) {
    const bool all_present = is_regular_file(firewall_settings_file) &&
                             is_regular_file(proxy_settings_file) && is_regular_file(ips_settings_file) &&
                             is_regular_file(antivirus_settings_file);
    if (!all_present) {
        json result;
        try {
            result = tasks::taskhub::send_event_and_wait(
                {.event = "system.get_settings", .parent = &kwargs},
                wait_until(deadline, settings_timeout, "system.get_settings"));
        } catch (const platform::taskq::TaskFailed& error) {
            // The refresh fails its task when the settings were not written.
            log.error(std::string("Settings refresh failed: ") + error.what(), kDefiner);
            return json::object();
        }
        if (!truthy(result)) return json::object();
        log.info("updated settings have been retrieved from the cloud", kDefiner);
    }

    json settings = json::object();
    for (json part : {_get_technical_support_settings(), _get_proxy_settings(), _get_ips_settings(),
                      _get_antivirus_settings()})
        for (auto& [key, value] : part.items()) settings[key] = std::move(value);
    return settings;
}

json Firewall::_get_technical_support_settings() {
    json settings = {{"mode", "stateful"}, {"ts_enabled", true}};
    const std::string text = read_text(firewall_settings_file);
    try {
        const json document = json::parse(text);
        if (truthy(document)) {
            const json& object = settings_object(document);
            settings["mode"] = member(object, "mode", kStateful);
            settings["ts_enabled"] = json_step(member(object, "ts_enabled", kOn));
        }
    } catch (const std::exception& error) {
        log.error(std::string("Failed reading firewall settings: ") + error.what(), kDefiner);
    }
    return settings;
}

json Firewall::_get_proxy_settings() {
    return read_switch(*this, proxy_settings_file, "proxy", "proxy");
}

json Firewall::_get_ips_settings() {
    return read_switch(*this, ips_settings_file, "ips", "ips");
}

json Firewall::_get_antivirus_settings() {
    return read_switch(*this, antivirus_settings_file, "antivirus", "antivirus");
}

}  // namespace library::firewall::firewall
