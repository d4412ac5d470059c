/*
 * Checks that times in seconds since 1970 turn into local dates, hours and texts under a chosen
 * time zone, that a manual clock reads what it was last set or advanced to, and that the system
 * clock agrees with std::time.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/scoped_time_zone.h"

namespace msgproxy {
namespace {

TEST(ZoneTest, LocalReadingsOfATime) {
  test::ScopedTimeZone zone;
  struct Case {
    const char* zone;
    int64_t time;
    int32_t date;
    int32_t hour_minute;
    const char* text;
  };
  // Hours and minutes share one number, hour * 100 + minute, so 06:13 reads 613. 1704038400 is
  // midnight at UTC+8, and the second before it must still give the old date.
  const Case cases[] = {
      {"UTC0", 0, 19700101, 0, "19700101-000000"},
      {"UTC0", 1700000000, 20231114, 2213, "20231114-221320"},
      // A fixed UTC+8 zone (POSIX writes the offset west of Greenwich).
      {"CST-8", 1700000000, 20231115, 613, "20231115-061320"},
      {"CST-8", 1704038400 - 1, 20231231, 2359, "20231231-235959"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.time));
    zone.Use(c.zone);
    EXPECT_EQ(c.date, LocalDate(c.time));
    EXPECT_EQ(c.hour_minute, LocalHourMinute(c.time));
    EXPECT_EQ(c.text, LocalTimeText(c.time));
  }
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(1000, clock.Now());
  clock.Advance(120);
  EXPECT_EQ(1120, clock.Now());
  clock.Set(5);
  EXPECT_EQ(5, clock.Now());
}

TEST(ClockTest, SystemClockReadsTheTimeOfDay) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = SystemClock().Now();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace msgproxy
