// The search for the next occurrence of a calendar event: field by field
// over the calendar (never second by second), as far as the calendar goes
// (the year 9999), as the hypervisor's own search does, and aware of the
// jumps of local time. Times are whole Unix seconds.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/time.hpp"
#include "internal/scheduler/calendar.hpp"

namespace idlewarden::scheduler {

// What a local time that the clock skips (the start of summer time) means.
enum class SkippedTimes {
  Never,       // it never occurs: the older schedule forms match clock readings only
  AtTheJump,   // it occurs at the first instant after it, the jump itself
};

// The first second in (after, before) whose calendar fields, read in
// `zone`, all lie in the event's sets (the event's own utc flag is not
// consulted); none otherwise.
// A local time that the clock shows twice (the end of summer time) matches
// both times.
std::optional<int64_t> nextMatch(const CalendarEvent& event, base::Zone zone, int64_t after, int64_t before,
                                 SkippedTimes skipped);

}  // namespace idlewarden::scheduler
