/*
 * Turns a volume ID's date and time fields into instants. localNameTime lets mktime read them in
 * the local zone and carry over fields that are out of range. strictUTCTime checks each field's
 * range itself before calling timegm.
 */
#include "internal/pve/volume_fields.hpp"

#include <ctime>

#include "internal/base/integer.hpp"

namespace idlewarden::pve {

namespace {

// The patterns hand over short runs of digits only, so a field always reads.
int field(std::string_view digits) { return static_cast<int>(base::ParseInt64(digits).value_or(0)); }

// Every fourth year is a leap year, except centuries not divisible by 400: 1900 is not a leap year
// and 2000 is.
bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12; strictUTCTime checks that before it calls this.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<base::Instant> localNameTime(std::string_view year, std::string_view month,
                                           std::string_view day, std::string_view hour,
                                           std::string_view minute, std::string_view second) {
  std::tm tm{};
  tm.tm_year = field(year) - 1900;
  tm.tm_mon = field(month) - 1;
  tm.tm_mday = field(day);
  tm.tm_hour = field(hour);
  tm.tm_min = field(minute);
  tm.tm_sec = field(second);
  tm.tm_isdst = -1;  // let the zone's rules decide, also across a change
  tm.tm_wday = -1;   // mktime sets it on success; -1 is also a valid time
  time_t t = mktime(&tm);
  if (t == -1 && tm.tm_wday == -1) return std::nullopt;
  return base::Instant::FromUnix(t, 0, base::Zone::UTC);
}

std::optional<base::Instant> strictUTCTime(std::string_view text) {
  if (text.size() != std::string_view("YYYY-MM-DDTHH:MM:SSZ").size()) return std::nullopt;
  std::tm tm{};
  int year = field(text.substr(0, 4));
  int month = field(text.substr(5, 2));
  int day = field(text.substr(8, 2));
  tm.tm_hour = field(text.substr(11, 2));
  tm.tm_min = field(text.substr(14, 2));
  tm.tm_sec = field(text.substr(17, 2));
  // A day past the month's end is refused, not carried over. "2023-02-29" fails because 2023 is
  // not a leap year, so its February has 28 days.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return base::Instant::FromUnix(timegm(&tm), 0, base::Zone::UTC);
}

}  // namespace idlewarden::pve
