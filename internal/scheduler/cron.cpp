#include "internal/scheduler/cron.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <variant>

#include "internal/base/integer.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::scheduler {

namespace {

using namespace std::chrono_literals;

// A schedule that falls due in one minute of every hour, day or week, and
// not again before a minimum time has passed since the last start.
struct Periodic {
  std::optional<int64_t> weekday;
  std::optional<int64_t> hour;
  int64_t minute = 0;
  base::Duration minGap{};
};

using CronFields = std::vector<std::string>;
using Form = std::variant<Periodic, CronFields>;

std::optional<Form> readForm(std::string_view schedule);
bool matchForm(const Form& form, const base::Instant& lastRun, const base::Instant& now);
bool sameMinute(const base::Instant& lastRun, const base::Instant& now);
bool matchItem(std::string_view item, int64_t value);
int64_t floorMod(int64_t a, int64_t n);
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace

bool IsDue(std::string_view schedule, const base::Instant& lastRun, const base::Instant& now) {
  std::optional<Form> form = readForm(schedule);
  if (!form || sameMinute(lastRun, now)) return false;
  return matchForm(*form, lastRun, now);
}

bool IsUnderstood(std::string_view schedule) { return readForm(schedule).has_value(); }

bool matchCron(const std::vector<std::string>& fields, const base::Instant& now) {
  if (fields.size() != 5) return false;
  std::tm tm = now.Calendar();
  const int64_t values[] = {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
  const int64_t lowerBounds[] = {0, 0, 1, 1, 0};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!matchField(fields[i], values[i], lowerBounds[i])) return false;
  }
  return true;
}

bool matchField(std::string_view field, int64_t value, int64_t lowerBound) {
  if (field == "*") return true;
  if (field.starts_with("*/")) {
    std::optional<int64_t> step = base::ParseInt64(field.substr(2));
    return step && *step >= 1 && floorMod(value, *step) == floorMod(lowerBound, *step);
  }
  for (std::string_view item : split(field, ',')) {
    if (matchItem(base::TrimSpace(item), value)) return true;
  }
  return false;
}

namespace {

// Days shorter than 24 hours (start of summer time) and a start that came a
// little late last time must not push the next occurrence out, so every
// keyword asks for less than its full period. For hourly the full hour would
// lose every other run: two checks an hour apart differ by a few
// milliseconds either way, so the minute's tolerance is kept; the
// same-minute guard still prevents a second start within the minute.
struct Keyword {
  std::string_view name;
  Periodic when;
};
const Keyword kKeywords[] = {
    {"daily", {.weekday = std::nullopt, .hour = 0, .minute = 0, .minGap = 23h}},
    {"hourly", {.weekday = std::nullopt, .hour = std::nullopt, .minute = 0, .minGap = 59min}},
    {"weekly", {.weekday = 1, .hour = 0, .minute = 0, .minGap = 144h}},
};

std::optional<Periodic> readKeyword(std::string_view text) {
  std::string lower = base::ToLower(text);
  for (const Keyword& keyword : kKeywords) {
    if (lower == keyword.name) return keyword.when;
  }
  return std::nullopt;
}

// The length of the white-space character at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  base::DecodedRune r = base::DecodeRune(text.substr(i));
  return r.length > 0 && base::IsSpace(r.rune) ? r.length : 0;
}

bool hasSpace(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (spaceAt(text, i) > 0) return true;
  }
  return false;
}

std::optional<Periodic> readTimeOfDay(std::string_view text) {
  if (text.find(':') == std::string_view::npos || hasSpace(text)) return std::nullopt;
  std::vector<std::string_view> parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  std::optional<int64_t> hour = base::ParseInt64(parts[0]);
  std::optional<int64_t> minute = base::ParseInt64(parts[1]);
  if (!hour || !minute) return std::nullopt;
  return Periodic{.weekday = std::nullopt, .hour = *hour, .minute = *minute, .minGap = 23h};
}

// The fields between runs of white space.
CronFields splitFields(std::string_view text) {
  CronFields fields;
  size_t i = 0;
  for (;;) {
    for (size_t n; i < text.size() && (n = spaceAt(text, i)) > 0;) i += n;
    if (i == text.size()) return fields;
    size_t start = i;
    while (i < text.size() && spaceAt(text, i) == 0) ++i;
    fields.emplace_back(text.substr(start, i - start));
  }
}

// The one reading of a schedule text that both IsDue and IsUnderstood rely
// on; the keyword and time-of-day forms are final once they read the text.
std::optional<Form> readForm(std::string_view schedule) {
  std::string_view text = base::TrimSpace(schedule);
  if (std::optional<Periodic> keyword = readKeyword(text)) return *keyword;
  if (std::optional<Periodic> timeOfDay = readTimeOfDay(text)) return *timeOfDay;
  CronFields fields = splitFields(text);
  if (fields.size() == 5) return fields;
  return std::nullopt;
}

bool matchPeriodic(const Periodic& periodic, const base::Instant& lastRun,
                   const base::Instant& now) {
  std::tm tm = now.Calendar();
  if (periodic.weekday && *periodic.weekday != tm.tm_wday) return false;
  if (periodic.hour && *periodic.hour != tm.tm_hour) return false;
  if (periodic.minute != tm.tm_min) return false;
  return lastRun.IsZero() || base::Sub(now, lastRun) >= periodic.minGap;
}

bool matchForm(const Form& form, const base::Instant& lastRun, const base::Instant& now) {
  if (const CronFields* fields = std::get_if<CronFields>(&form)) return matchCron(*fields, now);
  return matchPeriodic(std::get<Periodic>(form), lastRun, now);
}

// A second check within the minute of a start (a short interval, or the
// hour that repeats when summer time ends) must not start the job again.
bool sameMinute(const base::Instant& lastRun, const base::Instant& now) {
  if (lastRun.IsZero()) return false;
  std::tm last = lastRun.Calendar();
  std::tm current = now.Calendar();
  return last.tm_year == current.tm_year && last.tm_yday == current.tm_yday &&
         last.tm_hour == current.tm_hour && last.tm_min == current.tm_min;
}

bool matchItem(std::string_view item, int64_t value) {
  if (item.find('-') != std::string_view::npos) {
    std::vector<std::string_view> bounds = split(item, '-');
    if (bounds.size() != 2) return false;
    std::optional<int64_t> low = base::ParseInt64(bounds[0]);
    std::optional<int64_t> high = base::ParseInt64(bounds[1]);
    return low && high && *low <= value && value <= *high;
  }
  std::optional<int64_t> number = base::ParseInt64(item);
  return number && *number == value;
}

// a mod n in [0, n) for n >= 1; comparing residues instead of subtracting
// first keeps any pair of 64-bit values free of overflow.
int64_t floorMod(int64_t a, int64_t n) {
  int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

}  // namespace idlewarden::scheduler
