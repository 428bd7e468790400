/*
 * Tests the scheduler's occurrence functions with local time read in one fixed zone.
 * NextOccurrence cases go through `following`, which feeds each result back in as the next
 * starting instant and compares up to three RFC 3339 strings. DueOccurrence cases go through
 * `expectDue`, whose last run, previous check and now are texts parsed by `at`; an empty text
 * stands for the zero instant. The cases cover every schedule form, both summer-time changes, the
 * span between two checks, the same-minute guard, minimum gaps and IsDue agreeing with a first
 * check.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/test_env.hpp"
#include "internal/scheduler/cron.hpp"

namespace idlewarden::scheduler {
namespace {

// Local times are read in Europe/Berlin: summer time 2024 runs from
// 2024-03-31 02:00 (clocks jump to 03:00) to 2024-10-27 03:00 (back to
// 02:00). 2024-05-06 is a Monday.
class OccurrenceTest : public ::testing::Test {
 private:
  // Every test below derives from this fixture, so TZ is set before any case parses or formats a
  // local time; the expected offsets (+01:00, +02:00) depend on it.
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

// "2024-05-06T10:17:23+02:00" as a local instant; "" is the zero instant.
base::Instant at(const std::string& text) {
  // The default Instant is the zero instant, which DueOccurrence reads as "never ran" for the last
  // run and "no previous check" for the previous check.
  if (text.empty()) return base::Instant();
  std::tm tm{};
  int offsetHours = 0, offsetMinutes = 0;
  char sign = '+';
  // All nine fields must be present: date, time, the sign character, then the offset's hours and
  // minutes. A text without an offset reads fewer fields, and the expectation below then fails.
  int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                         &tm.tm_min, &tm.tm_sec, &sign, &offsetHours, &offsetMinutes);
  EXPECT_EQ(read, 9) << text;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Example: for "2024-05-06T10:17:23+02:00" the offset is 7200; timegm reads the fields as
  // 10:17:23 UTC, and subtracting 7200 gives 08:17:23 UTC, the instant the text names. With '-'
  // the offset is negated, so the subtraction adds it.
  int64_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
  // Tagging the instant Local makes shown() print it with the zone's offset, matching the expected
  // strings.
  return base::Instant::FromUnix(timegm(&tm) - offset, 0, base::Zone::Local);
}

// "none" is the text the want lists use for an absent occurrence.
std::string shown(const std::optional<base::Instant>& t) { return t ? base::FormatRFC3339(*t) : "none"; }

// Up to three occurrences in a row after `from`, then "none" if the
// occurrences end before that.
std::vector<std::string> following(const char* schedule, const std::string& from) {
  // Chaining means each occurrence must lie strictly after the previous one; otherwise the list
  // would repeat one instant.
  std::vector<std::string> out;
  std::optional<base::Instant> t = at(from);
  // Example: "2027-01-01" yields its one date and then "none", so its list has two entries, not
  // three.
  while (out.size() < 3) {
    // t always holds a value here: at(from) returns one, and the loop breaks as soon as
    // NextOccurrence returns none.
    t = NextOccurrence(schedule, *t);
    out.push_back(shown(t));
    if (!t) break;
  }
  return out;
}

struct NextCase {
  const char* schedule;
  std::string from;
  std::vector<std::string> want;
};

void expectFollowing(const std::vector<NextCase>& cases) {
  // The message names the schedule and its start, so a failing case can be found among many.
  for (const NextCase& c : cases) EXPECT_EQ(following(c.schedule, c.from), c.want) << c.schedule << " from " << c.from;
}

TEST_F(OccurrenceTest, NextOccurrencesOfEachForm) {
  const std::string monday = "2024-05-06T10:17:23+02:00";
  // Schedules that cannot be read ("24:00", "a b c d e", "dayly") give "none" at once. A date that
  // never occurs ("*-02-30") or lies in the past ("2023-01-01") also gives "none". January dates
  // show +01:00 because summer time has ended by then.
  expectFollowing({
      // The schedules the hypervisor's interface offers.
      {"*/30", monday, {"2024-05-06T10:30:00+02:00", "2024-05-06T11:00:00+02:00", "2024-05-06T11:30:00+02:00"}},
      {"*/2:00", monday, {"2024-05-06T12:00:00+02:00", "2024-05-06T14:00:00+02:00", "2024-05-06T16:00:00+02:00"}},
      {"21:00", monday, {"2024-05-06T21:00:00+02:00", "2024-05-07T21:00:00+02:00", "2024-05-08T21:00:00+02:00"}},
      {"2,22:30", monday, {"2024-05-06T22:30:00+02:00", "2024-05-07T02:30:00+02:00", "2024-05-07T22:30:00+02:00"}},
      {"mon..fri 00:00",
       "2024-05-10T12:00:00+02:00",
       {"2024-05-13T00:00:00+02:00", "2024-05-14T00:00:00+02:00", "2024-05-15T00:00:00+02:00"}},
      {"mon..fri */1:00",
       "2024-05-10T22:30:00+02:00",
       {"2024-05-10T23:00:00+02:00", "2024-05-13T00:00:00+02:00", "2024-05-13T01:00:00+02:00"}},
      {"mon..fri 7..18:00/15",
       "2024-05-10T18:40:00+02:00",
       {"2024-05-10T18:45:00+02:00", "2024-05-13T07:00:00+02:00", "2024-05-13T07:15:00+02:00"}},
      {"sun 01:00", monday, {"2024-05-12T01:00:00+02:00", "2024-05-19T01:00:00+02:00", "2024-05-26T01:00:00+02:00"}},
      {"monthly", monday, {"2024-06-01T00:00:00+02:00", "2024-07-01T00:00:00+02:00", "2024-08-01T00:00:00+02:00"}},
      {"sat *-1..7 15:00",
       monday,
       {"2024-06-01T15:00:00+02:00", "2024-07-06T15:00:00+02:00", "2024-08-03T15:00:00+02:00"}},
      {"yearly", monday, {"2025-01-01T00:00:00+01:00", "2026-01-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"}},
      // More calendar events.
      {"sat 02:00", monday, {"2024-05-11T02:00:00+02:00", "2024-05-18T02:00:00+02:00", "2024-05-25T02:00:00+02:00"}},
      {"mon..fri 21:00",
       "2024-05-10T21:00:00+02:00",
       {"2024-05-13T21:00:00+02:00", "2024-05-14T21:00:00+02:00", "2024-05-15T21:00:00+02:00"}},
      {"quarterly", monday, {"2024-07-01T00:00:00+02:00", "2024-10-01T00:00:00+02:00", "2025-01-01T00:00:00+01:00"}},
      {"semi-annually",
       monday,
       {"2024-07-01T00:00:00+02:00", "2025-01-01T00:00:00+01:00", "2025-07-01T00:00:00+02:00"}},
      {"sat..mon 03:00",
       monday,
       {"2024-05-11T03:00:00+02:00", "2024-05-12T03:00:00+02:00", "2024-05-13T03:00:00+02:00"}},
      {"Sat,SUN 02:00",
       monday,
       {"2024-05-11T02:00:00+02:00", "2024-05-12T02:00:00+02:00", "2024-05-18T02:00:00+02:00"}},
      {"*-12-25 06:00",
       monday,
       {"2024-12-25T06:00:00+01:00", "2025-12-25T06:00:00+01:00", "2026-12-25T06:00:00+01:00"}},
      {"2027-01-01", monday, {"2027-01-01T00:00:00+01:00", "none"}},
      {"2025..2031/3-01-01",
       monday,
       {"2025-01-01T00:00:00+01:00", "2028-01-01T00:00:00+01:00", "2031-01-01T00:00:00+01:00"}},
      {"12:00 UTC", monday, {"2024-05-06T14:00:00+02:00", "2024-05-07T14:00:00+02:00", "2024-05-08T14:00:00+02:00"}},
      {"12:00 UTC",
       "2024-12-06T10:00:00+01:00",
       {"2024-12-06T13:00:00+01:00", "2024-12-07T13:00:00+01:00", "2024-12-08T13:00:00+01:00"}},
      {"*:0/20", monday, {"2024-05-06T10:20:00+02:00", "2024-05-06T10:40:00+02:00", "2024-05-06T11:00:00+02:00"}},
      {"*:*:0/20", monday, {"2024-05-06T10:17:40+02:00", "2024-05-06T10:18:00+02:00", "2024-05-06T10:18:20+02:00"}},
      {"mon..fri 22", monday, {"2024-05-06T10:22:00+02:00", "2024-05-06T11:22:00+02:00", "2024-05-06T12:22:00+02:00"}},
      {"minutely", monday, {"2024-05-06T10:18:00+02:00", "2024-05-06T10:19:00+02:00", "2024-05-06T10:20:00+02:00"}},
      {"fri *-13", monday, {"2024-09-13T00:00:00+02:00", "2024-12-13T00:00:00+01:00", "2025-06-13T00:00:00+02:00"}},
      {"*-02-29 12:00",
       monday,
       {"2028-02-29T12:00:00+01:00", "2032-02-29T12:00:00+01:00", "2036-02-29T12:00:00+01:00"}},
      {"*-02-30", monday, {"none"}},
      {"2023-01-01", monday, {"none"}},
      // The search goes as far as the calendar, as the hypervisor's does.
      {"2040-01-01", monday, {"2040-01-01T00:00:00+01:00", "none"}},
      {"2100-06-01 12:00", monday, {"2100-06-01T12:00:00+02:00", "none"}},
      // The older forms: minutes of the clock, minimum times not considered.
      {"daily", monday, {"2024-05-07T00:00:00+02:00", "2024-05-08T00:00:00+02:00", "2024-05-09T00:00:00+02:00"}},
      {"hourly", monday, {"2024-05-06T11:00:00+02:00", "2024-05-06T12:00:00+02:00", "2024-05-06T13:00:00+02:00"}},
      {"weekly", monday, {"2024-05-13T00:00:00+02:00", "2024-05-20T00:00:00+02:00", "2024-05-27T00:00:00+02:00"}},
      {"0 0 13 * 5", monday, {"2024-09-13T00:00:00+02:00", "2024-12-13T00:00:00+01:00", "2025-06-13T00:00:00+02:00"}},
      {"*/20 10 * * *",
       monday,
       {"2024-05-06T10:20:00+02:00", "2024-05-06T10:40:00+02:00", "2024-05-07T10:00:00+02:00"}},
      {"24:00", monday, {"none"}},
      {"a b c d e", monday, {"none"}},
      {"dayly", monday, {"none"}},
  });
}

TEST_F(OccurrenceTest, NextOccurrencesAcrossSummerTime) {
  expectFollowing({
      // 02:30 does not exist on 2024-03-31: a calendar event occurs at the
      // jump, the older forms skip the day.
      {"sun 02:30",
       "2024-03-30T00:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-07T02:30:00+02:00", "2024-04-14T02:30:00+02:00"}},
      {"*-*-* 02:30",
       "2024-03-30T12:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00", "2024-04-02T02:30:00+02:00"}},
      {"2:30",
       "2024-03-30T12:00:00+01:00",
       {"2024-04-01T02:30:00+02:00", "2024-04-02T02:30:00+02:00", "2024-04-03T02:30:00+02:00"}},
      {"*/30",
       "2024-03-31T01:10:00+01:00",
       {"2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00", "2024-03-31T03:30:00+02:00"}},
      {"*/30 * * * *",
       "2024-03-31T01:10:00+01:00",
       {"2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00", "2024-03-31T03:30:00+02:00"}},
      // 02:00 to 02:59 come twice on 2024-10-27, and so do their occurrences.
      {"*/30",
       "2024-10-27T02:10:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:00:00+01:00", "2024-10-27T02:30:00+01:00"}},
      {"*-*-* 02:30",
       "2024-10-27T00:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00", "2024-10-28T02:30:00+01:00"}},
      {"30 2 * * *",
       "2024-10-27T00:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00", "2024-10-28T02:30:00+01:00"}},
      // A UTC event keeps its instant while the local clock moves.
      {"12:00 UTC",
       "2024-03-30T00:00:00+01:00",
       {"2024-03-30T13:00:00+01:00", "2024-03-31T14:00:00+02:00", "2024-04-01T14:00:00+02:00"}},
  });
}

// Each time is a text for at(); an empty lastRun means the job never ran, and an empty
// previousCheck makes this the first check.
struct DueCase {
  const char* schedule;
  std::string lastRun, previousCheck, now;
  std::string want;  // the occurrence, or "none"
};

void expectDue(const std::vector<DueCase>& cases) {
  for (const DueCase& c : cases) {
    // Comparing formatted text checks the zone of the returned instant as well as its value.
    EXPECT_EQ(shown(DueOccurrence(c.schedule, at(c.lastRun), at(c.previousCheck), at(c.now))), c.want)
        << c.schedule << ": last run " << c.lastRun << ", previous check " << c.previousCheck << ", now " << c.now;
  }
}

// Previous check 02:00:05 and now 02:41:10 give the span 02:01:00 to 02:42:00, which holds 02:30.
// Previous check 01:59:05 and now 02:00:05 give 02:00:00 to 02:01:00, which holds 02:00 but not
// 02:30. The "02:00" row with a last run at 02:00:05 gets "none" because its occurrence lies
// before the span.
TEST_F(OccurrenceTest, AnOccurrenceBetweenChecksStartsLate) {
  // A run started at 02:00 kept the loop busy until 02:41: the 02:30 job
  // starts then, for its occurrence at 02:30.
  expectDue({
      {"02:00", "", "2024-05-06T01:59:05+02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:00:00+02:00"},
      {"02:30", "", "2024-05-06T01:59:05+02:00", "2024-05-06T02:00:05+02:00", "none"},
      {"02:30", "", "2024-05-06T02:00:05+02:00", "2024-05-06T02:41:10+02:00", "2024-05-06T02:30:00+02:00"},
      {"02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:41:10+02:00", "none"},
      {"mon 02:00", "", "2024-05-06T01:59:05+02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:00:00+02:00"},
      {"mon 02:30", "", "2024-05-06T02:00:05+02:00", "2024-05-06T02:41:10+02:00", "2024-05-06T02:30:00+02:00"},
      {"mon 02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:00:05+02:00", "2024-05-06T02:41:10+02:00", "none"},
      {"30 2 * * *", "", "2024-05-06T02:00:05+02:00", "2024-05-06T02:41:10+02:00", "2024-05-06T02:30:00+02:00"},
  });
}

TEST_F(OccurrenceTest, SeveralOccurrencesInOneSpanStartOnce) {
  expectDue({
      {"*/10", "", "2024-05-06T10:00:30+02:00", "2024-05-06T10:45:10+02:00", "2024-05-06T10:10:00+02:00"},
      {"*/10 * * * *", "", "2024-05-06T10:00:30+02:00", "2024-05-06T10:45:10+02:00", "2024-05-06T10:10:00+02:00"},
      {"*:*:0/20", "", "2024-05-06T10:00:30+02:00", "2024-05-06T10:03:10+02:00", "2024-05-06T10:01:00+02:00"},
      // The check after that start looks only at its own minute.
      {"*/10", "2024-05-06T10:45:10+02:00", "2024-05-06T10:45:10+02:00", "2024-05-06T10:46:05+02:00", "none"},
      {"*/10 * * * *", "2024-05-06T10:45:10+02:00", "2024-05-06T10:45:10+02:00", "2024-05-06T10:46:05+02:00", "none"},
  });
}

TEST_F(OccurrenceTest, TheFirstCheckLooksAtItsOwnMinuteOnly) {
  expectDue({
      {"*/10", "", "", "2024-05-06T10:45:10+02:00", "none"},
      {"*/10", "", "", "2024-05-06T10:50:59+02:00", "2024-05-06T10:50:00+02:00"},
      {"daily", "", "", "2024-05-07T00:05:00+02:00", "none"},
      {"mon 02:30", "", "", "2024-05-06T02:30:59+02:00", "2024-05-06T02:30:00+02:00"},
      // An occurrence counts for its whole minute, even a few seconds ahead.
      {"*:*:30", "", "", "2024-05-06T10:50:05+02:00", "2024-05-06T10:50:30+02:00"},
      // A previous check in now's minute or later (the clock set back) is no span.
      {"*/10 * * * *", "", "2024-05-06T10:20:01+02:00", "2024-05-06T10:20:40+02:00", "2024-05-06T10:20:00+02:00"},
      {"*/10 * * * *", "", "2024-05-06T10:50:10+02:00", "2024-05-06T10:20:05+02:00", "2024-05-06T10:20:00+02:00"},
      {"*/10 * * * *", "", "2024-05-06T10:50:10+02:00", "2024-05-06T10:25:05+02:00", "none"},
  });
}

TEST_F(OccurrenceTest, MinimumTimesAndTheLastStartStillHold) {
  expectDue({
      {"daily", "2024-05-06T00:30:00+02:00", "2024-05-06T23:50:00+02:00", "2024-05-07T00:10:00+02:00",
       "2024-05-07T00:00:00+02:00"},
      {"daily", "2024-05-06T01:30:00+02:00", "2024-05-06T23:50:00+02:00", "2024-05-07T00:10:00+02:00", "none"},
      {"hourly", "2024-05-06T10:01:00+02:00", "2024-05-06T10:55:00+02:00", "2024-05-06T11:00:30+02:00",
       "2024-05-06T11:00:00+02:00"},
      {"hourly", "2024-05-06T10:02:00+02:00", "2024-05-06T10:55:00+02:00", "2024-05-06T11:00:30+02:00", "none"},
      {"weekly", "2024-04-29T23:59:00+02:00", "2024-05-05T23:58:00+02:00", "2024-05-06T00:01:00+02:00",
       "2024-05-06T00:00:00+02:00"},
      {"weekly", "2024-04-30T00:02:00+02:00", "2024-05-05T23:58:00+02:00", "2024-05-06T00:01:00+02:00", "none"},
      {"2:30", "2024-05-05T04:00:00+02:00", "2024-05-06T02:00:00+02:00", "2024-05-06T02:45:00+02:00", "none"},
      // Started at 10:31, then the clock was set back: a calendar event
      // counts only occurrences after the last start, the older forms do not.
      {"*/30", "2024-05-06T10:31:00+02:00", "2024-05-06T10:29:10+02:00", "2024-05-06T10:30:10+02:00", "none"},
      {"*/30 * * * *", "2024-05-06T10:31:00+02:00", "2024-05-06T10:29:10+02:00", "2024-05-06T10:30:10+02:00",
       "2024-05-06T10:30:00+02:00"},
      // The same-minute guard, for every form.
      {"*:*:0/20", "2024-05-06T10:30:05+02:00", "2024-05-06T10:30:05+02:00", "2024-05-06T10:30:50+02:00", "none"},
      {"* * * * *", "2024-05-06T10:30:05+02:00", "", "2024-05-06T10:30:50+02:00", "none"},
  });
}

// Spring: the previous check at 01:59 (+01:00) plus one minute is 03:00 (+02:00), so the span is
// the jump minute, and only the calendar event's skipped 02:30 falls there. Autumn: the last run
// at 02:30:05 (+02:00) and now at 02:30:10 (+01:00) show the same clock minute, so the guard
// returns none even though they lie an hour apart.
TEST_F(OccurrenceTest, DueAcrossSummerTime) {
  expectDue({
      // The skipped 02:30 starts a calendar event at the jump, not late.
      {"sun 02:30", "", "2024-03-31T01:59:10+01:00", "2024-03-31T03:00:10+02:00", "2024-03-31T03:00:00+02:00"},
      {"2:30", "", "2024-03-31T01:59:10+01:00", "2024-03-31T03:00:10+02:00", "none"},
      // The repeated 02:30: the guard holds it back within the minute of the
      // first start, and it has passed by the next check.
      {"sun 02:30", "2024-10-27T02:30:05+02:00", "2024-10-27T02:29:10+01:00", "2024-10-27T02:30:10+01:00", "none"},
      {"sun 02:30", "2024-10-27T02:30:05+02:00", "2024-10-27T02:30:10+01:00", "2024-10-27T02:31:10+01:00", "none"},
  });
}

// IsDue passes a zero previous check, so it must agree with DueOccurrence's first-check case. This
// includes "dayly", which cannot be read, so both return false.
TEST_F(OccurrenceTest, IsDueIsTheFirstCheckOfDueOccurrence) {
  for (const char* schedule : {"daily", "*/10", "mon 02:30", "*/10 * * * *", "2:30", "dayly"}) {
    for (const char* now : {"2024-05-06T02:30:10+02:00", "2024-05-06T10:50:20+02:00", "2024-05-06T00:00:59+02:00"}) {
      EXPECT_EQ(IsDue(schedule, base::Instant(), at(now)),
                DueOccurrence(schedule, base::Instant(), base::Instant(), at(now)).has_value())
          << schedule << " at " << now;
    }
  }
}

}  // namespace
}  // namespace idlewarden::scheduler
