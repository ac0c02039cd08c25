#pragma once
// What the LAN service wrappers (DHCP relay, dnsmasq, netifyd, arpwatch)
// share: one host service command judged by its success, the renderer of
// their templates, and the checks of values that reach the rendered files.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "library/helper/helper.hpp"
#include "library/helper/logger.hpp"
#include "library/helper/settings.hpp"
#include "library/network/value_checks.hpp"
#include "platform/process.hpp"
#include "platform/template.hpp"

namespace library::network::lan_service {

using json = nlohmann::ordered_json;
using library::helper::logger::Log;

// Runs one service command; on failure writes one error line (the command's
// error text) under `definer`. Nothing is retried.
inline bool run_switch(const std::string& command, Log& log, const std::string& definer,
                       double timeout = 10) {
    const auto result = library::helper::helper::Helper::run_process(command, timeout);
    if (result.successful) return true;
    log.error(result.error.value_or(""), definer);
    return false;
}

// A status query: the status report, or nothing after one error line.
inline std::optional<std::string> run_status(const std::string& command, Log& log,
                                             const std::string& definer) {
    const auto result = library::helper::helper::Helper::run_process(command);
    if (result.successful) return result.output.value_or("");
    log.error(result.error.value_or(""), definer);
    return std::nullopt;
}

// The value of `data` a template sees: the map or list as JSON would carry
// it (map keys as text, JSON values only).
inline json normalised(const json& value) {
    return json::parse(value.dump());
}

// Renders the template `name` of the network template folder with `data`.
// Every value written is refused when it holds a line break or another
// control character; `quoted` writes its section as one single-quoted
// shell word, its blanks at either end trimmed. `filters` adds the caller's.
inline std::string render(std::string_view name, const json& data,
                          std::map<std::string, platform::templates::Filter> filters = {}) {
    platform::templates::Options options;
    options.filters = std::move(filters);
    options.escape = platform::templates::refuse_control_characters;
    options.filters["quoted"] = [](const std::string& section) {
        const auto first = section.find_first_not_of(' ');
        const auto last = section.find_last_not_of(' ');
        return platform::process::shell_quote(
            first == std::string::npos ? std::string_view{}
                                       : std::string_view(section).substr(first, last - first + 1));
    };
    const auto folder = std::string(library::helper::settings::Paths::Assets::network);
    return platform::templates::render_file(platform::templates::find(folder, name), data, options);
}

// The checks of values that reach a rendered file by kind.
inline bool is_text(const json& value) {
    return value.is_string();
}
inline bool is_ipv4_address(const json& value) {
    return checks::is_address(value, 4);
}
inline bool is_ip_address(const json& value) {
    return checks::is_address(value);
}
using checks::is_host_name;
using checks::is_interface_name;

// A value as an error line may show it: text quoted as JSON (so a line
// break stays one line), anything else in its JSON form.
inline std::string shown(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace library::network::lan_service
