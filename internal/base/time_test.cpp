/*
 * Tests for Instant, its formatting and Sub. The fixture holds a ScopedEnv setting TZ to
 * Europe/Berlin for each test.
 */
#include "internal/base/time.hpp"

#include <gtest/gtest.h>

#include "internal/base/test_env.hpp"

namespace idlewarden::base {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  ScopedEnv zone{"TZ", "Europe/Berlin"};
};

TEST_F(TimeTest, ZeroInstantIsEarliestAndPrintsAsYearOne) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  // −62000000000 s lies after the zero instant's seconds, so zero must sort first.
  EXPECT_LT(zero, Instant::FromUnix(-62000000000, 0, Zone::UTC));
  EXPECT_EQ(FormatDateTime(zero), "0001-01-01 00:00:00");
  EXPECT_FALSE(Instant::FromUnix(0, 0, Zone::UTC).IsZero());
}

TEST_F(TimeTest, PrintsInTheInstantsOwnZone) {
  Instant t = Instant::FromUnix(1714532400, 0, Zone::UTC);  // 2024-05-01T03:00:00Z
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T03:00:00Z");
  // Berlin is at UTC+2 in May, so 03:00Z prints as 05:00+02:00.
  EXPECT_EQ(FormatRFC3339(t.In(Zone::Local)), "2024-05-01T05:00:00+02:00");
  EXPECT_EQ(FormatDateTime(t.In(Zone::Local)), "2024-05-01 05:00:00");
  // A half-hour zone exercises the minutes part of the offset: 03:00Z at −02:30 is 00:30.
  ScopedEnv newfoundland("TZ", "America/St_Johns");
  EXPECT_EQ(FormatRFC3339(t.In(Zone::Local)), "2024-05-01T00:30:00-02:30");
}

TEST_F(TimeTest, SubPrefersTheMonotonicReadings) {
  MonoTime base{};
  Instant a = Instant::FromClock(1000, 0, Zone::Local, base);
  Instant b = Instant::FromClock(5000, 0, Zone::Local, base + std::chrono::seconds(10));
  EXPECT_EQ(Sub(b, a), std::chrono::seconds(10));
  // b keeps its reading but the UTC instant has none, so wall times are used: 5000 s minus (1000 s
  // + 500 ns).
  EXPECT_EQ(Sub(b, Instant::FromUnix(1000, 500, Zone::UTC)), std::chrono::nanoseconds(3999999999500));
  // The zero instant lies so far back that the nanosecond difference overflows and saturates.
  EXPECT_EQ(Sub(b, Instant()).count(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace idlewarden::base
