/*
 * Checks single JSON values from firewall rules before they become text in an iptables line, and
 * reads the JSON file kept for an interface. The value checks answer an unusable value with an
 * empty optional or false, which leaves the choice to the caller: drop one rule, or end the
 * rendering through fail and its RenderError. The file reader has no such middle way and throws at
 * once.
 */
#include "library/firewall/iptables.hpp"

#include <fstream>
#include <sstream>

#include "library/firewall/helpers/files.hpp"
#include "library/firewall/helpers/rule_values.hpp"
#include "library/firewall/iptables_internal.hpp"
#include "library/helper/settings.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json_text.hpp"
#include "platform/value_checks.hpp"

namespace library::firewall::iptables {

using library::helper::settings::Paths;

Iptables::Iptables() : log(std::string(Paths::Logs::Tags::worker)) {}

namespace detail {

std::string text_of(const json& value) {
    // A string comes back raw, without JSON quotes, and unchecked, so callers have to validate the
    // value or the resulting text themselves.
    if (value.is_string()) return value.get<std::string>();
    return library::helper::logger::text_form(value);
}

std::string quoted(const json& value) {
    return platform::json_text::compact(value);
}

void fail(const json& rule_id, std::string_view field, std::string_view reason) {
    throw RenderError("rule " + quoted(rule_id) + ": " + std::string(field) + " " + std::string(reason));
}

std::optional<std::string> ipv4_address(const json& value) {
    return platform::checks::address(value, 4);
}

std::optional<std::string> ipv4_address_or_network(const json& value) {
    if (value.is_string() && value.get_ref<const std::string&>().find('/') == std::string::npos)
        return ipv4_address(value);
    return platform::checks::network(value, false, 4);
}

std::optional<std::string> port_or_range(const json& value) {
    if (!value.is_string() && !value.is_number_integer()) return std::nullopt;
    try {
        // Wrapping the value in a list of one puts a single port under the same rule as a whole
        // port list.
        library::firewall::helpers::rules::check_port_list(json::array({value}));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return text_of(value);
}

bool is_protocol_word(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Without this test the loop would accept an empty word, having no character to refuse.
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::optional<std::filesystem::path> interface_file(const json& id) {
    const std::string text = text_of(id);
    // A slash in the id could lead the path out of the configuration directory.
    if (text.find('/') != std::string::npos) return std::nullopt;
    return std::string(Paths::config_dir) + text + ".config";
}

json read_interface_file(const std::filesystem::path& file) {
    std::string text;
    try {
        text = library::firewall::helpers::files::read_whole(file.string());
    } catch (const std::system_error&) {
        throw RenderError("cannot open " + file.string());
    }
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error&) {
        throw RenderError(file.string() + " holds no JSON object");
    }
    // Valid JSON such as [] or 3 parses but has no members to look up, so it is refused like
    // broken text.
    if (!document.is_object()) throw RenderError(file.string() + " holds no JSON object");
    return document;
}

}  // namespace detail
}  // namespace library::firewall::iptables
