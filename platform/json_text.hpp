#pragma once
// The one writer of JSON text that leaves the process (files, Redis documents,
// HTTP bodies, Kafka data). Its layout is the classic one of dynamic-language
// runtimes: ", " and ": " between items in compact form, "," at line ends and
// ": " in indented form, non-ASCII text as \uXXXX escapes.

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json_text {

using json = nlohmann::ordered_json;

struct Layout {
    std::optional<int> indent;  // nothing: compact; a number: that many blanks per level
    bool sort_keys = false;
    bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
};

// Writes `value` with the given layout. Text that is not valid UTF-8 is
// written with U+FFFD in place of each bad byte.
std::string dump(const json& value, const Layout& layout = {});

// Short forms for the layouts used throughout the system.
inline std::string compact(const json& value) {
    return dump(value);
}
inline std::string indented(const json& value, int indent, bool sort_keys = false) {
    return dump(value, Layout{indent, sort_keys, true});
}

// Formats a double the way the dynamic runtime prints floats: shortest
// round-trip digits, ".0" on integral values, exponent outside 1e-4..1e16,
// and NaN / Infinity / -Infinity for the non-finite values.
std::string format_double(double value);

// True when no map or list of the JSON text `text` (brackets inside strings
// do not count) nests deeper than `limit`: a check made before parsing text
// from outside, so that parsing it cannot cost the process its stack.
bool nesting_within(std::string_view text, int limit);

// The truth value dynamic data is judged by: null, false, zero, empty text and
// empty maps or lists are false; everything else is true.
inline bool truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

// Integers from dynamic values, read as the dynamic runtime's int() reads
// them. Decimal text: blanks around it and one sign allowed (" 12" is 12;
// "12a", "1.5" and "" fail).
long long decimal(std::string_view text);
// Integers as they are, fractions cut toward zero, true and false as 1 and 0,
// texts through `decimal`. Anything else, and a value outside the range of
// long long, fails with std::invalid_argument.
long long to_integer(const json& value);

// `text` without the blanks and line ends (" \t\n\r\v\f") around it.
std::string_view trimmed(std::string_view text);

// A text value as it is; nothing for a value of any other kind.
inline std::optional<std::string_view> text_view(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

// The one converter of outside values into the whole numbers this system
// stores and renders (ids, marks, MTUs, VLAN numbers, group ids, lease
// times). Taken: JSON integers, floats without a fraction, and decimal text in
// canonical form ("0", "12", "-3": no blanks, no "+", no leading zeros, so
// that no reader can take it for octal or another number). Nothing for
// anything else (flags, fractions, "010", " 12", "1e3") and for a number
// outside [min, max].
std::optional<long long> canonical_decimal(std::string_view text,
                                           long long min = std::numeric_limits<long long>::min(),
                                           long long max = std::numeric_limits<long long>::max());
// `loose` reads text as `decimal` does (blanks around, one sign, leading
// zeros), for ids whose text is converted and never stored or rendered.
enum class TextForm { canonical, loose };
std::optional<long long> whole_number(const json& value,
                                      long long min = std::numeric_limits<long long>::min(),
                                      long long max = std::numeric_limits<long long>::max(),
                                      TextForm form = TextForm::canonical);

}  // namespace platform::json_text
