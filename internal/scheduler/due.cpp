#include <algorithm>
#include <ctime>
#include <limits>

#include "internal/scheduler/cron.hpp"
#include "internal/scheduler/next_match.hpp"
#include "internal/scheduler/schedule.hpp"

namespace idlewarden::scheduler {

namespace {

bool sameMinute(const base::Instant& lastRun, const base::Instant& now);
bool tooSoon(const Schedule& schedule, const base::Instant& lastRun, const base::Instant& now);
std::optional<base::Instant> next(const Schedule& schedule, const base::Instant& after, int64_t before);
int64_t startOfMinute(const base::Instant& t);

}  // namespace

std::optional<base::Instant> DueOccurrence(std::string_view schedule, const base::Instant& lastRun,
                                           const base::Instant& previousCheck, const base::Instant& now) {
  std::optional<Schedule> form = readSchedule(schedule);
  if (!form || sameMinute(lastRun, now) || tooSoon(*form, lastRun, now)) return std::nullopt;
  const int64_t nowMinute = startOfMinute(now);
  int64_t spanStart = nowMinute;
  if (!previousCheck.IsZero() && startOfMinute(previousCheck) < nowMinute) {
    spanStart = startOfMinute(previousCheck) + 60;
  }
  base::Instant after = base::Instant::FromUnix(spanStart - 1, 0, now.GetZone());
  // The hypervisor starts a job at the first occurrence after its last start.
  if (form->isCalendarEvent && lastRun > after) after = lastRun.In(now.GetZone());
  return next(*form, after, nowMinute + 60);
}

bool IsDue(std::string_view schedule, const base::Instant& lastRun, const base::Instant& now) {
  return DueOccurrence(schedule, lastRun, base::Instant(), now).has_value();
}

std::optional<base::Instant> NextOccurrence(std::string_view schedule, const base::Instant& after) {
  std::optional<Schedule> form = readSchedule(schedule);
  if (!form) return std::nullopt;
  return next(*form, after, std::numeric_limits<int64_t>::max());
}

bool IsUnderstood(std::string_view schedule) { return readSchedule(schedule).has_value(); }

namespace {

// A second check within the minute of a start (a short interval, or the
// hour that repeats when summer time ends) must not start the job again.
bool sameMinute(const base::Instant& lastRun, const base::Instant& now) {
  if (lastRun.IsZero()) return false;
  std::tm last = lastRun.Calendar();
  std::tm current = now.Calendar();
  return last.tm_year == current.tm_year && last.tm_yday == current.tm_yday &&
         last.tm_hour == current.tm_hour && last.tm_min == current.tm_min;
}

bool tooSoon(const Schedule& schedule, const base::Instant& lastRun, const base::Instant& now) {
  return schedule.minGap > base::Duration::zero() && !lastRun.IsZero() && base::Sub(now, lastRun) < schedule.minGap;
}

// DST: where the hypervisor's rules are silent, the side that backs up more
// is taken. A calendar event's local time that the clock skips at the start
// of summer time occurs at the jump, the first instant after it; the older
// forms match only times the clock shows, as they always have. A local time
// shown twice at the end of summer time occurs twice; the same-minute guard
// keeps a job from starting twice within that clock minute.
std::optional<base::Instant> next(const Schedule& schedule, const base::Instant& after, int64_t before) {
  const CalendarEvent& event = schedule.occurrences;
  base::Zone zone = !schedule.isCalendarEvent ? after.GetZone() : event.utc ? base::Zone::UTC : base::Zone::Local;
  SkippedTimes skipped = schedule.isCalendarEvent ? SkippedTimes::AtTheJump : SkippedTimes::Never;
  std::optional<int64_t> found = nextMatch(event, zone, after.UnixSeconds(), before, skipped);
  if (!found) return std::nullopt;
  return base::Instant::FromUnix(*found, 0, after.GetZone());
}

int64_t startOfMinute(const base::Instant& t) {
  int64_t s = t.UnixSeconds();
  return s - (s % 60 + 60) % 60;
}

}  // namespace

}  // namespace idlewarden::scheduler
