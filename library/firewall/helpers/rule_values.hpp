#pragma once
// How rule maps from the cloud are read: the tests and conversions that the
// rule records, and the firewall, QoS and routing selections after them,
// judge rule values by. One set for all rule code.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "library/firewall/helpers/json_member.hpp"
#include "library/firewall/helpers/rules.hpp"
#include "library/helper/logger.hpp"
#include "platform/json_text.hpp"

namespace library::firewall::helpers::rules {

// "Empty" is null, false, 0, an empty text, list or map; anything else is set.
using platform::json_text::truthy;
// How a value reads in a log line: a text as it is, None/True/False, numbers
// in decimal, maps and lists as compact JSON.
using library::helper::logger::text_form;

// `params` when it is a map, else an empty map: records read anything that is
// no map as a rule without members.
const json& as_map(const json& params);

// The member `key` of `map`, or null when the map lacks it or is no map.
using library::firewall::helpers::member;

inline bool is_text(const json& value) {
    return value.is_string();
}
// An integer number; true and false are no integers here.
inline bool is_integer(const json& value) {
    return value.is_number_integer();
}
inline bool is_integer_or_text(const json& value) {
    return is_integer(value) || is_text(value);
}

// A text that is one of `list` (exact, case-sensitive).
template <std::size_t N>
bool is_one_of(const json& value, const std::array<std::string_view, N>& list) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& entry : list)
        if (entry == text) return true;
    return false;
}

// An id given as an integer or a text, as an integer: " 12" is 12, "12a"
// fails with std::invalid_argument.
long long integer_id(const json& value);

// Raises the refusal of a field: ErrorText with the code and text.
[[noreturn]] void reject(std::string_view code, std::string_view text);

// A required id: refused with `code` and `text` unless an integer or a text;
// a text is converted (std::invalid_argument when it holds no integer).
long long required_id(const json& value, std::string_view code, std::string_view text);

// The destination of a QoS or route rule, both optional: a set type must be
// a text (l_firewall005) of destination_types (logged under `definer`, then
// l_firewall006); a set id must be an integer or a text (l_firewall007).
void check_destination(std::string_view definer, const json& type, const json& id);

// Writes one error line "<prefix><value as text>" under `definer`.
void log_invalid(std::string_view definer, std::string_view prefix, const json& value);

// `module` of a firewall rule: a set map as its JSON text, a set text other
// than "null" unchanged, anything else nothing.
std::optional<std::string> module_text(const json& value);

// `modules` of QoS and route rules: a set map as it is, a set text other than
// "null" decoded (whatever it decodes to), anything else null. Text that is
// no JSON fails with nlohmann::json::parse_error.
json modules_map(const json& value);

// A text that goes into a command line or an iptables line as one word: no
// blank and no control character.
bool is_plain_word(std::string_view text);

// An nDPI protocol name: letters, digits, "_", "-" and ".", not empty.
bool is_protocol_name(std::string_view text);

// Checks the port list of a port factor: a non-empty list of ports 1 to 65535
// (numbers or digit texts) or texts "a:b" of two such ports with a not above
// b, at most 15 ports where a range counts two. Raises RuleValueError naming
// what is wrong.
void check_port_list(const json& ports);

// Table look-ups; nothing for a name or number the table lacks.
std::optional<std::string_view> shaping_unit(std::string_view received);  // rate_map
std::optional<SizeUnit> size_unit(std::string_view kept);                 // unit_map
std::optional<long long> shaping_priority(long long received);            // priomap

}  // namespace library::firewall::helpers::rules
