/*
 * Turns JSON values into text, and text or dynamic values into integers. Output runs from dump
 * into a Writer that walks the value recursively and appends to one string; strings are decoded
 * from UTF-8 and encoded again on the way, and floats go through format_double. On the integer
 * side decimal and to_integer throw std::invalid_argument, while canonical_decimal and
 * whole_number return nothing for what they refuse. nesting_within scans raw text before it is
 * parsed and shares nothing with the rest.
 */
#include "platform/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace platform::json_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

// Decodes one UTF-8 sequence starting at text[i]; returns the code point and
// advances i, or returns 0xFFFD and advances one byte on a malformed sequence.
char32_t next_code_point(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs a sequence of this length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80, and is refused.
    char32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        // The bounds test stands first so that a sequence cut off at the end of the text is never
        // read past it. On failure only the lead byte is consumed, so the next byte is judged
        // afresh: E2 41 gives U+FFFD and then "A".
        if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Surrogates are no characters in UTF-8 and are refused like overlong and too large values. ED
    // A0 80 decodes to 0xD800 and ends up as three U+FFFD, one per byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which next_code_point ensures. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void put_string(std::string& out, const std::string& text, bool ensure_ascii) {
    out += '"';
    // The loop has no step of its own: next_code_point moves i on by at least one byte, even for
    // malformed input. The "continue" statements in the switch go on with this loop and skip the
    // general branches below.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        // Control characters without a short escape must be escaped whatever ensure_ascii says,
        // because JSON forbids them raw inside a string.
        if (cp < 0x20) {
            put_u16(out, cp);
        } else if (cp < 0x80 || !ensure_ascii) {
            put_utf8(out, cp);
        } else if (cp < 0x10000) {
            put_u16(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            put_u16(out, 0xD800 | (v >> 10));
            put_u16(out, 0xDC00 | (v & 0x3FF));
        }
    }
    out += '"';
}

// Appends a value to a string owned by the caller; both the string and the layout are held by
// reference and must outlive the writer. The depth passed along counts the enclosing containers.
// Containers call back into value for their items, so stack use grows with the nesting of the
// data.
class Writer {
public:
    Writer(std::string& out, const Layout& layout) : out_(out), layout_(layout) {}

    void value(const json& v, int depth) {
        switch (v.type()) {
            case json::value_t::object: object(v, depth); break;
            case json::value_t::array: array(v, depth); break;
            case json::value_t::string:
                put_string(out_, v.get_ref<const std::string&>(), layout_.ensure_ascii);
                break;
            case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
            case json::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); break;
            case json::value_t::number_float: out_ += format_double(v.get<double>()); break;
            // Neither binary nor discarded values have a JSON notation, so they share the text of
            // null.
            case json::value_t::null:
            case json::value_t::discarded:
            case json::value_t::binary: out_ += "null"; break;
        }
    }

private:
    // Needs layout_.indent to be set, which the callers test first. An indent of 4 at depth 2
    // gives 8 blanks.
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(*layout_.indent) * depth, ' ');
    }

    // Called before each item. The first one gets no comma, but in indented form it still needs
    // its own line; later commas are written ahead of the line break and so close the previous
    // item's line.
    void separator(bool first, int depth) {
        if (layout_.indent) {
            if (!first) out_ += ',';
            newline(depth);
        } else if (!first) {
            out_ += ", ";
        }
    }

    void object(const json& v, int depth) {
        // Leaving early keeps an empty map as "{}" in indented form too, instead of spreading the
        // braces over two lines.
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Sorts iterators, so no member is copied and the value itself stays untouched. Without
        // sort_keys the members keep the order ordered_json holds them in. Sorting compares bytes,
        // so "B" comes before "a".
        std::vector<json::const_iterator> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        if (layout_.sort_keys) {
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out_ += '{';
        bool first = true;
        for (const auto& it : items) {
            separator(first, depth + 1);
            first = false;
            put_string(out_, it.key(), layout_.ensure_ascii);
            out_ += ": ";
            value(it.value(), depth + 1);
        }
        // The closing bracket goes back to the container's own depth, one level less than its
        // items.
        if (layout_.indent) newline(depth);
        out_ += '}';
    }

    void array(const json& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            separator(first, depth + 1);
            first = false;
            value(item, depth + 1);
        }
        if (layout_.indent) newline(depth);
        out_ += ']';
    }

    std::string& out_;
    const Layout& layout_;
};

}  // namespace

std::string format_double(double value) {
    // Non-finite values and zero are settled first, since the digit handling below expects a
    // finite number other than zero. Negative zero compares equal to 0, so only its sign bit tells
    // it apart.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits that read back to the same double, in scientific form.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // Splits the scientific text into bare digits and an exponent that places the point after the
    // first digit. 1500 arrives as "1.5e+03" and leaves digits "15" and exponent 3; stoi copes
    // with the sign and the leading zero.
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out = negative ? "-" : "";
    // The exponent gets a sign and at least two digits: 1e16 is written "1e+16" and 0.00001
    // "1e-05".
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int mag = std::abs(exponent);
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (exponent < 0) {
        // Here the exponent is -4 to -1. 0.0015 has digits "15" and exponent -3, so two zeros
        // follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Number of digits before the point. 1500 has int_len 4 and digits "15", so two zeros and
        // ".0" are added; 12.5 has int_len 2 and digits "125", which are split after the second.
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return out;
}

// Scans once without recursion, so the check itself needs no stack in proportion to the nesting.
// It stops at the first bracket too deep: "[[1]]" with limit 1 fails at the second one. It does
// not validate the JSON; that is left to the parser.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string. After a trailing
            // backslash i just passes the end and the loop stops.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::string dump(const json& value, const Layout& layout) {
    std::string out;
    Writer(out, layout).value(value, 0);
    return out;
}

long long decimal(std::string_view text) {
    const std::string_view body = trimmed(text);
    // Only one sign is stepped over, so "+-5" fails the digit test. That test also demands at
    // least one digit, which makes reading body[0] further down valid.
    const std::size_t digits_from = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
    const bool digits_only =
        body.size() > digits_from &&
        std::all_of(body.begin() + digits_from, body.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits_only)
        throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) + "'");
    long long value = 0;
    // from_chars accepts a minus but no plus, so the plus is left out here.
    const char* start = body.data() + (body[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(start, body.data() + body.size(), value);
    if (error != std::errc() || end != body.data() + body.size())
        throw std::invalid_argument("integer out of range: '" + std::string(text) + "'");
    return value;
}

long long to_integer(const json& value) {
    // Unsigned values come first because is_number_integer is true for them as well, and those
    // above the long long maximum must be refused instead of wrapping to negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<unsigned long long>();
        if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            throw std::invalid_argument("integer out of range: " + value.dump());
        return static_cast<long long>(number);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        // Cuts toward zero, so -2.7 gives -2. The range has to be tested before the cast, as
        // converting a double that does not fit is undefined behaviour.
        const double number = std::trunc(value.get<double>());
        // -2^63 is in the range, 2^63 is the first double above it; NaN fails both tests.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            throw std::invalid_argument("cannot convert float " + format_double(value.get<double>()) +
                                        " to integer");
        return static_cast<long long>(number);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) return decimal(value.get_ref<const std::string&>());
    throw std::invalid_argument("int() argument must be a string or a number, not " +
                                std::string(value.type_name()));
}

// The result points into the caller's storage and is valid only as long as that is. Text made up
// of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<long long> canonical_decimal(std::string_view text, long long min, long long max) {
    const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    // Compares the length of the whole text, sign included, so "0" passes while "007", "-05" and
    // "-0" are refused.
    if (digits.empty() || (digits[0] == '0' && text.size() > 1)) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Each branch either fills number or leaves it empty, and the test at the end turns both an empty
// and an out-of-range number into nothing. Booleans match no branch and are refused, unlike in
// to_integer.
std::optional<long long> whole_number(const json& value, long long min, long long max, TextForm form) {
    std::optional<long long> number;
    if (value.is_number_unsigned()) {
        const auto given = value.get<unsigned long long>();
        if (given <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            number = static_cast<long long>(given);
    } else if (value.is_number_integer()) {
        number = value.get<long long>();
    } else if (value.is_number_float()) {
        // 3.0 is taken as 3, while 3.5 is refused and not cut. Infinity equals its own truncation,
        // so it is the range tests that stop it.
        const double given = value.get<double>();
        // -2^63 is in the range, 2^63 is the first double above it; NaN fails both tests.
        if (std::trunc(given) == given && given >= -9223372036854775808.0 && given < 9223372036854775808.0)
            number = static_cast<long long>(given);
    } else if (value.is_string()) {
        // Returns directly because canonical_decimal applies min and max itself. The loose form
        // goes through decimal, whose exception is swallowed so that unreadable text leaves number
        // empty.
        if (form == TextForm::canonical) return canonical_decimal(value.get_ref<const std::string&>(), min, max);
        try {
            number = decimal(value.get_ref<const std::string&>());
        } catch (const std::invalid_argument&) {
        }
    }
    if (!number || *number < min || *number > max) return std::nullopt;
    return number;
}

}  // namespace platform::json_text
