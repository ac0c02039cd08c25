/*
 * Completes the Kafka settings of one section with the node's credentials, group and topic, and
 * converts time stamps and JSON values strictly, throwing on input it cannot read. A stamp is read
 * left to right by small helpers that share one cursor, each checking its piece and moving the
 * cursor past it, so their calls must follow the order of the text. Settings failures surface as
 * std::runtime_error, while bad stamps and numbers give std::invalid_argument. Nothing is kept
 * between calls, and the settings file is only read.
 */
#include "service/cloudlink.hpp"

#include "platform/json_text.hpp"
#include "platform/masking.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

namespace service::cloudlink {

namespace {

std::string read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + file.string() + "'");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads exactly `count` decimal digits and moves `pos` past them only once all are read, so a
// throw leaves the cursor where it was. Callers ask for at most six digits, which keeps `value`
// well inside an int.
int take_digits(std::string_view stamp, size_t& pos, size_t count) {
    if (pos + count > stamp.size()) throw std::invalid_argument("time stamp too short");
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = stamp[pos + i];
        if (c < '0' || c > '9')
            throw std::invalid_argument("digit expected at position " + std::to_string(pos + i));
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

void take_char(std::string_view stamp, size_t& pos, char expected) {
    if (pos >= stamp.size() || stamp[pos] != expected)
        throw std::invalid_argument(std::string("'") + expected + "' expected at position " +
                                    std::to_string(pos));
    ++pos;
}

// Gives how far local time is ahead of UTC, for the caller to subtract. The sign covers hours and
// minutes together: "-03:30" gives -(3 * 60 + 30) = -210 minutes.
std::chrono::minutes take_offset(std::string_view stamp, size_t& pos) {
    if (pos < stamp.size() && stamp[pos] == 'Z') {
        ++pos;
        return std::chrono::minutes(0);
    }
    if (pos >= stamp.size() || (stamp[pos] != '+' && stamp[pos] != '-'))
        throw std::invalid_argument("UTC offset expected at position " + std::to_string(pos));
    int sign = stamp[pos++] == '-' ? -1 : 1;
    int hours = take_digits(stamp, pos, 2);
    if (pos < stamp.size() && stamp[pos] == ':') ++pos;
    int minutes = take_digits(stamp, pos, 2);
    if (hours > 23 || minutes > 59) throw std::invalid_argument("UTC offset out of range");
    return std::chrono::minutes(sign * (hours * 60 + minutes));
}

// What the settings file holds, for the refusals of a file that lacks it.
std::string settings_shape(const std::filesystem::path& file) {
    return "; " + file.string() +
           " must hold {\"consumer\": {\"config\": {...}}, \"producer\": {\"config\": {...}}}, each "
           "\"config\" the Kafka client's settings from the node's registration at the cloud "
           "(bootstrap.servers and the like); the node adds sasl.username and sasl.password (from its "
           "cloud registration), group.id and the topic";
}

}  // namespace

std::string node_topic(std::int64_t node_id) {
    return "main.node_" + std::to_string(node_id);
}
std::string node_group(std::int64_t node_id) {
    return "node_" + std::to_string(node_id);
}

json complete_settings(const std::filesystem::path& file, const std::string& section, std::int64_t node_id,
                       const library::helper::api::Cloud& cloud, bool set_group) {
    json document;
    std::string text;
    try {
        text = read_text_file(file);
    } catch (const std::runtime_error& error) {
        // Adds the expected layout to the error, so whoever reads it learns what the file must
        // contain.
        throw std::runtime_error(error.what() + settings_shape(file));
    }
    try {
        document = json::parse(text);
    } catch (const json::parse_error& error) {
        // The parser's own text quotes what it read last, which may be a secret.
        throw std::runtime_error(file.string() + " is not valid JSON (at byte " + std::to_string(error.byte) +
                                 ")");
    }
    // On a value that is not an object, find gives end(), so the test for an object can come after
    // it.
    auto part = document.find(section);
    if (!document.is_object() || part == document.end() || !part->is_object())
        throw std::runtime_error("no '" + section + "' object in " + file.string() + settings_shape(file));
    // `config` points into `document`, so the entries set through it show up in the returned
    // section. An ordered_json object keeps its members in a vector, so adding "topic" to the
    // section may move them and leave `config` dangling; use `config` only before that.
    auto config = part->find("config");
    if (config == part->end() || !config->is_object())
        throw std::runtime_error("no 'config' object in '" + section + "' of " + file.string() +
                                 settings_shape(file));
    (*config)["sasl.username"] = cloud.id();
    (*config)["sasl.password"] = cloud.secret();
    // Without `set_group`, a group.id already in the file stays as it is.
    if (set_group) (*config)["group.id"] = node_group(node_id);
    (*part)["topic"] = node_topic(node_id);
    return *part;
}

std::chrono::sys_time<std::chrono::microseconds> parse_created_at(std::string_view stamp) {
    using namespace std::chrono;
    size_t pos = 0;
    int year_value = take_digits(stamp, pos, 4);
    take_char(stamp, pos, '-');
    unsigned month_value = take_digits(stamp, pos, 2);
    take_char(stamp, pos, '-');
    unsigned day_value = take_digits(stamp, pos, 2);
    take_char(stamp, pos, 'T');
    int hour = take_digits(stamp, pos, 2);
    take_char(stamp, pos, ':');
    int minute = take_digits(stamp, pos, 2);
    take_char(stamp, pos, ':');
    int second = take_digits(stamp, pos, 2);
    size_t fraction_digits = 0;
    // Counts the digits without moving the cursor, so a run longer than six is refused before any
    // is read.
    while (pos + fraction_digits < stamp.size() &&
           std::isdigit(static_cast<unsigned char>(stamp[pos + fraction_digits])))
        ++fraction_digits;
    if (fraction_digits > 6) throw std::invalid_argument("more than six fraction digits");
    int fraction = fraction_digits ? take_digits(stamp, pos, fraction_digits) : 0;
    // Scales the fraction to microseconds: the single digit 5 becomes 500000, and 123 becomes
    // 123000.
    for (size_t i = fraction_digits; i < 6; ++i) fraction *= 10;
    auto offset = take_offset(stamp, pos);
    if (pos != stamp.size())
        throw std::invalid_argument("unconverted data remains: " + std::string(stamp.substr(pos)));

    year_month_day date{year{year_value}, month{month_value}, day{day_value}};
    // The helpers check only digits, so ranges are checked here: date.ok() refuses 30 February,
    // and a leap second written as 60 is refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        throw std::invalid_argument("time stamp out of range: " + std::string(stamp));
    auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(fraction);
    // 12:00 at +02:00 is 10:00 UTC, hence the subtraction.
    return local - offset;
}

std::int64_t whole_number(const json& value) {
    if (value.is_number_integer()) {
        // Without this check an unsigned value above the signed maximum would wrap to a negative
        // number.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            throw std::invalid_argument("number out of range: " + value.dump());
        return value.get<std::int64_t>();
    }
    // The bound lies just under 2^63 (about 9.223e18), beyond which the cast would be undefined;
    // NaN and infinity are excluded as well. The fraction is dropped toward zero, so -2.9 gives
    // -2.
    if (value.is_number_float() && std::isfinite(value.get<double>()) &&
        std::abs(value.get<double>()) < 9.2e18)
        return static_cast<std::int64_t>(std::trunc(value.get<double>()));
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        auto first = text.find_first_not_of(" \t\r\n\f\v");
        auto last = text.find_last_not_of(" \t\r\n\f\v");
        if (first != std::string::npos) {
            auto core = text.substr(first, last - first + 1);
            size_t digits_from = (core[0] == '+' || core[0] == '-') ? 1 : 0;
            // Needs at least one digit after an optional sign, so "+" alone fails. Checking each
            // character matters because std::stoll would stop at the first non-digit and accept
            // "12abc" as 12.
            bool all_digits =
                core.size() > digits_from && std::all_of(core.begin() + digits_from, core.end(),
                                                         [](unsigned char c) { return std::isdigit(c); });
            if (all_digits) {
                try {
                    // Digits too large for the type fall through to the throw below, so callers
                    // meet std::invalid_argument here too.
                    return std::stoll(core);
                } catch (const std::out_of_range&) {
                }
            }
        }
        throw std::invalid_argument("invalid literal for a whole number: '" + text + "'");
    }
    throw std::invalid_argument("not a whole number: " + platform::json_text::compact(value));
}

std::string log_text(const json& value) {
    // Masking comes before the conversion to text, so the unmasked value is never written out.
    return platform::json_text::compact(platform::masking::masked(value));
}

void real_sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace service::cloudlink
