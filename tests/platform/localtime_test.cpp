// Local time in named zones and the host's zone: daylight-saving changes,
// unknown names, and conversions from many threads at once.

#include "platform/localtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using platform::localtime::known_zone;
using platform::localtime::local_time;

struct Wall {
    int year, month, day, hour, minute, weekday;  // weekday: 0 Sunday
};

// std::tm counts years from 1900 and months from 0; Wall holds both as they are written. Weekdays
// need no change.
Wall wall(const std::tm& tm) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

TEST(LocalTime, NamedZonesAcrossDaylightSavingChanges) {
    struct Case {
        std::time_t when;
        const char* zone;
        Wall expected;
    };
    // The two October rows lie half an hour on either side of 01:00 UTC, when Berlin's clocks go
    // back from 3:00 to 2:00, so both read 02:30. In the New York row the date changes as well:
    // 01:00 UTC on Sunday is 21:00 on Saturday, weekday 6.
    const std::vector<Case> cases = {
        {1806195540, "Europe/Berlin", {2027, 3, 28, 1, 59, 0}},          // 00:59 UTC, still winter time
        {1806195600, "Europe/Berlin", {2027, 3, 28, 3, 0, 0}},           // 01:00 UTC, summer time begins
        {1824944400 - 1800, "Europe/Berlin", {2027, 10, 31, 2, 30, 0}},  // 00:30 UTC, summer time
        {1824944400 + 1800, "Europe/Berlin", {2027, 10, 31, 2, 30, 0}},  // 01:30 UTC, winter again
        {1806195600, "UTC", {2027, 3, 28, 1, 0, 0}},
        {1806195600, "America/New_York", {2027, 3, 27, 21, 0, 6}},
        {0, "Asia/Kolkata", {1970, 1, 1, 5, 30, 4}},
    };
    for (const auto& c : cases) {
        const Wall got = wall(local_time(c.when, c.zone));
        EXPECT_EQ(got.year, c.expected.year) << c.zone << " " << c.when;
        EXPECT_EQ(got.month, c.expected.month) << c.zone << " " << c.when;
        EXPECT_EQ(got.day, c.expected.day) << c.zone << " " << c.when;
        EXPECT_EQ(got.hour, c.expected.hour) << c.zone << " " << c.when;
        EXPECT_EQ(got.minute, c.expected.minute) << c.zone << " " << c.when;
        EXPECT_EQ(got.weekday, c.expected.weekday) << c.zone << " " << c.when;
    }
}

TEST(LocalTime, UnknownZonesAreRefusedNotTakenForUtc) {
    // The names climb out of the zone folder, give an absolute path, end in a newline or name a
    // folder of zones. C libraries tend to treat an unknown zone as UTC, which would give a wrong
    // time without any error.
    for (const char* zone :
         {"Nowhere/Town", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/Berlin\n", "Europe"}) {
        EXPECT_FALSE(known_zone(zone)) << zone;
        EXPECT_THROW(local_time(0, zone), platform::localtime::UnknownZone) << zone;
    }
    EXPECT_TRUE(known_zone("Europe/Berlin"));
}

TEST(LocalTime, HostZoneFollowsTzAndNamedZonesLeaveItAlone) {
    setenv("TZ", ":Asia/Tokyo", 1);
    // The epoch is 09:00 in Tokyo and 01:00 in Berlin. Asking for the host's zone again after
    // Berlin shows that the named zone did not stay behind in process-wide state.
    EXPECT_EQ(local_time(0).tm_hour, 9);
    EXPECT_EQ(local_time(0, "Europe/Berlin").tm_hour, 1);
    EXPECT_STREQ(std::getenv("TZ"), ":Asia/Tokyo");
    EXPECT_EQ(local_time(0).tm_hour, 9);
    unsetenv("TZ");
}

TEST(LocalTime, ConcurrentConversionsInDifferentZonesDoNotMix) {
    // Set before the threads start, as changing the environment while others read it is a data
    // race.
    setenv("TZ", ":Asia/Tokyo", 1);
    std::vector<std::thread> threads;
    // A thread counts in its own element, so no lock is needed; the counts are read after the
    // joins.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                // Even threads ask for New York, where the epoch is 19:00 of the day before, and
                // odd ones for the host's zone, 09:00. A zone leaking from one thread to another
                // shows up as a wrong hour.
                if (t % 2 == 0) {
                    if (local_time(0, "America/New_York").tm_hour != 19) ++wrong[t];
                } else if (local_time(0).tm_hour != 9) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    unsetenv("TZ");
}

}  // namespace
