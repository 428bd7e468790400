/*
 * Turns a schedule text into one bit set per calendar field, holding every value the text allows
 * for that field. ParseCalendarEvent splits the text into words and lets expandKeyword replace a
 * leading keyword with its spelled-out form. It then starts from EverySecond and passes at most
 * one weekday word, one date word and one time word, in that order, to readWeekdays, readDate and
 * readTime, which overwrite the fields they cover. Number fields go through readNumbers and
 * readItem, which use digits. Any item that fails to read makes the whole text give none.
 */
#include "internal/scheduler/calendar.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/scheduler/words.hpp"

namespace idlewarden::scheduler {

namespace {

using Words = std::vector<std::string_view>;

std::optional<Words> expandKeyword(const Words& words);
bool isUTC(std::string_view word);
bool startsWithLetter(std::string_view word);
bool readWeekdays(std::string_view word, std::bitset<7>& weekdays);
bool readDate(std::string_view word, CalendarEvent& event);
bool readTime(std::string_view word, CalendarEvent& event);

}  // namespace

CalendarEvent EverySecond() {
  CalendarEvent event;
  event.years.set();
  event.months.set().reset(0);  // months and days count from 1
  event.days.set().reset(0);
  event.weekdays.set();
  event.hours.set();
  event.minutes.set();
  event.seconds.set();
  return event;
}

std::optional<CalendarEvent> ParseCalendarEvent(std::string_view text) {
  // A blank text gives no words and so none. A keyword becomes its expansion followed by the
  // remaining words, so "daily UTC" is read as "00:00 UTC".
  std::optional<Words> words = expandKeyword(splitWords(text));
  if (!words) return std::nullopt;
  CalendarEvent event = EverySecond();
  // Assigning the integer 1 leaves only bit 0 set, that is hour, minute and second 0. readTime
  // overwrites hours and minutes, and seconds only when a third part is given.
  event.hours = 1;  // 00:00:00 unless a time is given
  event.minutes = 1;
  event.seconds = 1;

  size_t i = 0;
  // The index is checked before the test, so running out of words skips the remaining parts.
  auto nextIs = [&](auto test) { return i < words->size() && test((*words)[i]); };
  // The parts are optional but fixed in order. "12:00 mon" therefore leaves "mon" unread and is
  // rejected below.
  if (nextIs([](std::string_view w) { return startsWithLetter(w) && !isUTC(w); })) {
    if (!readWeekdays((*words)[i++], event.weekdays)) return std::nullopt;
  }
  // Any word with a hyphen is taken as the date, so "-1" and "mon-fri" go to readDate, which
  // refuses them.
  if (nextIs([](std::string_view w) { return w.find('-') != std::string_view::npos; })) {
    if (!readDate((*words)[i++], event)) return std::nullopt;
  }
  // Any remaining word other than UTC must be the time. "1 2" reads "1" here and is rejected
  // because "2" remains.
  if (nextIs([](std::string_view w) { return !isUTC(w); })) {
    if (!readTime((*words)[i++], event)) return std::nullopt;
  }
  // This is taken before UTC is consumed, so "UTC" alone has no part and gives none.
  const bool hasPart = i > 0;
  if (nextIs(isUTC)) {
    event.utc = true;
    ++i;
  }
  // Every word must be used. "monthly 12:00" expands to "*-*-01 00:00 12:00", so "12:00" is left
  // over.
  if (!hasPart || i != words->size()) return std::nullopt;
  return event;
}

namespace {

struct Keyword {
  std::string_view name;
  std::string_view means;
};
constexpr Keyword kKeywords[] = {
    {"minutely", "*:*"},
    {"hourly", "*:00"},
    {"daily", "00:00"},
    {"weekly", "mon 00:00"},
    {"monthly", "*-*-01 00:00"},
    {"yearly", "*-01-01"},
    {"annually", "*-01-01"},
    {"quarterly", "*-01,04,07,10-01"},
    {"semiannually", "*-01,07-01"},
    {"semi-annually", "*-01,07-01"},
};

// The words with a leading keyword replaced by what it stands for; none for
// a blank text.
std::optional<Words> expandKeyword(const Words& words) {
  if (words.empty()) return std::nullopt;
  std::string first = base::ToLower(words.front());
  for (const Keyword& keyword : kKeywords) {
    // Only the first word is compared, in lower case; a keyword anywhere else is read as an
    // ordinary word.
    if (first != keyword.name) continue;
    Words expanded = splitWords(keyword.means);
    expanded.insert(expanded.end(), words.begin() + 1, words.end());
    return expanded;
  }
  return words;
}

bool isUTC(std::string_view word) { return base::ToLower(word) == "utc"; }

bool startsWithLetter(std::string_view word) {
  // Only ASCII letters count here; digits, '*', '+' and '-' send the word on to the date or time
  // tests.
  char c = word.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Monday first, so that a range runs through the week as people read it.
constexpr std::array<std::array<std::string_view, 2>, 7> kWeekdayNames = {{
    {"mon", "monday"},
    {"tue", "tuesday"},
    {"wed", "wednesday"},
    {"thu", "thursday"},
    {"fri", "friday"},
    {"sat", "saturday"},
    {"sun", "sunday"},
}};

std::optional<size_t> weekdayIndex(std::string_view name) {
  for (size_t i = 0; i < kWeekdayNames.size(); ++i) {
    if (name == kWeekdayNames[i][0] || name == kWeekdayNames[i][1]) return i;
  }
  return std::nullopt;
}

bool readWeekdays(std::string_view word, std::bitset<7>& weekdays) {
  // The bits are cleared first because naming weekdays replaces the every-day default; they then
  // accumulate over the comma items.
  weekdays.reset();
  std::string lower = base::ToLower(word);
  for (std::string_view item : splitAt(lower, ",")) {
    std::vector<std::string_view> ends = splitAt(item, "..");
    // A single name gives one end, so front and back are the same day.
    if (ends.size() > 2) return false;
    std::optional<size_t> first = weekdayIndex(ends.front());
    std::optional<size_t> last = weekdayIndex(ends.back());
    if (!first || !last) return false;
    // A reversed range wraps over the end of the week: sat..mon.
    for (size_t day = *first;; day = (day + 1) % 7) {
      weekdays.set((day + 1) % 7);  // Monday is weekday 1, Sunday 0
      // For sat..mon, positions 5, 6 and 0 set bits 6, 0 and 1 (Saturday, Sunday, Monday). A range
      // from a day to itself sets that day alone.
      if (day == *last) break;
    }
  }
  return true;
}

// A number written in decimal digits only; 18 of them cannot overflow.
std::optional<int64_t> digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One item of a number field whose values lie in [0, N) and start at
// `lowest`: the values first, first + step, ... up to last.
template <size_t N>
bool readItem(std::string_view item, int64_t lowest, std::bitset<N>& values) {
  const int64_t highest = static_cast<int64_t>(N) - 1;
  std::vector<std::string_view> stepped = splitAt(item, "/");
  if (stepped.size() > 2) return false;
  int64_t step = 1;
  if (stepped.size() == 2) {
    // A repetition larger than its field is refused, as the hypervisor
    // refuses it.
    std::optional<int64_t> n = digits(stepped[1]);
    if (!n || *n < 1 || *n > static_cast<int64_t>(N) - lowest) return false;
    step = *n;
  }
  int64_t first = lowest;
  int64_t last = highest;
  // A bare A is the single value A, while A/R runs from A up to the field's highest value.
  if (stepped[0] != "*") {
    std::vector<std::string_view> ends = splitAt(stepped[0], "..");
    if (ends.size() > 2) return false;
    std::optional<int64_t> from = digits(ends.front());
    std::optional<int64_t> to = digits(ends.back());
    if (!from || !to) return false;
    first = *from;
    if (ends.size() == 2) {
      last = *to;
    } else if (stepped.size() == 1) {
      last = first;
    }  // else a single number with a step: on to the end of the field
  }
  // This refuses reversed ranges such as "5..1" and ends past the field, such as hour 24 or month
  // 13.
  if (first < lowest || first > last || last > highest) return false;
  if (step == 1) {  // whole words at a time: "*" spans ten thousand years
    // Shifting all ones right by highest - (last - first) keeps last - first + 1 low bits. For
    // hours 7..18 the shift is 12, leaving 12 bits, which the next line moves up to bits 7-18.
    std::bitset<N> run = ~std::bitset<N>() >> static_cast<size_t>(highest - (last - first));
    values |= run << static_cast<size_t>(first);
    return true;
  }
  // For minutes "50/4" this sets 50, 54 and 58; 62 ends the loop.
  for (int64_t v = first; v <= last; v += step) values.set(static_cast<size_t>(v));
  return true;
}

template <size_t N>
bool readNumbers(std::string_view field, int64_t lowest, std::bitset<N>& values) {
  // The field is cleared so the text replaces its default; the comma items then add up.
  values.reset();
  for (std::string_view item : splitAt(field, ",")) {
    if (!readItem(item, lowest, values)) return false;
  }
  return true;
}

bool readDate(std::string_view word, CalendarEvent& event) {
  // The last two parts are always month and day, so "2024-01" reads 2024 as a month and fails.
  // Years keep the all-set default unless three parts are given.
  std::vector<std::string_view> parts = splitAt(word, "-");
  if (parts.size() == 3 && !readNumbers(parts[0], 0, event.years)) return false;
  if (parts.size() != 2 && parts.size() != 3) return false;
  return readNumbers(parts[parts.size() - 2], 1, event.months) &&
         readNumbers(parts[parts.size() - 1], 1, event.days);
}

bool readTime(std::string_view word, CalendarEvent& event) {
  std::vector<std::string_view> parts = splitAt(word, ":");
  // One part gives the minutes of every hour. Seconds not given keep the 0 set by
  // ParseCalendarEvent.
  switch (parts.size()) {
    case 1:
      event.hours.set();
      return readNumbers(parts[0], 0, event.minutes);
    case 3:
      if (!readNumbers(parts[2], 0, event.seconds)) return false;
      [[fallthrough]];
    case 2:
      return readNumbers(parts[0], 0, event.hours) && readNumbers(parts[1], 0, event.minutes);
    default:
      return false;
  }
}

}  // namespace

}  // namespace idlewarden::scheduler
