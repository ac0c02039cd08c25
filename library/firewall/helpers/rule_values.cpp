/*
 * Tests and converts single values of rule maps: ids, types, port lists, modules and unit names. A
 * refused field leaves through reject() as ErrorText with a code, an unusable port list raises
 * RuleValueError, and the table look-ups answer nothing instead of failing. Port lists are judged
 * entry by entry, each entry giving the number of match slots it takes. What outlives a call is
 * the logger and one empty map, both built on first use.
 */
#include "library/firewall/helpers/rule_values.hpp"

#include <algorithm>

#include "library/helper/errors.hpp"
#include "library/helper/settings.hpp"

namespace library::firewall::helpers::rules {
namespace {

constexpr long long kMaxPort = 65535;
// iptables' multiport match takes at most 15 ports; a range counts two.
constexpr int kMultiportSlots = 15;

// Empty text is excluded by hand, since all_of is true for it. port_of_text relies on that when it
// reads the first character.
bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port of a port list given as a number, or nothing when it is none.
std::optional<long long> port_of_number(const json& entry) {
    // The type is tested first, so 80.0 and true are no ports although they are or resemble
    // numbers.
    if (entry.is_number_integer() && entry >= 1 && entry <= kMaxPort) return entry.get<long long>();
    return std::nullopt;
}

// A port given as digits. It must not start with "0": iptables would read it
// as octal.
std::optional<long long> port_of_text(std::string_view text) {
    // At most five digits keeps std::stoll far from overflow; 65536 to 99999 still get through and
    // are stopped by the next test.
    if (!is_digits(text) || text.size() > 5 || text[0] == '0') return std::nullopt;
    const long long port = std::stoll(std::string(text));
    if (port > kMaxPort) return std::nullopt;
    return port;
}

// Slots an entry takes in the multiport match: 1 for a port, 2 for a range;
// nothing when the entry is no port and no range.
std::optional<int> port_slots(const json& entry) {
    if (port_of_number(entry)) return 1;
    if (!entry.is_string()) return std::nullopt;
    const auto& text = entry.get_ref<const std::string&>();
    const auto colon = text.find(':');
    if (colon == std::string::npos) return port_of_text(text) ? std::optional<int>(1) : std::nullopt;
    const auto low = port_of_text(std::string_view(text).substr(0, colon));
    // Everything after the first colon is the upper bound, so "80:90:100" leaves "90:100", which
    // is not all digits and is refused.
    const auto high = port_of_text(std::string_view(text).substr(colon + 1));
    // "90:80" is refused, while "80:80" is a valid range and still takes two slots.
    if (!low || !high || *low > *high) return std::nullopt;
    return 2;
}

}  // namespace

library::helper::logger::Log& log() {
    static library::helper::logger::Log file_log{
        std::string(library::helper::settings::Paths::Logs::Tags::worker)};
    return file_log;
}

// The result refers either to `params` itself or to the static empty map, so `params` must outlive
// its use.
const json& as_map(const json& params) {
    static const json empty = json::object();
    return params.is_object() ? params : empty;
}

// Numbers and other kinds go to to_integer, which cuts fractions. A caller that must not accept
// 12.5 tests the type first, as required_id does.
long long integer_id(const json& value) {
    if (value.is_string()) return platform::json_text::decimal(value.get_ref<const std::string&>());
    return platform::json_text::to_integer(value);
}

void reject(std::string_view code, std::string_view text) {
    throw library::helper::errors::ErrorText(std::string(code), std::string(text));
}

// A missing id arrives as null and is refused with the given code. Text of the right type but
// without an integer, such as "12a", passes this test and fails in the conversion with
// std::invalid_argument instead.
long long required_id(const json& value, std::string_view code, std::string_view text) {
    if (!is_integer_or_text(value)) reject(code, text);
    return integer_id(value);
}

void check_destination(std::string_view definer, const json& type, const json& id) {
    // An empty value of whatever kind (null, "", 0) counts as not given and is not checked
    // further. The type comes before the id, so when both are wrong the type decides the code.
    if (truthy(type)) {
        if (!is_text(type)) reject("l_firewall005", "destination type must be a string");
        if (!is_one_of(type, destination_types)) {
            log_invalid(definer, "Invalid Destination Type: ", type);
            reject("l_firewall006", "Invalid Destination Type");
        }
    }
    if (truthy(id) && !is_integer_or_text(id))
        reject("l_firewall007", "destination id must be a string or an integer");
}

void log_invalid(std::string_view definer, std::string_view prefix, const json& value) {
    log().error(std::string(prefix) + text_form(value), std::string(definer));
}

// The text "null" counts as no module, and so do true, numbers and lists, even when set. The text
// is not decoded here, so it may still be invalid JSON.
std::optional<std::string> module_text(const json& value) {
    if (!truthy(value)) return std::nullopt;
    if (value.is_object()) return platform::json_text::compact(value);
    if (value.is_string() && value.get_ref<const std::string&>() != "null") return value.get<std::string>();
    return std::nullopt;
}

// Unlike module_text this decodes, so the result of a text may be a list or a number; a caller
// that needs a map has to test for it.
json modules_map(const json& value) {
    if (!truthy(value)) return nullptr;
    if (value.is_object()) return value;
    if (value.is_string() && value.get_ref<const std::string&>() != "null")
        return json::parse(value.get_ref<const std::string&>());
    return nullptr;
}

// The cast matters where char is signed: bytes of non-ASCII characters would be negative and count
// as blanks. Empty text passes, as it holds no such byte.
bool is_plain_word(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

bool is_protocol_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

void check_port_list(const json& ports) {
    if (!ports.is_array() || ports.empty())
        throw RuleValueError("port factor must give a non-empty list of ports, not " + text_form(ports));
    // [80, "443", "8000:8100"] takes 1 + 1 + 2 = 4 slots. Eight ranges take 16 and are refused,
    // although the list has only eight entries.
    int slots = 0;
    for (const auto& entry : ports) {
        const auto taken = port_slots(entry);
        if (!taken)
            throw RuleValueError("port factor entry " + text_form(entry) +
                                 " is no port from 1 to 65535 and no range of two such ports");
        slots += *taken;
    }
    if (slots > kMultiportSlots)
        throw RuleValueError("port factor names more than 15 ports (a range counts two): " +
                             text_form(ports));
}

// The result is the name size_unit looks up: "kb" becomes "kbps" here, and "kbps" is 1000 bytes
// there. Passing "kb" straight to size_unit finds nothing.
std::optional<std::string_view> shaping_unit(std::string_view received) {
    for (const auto& [name, kept] : rate_map)
        if (name == received) return kept;
    return std::nullopt;
}

std::optional<SizeUnit> size_unit(std::string_view kept) {
    for (const auto& [name, unit] : unit_map)
        if (name == kept) return unit;
    return std::nullopt;
}

std::optional<long long> shaping_priority(long long received) {
    for (const auto& [from, to] : priomap)
        if (from == received) return to;
    return std::nullopt;
}

// The base class is built before member_, so the message is put together while `member` still
// holds its text; only then is it moved.
MissingMember::MissingMember(std::string member)
    : std::out_of_range("missing member '" + member + "'"), member_(std::move(member)) {}

}  // namespace library::firewall::helpers::rules
