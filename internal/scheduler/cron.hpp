// Package scheduler: whether a job's schedule text is due at a check. Forms:
// the keywords daily, hourly, weekly; a time of day H:M; five cron fields.
// Pure: no state, no log, no errors; a text no form understands is never due.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"

namespace idlewarden::scheduler {

bool IsDue(std::string_view schedule, const base::Instant& lastRun, const base::Instant& now);

// True when one of the forms above reads the text (the same reading IsDue
// makes); a job with any other schedule text is never due.
bool IsUnderstood(std::string_view schedule);

bool matchCron(const std::vector<std::string>& fields, const base::Instant& now);
bool matchField(std::string_view field, int64_t value, int64_t lowerBound);

}  // namespace idlewarden::scheduler
