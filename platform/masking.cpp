#include "platform/masking.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "platform/json_text.hpp"

namespace platform::masking {
namespace {

// Values deeper than this are masked whole rather than read: a log line must
// never cost the process its stack.
constexpr int max_depth = 64;

constexpr std::array<std::string_view, 8> words_inside = {"password", "passwd",     "pwd",           "secret",
                                                          "token",    "credential", "authorization", "psk"};
constexpr std::array<std::string_view, 2> words_at_end = {"key", "pem"};

json masked_at(const json& value, int depth);

// A text that holds a JSON map or list is read, and shown with its secrets
// masked; any other text is shown as it is.
json masked_text(const std::string& text, int depth) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return text;
    if (!json_text::nesting_within(text, max_depth - depth)) return mask;
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return text;
    const json out = masked_at(parsed, depth + 1);
    return out == parsed ? json(text) : json(json_text::compact(out));
}

json masked_at(const json& value, int depth) {
    if (depth > max_depth) return mask;
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [name, member] : value.items())
            out[name] = secret_name(name) && !member.is_null() ? json(mask) : masked_at(member, depth + 1);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(masked_at(item, depth + 1));
        return out;
    }
    if (value.is_string()) return masked_text(value.get_ref<const std::string&>(), depth);
    return value;
}

}  // namespace

bool secret_name(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string_view text(lower);
    return std::any_of(words_inside.begin(), words_inside.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; }) ||
           std::any_of(words_at_end.begin(), words_at_end.end(),
                       [&](std::string_view word) { return text.ends_with(word); });
}

json masked(const json& value) {
    return masked_at(value, 0);
}

}  // namespace platform::masking
