#include "internal/scheduler/next_match.hpp"

#include <algorithm>
#include <limits>

namespace idlewarden::scheduler {

namespace {

constexpr int64_t kDay = 86400;

// A reading of the clock on the wall: the local date and time written as
// seconds since 1970-01-01 00:00 as though the zone were UTC.
using Wall = int64_t;

// 10000-01-01 00:00: past the last year that an event can name.
constexpr Wall kEndOfCalendar = 253402300800;

struct Civil {
  int64_t year;
  int month, day;  // 1-based
  int hour, minute, second;
};

std::optional<Wall> nextWall(const CalendarEvent& event, Wall from, Wall before);
std::optional<int64_t> firstOffsetChange(base::Zone zone, int64_t from, int64_t to, long offset);
long offsetAt(base::Zone zone, int64_t t) { return base::Instant::FromUnix(t, 0, zone).UTCOffset(); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// Between two changes of the zone's offset, wall readings and instants
// differ by that offset, so the first matching reading of the wall from
// `t` on gives the answer unless the offset changes before it. At a change
// the search starts over from the change: after the end of summer time that
// goes back over the hour the clock shows again; at its start the skipped
// readings count at the jump when they count at all.
std::optional<int64_t> nextMatch(const CalendarEvent& event, base::Zone zone, int64_t after, int64_t before,
                                 SkippedTimes skipped) {
  int64_t t = after + 1;
  const int64_t stop = before;
  long previousOffset = offsetAt(zone, after);
  while (t < stop) {
    const long offset = offsetAt(zone, t);
    if (offset > previousOffset && skipped == SkippedTimes::AtTheJump &&
        nextWall(event, t + previousOffset, t + offset)) {
      return t;  // a skipped reading matches, and t is the jump
    }
    std::optional<Wall> wall = nextWall(event, t + offset, saturatingAdd(stop, offset));
    // No reading from here to the end of the calendar matches: a change of
    // the offset moves readings by hours, never onto another match.
    if (!wall && saturatingAdd(stop, offset) > kEndOfCalendar) return std::nullopt;
    std::optional<int64_t> change = firstOffsetChange(zone, t, wall ? *wall - offset : stop - 1, offset);
    if (!change) return wall ? std::optional<int64_t>(*wall - offset) : std::nullopt;
    previousOffset = offset;
    t = *change;
  }
  return std::nullopt;
}

namespace {

int64_t floorDiv(int64_t a, int64_t n) { return a / n - (a % n < 0 ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

Civil civilFromWall(Wall wall) {
  const int64_t days = floorDiv(wall, kDay);
  const int64_t secondOfDay = wall - days * kDay;
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{.year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0),
               .month = month,
               .day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1),
               .hour = static_cast<int>(secondOfDay / 3600),
               .minute = static_cast<int>(secondOfDay / 60 % 60),
               .second = static_cast<int>(secondOfDay % 60)};
}

Wall wallFromCivil(const Civil& c) {
  return daysFromCivil(c.year, c.month, c.day) * kDay + c.hour * 3600 + c.minute * 60 + c.second;
}

int daysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int weekday(const Civil& c) {  // 0 = Sunday; 1970-01-01 was a Thursday
  const int64_t days = daysFromCivil(c.year, c.month, c.day);
  return static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4);
}

Civil startOfYear(int64_t year) { return Civil{year, 1, 1, 0, 0, 0}; }
Civil startOfNextMonth(const Civil& c) {
  return c.month == 12 ? startOfYear(c.year + 1) : Civil{c.year, c.month + 1, 1, 0, 0, 0};
}
Civil startOfNextDay(const Civil& c) {
  return c.day >= daysInMonth(c.year, c.month) ? startOfNextMonth(c) : Civil{c.year, c.month, c.day + 1, 0, 0, 0};
}

// The first time of the day at or after h:m:s that the event's time sets hold.
std::optional<Civil> nextTimeOfDay(const CalendarEvent& event, Civil c) {
  for (int h = c.hour; h < 24; ++h) {
    if (!event.hours[h]) continue;
    for (int m = h == c.hour ? c.minute : 0; m < 60; ++m) {
      if (!event.minutes[m]) continue;
      for (int s = h == c.hour && m == c.minute ? c.second : 0; s < 60; ++s) {
        if (event.seconds[s]) return Civil{c.year, c.month, c.day, h, m, s};
      }
    }
  }
  return std::nullopt;
}

// The first wall reading in [from, before) that the event matches: a field
// that does not match moves the reading to the start of the next value of
// that field, so a year without a match costs one step.
std::optional<Wall> nextWall(const CalendarEvent& event, Wall from, Wall before) {
  const int64_t lastYear = static_cast<int64_t>(event.years.size()) - 1;
  Civil c = civilFromWall(from);
  if (c.year < 0) c = startOfYear(0);
  while (c.year <= lastYear && wallFromCivil(c) < before) {
    if (!event.years[static_cast<size_t>(c.year)]) {
      c = startOfYear(c.year + 1);
    } else if (!event.months[static_cast<size_t>(c.month)]) {
      c = startOfNextMonth(c);
    } else if (!event.days[static_cast<size_t>(c.day)] || !event.weekdays[static_cast<size_t>(weekday(c))]) {
      c = startOfNextDay(c);
    } else if (std::optional<Civil> time = nextTimeOfDay(event, c)) {
      Wall wall = wallFromCivil(*time);
      return wall < before ? std::optional<Wall>(wall) : std::nullopt;
    } else {
      c = startOfNextDay(c);
    }
  }
  return std::nullopt;
}

// The first second in (from, to] at which the zone's offset is no longer
// `offset`, the offset at `from`. Offsets are looked at once a day and the
// change is then narrowed down to the second; zones do not change and change
// back within a day.
std::optional<int64_t> firstOffsetChange(base::Zone zone, int64_t from, int64_t to, long offset) {
  if (zone == base::Zone::UTC) return std::nullopt;
  for (int64_t low = from; low < to;) {
    int64_t high = to - low > kDay ? low + kDay : to;
    if (offsetAt(zone, high) == offset) {
      low = high;
      continue;
    }
    while (high - low > 1) {
      int64_t middle = low + (high - low) / 2;
      (offsetAt(zone, middle) == offset ? low : high) = middle;
    }
    return high;
  }
  return std::nullopt;
}

}  // namespace

}  // namespace idlewarden::scheduler
