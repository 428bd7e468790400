// Package scheduler: when a job's schedule text is due. Forms, tried in this
// order: the keywords daily, hourly and weekly; a time of day H:M; five cron
// fields (minute hour day month weekday); any other text is read as a
// calendar event of the hypervisor (see calendar.hpp). The older forms occur
// at the clock minutes they match, in the zone of the instant asked about,
// and keep minimum times between starts: 23 hours for daily and H:M, 59
// minutes for hourly, 144 hours for weekly (from the last start to now,
// inclusive). A calendar event occurs at its seconds and keeps no minimum
// time, but only an occurrence after the last start counts, as the
// hypervisor's own scheduler has it.
// Pure: no state, no log, no errors; a text no form reads is never due and
// has no occurrences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"

namespace idlewarden::scheduler {

// The occurrence that makes the job due at the check `now`, or none.
// Occurrences count by the minute they fall in: the span looked at runs from
// the minute after that of `previousCheck` (the now of the loop's previous
// check) up to and including now's minute, and the earliest occurrence in it
// is returned, however many there are; a start later than its occurrence's
// minute is late. With a zero `previousCheck` (the first check after
// start-up), or one in now's minute or later (the clock set back), the span
// is now's minute alone, so nothing from before is caught up. Never due when
// `lastRun` lies in now's minute (same year, day of the year, hour and
// minute, each read in its own zone: a second check within the minute of a
// start, or in the hour repeated at the end of summer time), nor before an
// older form's minimum time has passed since `lastRun`. A zero `lastRun`
// means never started.
std::optional<base::Instant> DueOccurrence(std::string_view schedule, const base::Instant& lastRun,
                                           const base::Instant& previousCheck, const base::Instant& now);

// DueOccurrence for the first check: due in now's minute only.
bool IsDue(std::string_view schedule, const base::Instant& lastRun, const base::Instant& now);

// The first occurrence strictly after `after`, minimum times not
// considered, shown in the zone of `after`; none when the schedule is not
// understood or has no occurrence left.
std::optional<base::Instant> NextOccurrence(std::string_view schedule, const base::Instant& after);

// True when one of the forms above reads the text (the same reading
// DueOccurrence makes); a job with any other schedule text is never due.
bool IsUnderstood(std::string_view schedule);

// The cron form's field rules: all five fields must match now's minute,
// hour, day of the month, month and weekday (0 = Sunday); a field is "*",
// "*/n" (steps from the lower bound), or a comma list of numbers and ranges
// "a-b"; items that do not read are skipped.
bool matchCron(const std::vector<std::string>& fields, const base::Instant& now);
bool matchField(std::string_view field, int64_t value, int64_t lowerBound);

}  // namespace idlewarden::scheduler
