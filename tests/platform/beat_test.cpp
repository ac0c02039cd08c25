/*
 * Checks how interval and crontab schedules turn into run times, and how a scheduler acts on them.
 * The crontab tests go from UTC text to an instant, through the matcher and back to text, so a
 * failure prints readable times. The scheduler tests drive tick() by hand: the clock is a local
 * variable moved between ticks, and the hooks record what was sent or failed. The last test
 * measures how long a run counts as current, starting from a given instant.
 */
#include "platform/beat.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <tuple>

#include "platform/schedule_store.hpp"

using namespace platform::beat;
using platform::schedule_store::parse_utc_text;
using platform::schedule_store::utc_text;

namespace {

Instant at(const std::string& utc) {
    return parse_utc_text(utc);
}

// Turns an empty result, a schedule that matches no date at all, into the word "never", so that
// such cases fit in the same table as real times.
std::string next_text(const Crontab& crontab, const std::string& after) {
    const auto next = CrontabMatcher(crontab).next_after(at(after));
    return next ? utc_text(*next) : "never";
}

}  // namespace

TEST(Crontab, NextMatchingMinute) {
    struct Case {
        Crontab crontab;
        const char* after;
        const char* next;
    };
    const std::vector<Case> cases = {
        {{"*/6"}, "2026-12-17 10:00:30.000000", "2026-12-17 10:06:00.000000"},
        {{"*/6"}, "2026-12-17 10:54:00.000000", "2026-12-17 11:00:00.000000"},
        {{"*/6"}, "2026-12-17 10:53:59.999999", "2026-12-17 10:54:00.000000"},
        {{"*/6"}, "2026-12-31 23:59:00.000000", "2027-01-01 00:00:00.000000"},
        {{"0", "0"}, "2026-12-17 00:00:00.000000", "2026-12-18 00:00:00.000000"},
        {{"15", "2-4"}, "2026-12-17 04:15:00.000000", "2026-12-18 02:15:00.000000"},
        {{"0", "9", "mon-fri"}, "2026-12-18 10:00:00.000000", "2026-12-21 09:00:00.000000"},  // Fri -> Mon
        {{"0", "0", "fri-mon"},
         "2026-12-19 00:00:00.000000",
         "2026-12-20 00:00:00.000000"},  // wraps: Sat -> Sun
        {{"0", "0", "*", "29", "feb"}, "2026-12-17 00:00:00.000000", "2028-02-29 00:00:00.000000"},
        {{"0", "0", "*", "30", "2"}, "2026-12-17 00:00:00.000000", "never"},
        // Day of month and day of week must both match: the next Friday 13th.
        {{"0", "12", "5", "13"}, "2026-12-17 00:00:00.000000", "2027-08-13 12:00:00.000000"},
        {{"5,10-12/2,59"}, "2026-12-17 10:05:00.000000", "2026-12-17 10:10:00.000000"},
        {{"5,10-12/2,59"}, "2026-12-17 10:10:00.000000", "2026-12-17 10:12:00.000000"},
        {{"5,10-12/2,59"}, "2026-12-17 10:12:00.000000", "2026-12-17 10:59:00.000000"},
        {{"30/15"}, "2026-12-17 10:31:00.000000", "2026-12-17 10:45:00.000000"},
        // 09:00 in Kolkata (UTC+5:30) is 03:30 UTC; New York in winter is UTC-5.
        {{"0", "9", "*", "*", "*", "Asia/Kolkata"},
         "2026-12-17 04:00:00.000000",
         "2026-12-18 03:30:00.000000"},
        {{"0", "9", "*", "*", "*", "America/New_York"},
         "2026-12-17 04:00:00.000000",
         "2026-12-17 14:00:00.000000"},
        // Days of 23 and 25 hours: Berlin changes on 2027-03-28 and 2027-10-31,
        // so Monday 00:30 is 22:30 UTC in summer and 23:30 UTC in winter.
        {{"30", "0", "mon", "*", "*", "Europe/Berlin"},
         "2027-03-27 12:00:00.000000",
         "2027-03-28 22:30:00.000000"},
        {{"30", "0", "mon", "*", "*", "Europe/Berlin"},
         "2027-10-30 12:00:00.000000",
         "2027-10-31 23:30:00.000000"},
        {{"30", "2", "*", "*", "*", "Europe/Berlin"},
         "2027-03-27 12:00:00.000000",
         "2027-03-29 00:30:00.000000"},  // 02:30 does not exist on the 28th
        // Santiago skips midnight itself (Sunday begins at 01:00) and repeats
        // Saturday's last hour.
        {{"30", "1", "sun", "*", "*", "America/Santiago"},
         "2027-09-03 00:00:00.000000",
         "2027-09-05 04:30:00.000000"},
        {{"0", "0", "sun", "*", "*", "America/Santiago"},
         "2027-04-02 00:00:00.000000",
         "2027-04-04 04:00:00.000000"},
    };
    // The schedule is printed as JSON on failure, since the two times alone would not tell which
    // row broke.
    for (const auto& c : cases)
        EXPECT_EQ(next_text(c.crontab, c.after), c.next) << to_json(c.crontab).dump() << " after " << c.after;
}

TEST(Crontab, FieldsThatCannotBeUsed) {
    // Fields are judged one by one: a number out of range, a step of zero, an open range, an empty
    // list item, an unknown name or zone. Weekdays end at 6, so 7 is no second Sunday. A
    // combination that never occurs, such as 30 February, is not listed here; the matcher answers
    // it with no next time.
    const std::vector<Crontab> bad = {
        {"60"},
        {"-1"},
        {"*/0"},
        {"a"},
        {""},
        {"1-"},
        {"*", "24"},
        {"*", "*", "7"},
        {"*", "*", "funday"},
        {"*", "*", "*", "0"},
        {"*", "*", "*", "32"},
        {"*", "*", "*", "*", "13"},
        {"1,,2"},
        {"*", "*", "*", "*", "*", "Mars/Olympus"},
        {"*", "*", "*", "*", "*", "/etc/passwd"},
        {"*", "*", "*", "*", "*", "../../../etc/passwd"},
        {"*", "*", "*", "*", "*", ""},
    };
    for (const auto& crontab : bad)
        EXPECT_THROW(validate(crontab), InvalidSchedule) << to_json(crontab).dump();
}

TEST(Interval, LengthsAndPeriods) {
    EXPECT_EQ(Interval({2, Period::seconds}).length(), std::chrono::seconds(2));
    EXPECT_EQ(Interval({6, Period::hours}).length(), std::chrono::hours(6));
    // A day is a fixed 24 hours here, unlike a crontab day, which follows the zone's clock
    // changes.
    EXPECT_EQ(Interval({1, Period::days}).length(), std::chrono::hours(24));
    // Parsing a name and naming the result must give back the same text, so the two functions have
    // to change together.
    for (const char* name : {"days", "hours", "minutes", "seconds", "microseconds"})
        EXPECT_EQ(period_name(parse_period(name)), name);
    // Names are case-sensitive.
    EXPECT_THROW(parse_period("Days"), InvalidSchedule);
    EXPECT_THROW(validate(Interval{0, Period::seconds}), InvalidSchedule);
    EXPECT_THROW(validate(Interval{-5, Period::minutes}), InvalidSchedule);
}

TEST(Scheduler, SendsDueEntriesWithTheirArgumentsAndRetriesFailedSends) {
    // The scheduler's clock reads this variable by reference, so each assignment below moves its
    // time without waiting.
    Instant now = at("2026-12-17 10:00:00.000000");
    std::vector<std::string> sent;
    // How many of the coming sends are to fail; the hook counts it down.
    int refuse = 0;
    Scheduler::Hooks hooks;
    // Throws before anything is recorded, so a refused send leaves no trace in the sent list.
    hooks.send = [&](const Entry& entry, const json& args, const json& kwargs) {
        if (refuse > 0) {
            --refuse;
            throw std::runtime_error("down");
        }
        // Characters 11 to 18 of the UTC text are the time of day, as in 10:00:13.
        sent.push_back(utc_text(now).substr(11, 8) + " " + entry.task + " " + args.dump() + " " +
                       kwargs.dump());
    };
    // Adds to a copy of the entry's kwargs: the extra key reaches the send but must not stick to
    // the entry, which is checked at the end.
    hooks.kwargs_for_run = [](const Entry& entry) {
        json kwargs = entry.kwargs;
        kwargs["run"] = true;
        return kwargs;
    };
    std::vector<std::string> failures;
    hooks.failed = [&](const Entry& entry, const std::exception& error) {
        failures.push_back(entry.name + ": " + error.what());
    };
    // The 3 s is the delay before a failed send is tried again. No monotonic clock is passed, so
    // elapsed time also comes from the hand-set clock.
    Scheduler scheduler(
        {{"fast", "a.fast", Interval{10, Period::seconds}, json{1}, json{{"k", "v"}}},
         {"slow", "a.slow", Interval{1, Period::minutes}}},
        hooks, [&] { return now; }, std::chrono::seconds(3));

    // Entries without a last run wait a full interval first. tick() returns the earliest due time:
    // 10:00:10 for the fast entry, ahead of 10:01:00 for the slow one.
    EXPECT_EQ(utc_text(scheduler.tick()), "2026-12-17 10:00:10.000000");
    EXPECT_TRUE(sent.empty());
    now = at("2026-12-17 10:00:10.000000");
    refuse = 1;
    EXPECT_EQ(utc_text(scheduler.tick()), "2026-12-17 10:00:13.000000") << "retry after the delay";
    EXPECT_EQ(failures, (std::vector<std::string>{"fast: down"}));
    now = at("2026-12-17 10:00:13.000000");
    // 13 + 10 = 23: the failed attempt at 10:00:10 does not anchor the rhythm, or this would be
    // 10:00:20.
    EXPECT_EQ(utc_text(scheduler.tick()), "2026-12-17 10:00:23.000000") << "next run counts from the send";
    EXPECT_EQ(sent, (std::vector<std::string>{R"(10:00:13 a.fast [1] {"k":"v","run":true})"}));
    // The refused attempt is not counted as a run.
    EXPECT_EQ(scheduler.entries()[0].total_run_count, 1);
    EXPECT_EQ(scheduler.entries()[0].kwargs, (json{{"k", "v"}})) << "the entry's own record stays as it was";
}

// The rhythm of the entries while the wall clock steps, and after a start
// with a last run stored while the clock was ahead. The scheduler ticks once
// a second for 130 s; the times are the seconds from its start at which each
// entry was sent.
TEST(Scheduler, EntriesKeepTheirRhythmAcrossClockSteps) {
    using std::chrono::seconds;
    const Instant start = at("2026-12-17 10:00:00.000000");
    // Includes 130 itself, the last tick: every(10, 10) is 10, 20, ... 130.
    const auto every = [](int first, int step) {
        std::vector<int> times;
        for (int t = first; t <= 130; t += step) times.push_back(t);
        return times;
    };
    // Puts the extra times in front, so they must be earlier than the others for the list to stay
    // in sending order.
    const auto with = [](std::vector<int> times, std::vector<int> more) {
        times.insert(times.begin(), more.begin(), more.end());
        return times;
    };
    struct Case {
        std::string name;
        bool steady_clock;               // false: the time passing read from the wall clock
        std::optional<seconds> stored;   // the last run of both entries, from the start
        int step_at = -1;                // when the wall clock steps
        seconds step{0};                 // by how much
        std::vector<int> interval_runs;  // every 10 s
        std::vector<int> crontab_runs;   // every minute
    };
    // With a steady clock the interval ignores steps, while the crontab follows the wall clock: a
    // jump forward passes whole minutes, so it runs at once at 15. On the wall clock alone, a step
    // back costs the interval one second: 4 s have passed by t = 14, the step at 15 adds nothing,
    // and the other 6 s end at 21. A step forward makes it due at 15, then every 10 s from there.
    // A last run stored in the future must not silence an entry until the clock catches up.
    const std::vector<Case> cases = {
        {"no step", true, std::nullopt, -1, seconds(0), every(10, 10), {60, 120}},
        {"step back an hour", true, std::nullopt, 15, -seconds(3600), every(10, 10), {60, 120}},
        {"step forward an hour", true, std::nullopt, 15, seconds(3600), every(10, 10), {15, 60, 120}},
        {"stored last run an hour ahead", true, seconds(3600), -1, seconds(0), every(0, 10), {60, 120}},
        {"stored last run long past", true, -seconds(7200), -1, seconds(0), every(0, 10), {0, 60, 120}},
        {"step back, wall clock only",
         false,
         std::nullopt,
         15,
         -seconds(3600),
         with(every(21, 10), {10}),
         {60, 120}},
        {"step forward, wall clock only",
         false,
         std::nullopt,
         15,
         seconds(3600),
         with(every(15, 10), {10}),
         {15, 60, 120}},
        {"stored last run ahead, wall clock only",
         false,
         seconds(3600),
         -1,
         seconds(0),
         every(0, 10),
         {60, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instant now = start;
        // An arbitrary origin unrelated to the wall clock, so mixing up the two clocks would show.
        Scheduler::Monotonic steady = Scheduler::Monotonic{} + std::chrono::hours(1000);
        // Declared outside the loop because the send hook captures it to note the second of each
        // run.
        int t = 0;
        std::map<std::string, std::vector<int>> runs;
        Scheduler::Hooks hooks;
        hooks.send = [&](const Entry& entry, const json&, const json&) { runs[entry.name].push_back(t); };
        std::vector<Entry> entries = {{"interval", "a.tick", Interval{10, Period::seconds}},
                                      {"crontab", "a.cron", Crontab{}}};
        if (c.stored)
            for (Entry& entry : entries) entry.last_run_at = start + *c.stored;
        // Left empty when the case has no steady clock, which makes the scheduler measure elapsed
        // time by the wall clock.
        std::function<Scheduler::Monotonic()> monotonic;
        if (c.steady_clock) monotonic = [&] { return steady; };
        Scheduler scheduler(
            entries, hooks, [&] { return now; }, std::chrono::seconds(3), monotonic);
        for (t = 0; t <= 130; ++t) {
            steady = Scheduler::Monotonic{} + std::chrono::hours(1000) + seconds(t);
            // The step lasts from step_at to the end of the case; the steady clock above never
            // sees it.
            now = start + seconds(t) + (c.step_at >= 0 && t >= c.step_at ? c.step : seconds(0));
            scheduler.tick();
        }
        EXPECT_EQ(runs["interval"], c.interval_runs);
        EXPECT_EQ(runs["crontab"], c.crontab_runs);
    }
}

// A periodic run stays current until the next one is sent: that is when it
// expires.
TEST(Scheduler, ARunIsCurrentUntilTheScheduleSendsTheNextOne) {
    using std::chrono::microseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // Twenty seconds past the minute, so a crontab's remaining time differs from its full period:
    // 40 s to 10:01:00, and 29 min 40 s to 10:30:00. An interval gives its whole length whatever
    // the instant.
    const Instant at_time = at("2026-12-17 10:00:20.000000");
    const std::vector<std::tuple<std::string, Schedule, std::optional<microseconds>>> cases = {
        {"every 2 s", Interval{2, Period::seconds}, seconds(2)},
        {"every 5 min", Interval{5, Period::minutes}, minutes(5)},
        {"every minute", Crontab{}, seconds(40)},
        {"hourly at :30", Crontab{"30", "*"}, minutes(29) + seconds(40)},
        {"never", Crontab{"0", "0", "*", "31", "2"}, std::nullopt},
    };
    for (const auto& [name, schedule, period] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(period_after(schedule, at_time), period);
    }
}
