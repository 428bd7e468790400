/*
 * Tests the due checks through IsDue with TZ set to Europe/Berlin. The cases cover each schedule
 * form, the inclusive minimum gaps, the same-minute guard across zones and the repeated
 * summer-time hour, and elapsed time taken from monotonic readings. Helpers build instants from
 * local calendar fields and move a wall time back by a duration. IsUnderstood and matchField are
 * tested without the fixture, and matchCron with it.
 */
#include "internal/scheduler/cron.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "internal/base/test_env.hpp"

namespace idlewarden::scheduler {
namespace {

using namespace std::chrono_literals;

// Local calendar times below are read in Europe/Berlin. 2024-05-05 is a
// Sunday, 2024-05-06 a Monday, 2024-09-13 a Friday.
class CronTest : public ::testing::Test {
 private:
  // Each fixture test holds this member, which sets TZ so that local() and the checked instants
  // read Berlin time.
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

struct At {
  // Seconds default to 0, so most cases give only year to minute.
  int year, month, day, hour, minute, second = 0;
};

base::Instant local(At at) {
  std::tm tm{};
  tm.tm_year = at.year - 1900;
  tm.tm_mon = at.month - 1;
  tm.tm_mday = at.day;
  tm.tm_hour = at.hour;
  tm.tm_min = at.minute;
  tm.tm_sec = at.second;
  // -1 lets mktime decide whether summer time applies, giving +02:00 in May and +01:00 in winter
  // for the same fields.
  tm.tm_isdst = -1;
  return base::Instant::FromUnix(mktime(&tm), 0, base::Zone::Local);
}

// The wall time `d` earlier, in the same zone, without a monotonic reading.
base::Instant before(const base::Instant& t, base::Duration d) {
  // The calculation works in whole nanoseconds so that durations such as 1h - 500ms are subtracted
  // exactly.
  int64_t nanos = t.UnixSeconds() * 1000000000 + t.Nanos() - d.count();
  int64_t seconds = nanos / 1000000000;
  int64_t fraction = nanos % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative fraction. For -1
  // ns the result is second -1 with fraction 999999999.
  if (fraction < 0) {
    seconds -= 1;
    fraction += 1000000000;
  }
  return base::Instant::FromUnix(seconds, static_cast<int32_t>(fraction), t.GetZone());
}

TEST_F(CronTest, SchedulesWithoutLastStart) {
  struct Case {
    const char* schedule;
    At now;
    bool due;
  };
  // Weekday 7 never matches because cron weekdays run 0-6. "24:00" and "12:60" read as times no
  // clock shows. A five-field cron needs both its day and its weekday to match, and "1:2:3" is a
  // calendar event that counts for the minute 01:02.
  const Case cases[] = {
      {"", {2024, 5, 6, 0, 0}, false},
      {" \t ", {2024, 5, 6, 0, 0}, false},
      {"daily", {2024, 5, 6, 0, 0}, true},
      {" DaIlY\t", {2024, 5, 6, 0, 0}, true},
      {"daily", {2024, 5, 6, 0, 1}, false},
      {"daily", {2024, 5, 6, 1, 0}, false},
      {"dayly", {2024, 5, 6, 0, 0}, false},
      {"hourly", {2024, 5, 6, 13, 0}, true},
      {"HOURLY", {2024, 5, 6, 13, 0}, true},
      {"hourly", {2024, 5, 6, 13, 1}, false},
      {"weekly", {2024, 5, 6, 0, 0}, true},
      {"Weekly", {2024, 5, 5, 0, 0}, false},
      {"weekly", {2024, 5, 6, 0, 1}, false},
      {"02:30", {2024, 5, 6, 2, 30}, true},
      {"2:30", {2024, 5, 6, 2, 30}, true},
      {"+2:30", {2024, 5, 6, 2, 30}, true},
      {" 002:030 ", {2024, 5, 6, 2, 30}, true},
      {"2:30", {2024, 5, 6, 2, 31}, false},
      {"2:30", {2024, 5, 6, 14, 30}, false},
      {"2: 30", {2024, 5, 6, 2, 30}, false},
      {"24:00", {2024, 5, 7, 0, 0}, false},
      {"12:60", {2024, 5, 6, 13, 0}, false},
      // Not a time of day but a calendar event, 01:02:03, which falls in the
      // check's minute.
      {"1:2:3", {2024, 5, 6, 1, 2}, true},
      {"1:2:3", {2024, 5, 6, 1, 3}, false},
      {"0 2 * * 0", {2024, 5, 5, 2, 0}, true},
      {"0 2 * * 0", {2024, 5, 6, 2, 0}, false},
      {"0 2 * * 7", {2024, 5, 5, 2, 0}, false},
      {"0 0 13 * 5", {2024, 9, 13, 0, 0}, true},
      {"0 0 13 * 5", {2024, 5, 10, 0, 0}, false},  // a Friday, not the 13th
      {"0 0 13 * 5", {2024, 5, 13, 0, 0}, false},  // the 13th, a Monday
      {"0 0 31 * *", {2024, 5, 31, 0, 0}, true},
      {"0 0 31 * *", {2024, 4, 30, 0, 0}, false},
      {" *\t *  * * * ", {2024, 5, 6, 13, 7}, true},
      {"* * * * * *", {2024, 5, 6, 13, 7}, false},
      {"mon..fri 02:30", {2024, 5, 6, 2, 30}, true},
      {"mon..fri 02:30", {2024, 5, 5, 2, 30}, false},
      {"sat 21:00", {2024, 5, 11, 21, 0}, true},
      {"sat 21:00", {2024, 5, 12, 21, 0}, false},
  };
  for (const auto& c : cases) {
    base::Instant now = local(c.now);
    // A default Instant as lastRun means never started, so only the schedule and now's minute
    // decide.
    EXPECT_EQ(IsDue(c.schedule, base::Instant(), now), c.due)
        << '"' << c.schedule << "\" at " << base::FormatDateTime(now);
  }
}

TEST_F(CronTest, MinimumTimeSinceLastStartIsInclusive) {
  struct Case {
    const char* schedule;
    At now;
    base::Duration sinceLastStart;
    bool due;
  };
  // Each gap is measured back from now by before(). The boundaries show that 23h, 59min and 144h
  // are accepted exactly, while the cron form keeps no gap at all.
  const Case cases[] = {
      {"daily", {2024, 5, 7, 0, 0}, 23h, true},
      {"daily", {2024, 5, 7, 0, 0}, 22h + 59min, false},
      {"daily", {2024, 5, 7, 0, 0}, 24h, true},
      {"2:30", {2024, 5, 7, 2, 30}, 23h, true},
      {"2:30", {2024, 5, 7, 2, 30}, 23h - 1s, false},
      {"hourly", {2024, 5, 6, 13, 0}, 1h, true},
      // A check a little early in the next hour still starts the job.
      {"hourly", {2024, 5, 6, 13, 0}, 1h - 500ms, true},
      {"hourly", {2024, 5, 6, 13, 0}, 59min, true},
      {"hourly", {2024, 5, 6, 13, 0}, 59min - 1s, false},
      {"weekly", {2024, 5, 6, 0, 0}, 144h, true},
      {"weekly", {2024, 5, 6, 0, 0}, 143h + 59min, false},
      {"* * * * *", {2024, 5, 6, 13, 0}, 1min, true},
  };
  for (const auto& c : cases) {
    base::Instant now = local(c.now);
    base::Instant lastStart = before(now, c.sinceLastStart);
    EXPECT_EQ(IsDue(c.schedule, lastStart, now), c.due)
        << '"' << c.schedule << "\" last started " << base::FormatDateTime(lastStart);
  }
}

TEST_F(CronTest, SecondCheckInTheMinuteOfAStartIsNeverDue) {
  // 2024-05-06 is a Monday, so every schedule listed is due in its midnight minute when there is
  // no last start.
  const base::Instant now = local({2024, 5, 6, 0, 0, 40});
  const base::Instant sameMinute = local({2024, 5, 6, 0, 0, 10});
  const base::Instant sameDayOfYearLastYear = local({2023, 5, 7, 0, 0, 10});
  // 2024 is a leap year, so 2023-05-07 has the same day of the year as 2024-05-06; only the year
  // tells these minutes apart.
  ASSERT_EQ(sameDayOfYearLastYear.Calendar().tm_yday, now.Calendar().tm_yday);

  for (const char* schedule : {"daily", "hourly", "weekly", "0:0", "* * * * *", "0 0 * * 1"}) {
    EXPECT_TRUE(IsDue(schedule, base::Instant(), now)) << schedule;
    EXPECT_FALSE(IsDue(schedule, sameMinute, now)) << schedule;
    EXPECT_TRUE(IsDue(schedule, sameDayOfYearLastYear, now)) << schedule;
  }
  // Each instant is read in its own zone: in UTC the start lies on the day before.
  EXPECT_TRUE(IsDue("* * * * *", sameMinute.In(base::Zone::UTC), now));
}

TEST_F(CronTest, RepeatedHourAtEndOfSummerTimeIsTheSameMinute) {
  const base::MonoTime mono{};
  // 2024-10-27 00:30 UTC is 02:30 summer time; an hour later it is 02:30 again.
  const int64_t firstHalfPastTwo = 1729989000;
  // The monotonic reading gets the same offset from the first 02:30 as the wall clock, so both
  // measures of elapsed time agree.
  auto clock = [&](int64_t seconds) {
    return base::Instant::FromClock(seconds, 0, base::Zone::Local,
                                    mono + std::chrono::seconds(seconds - firstHalfPastTwo));
  };
  const base::Instant start = clock(firstHalfPastTwo);
  const base::Instant check = clock(firstHalfPastTwo + 3600);
  ASSERT_EQ(base::FormatRFC3339(start), "2024-10-27T02:30:00+02:00");
  ASSERT_EQ(base::FormatRFC3339(check), "2024-10-27T02:30:00+01:00");

  // An hour later the local fields repeat 02:30, so the same-minute guard holds. A minute after
  // that, at 02:31, the check is due.
  EXPECT_FALSE(IsDue("* * * * *", start, check));
  EXPECT_TRUE(IsDue("* * * * *", start, clock(firstHalfPastTwo + 3660)));
}

TEST_F(CronTest, ElapsedTimeFollowsTheMonotonicReadings) {
  const base::MonoTime mono{};
  // Pairs a local wall time with an independent time since boot. In the first case below, 23 hours
  // pass by the monotonic reading although the wall goes back an hour; in the second, only 22 pass
  // although the wall moves a day.
  auto clock = [&](At at, base::Duration sinceBoot) {
    return base::Instant::FromClock(local(at).UnixSeconds(), 0, base::Zone::Local,
                                    mono + sinceBoot);
  };
  // The wall clock was set back: the start shows a later wall time than now.
  EXPECT_TRUE(IsDue("daily", clock({2024, 5, 7, 1, 0}, 1h), clock({2024, 5, 7, 0, 0}, 24h)));
  // The wall clock was set forward: a day apart on the wall, 22 hours really.
  EXPECT_FALSE(IsDue("daily", clock({2024, 5, 6, 0, 0}, 1h), clock({2024, 5, 7, 0, 0}, 23h)));
}

TEST(IsUnderstood, ForEachFormAndForTextsThatAreNeverDue) {
  struct Case {
    const char* schedule;
    bool understood;
  };
  // Understood means some form reads the text, not that it can be due: "24:00" and "a b c d e"
  // read but never match. An hour one below the int64 minimum no longer reads as H:M.
  const Case cases[] = {
      {"daily", true},
      {" HOURLY\n", true},
      {"Weekly", true},
      {"2:30", true},
      {"+02:30", true},
      {"24:00", true},  // read as a time of day that no clock shows
      {"0 2 * * 0", true},
      {"*  * \t* * *", true},
      {"a b c d e", true},  // five fields, none of which ever matches
      {"", false},
      {"   ", false},
      {"dayly", false},
      {"mon..fri 02:30", true},
      {"sat 21:00", true},
      {"1:2:3", true},  // a calendar event with seconds
      {"Monthly", true},
      {"mon..fri 7..18:00/15", true},
      {"12:00 UTC", true},
      {"25:00 UTC", false},
      {"mon..fri 02:30 daily", false},
      {"2: 30", false},
      {"2:30am", false},
      {"-9223372036854775808:0", true},
      {"-9223372036854775809:0", false},
      {"0:9223372036854775808", false},
      {"* * * *", false},
      {"* * * * * *", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnderstood(c.schedule), c.understood) << c.schedule;
}

TEST(MatchField, SingleFields) {
  struct Case {
    const char* field;
    int64_t lowerBound;
    int64_t first, last;  // the values tried
    std::vector<int64_t> matches;
  };
  const Case cases[] = {
      {"*", 0, 0, 6, {0, 1, 2, 3, 4, 5, 6}},
      {"*/15", 0, 0, 59, {0, 15, 30, 45}},
      {"*/2", 1, 1, 31, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}},
      {"*/3", 1, 1, 12, {1, 4, 7, 10}},
      {"*/+20", 0, 0, 59, {0, 20, 40}},
      {"*/0", 0, 0, 59, {}},
      {"*/", 0, 0, 59, {}},
      {"*/x", 0, 0, 59, {}},
      {"*/-5", 0, 0, 59, {}},
      {"1-5/2", 0, 0, 10, {}},
      {"1-5", 0, 0, 10, {1, 2, 3, 4, 5}},
      {"5-1", 0, 0, 10, {}},
      {"-5", 0, 0, 10, {}},
      {"1-2-3", 0, 0, 10, {}},
      {"1,3-4", 0, 0, 10, {1, 3, 4}},
      {"1,,2", 0, 0, 10, {1, 2}},
      {" 1 , 2 ", 0, 0, 10, {1, 2}},
      {"*,5", 0, 0, 10, {5}},
      {"1,*/5", 0, 0, 10, {1}},
      {"007", 0, 0, 10, {7}},
      {"+3", 0, 0, 10, {3}},
      {"1_0", 0, 0, 20, {}},
      {"", 0, 0, 10, {}},
      {"7", 0, 0, 6, {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    // Collects every value in [first, last] that the field matches, for comparison with the
    // expected list.
    for (int64_t v = c.first; v <= c.last; ++v) {
      if (matchField(c.field, v, c.lowerBound)) got.push_back(v);
    }
    EXPECT_EQ(got, c.matches) << '"' << c.field << '"';
  }
}

TEST(MatchField, NumbersSpanSixtyFourBits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(matchField("9223372036854775807", kMax, 0));
  // One past the int64 maximum does not read, so it matches no value.
  EXPECT_FALSE(matchField("9223372036854775808", kMin, 0));
  EXPECT_TRUE(matchField("0-9223372036854775807", kMax, 0));
  // Steps over the whole range: kMax - kMin is 2^64 - 1, odd and a multiple of 3.
  EXPECT_FALSE(matchField("*/2", kMax, kMin));
  EXPECT_TRUE(matchField("*/3", kMax, kMin));
  // kMin + 1 equals -kMax, whose residue mod kMax is 0, the same as that of the lower bound 0.
  EXPECT_TRUE(matchField("*/9223372036854775807", kMin + 1, 0));
}

TEST_F(CronTest, MatchCronNeedsFiveFieldsThatAllMatch) {
  const base::Instant friday13 = local({2024, 9, 13, 0, 0});
  // 2024-09-13 00:00 is minute 0, hour 0, day 13, month 9 (tm_mon + 1) and weekday 5.
  EXPECT_TRUE(matchCron({"0", "0", "13", "9", "5"}, friday13));
  EXPECT_FALSE(matchCron({"0", "0", "13", "9", "4"}, friday13));
  // Four fields are refused before any matching is tried.
  EXPECT_FALSE(matchCron({"0", "0", "13", "9"}, friday13));
}

}  // namespace
}  // namespace idlewarden::scheduler
