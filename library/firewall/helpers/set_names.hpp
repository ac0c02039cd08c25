#pragma once
// The names of the address sets that rule ends name: one rule for the
// address-set loader that creates them and for every script that matches
// against them (iptables, QoS, policy routing), so no script names a set
// that is never created.
//
// A user, group or site end names its set by a whole number (an integer, or
// a text of decimal digits), a tag end by its name (letters, digits, "_",
// "-" and ".", always a text). The set is the type's prefix and that text,
// and the kernel takes set names of at most 31 bytes.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace library::firewall::helpers::sets {

using json = nlohmann::ordered_json;

// The longest address-set name the kernel takes.
inline constexpr std::size_t kLongestName = 31;

// The prefix of the sets of a rule end's type ("user", "group", "tag",
// "site"), or nothing for a type that names no set.
inline std::optional<std::string_view> prefix_of(std::string_view type) {
    if (type == "user") return "u_";
    if (type == "group") return "g_";
    if (type == "tag") return "t_";
    if (type == "site") return "site_";
    return std::nullopt;
}

// The text by which `id` names a set of `type`, or nothing when it names none.
inline std::optional<std::string> set_id(std::string_view type, const json& id) {
    const auto prefix = prefix_of(type);
    if (!prefix) return std::nullopt;
    std::string text;
    if (type == "tag") {
        if (!id.is_string()) return std::nullopt;
        text = id.get<std::string>();
        if (!std::all_of(text.begin(), text.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '_' || c == '-' || c == '.';
            }))
            return std::nullopt;
    } else if (id.is_number_unsigned()) {
        text = std::to_string(id.get<unsigned long long>());
    } else if (id.is_number_integer()) {
        if (id.get<long long>() < 0) return std::nullopt;
        text = std::to_string(id.get<long long>());
    } else if (id.is_string()) {
        text = id.get<std::string>();
        if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (text.empty() || prefix->size() + text.size() > kLongestName) return std::nullopt;
    return text;
}

// The name of the set that `id` names for `type`, or nothing.
inline std::optional<std::string> set_name(std::string_view type, const json& id) {
    auto text = set_id(type, id);
    if (!text) return std::nullopt;
    return std::string(*prefix_of(type)) + *text;
}

}  // namespace library::firewall::helpers::sets
