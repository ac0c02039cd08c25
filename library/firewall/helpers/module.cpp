/*
 * Decides whether a rule's schedule text is in force at a given instant, and reads forwarding and
 * rate limit parameters out of JSON maps. A schedule check copies the process-wide time source
 * once, turns the instant into local time, then splits the text at "|" and tests each entry
 * against the weekday and the second of the day. An entry that cannot be read ends the check with
 * MalformedSchedule. The time source is the one piece of shared state, and a mutex guards both its
 * replacement and its copying.
 */
#include "library/firewall/helpers/module.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/localtime.hpp"

namespace library::firewall::helpers::module {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";
// Day codes by weekday number, Monday = 0.
constexpr std::string_view kDayCodes = "MTWHFAS";
// 23:59:59 as seconds, 86399, so an entry without a window covers its whole day.
constexpr int kEndOfDay = 23 * 3600 + 59 * 60 + 59;

std::mutex& source_lock() {
    static std::mutex lock;
    return lock;
}

// The reference is to shared state: hold source_lock() for as long as it is used.
TimeSource& current_source() {
    static TimeSource source;
    return source;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Gives at least one piece, so empty text yields one empty piece and "M||T" yields three. The
// pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const auto at = text.find(separator, from);
        pieces.push_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return pieces;
        from = at + 1;
    }
}

// Characters, not bytes: a lone non-ASCII code is still a one-character entry.
std::size_t characters(std::string_view text) {
    // In UTF-8 every byte of a character after its first has 10 as its top bits, so leaving those
    // bytes out counts characters.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

[[noreturn]] void malformed(std::string_view entry, const std::string& why) {
    throw MalformedSchedule("malformed schedule entry '" + std::string(entry) + "': " + why);
}

// One bound "HH:MM" (pieces after a second ":" ignored) as seconds of the day.
int bound_seconds(std::string_view entry, std::string_view bound) {
    const auto pieces = split(bound, ':');
    if (pieces.size() < 2) malformed(entry, "a bound needs an hour and a minute");
    long long hour = 0;
    long long minute = 0;
    try {
        hour = platform::json_text::decimal(pieces[0]);
        minute = platform::json_text::decimal(pieces[1]);
    } catch (const std::invalid_argument&) {
        malformed(entry, "hour and minute must be decimal integers");
    }
    // The hour ends at 23, so "24:00" is refused; a window up to midnight is written with the stop
    // 23:59.
    if (hour < 0 || hour > 23) malformed(entry, "hour must lie in 0-23");
    if (minute < 0 || minute > 59) malformed(entry, "minute must lie in 0-59");
    // "15:00" gives 15 * 3600 = 54000. The range checks above keep the result within an int.
    return static_cast<int>(hour * 3600 + minute * 60);
}

// One parsed entry. `days` is a view into the schedule text, and both bounds are inclusive seconds
// of the day.
struct Entry {
    std::string_view days;
    int start = 0;
    int stop = kEndOfDay;
};

Entry parse_entry(std::string_view entry) {
    // An empty entry also ends here and names no day, which is why an empty schedule is never in
    // force. Two or more characters need a window: "MT" alone fails below.
    if (characters(entry) <= 1) return {entry, 0, kEndOfDay};
    const auto at = entry.find('@');
    if (at == std::string_view::npos) malformed(entry, "no \"@\" before the time range");
    // Text from a second "@" on is ignored.
    const auto range_end = entry.find('@', at + 1);
    const auto range = entry.substr(
        at + 1, range_end == std::string_view::npos ? std::string_view::npos : range_end - at - 1);
    const auto bounds = split(range, '-');
    if (bounds.size() != 2) malformed(entry, "the range needs exactly one \"-\"");
    return {entry.substr(0, at), bound_seconds(entry, bounds[0]), bound_seconds(entry, bounds[1])};
}

// "X" means every day only when it stands alone; in "XM" just the M counts.
bool names_today(std::string_view days, char today) {
    return days == "X" || days.find(today) != std::string_view::npos;
}

// For 22:00-06:00, start is 79200 and stop 21600: 23:00 (82800) passes the first test of the
// second return, 05:00 (18000) the second, and 12:00 (43200) neither. Equal bounds cover that
// single minute.
bool in_window(const Entry& entry, int now) {
    if (entry.start <= entry.stop) return entry.start <= now && now <= entry.stop;
    return now >= entry.start || now <= entry.stop;
}

}  // namespace

void set_time_source(TimeSource source) {
    // Tested before the lock is taken and anything is stored, so an unknown zone leaves the
    // previous source in place.
    if (!source.zone.empty() && !platform::localtime::known_zone(source.zone))
        throw platform::localtime::UnknownZone("unknown time zone '" + source.zone + "'");
    std::lock_guard guard(source_lock());
    current_source() = std::move(source);
}

// Returns a copy, so the caller runs the clock function after the lock is released.
TimeSource time_source() {
    std::lock_guard guard(source_lock());
    return current_source();
}

Time::Time(const json& time_string) : time(time_string.is_string() ? time_string.get<std::string>() : "") {}

bool Time::is_in_time() const {
    const TimeSource source = time_source();
    const std::time_t now = source.now ? source.now() : std::time(nullptr);
    return is_in_time_at(now, source.zone);
}

bool Time::is_in_time_at(std::time_t when, const std::string& zone) const {
    const std::tm local = platform::localtime::local_time(when, zone);
    // tm_wday counts from Sunday = 0, the codes from Monday = 0: Sunday gives (0 + 6) % 7 = 6,
    // "S", and Monday gives 0, "M".
    const char today = kDayCodes[static_cast<std::size_t>((local.tm_wday + 6) % 7)];
    // Whole minutes make the stop minute count in full: 18:00:59 becomes 64800, equal to a stop of
    // "18:00".
    const int now = local.tm_hour * 3600 + local.tm_min * 60;  // seconds dropped
    bool active = false;
    // Only blanks around the whole schedule are removed. In "M | T" the first entry is "M ", two
    // characters without "@", and so malformed.
    for (const auto text : split(trimmed(time), '|')) {
        const Entry entry = parse_entry(text);  // before the day test: a bad entry fails on any day
        if (names_today(entry.days, today) && in_window(entry, now)) active = true;
    }
    return active;
}

// A missing key keeps the empty text, while a key that is present replaces it even when its value
// is null.
Forward::Forward(const json& params) {
    if (!params.is_object()) return;
    if (const auto found = params.find("protocol"); found != params.end()) protocol = *found;
    if (const auto found = params.find("fromport"); found != params.end()) fromport = *found;
    if (const auto found = params.find("toport"); found != params.end()) toport = *found;
}

Limit::Limit(const json& params) {
    if (params.is_object()) {
        if (const auto found = params.find("limit"); found != params.end())
            rate = platform::json_text::to_integer(*found);
    }
    // Runs for every input, so without a "limit" the rate of 1 gives 1000 / 1500 = 0, raised to 1.
    calculate_pps();
}

void Limit::calculate_pps() {
    // The product is formed in 128 bits because a large rate times 1000 would overflow a long
    // long; the quotient fits again. A rate of 3000 gives 3000000 / 1500 = 2000, and a negative
    // rate ends up as 1.
    const __int128 value_in_bytes = static_cast<__int128>(rate) * 1000;
    pps = std::max<long long>(static_cast<long long>(value_in_bytes / 1500), 1);
}

}  // namespace library::firewall::helpers::module
