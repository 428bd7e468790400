#include "internal/scheduler/cron.hpp"

#include <chrono>
#include <ctime>
#include <optional>

#include "internal/base/integer.hpp"
#include "internal/base/text.hpp"
#include "internal/scheduler/schedule.hpp"
#include "internal/scheduler/words.hpp"

namespace idlewarden::scheduler {

namespace {

using namespace std::chrono_literals;

std::optional<Schedule> readKeyword(std::string_view text);
std::optional<Schedule> readTimeOfDay(std::string_view text);
Schedule readCron(const std::vector<std::string_view>& fields);
bool matchItem(std::string_view item, int64_t value);
int64_t floorMod(int64_t a, int64_t n);

}  // namespace

std::optional<Schedule> readSchedule(std::string_view text) {
  text = base::TrimSpace(text);
  if (std::optional<Schedule> keyword = readKeyword(text)) return keyword;
  if (std::optional<Schedule> timeOfDay = readTimeOfDay(text)) return timeOfDay;
  std::vector<std::string_view> fields = splitWords(text);
  if (fields.size() == 5) return readCron(fields);
  if (std::optional<CalendarEvent> event = ParseCalendarEvent(text)) {
    return Schedule{.occurrences = *event, .isCalendarEvent = true, .minGap = {}};
  }
  return std::nullopt;
}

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
  for (std::string_view item : splitAt(field, ",")) {
    if (matchItem(base::TrimSpace(item), value)) return true;
  }
  return false;
}

namespace {

// The values of a calendar field, from its lowest to N - 1, that `holds`
// accepts. The older forms compare with the clock's values only, so a
// number outside a field's range is simply never matched.
template <size_t N, typename Predicate>
std::bitset<N> valuesWhere(int64_t lowest, Predicate holds) {
  std::bitset<N> values;
  for (int64_t v = lowest; v < static_cast<int64_t>(N); ++v) {
    if (holds(v)) values.set(static_cast<size_t>(v));
  }
  return values;
}

CalendarEvent everyMinute() {
  CalendarEvent event = EverySecond();
  event.seconds = 1;  // second 0 only
  return event;
}

// One minute of every hour, day or week, and not again before a minimum
// time has passed since the last start.
Schedule minuteOf(std::optional<int64_t> weekday, std::optional<int64_t> hour, int64_t minute,
                  base::Duration minGap) {
  Schedule schedule{.occurrences = everyMinute(), .isCalendarEvent = false, .minGap = minGap};
  CalendarEvent& event = schedule.occurrences;
  if (weekday) event.weekdays = valuesWhere<7>(0, [&](int64_t v) { return v == *weekday; });
  if (hour) event.hours = valuesWhere<24>(0, [&](int64_t v) { return v == *hour; });
  event.minutes = valuesWhere<60>(0, [&](int64_t v) { return v == minute; });
  return schedule;
}

// Days shorter than 24 hours (start of summer time) and a start that came a
// little late last time must not push the next occurrence out, so every
// keyword asks for less than its full period. For hourly the full hour would
// lose every other run: two checks an hour apart differ by a few
// milliseconds either way, so the minute's tolerance is kept; the
// same-minute guard still prevents a second start within the minute.
std::optional<Schedule> readKeyword(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (lower == "daily") return minuteOf(std::nullopt, 0, 0, 23h);
  if (lower == "hourly") return minuteOf(std::nullopt, std::nullopt, 0, 59min);
  if (lower == "weekly") return minuteOf(1, 0, 0, 144h);
  return std::nullopt;
}

std::optional<Schedule> readTimeOfDay(std::string_view text) {
  if (text.find(':') == std::string_view::npos || splitWords(text).size() != 1) return std::nullopt;
  std::vector<std::string_view> parts = splitAt(text, ":");
  if (parts.size() != 2) return std::nullopt;
  std::optional<int64_t> hour = base::ParseInt64(parts[0]);
  std::optional<int64_t> minute = base::ParseInt64(parts[1]);
  if (!hour || !minute) return std::nullopt;
  return minuteOf(std::nullopt, *hour, *minute, 23h);
}

Schedule readCron(const std::vector<std::string_view>& fields) {
  auto field = [&](size_t i, int64_t lowerBound) {
    return [&fields, i, lowerBound](int64_t v) { return matchField(fields[i], v, lowerBound); };
  };
  Schedule schedule{.occurrences = everyMinute(), .isCalendarEvent = false, .minGap = {}};
  CalendarEvent& event = schedule.occurrences;
  event.minutes = valuesWhere<60>(0, field(0, 0));
  event.hours = valuesWhere<24>(0, field(1, 0));
  event.days = valuesWhere<32>(1, field(2, 1));
  event.months = valuesWhere<13>(1, field(3, 1));
  event.weekdays = valuesWhere<7>(0, field(4, 0));
  return schedule;
}

bool matchItem(std::string_view item, int64_t value) {
  if (item.find('-') != std::string_view::npos) {
    std::vector<std::string_view> bounds = splitAt(item, "-");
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

}  // namespace

}  // namespace idlewarden::scheduler
