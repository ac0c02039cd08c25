/*
 * Works out when periodic jobs are due and sends them through hooks supplied by the caller. A
 * schedule is either an interval or a crontab, whose five text fields become bit sets that
 * CrontabMatcher tests against local time in the crontab's zone. Scheduler keeps one State beside
 * each Entry: intervals and retries run on elapsed time, crontabs on the wall clock. run() repeats
 * tick(), which sends what is due and returns the earliest next instant, then sleeps until that
 * instant or a nearer limit.
 */
#include "platform/beat.hpp"

#include "platform/localtime.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>

namespace platform::beat {
namespace {

using std::chrono::minutes;

// Numbered from 0 for Sunday to match tm_wday. The keys are lower case because read_value() lowers
// a token before looking it up.
const std::map<std::string, int>& day_names() {
    static const std::map<std::string, int> names = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                                     {"thu", 4}, {"fri", 5}, {"sat", 6}};
    return names;
}

const std::map<std::string, int>& month_names() {
    static const std::map<std::string, int> names = {{"jan", 1}, {"feb", 2},  {"mar", 3},  {"apr", 4},
                                                     {"may", 5}, {"jun", 6},  {"jul", 7},  {"aug", 8},
                                                     {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
    return names;
}

struct FieldRule {
    const char* field;
    int low;
    int high;
    const std::map<std::string, int>* names;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

[[noreturn]] void bad_field(const FieldRule& rule, std::string_view text, const std::string& why) {
    throw InvalidSchedule("invalid crontab " + std::string(rule.field) + " '" + std::string(text) +
                          "': " + why);
}

int read_value(const FieldRule& rule, std::string_view whole, const std::string& token) {
    if (token.empty()) bad_field(rule, whole, "empty value");
    if (rule.names != nullptr) {
        const auto named = rule.names->find(lower(token));
        if (named != rule.names->end()) return named->second;
    }
    // The limit of four digits keeps std::stoi from overflowing; the field's own bounds are tested
    // after it.
    if (!std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        token.size() > 4)
        bad_field(rule, whole, "'" + token + "' is no number");
    const int value = std::stoi(token);
    if (value < rule.low || value > rule.high)
        bad_field(rule, whole,
                  std::to_string(value) + " is outside " + std::to_string(rule.low) + "-" +
                      std::to_string(rule.high));
    return value;
}

// One comma-separated part: "*", "n", "a-b", each with an optional "/step".
void add_part(const FieldRule& rule, std::string_view whole, const std::string& part,
              std::vector<bool>& hits) {
    std::string range = part;
    int step = 1;
    if (const auto slash = part.find('/'); slash != std::string::npos) {
        range = part.substr(0, slash);
        const std::string step_text = part.substr(slash + 1);
        if (step_text.empty() || step_text.size() > 4 ||
            !std::all_of(step_text.begin(), step_text.end(), [](unsigned char c) { return std::isdigit(c); }))
            bad_field(rule, whole, "bad step '" + step_text + "'");
        step = std::stoi(step_text);
        if (step < 1) bad_field(rule, whole, "step must be at least 1");
    }
    int first = rule.low;
    int last = rule.high;
    if (range != "*") {
        const auto dash = range.find('-');
        if (dash == std::string::npos) {
            first = read_value(rule, whole, range);
            // A single value with a step runs on to the end of the field: 5/15 for minutes hits 5,
            // 20, 35 and 50. Without a step it is that value alone.
            last = part.find('/') == std::string::npos ? first : rule.high;
        } else {
            first = read_value(rule, whole, range.substr(0, dash));
            last = read_value(rule, whole, range.substr(dash + 1));
        }
    }
    // A range that runs past the end wraps around ("fri-mon").
    const int span = rule.high - rule.low + 1;
    // For fri-mon, which is 5 to 1 with a span of 7, this gives 1 - 5 + 7 + 1 = 4 days.
    const int count = (last >= first ? last - first : last - first + span) + 1;
    for (int offset = 0; offset < count; offset += step)
        hits[rule.low + (first - rule.low + offset) % span] = true;
}

std::vector<bool> parse_field(const FieldRule& rule, std::string_view text) {
    std::vector<bool> hits(rule.high + 1, false);
    const std::string whole = trimmed(text);
    if (whole.empty()) bad_field(rule, text, "empty field");
    std::size_t start = 0;
    // With <= a trailing comma still yields an empty last part, which read_value() then rejects;
    // with < it would pass unnoticed.
    while (start <= whole.size()) {
        const auto comma = whole.find(',', start);
        const std::string part =
            trimmed(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        add_part(rule, text, part, hits);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return hits;
}

template <std::size_t N>
std::bitset<N> to_bits(const std::vector<bool>& hits) {
    std::bitset<N> bits;
    for (std::size_t i = 0; i < hits.size() && i < N; ++i) bits[i] = hits[i];
    return bits;
}

bool is_utc_name(const std::string& zone) {
    return zone == "UTC" || zone == "Etc/UTC" || zone == "GMT" || zone == "Etc/GMT" || zone == "Z" ||
           zone == "Universal" || zone == "Zulu";
}

// A zone name is a relative path below the zone database.
void check_zone(const std::string& zone) {
    if (is_utc_name(zone)) return;
    if (!platform::localtime::known_zone(zone)) throw InvalidSchedule("unknown time zone '" + zone + "'");
}

std::tm local_time_in(const std::string& zone, std::time_t when) {
    return platform::localtime::local_time(when, zone);
}

// When the local day after the one `local` falls on begins, through the
// zone's rules: a day lasts 23 or 25 hours when the clocks change.
std::time_t start_of_next_day(const std::tm& local, bool utc, const std::string& zone) {
    std::tm next{};
    next.tm_year = local.tm_year;
    next.tm_mon = local.tm_mon;
    // This may lie past the end of the month; timegm() turns 32 January into 1 February. The hour,
    // minute and second stay zero, which means midnight.
    next.tm_mday = local.tm_mday + 1;
    // A negative value marks daylight saving as undetermined. Copying today's flag could be wrong
    // on the day the clocks change.
    next.tm_isdst = -1;
    if (utc) return timegm(&next);
    return platform::localtime::instant_of(next, zone);
}

}  // namespace

std::string_view period_name(Period period) {
    switch (period) {
        case Period::days: return "days";
        case Period::hours: return "hours";
        case Period::minutes: return "minutes";
        case Period::seconds: return "seconds";
        case Period::microseconds: return "microseconds";
    }
    return "seconds";
}

Period parse_period(std::string_view name) {
    for (Period p : {Period::days, Period::hours, Period::minutes, Period::seconds, Period::microseconds})
        if (period_name(p) == name) return p;
    throw InvalidSchedule("unknown interval period '" + std::string(name) + "'");
}

std::chrono::microseconds Interval::length() const {
    using namespace std::chrono;
    switch (period) {
        case Period::days: return duration_cast<microseconds>(hours(24) * every);
        case Period::hours: return duration_cast<microseconds>(hours(every));
        case Period::minutes: return duration_cast<microseconds>(minutes(every));
        case Period::seconds: return duration_cast<microseconds>(seconds(every));
        case Period::microseconds: return microseconds(every);
    }
    return microseconds(0);
}

// A bad field or an unknown zone throws InvalidSchedule here, so a matcher that exists can search
// without checking again. validate() relies on this.
CrontabMatcher::CrontabMatcher(const Crontab& crontab) : timezone_(crontab.timezone) {
    minutes_ = to_bits<60>(parse_field({"minute", 0, 59, nullptr}, crontab.minute));
    hours_ = to_bits<24>(parse_field({"hour", 0, 23, nullptr}, crontab.hour));
    days_of_week_ = to_bits<7>(parse_field({"day_of_week", 0, 6, &day_names()}, crontab.day_of_week));
    // Bit n stands for the value n, so 31 days need 32 bits and bit 0 stays clear; months work the
    // same way.
    days_of_month_ = to_bits<32>(parse_field({"day_of_month", 1, 31, nullptr}, crontab.day_of_month));
    months_ = to_bits<13>(parse_field({"month_of_year", 1, 12, &month_names()}, crontab.month_of_year));
    check_zone(timezone_);
    utc_ = is_utc_name(timezone_);
}

std::optional<Instant> CrontabMatcher::next_after(Instant after) const {
    // Makes the result strictly later than the argument: 10:30:00 and 10:30:45 both start the
    // search at 10:31.
    Instant t = std::chrono::floor<minutes>(after) + minutes(1);
    // Bounds the search, so a date that never comes, such as 30 February, ends in nullopt instead
    // of an endless loop.
    const Instant limit = after + std::chrono::hours(24 * 366 * 5);
    while (t <= limit) {
        // Local time is worked out afresh from the instant in each round, because a jump may cross
        // a clock change. The tests go from coarse to fine so that whole days and hours can be
        // skipped.
        const std::time_t seconds = Clock::to_time_t(t);
        std::tm local{};
        if (utc_)
            gmtime_r(&seconds, &local);
        else
            local = local_time_in(timezone_, seconds);
        // All three must match, unlike classic cron, which accepts either day field when both are
        // restricted: day_of_month 13 with day_of_week fri means Friday the 13th only.
        if (!months_[local.tm_mon + 1] || !days_of_month_[local.tm_mday] || !days_of_week_[local.tm_wday]) {
            // Where midnight itself is skipped the C library may answer an
            // hour early; the next hour is then a safe step.
            const Instant next_day = Clock::from_time_t(start_of_next_day(local, utc_, timezone_));
            t = next_day > t ? next_day : t + minutes(60 - local.tm_min);
        } else if (!hours_[local.tm_hour]) {
            // t is always on a whole minute, so this lands on the next full hour: 10:20 plus 40
            // minutes is 11:00.
            t += minutes(60 - local.tm_min);
        } else if (!minutes_[local.tm_min]) {
            t += minutes(1);
        } else {
            return t;
        }
    }
    return std::nullopt;
}

void validate(const Schedule& schedule) {
    if (const auto* interval = std::get_if<Interval>(&schedule)) {
        if (interval->every < 1)
            throw InvalidSchedule("interval must be at least 1, not " + std::to_string(interval->every));
        if (interval->every > 1'000'000'000LL) throw InvalidSchedule("interval too long");
        return;
    }
    // Built only to run the constructor's checks, then dropped.
    CrontabMatcher{std::get<Crontab>(schedule)};
}

std::optional<Instant> next_due(const Schedule& schedule, Instant last_run) {
    if (const auto* interval = std::get_if<Interval>(&schedule)) return last_run + interval->length();
    return CrontabMatcher(std::get<Crontab>(schedule)).next_after(last_run);
}

// For a crontab the answer depends on the moment asked about: minute 0 of every hour, asked at
// 10:45, gives 15 minutes.
std::optional<std::chrono::microseconds> period_after(const Schedule& schedule, Instant at) {
    const auto next = next_due(schedule, at);
    if (!next) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(*next - at);
}

json to_json(const Schedule& schedule) {
    if (const auto* interval = std::get_if<Interval>(&schedule))
        return {{"interval", {{"every", interval->every}, {"period", period_name(interval->period)}}}};
    const auto& c = std::get<Crontab>(schedule);
    return {{"crontab",
             {{"minute", c.minute},
              {"hour", c.hour},
              {"day_of_week", c.day_of_week},
              {"day_of_month", c.day_of_month},
              {"month_of_year", c.month_of_year},
              {"timezone", c.timezone}}}};
}

// states_ is sized from the entries_ member because the parameter has been moved from by then, so
// the class must declare entries_ first. states_[i] belongs to entries_[i] throughout.
Scheduler::Scheduler(std::vector<Entry> entries, Hooks hooks, std::function<Instant()> now,
                     std::chrono::milliseconds retry_delay, std::function<Monotonic()> monotonic)
    : entries_(std::move(entries)),
      states_(entries_.size()),
      hooks_(std::move(hooks)),
      now_(std::move(now)),
      retry_delay_(retry_delay),
      monotonic_(std::move(monotonic)) {
    const Instant start = now_();
    last_wall_ = start;
    if (monotonic_) monotonic_start_ = monotonic_();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        State& state = states_[i];
        // A last run after the start was stored while the clock was ahead:
        // counting from it would send nothing for as long as it was ahead.
        const Instant last = std::min(entry.last_run_at.value_or(start), start);
        if (const auto* interval = std::get_if<Interval>(&entry.schedule)) {
            const bool ahead = entry.last_run_at && *entry.last_run_at > start;
            // An overdue entry gets a negative value and is due at the first tick: a 60-minute
            // interval last run 90 minutes before the start gives -30, one run 20 minutes before
            // it gives 40. Several missed intervals still lead to a single send.
            state.due_after = ahead ? Elapsed::zero()
                                    : std::chrono::duration_cast<Elapsed>(last + interval->length() - start);
        } else {
            // Searching from the last run means that matches missed since then cause one send at
            // the first tick. With no last run, the search begins at the start.
            state.due = next_due(entry.schedule, last);
        }
    }
}

// Without a monotonic clock, only forward moves of the wall clock are added: a start at 100
// seconds followed by readings of 110, 90 and 95 makes 15. The sum relies on last_wall_ still
// holding the previous reading, so tick() calls this before updating it.
Scheduler::Elapsed Scheduler::elapsed(Instant wall) {
    if (monotonic_) return std::chrono::duration_cast<Elapsed>(monotonic_() - monotonic_start_);
    if (wall > last_wall_) wall_elapsed_ += wall - last_wall_;
    return wall_elapsed_;
}

// A pending retry takes precedence over the normal due time, which a failed send leaves unchanged.
// An entry with none of the three set is never due.
bool Scheduler::is_due(const State& state, Instant wall, Elapsed since_start) const {
    if (state.retry_at) return *state.retry_at <= since_start;
    if (state.due_after) return *state.due_after <= since_start;
    return state.due && *state.due <= wall;
}

// Follows the same precedence as is_due() and adds the elapsed time still to wait to the current
// wall reading. Instant::max() stands for never.
Instant Scheduler::when_due(const State& state, Instant wall, Elapsed since_start) const {
    if (state.retry_at) return wall + (*state.retry_at - since_start);
    if (state.due_after) return wall + (*state.due_after - since_start);
    return state.due.value_or(Instant::max());
}

void Scheduler::send(Entry& entry, State& state, Instant wall, Elapsed since_start) {
    try {
        // Inside the try, so a failure to build the arguments is retried like a failed send.
        const json kwargs = hooks_.kwargs_for_run ? hooks_.kwargs_for_run(entry) : entry.kwargs;
        hooks_.send(entry, entry.args, kwargs);
    } catch (const std::exception& error) {
        state.retry_at = since_start + std::chrono::duration_cast<Elapsed>(retry_delay_);
        if (hooks_.failed) hooks_.failed(entry, error);
        return;
    }
    // Must be cleared, or is_due() would go on using the old retry time.
    state.retry_at.reset();
    entry.last_run_at = wall;
    ++entry.total_run_count;
    // An interval is counted from the actual send, not the planned time: a 60-second entry due at
    // 60 but sent at 61 is next due at 121.
    if (const auto* interval = std::get_if<Interval>(&entry.schedule))
        state.due_after = since_start + std::chrono::duration_cast<Elapsed>(interval->length());
    else
        state.due = next_due(entry.schedule, wall);
    if (!hooks_.sent) return;
    try {
        hooks_.sent(entry);
    } catch (const std::exception& error) {
        // The run went out; only its record failed, so it is not sent again.
        if (hooks_.failed) hooks_.failed(entry, error);
    }
}

Instant Scheduler::tick() {
    const Instant wall = now_();
    const Elapsed since_start = elapsed(wall);
    // After a step back a crontab entry is due at the next matching minute
    // of the clock as it reads now, not at the one after its last run.
    const bool stepped_back = wall < last_wall_;
    last_wall_ = wall;
    Instant next = Instant::max();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        State& state = states_[i];
        if (stepped_back && state.due) {
            if (const auto sooner = next_due(entries_[i].schedule, wall); sooner && *sooner < *state.due)
                state.due = sooner;
        }
        if (is_due(state, wall, since_start)) send(entries_[i], state, wall, since_start);
        // Asked after send(), so it sees the new due time or retry.
        next = std::min(next, when_due(state, wall, since_start));
    }
    return next;
}

void Scheduler::run(const std::atomic<bool>& stop, const std::function<void(Instant)>& sleep_until,
                    std::chrono::milliseconds max_sleep) {
    while (!stop.load()) {
        const Instant next = tick();
        // stop may have been set while tick() was sending; testing it again avoids one more sleep.
        if (stop.load()) break;
        // Reads the clock again because sending takes time. The cap keeps the loop looking at stop
        // and at clock changes even when nothing is due for long, and waking early does no harm
        // since tick() sends only what is due.
        const Instant cap = now_() + max_sleep;
        sleep_until(std::min(next, cap));
    }
}

}  // namespace platform::beat
