// Calendar events, the schedule language of the hypervisor's backup jobs:
//   [WEEKDAYS] [[YEARS-]MONTHS-DAYS] [HOURS:MINUTES[:SECONDS]] [UTC]
// or one of the keywords minutely, hourly, daily, weekly, monthly, yearly,
// annually, quarterly, semiannually, semi-annually (optionally followed by
// UTC). ParseCalendarEvent reads a text into the set of values that each
// calendar field allows; an occurrence is a second whose fields all lie in
// their sets, read in local time unless the text ends in UTC. A text that is
// not such an event as a whole gives none; nothing is guessed.
//
// Weekdays: mon..sun or the full names in any case, comma lists, ranges
// "mon..fri" and wrapping ones "sat..mon"; none means every day. Number
// fields: N, A..B, A/R (from A every R), A..B/R, *, */R (from the field's
// lowest value: 0 for years and the time, 1 for months and days), and comma
// lists of these. A time without ":" gives the minutes of every hour; no
// time means 00:00, and seconds not given are 0.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

namespace idlewarden::scheduler {

struct CalendarEvent {
  std::bitset<10000> years;  // 0-9999
  std::bitset<13> months;    // 1-12
  std::bitset<32> days;      // 1-31
  std::bitset<7> weekdays;   // 0 = Sunday ... 6 = Saturday
  std::bitset<24> hours;
  std::bitset<60> minutes;
  std::bitset<60> seconds;
  bool utc = false;

  bool operator==(const CalendarEvent&) const = default;
};

// Every value of every field: each second of the years 0-9999.
CalendarEvent EverySecond();

std::optional<CalendarEvent> ParseCalendarEvent(std::string_view text);

}  // namespace idlewarden::scheduler
