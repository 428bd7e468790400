// The one reading of a schedule text that every question about it (due at
// a check, next occurrence, understood at all) starts from.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/time.hpp"
#include "internal/scheduler/calendar.hpp"

namespace idlewarden::scheduler {

struct Schedule {
  // The older forms (the keywords daily, hourly and weekly, a time of day
  // H:M, five cron fields) occur at the start of each clock minute they
  // match, read in the zone of the instant asked about; a calendar event at
  // each of its seconds, in local time unless it says UTC.
  CalendarEvent occurrences;
  bool isCalendarEvent = false;
  // The least time from a start to the next one (older forms only).
  base::Duration minGap{};
};

// The older forms first, each final once it reads the text; any other text
// is read as a calendar event. None when no form reads it.
std::optional<Schedule> readSchedule(std::string_view text);

}  // namespace idlewarden::scheduler
