// Instants and the clock. An Instant knows its wall time (seconds and
// nanoseconds since the Unix epoch), the zone it is shown in (local or UTC)
// and, when it came from the service's own clock, a monotonic reading. The
// default Instant is the zero instant, "none": 0001-01-01 00:00:00 UTC,
// earlier than every real one. Local-time conversions go through the C
// library and follow TZ.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace idlewarden::base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

enum class Zone { UTC, Local };

class Instant {
 public:
  Instant() = default;  // the zero instant

  static Instant FromUnix(int64_t seconds, int32_t nanos, Zone zone);
  // The wall time of `seconds`/`nanos` with a monotonic reading beside it.
  static Instant FromClock(int64_t seconds, int32_t nanos, Zone zone, MonoTime mono);

  bool IsZero() const;
  int64_t UnixSeconds() const { return seconds; }
  int32_t Nanos() const { return nanos; }
  Zone GetZone() const { return zone; }
  const std::optional<MonoTime>& Mono() const { return mono; }

  // The same instant shown in another zone (the monotonic reading is kept).
  Instant In(Zone z) const;

  // Calendar fields in the instant's own zone (tm_year is years since 1900).
  std::tm Calendar() const;
  // Offset of the instant's zone from UTC at this instant, in seconds.
  long UTCOffset() const;

  // Ordering by wall time only.
  std::strong_ordering operator<=>(const Instant& other) const;
  bool operator==(const Instant& other) const;

 private:
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;
  Zone zone = Zone::UTC;
  std::optional<MonoTime> mono;

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
};

// later - earlier: the difference of the monotonic readings when both carry
// one, else of the wall times (saturated to the Duration range).
Duration Sub(const Instant& later, const Instant& earlier);

// "2006-01-02 15:04:05" in the instant's zone.
std::string FormatDateTime(const Instant& t);
// RFC 3339 to the second in the instant's zone: Z for offset zero, else +hh:mm.
std::string FormatRFC3339(const Instant& t);

// The current instant in local time with a monotonic reading. Every reading
// of the wall clock comes from here; the loop's ticker reads the monotonic
// clock through a seam of its own.
Instant Now();

// Replaces the clock (tests); an empty function restores the system clock.
void SetClockForTesting(std::function<Instant()> clock);

}  // namespace idlewarden::base
