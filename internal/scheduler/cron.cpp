#include "internal/scheduler/cron.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <variant>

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
std::optional<int64_t> parseInteger(std::string_view text);
std::vector<std::string_view> split(std::string_view text, char separator);
std::string_view trimSpace(std::string_view text);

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
    std::optional<int64_t> step = parseInteger(field.substr(2));
    return step && *step >= 1 && floorMod(value, *step) == floorMod(lowerBound, *step);
  }
  for (std::string_view item : split(field, ',')) {
    if (matchItem(trimSpace(item), value)) return true;
  }
  return false;
}

namespace {

// Days shorter than 24 hours (start of summer time) and a start that came a
// little late last time must not push the next occurrence out, so daily and
// weekly ask for less than their full period.
struct Keyword {
  std::string_view name;
  Periodic when;
};
const Keyword kKeywords[] = {
    {"daily", {.weekday = std::nullopt, .hour = 0, .minute = 0, .minGap = 23h}},
    {"hourly", {.weekday = std::nullopt, .hour = std::nullopt, .minute = 0, .minGap = 1h}},
    {"weekly", {.weekday = 1, .hour = 0, .minute = 0, .minGap = 144h}},
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<Periodic> readKeyword(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Keyword& keyword : kKeywords) {
    if (lower == keyword.name) return keyword.when;
  }
  return std::nullopt;
}

std::optional<Periodic> readTimeOfDay(std::string_view text) {
  bool hasSpace = std::ranges::any_of(text, isSpace);
  if (text.find(':') == std::string_view::npos || hasSpace) return std::nullopt;
  std::vector<std::string_view> parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  std::optional<int64_t> hour = parseInteger(parts[0]);
  std::optional<int64_t> minute = parseInteger(parts[1]);
  if (!hour || !minute) return std::nullopt;
  return Periodic{.weekday = std::nullopt, .hour = *hour, .minute = *minute, .minGap = 23h};
}

// The fields between runs of white space.
CronFields splitFields(std::string_view text) {
  CronFields fields;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) return fields;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    fields.emplace_back(text.substr(start, i - start));
  }
}

// The one reading of a schedule text that both IsDue and IsUnderstood rely
// on; the keyword and time-of-day forms are final once they read the text.
std::optional<Form> readForm(std::string_view schedule) {
  std::string_view text = trimSpace(schedule);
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
    std::optional<int64_t> low = parseInteger(bounds[0]);
    std::optional<int64_t> high = parseInteger(bounds[1]);
    return low && high && *low <= value && value <= *high;
  }
  std::optional<int64_t> number = parseInteger(item);
  return number && *number == value;
}

// a mod n in [0, n) for n >= 1; comparing residues instead of subtracting
// first keeps any pair of 64-bit values free of overflow.
int64_t floorMod(int64_t a, int64_t n) {
  int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// Decimal with an optional sign and leading zeros; blanks, separators or a
// value beyond 64 bits make it no number.
std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, magnitude);
  if (error != std::errc() || stop != end) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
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
