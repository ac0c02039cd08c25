// Rule parameters: the schedule against an injected clock and time zone,
// forwarding parameters, and rate limits with their packets per second.

#include "library/firewall/helpers/module.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/localtime.hpp"

namespace {

using namespace library::firewall::helpers::module;

// 2024-01-01 00:00:00 UTC was a Monday.
constexpr std::time_t kMonday = 1704067200;

// Day 0 (Monday) to 6 (Sunday) of that week at h:m:s, UTC.
std::time_t at(int day, int hour, int minute, int second = 0) {
    // For example, at(Tue, 15, 0) is 1704067200 + 86400 + 54000 = 1704207600.
    return kMonday + day * 86400 + hour * 3600 + minute * 60 + second;
}

// Unscoped on purpose of use: the names convert to the int day that at() multiplies, so Mon must
// stay 0 and the order must follow the week.
enum Day { Mon, Tue, Wed, Thu, Fri, Sat, Sun };

struct Case {
    std::string schedule;
    std::time_t when;
    // Three outcomes are possible, so an empty value must not be taken for false: false is a
    // readable schedule that does not match.
    std::optional<bool> expected;  // nothing: raises MalformedSchedule
};

std::string label(const Case& c) {
    return "'" + c.schedule + "' at " + std::to_string(c.when);
}

// The Time is built outside both expectations, so malformed text has to pass the constructor and
// raise only when the schedule is asked for an answer.
void check(const std::vector<Case>& cases, const std::string& zone) {
    for (const auto& c : cases) {
        const Time time{json(c.schedule)};
        if (c.expected) {
            // Turns an unexpected exception into a recorded failure, so that the remaining cases
            // still run.
            try {
                EXPECT_EQ(time.is_in_time_at(c.when, zone), *c.expected) << label(c);
            } catch (const std::exception& error) {
                ADD_FAILURE() << label(c) << " raised " << error.what();
            }
        } else {
            EXPECT_THROW(time.is_in_time_at(c.when, zone), MalformedSchedule) << label(c);
        }
    }
}

// Entries are separated by | and hold day codes, optionally followed by @start-end. H is Thursday,
// A Saturday, S Sunday, and X alone is every day, while XM matches only as Monday. The end minute
// counts in full, so 18:00 lasts until 18:00:59. A range past midnight stays on its own day:
// M@22:00-02:00 covers Monday 01:30 and Monday 23:30, but not Tuesday 01:30. Several codes without
// a time raise.
TEST(Time, ScheduleTable) {
    // A malformed entry raises even when another entry matches, as in X|M@1500, or when its day is
    // not today, as in M@24:00-01:00 on a Wednesday. An early return on the first match would
    // break these cases.
    const std::vector<Case> cases = {
        {"", at(Mon, 12, 0), false},
        {"   ", at(Mon, 12, 0), false},
        {"||", at(Mon, 12, 0), false},
        {"X", at(Mon, 0, 0), true},
        {"X", at(Sun, 23, 59, 59), true},
        {"M|T@15:00-18:00", at(Mon, 3, 0), true},
        {"M|T@15:00-18:00", at(Tue, 15, 0, 0), true},
        {"M|T@15:00-18:00", at(Tue, 18, 0, 59), true},
        {"M|T@15:00-18:00", at(Tue, 14, 59, 59), false},
        {"M|T@15:00-18:00", at(Tue, 18, 1, 0), false},
        {"M|T@15:00-18:00", at(Wed, 16, 0), false},
        {"M@22:00-02:00", at(Mon, 23, 30), true},
        {"M@22:00-02:00", at(Mon, 1, 30), true},
        {"M@22:00-02:00", at(Mon, 2, 0, 59), true},
        {"M@22:00-02:00", at(Mon, 12, 0), false},
        {"M@22:00-02:00", at(Tue, 1, 30), false},
        {"MTWHF@08:00-17:00", at(Wed, 12, 0), true},
        {"MTWHF@08:00-17:00", at(Thu, 8, 0), true},
        {"MTWHF@08:00-17:00", at(Fri, 17, 0, 59), true},
        {"MTWHF@08:00-17:00", at(Sat, 12, 0), false},
        {"A", at(Sat, 12, 0), true},
        {"S", at(Sun, 12, 0), true},
        {"S", at(Sat, 23, 59, 59), false},
        {"XM@10:00-11:00", at(Mon, 10, 30), true},
        {"XM@10:00-11:00", at(Mon, 11, 0, 59), true},
        {"XM@10:00-11:00", at(Mon, 11, 1), false},
        {"XM@10:00-11:00", at(Tue, 10, 30), false},
        {"X@10:00-10:00", at(Wed, 10, 0, 0), true},
        {"X@10:00-10:00", at(Wed, 10, 0, 59), true},
        {"X@10:00-10:00", at(Wed, 10, 1), false},
        {"X@10:00-10:00", at(Wed, 9, 59, 59), false},
        {"m", at(Mon, 12, 0), false},
        {"M@15:00:30-18:00", at(Mon, 15, 0), true},
        {"M@15:00:30-18:00", at(Mon, 14, 59, 59), false},
        {"M@ 9:5-10:00", at(Mon, 9, 5), true},
        {"M@ 9:5-10:00", at(Mon, 9, 4, 59), false},
        {" M ", at(Mon, 12, 0), true},
        {" M ", at(Tue, 12, 0), false},
        {"M@15:00-18:00@junk", at(Mon, 16, 0), true},
        {"\xc3\xa9", at(Mon, 12, 0), false},  // one character, two bytes: a day code that never matches
        {"MT", at(Mon, 12, 0), std::nullopt},
        {"MT", at(Wed, 12, 0), std::nullopt},
        {"M@1500-1800", at(Mon, 16, 0), std::nullopt},
        {"M@15:00-18:00-19:00", at(Mon, 16, 0), std::nullopt},
        {"M@24:00-01:00", at(Wed, 16, 0), std::nullopt},
        {"M@15:60-16:00", at(Wed, 16, 0), std::nullopt},
        {"M@15:00-", at(Mon, 16, 0), std::nullopt},
        {"M@-16:00", at(Mon, 16, 0), std::nullopt},
        {"M@aa:00-16:00", at(Mon, 16, 0), std::nullopt},
        {"M@:00-16:00", at(Mon, 16, 0), std::nullopt},
        {"M |T", at(Tue, 16, 0), std::nullopt},
        {"T@09:00-10:00|MT", at(Tue, 9, 30), std::nullopt},
        {"X|M@1500", at(Sun, 9, 30), std::nullopt},
    };
    check(cases, "UTC");
}

// Day and hour must both come from the given zone. With the UTC day the first schedule would
// match, and with the UTC hour of 23:30 the second would not.
TEST(Time, LocalZoneDecidesDayAndHour) {
    // Monday 23:30 UTC is Tuesday 08:30 in Tokyo.
    check({{"M", at(Mon, 23, 30), false}, {"T@08:00-09:00", at(Mon, 23, 30), true}}, "Asia/Tokyo");
}

TEST(Time, DaysWithADaylightSavingChange) {
    // Berlin, Sunday 2027-03-28: 02:00 winter time is 03:00 summer time.
    constexpr std::time_t kSpring = 1806195600;  // 01:00 UTC, the change
    // Berlin, Sunday 2027-10-31: 03:00 summer time is 02:00 winter time.
    constexpr std::time_t kAutumn = 1824944400;  // 01:00 UTC, the change
    // Schedules compare against the wall clock. In spring the clock jumps from 01:59:59 to 03:00,
    // so 02:00-02:59 has no matching moment around the change. In autumn 02:15 occurs twice, at
    // 00:15 and 01:15 UTC, and both match.
    check(
        {
            {"S@02:00-02:59", kSpring - 1, false},  // 01:59:59
            {"S@02:00-02:59", kSpring, false},      // 03:00:00
            {"S@01:59-01:59", kSpring - 1, true},
            {"S@03:00-03:00", kSpring, true},
            {"A", kSpring - 2 * 3600, false},             // 00:00 on Sunday, 23:00 on Saturday in UTC
            {"S@02:00-02:30", kAutumn - 45 * 60, true},   // 02:15 summer time
            {"S@02:00-02:30", kAutumn + 15 * 60, true},   // 02:15 winter time
            {"S@02:00-02:30", kAutumn + 45 * 60, false},  // 02:45 winter time
        },
        "Europe/Berlin");
}

// The source is shared state read at each call: the same Time object changes its answer when the
// source changes after it was built.
TEST(Time, ReadsTheInjectedSource) {
    const Time time{json("T@08:00-09:00")};
    set_time_source({[] { return at(Mon, 23, 30); }, "Asia/Tokyo"});
    EXPECT_TRUE(time.is_in_time());
    set_time_source({[] { return at(Mon, 23, 30); }, "UTC"});
    EXPECT_FALSE(time.is_in_time());
    EXPECT_THROW(set_time_source({nullptr, "Nowhere/Town"}), platform::localtime::UnknownZone);
    EXPECT_EQ(time_source().zone, "UTC");  // a refused source leaves the old one
    // Puts the default source back, so the fixed clock does not leak into tests that run later in
    // this process.
    set_time_source({});
    // X matches at any moment and MT raises at any moment, so neither check depends on when the
    // test runs.
    EXPECT_TRUE(Time(json("X")).is_in_time());  // the system clock and the host's zone
    EXPECT_THROW(Time(json("MT")).is_in_time(), MalformedSchedule);
}

// The constructor wants the schedule text itself. A map holding a "time" key is not searched for
// it and gives an empty schedule, which does not match.
TEST(Time, AnythingButTextIsAnEmptySchedule) {
    for (const json& value : {json(nullptr), json(5), json::array({"X"}), json::object({{"time", "X"}})}) {
        const Time time(value);
        EXPECT_EQ(time.time, "") << value.dump();
        EXPECT_FALSE(time.is_in_time_at(at(Mon, 12, 0), "UTC")) << value.dump();
    }
    EXPECT_EQ(Time::name, "time");
}

// Threads alternate between two zones on one shared object. At the same instant Tokyo must say yes
// and UTC no, so a zone switched for the whole process would show up as wrong answers.
TEST(Time, OneScheduleFromManyThreads) {
    const Time time{json("MTWHF@08:00-17:00|S")};
    std::vector<std::thread> threads;
    // Each thread writes its own int. A vector of bool would pack neighbouring flags together and
    // make those writes a data race.
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be captured by
        // reference, as the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            const std::string zone = t % 2 ? "UTC" : "Asia/Tokyo";
            for (int i = 0; i < 300; ++i) {
                // Wednesday 03:00 UTC is 12:00 in Tokyo.
                const bool expected = zone == "Asia/Tokyo";
                if (time.is_in_time_at(at(Wed, 3, 0), zone) != expected) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Fields hold JSON values without conversion. A missing key, or params that are no map, gives
// empty text, while a null that is present stays null and the number 8080 stays a number.
TEST(Forward, FieldsTakenUnchanged) {
    for (const json& params : {json(nullptr), json::array({1}), json("tcp"), json::object()}) {
        const Forward forward(params);
        EXPECT_EQ(forward.protocol, "") << params.dump();
        EXPECT_EQ(forward.fromport, "") << params.dump();
        EXPECT_EQ(forward.toport, "") << params.dump();
    }
    const Forward forward(json{{"protocol", "tcp"}, {"fromport", "80,443,8000-8080"}, {"toport", "8080"}});
    EXPECT_EQ(forward.protocol, "tcp");
    EXPECT_EQ(forward.fromport, "80,443,8000-8080");
    EXPECT_EQ(forward.toport, "8080");
    const Forward with_null(json{{"protocol", nullptr}, {"toport", 8080}});
    EXPECT_EQ(with_null.protocol, nullptr);
    EXPECT_EQ(with_null.fromport, "");
    EXPECT_EQ(with_null.toport, 8080);
    EXPECT_EQ(Forward::name, "forward");
    EXPECT_EQ(Forward().protocol, "");
}

// The result is two thirds of the rate, rounded down and at least 1: 100 gives 66, and -3000 gives
// 1. The last row is the largest long long, where doubling the rate before dividing would
// overflow.
TEST(Limit, PacketsPerSecond) {
    const std::vector<std::pair<long long, long long>> table = {
        {0, 1},
        {1, 1},
        {2, 1},
        {3, 2},
        {100, 66},
        {512, 341},
        {1000, 666},
        {1024, 682},
        {1500, 1000},
        {10000, 6666},
        {-5, 1},
        {-3000, 1},
        {9223372036854775807LL, 6148914691236517204LL},
    };
    for (const auto& [rate, pps] : table) {
        const Limit limit(json{{"limit", rate}});
        EXPECT_EQ(limit.rate, rate);
        EXPECT_EQ(limit.pps, pps) << rate;
    }
    EXPECT_EQ(Limit::name, "limit");
}

// The rate is 1 when params are no map or lack "limit"; a "limit" that is present but null or
// empty text fails instead. Numbers are cut towards zero, 2.9 to 2, yet the text "2.5" is refused.
// A given "pps" is ignored: limit 3 still yields 2.
TEST(Limit, RateFromTheMap) {
    struct RateCase {
        json params;
        std::optional<long long> rate;  // nothing: the constructor fails
        long long pps = 0;
    };
    const std::vector<RateCase> cases = {
        {nullptr, 1, 1},
        {json::array({512}), 1, 1},
        {json::object(), 1, 1},
        {{{"limit", "512"}}, 512, 341},
        {{{"limit", " 512 "}}, 512, 341},
        {{{"limit", 2.9}}, 2, 1},
        {{{"limit", -2.9}}, -2, 1},
        {{{"limit", 3}, {"pps", 50}}, 3, 2},
        {{{"rate", 3000}}, 1, 1},
        {{{"limit", nullptr}}, std::nullopt},
        {{{"limit", "2.5"}}, std::nullopt},
        {{{"limit", "abc"}}, std::nullopt},
        {{{"limit", ""}}, std::nullopt},
        {{{"limit", json::array({3})}}, std::nullopt},
        {{{"limit", 1e30}}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.rate) {
            EXPECT_THROW(Limit{c.params}, std::invalid_argument) << c.params.dump();
            // Reading an empty optional below would be undefined, so failing cases must leave
            // here.
            continue;
        }
        const Limit limit(c.params);
        EXPECT_EQ(limit.rate, *c.rate) << c.params.dump();
        EXPECT_EQ(limit.pps, c.pps) << c.params.dump();
    }
    // pps is stored and not worked out on reading, so code that changes rate has to call
    // calculate_pps() afterwards.
    Limit limit(json{{"limit", 3}});
    limit.rate = 1500;
    EXPECT_EQ(limit.pps, 2);  // until recalculated
    limit.calculate_pps();
    EXPECT_EQ(limit.pps, 1000);
}

}  // namespace
