/*
 * Implements Instant and the process clock. FromUnix and FromClock build instants. Calendar turns
 * the seconds into calendar fields with localtime_r or gmtime_r according to the zone, and
 * UTCOffset and the two formatters read those fields. Ordering and equality look only at wall
 * seconds and nanos, so neither the zone nor the monotonic reading changes a comparison. Sub uses
 * the monotonic readings when it can, else a saturating wall difference. Now calls a test override
 * under a mutex, else reads the system clocks.
 */
#include "internal/base/time.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace idlewarden::base {

Instant Instant::FromUnix(int64_t seconds, int32_t nanos, Zone zone) {
  Instant t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.zone = zone;
  return t;
}

Instant Instant::FromClock(int64_t seconds, int32_t nanos, Zone zone, MonoTime mono) {
  Instant t = FromUnix(seconds, nanos, zone);
  t.mono = mono;
  return t;
}

// The zone is ignored, so the zero instant moved to Local is still zero.
bool Instant::IsZero() const { return seconds == kZeroSeconds && nanos == 0; }

Instant Instant::In(Zone z) const {
  Instant t = *this;
  t.zone = z;
  return t;
}

std::tm Instant::Calendar() const {
  std::tm tm{};
  time_t s = static_cast<time_t>(seconds);
  if (zone == Zone::Local) {
    // For Local the fields follow TZ as the C library sees it at the time of the call.
    localtime_r(&s, &tm);
  } else {
    gmtime_r(&s, &tm);
  }
  return tm;
}

// UTC answers without any conversion; Local takes tm_gmtoff as filled by localtime_r, e.g. 7200 in
// Berlin in May.
long Instant::UTCOffset() const { return zone == Zone::UTC ? 0 : Calendar().tm_gmtoff; }

std::strong_ordering Instant::operator<=>(const Instant& other) const {
  // Seconds decide first and nanos only break a tie, which orders correctly while nanos stays
  // within [0, 1e9).
  if (auto c = seconds <=> other.seconds; c != 0) return c;
  return nanos <=> other.nanos;
}

bool Instant::operator==(const Instant& other) const {
  return seconds == other.seconds && nanos == other.nanos;
}

namespace {

int64_t saturatingWallNanos(const Instant& later, const Instant& earlier) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t seconds = 0;
  int64_t nanos = 0;
  int64_t total = 0;
  // Each of the three steps is checked for overflow. For example, 5000 s minus 1000 s plus 500 ns
  // gives 4000 s × 1e9 − 500 = 3999999999500.
  bool overflow = __builtin_sub_overflow(later.UnixSeconds(), earlier.UnixSeconds(), &seconds) ||
                  __builtin_mul_overflow(seconds, int64_t{1000000000}, &nanos) ||
                  __builtin_add_overflow(nanos, int64_t{later.Nanos() - earlier.Nanos()}, &total);
  // On overflow, the sign of the true difference picks the bound. A present-day instant minus the
  // zero instant gives INT64_MAX.
  if (overflow) return later < earlier ? kMin : kMax;
  return total;
}

}  // namespace

Duration Sub(const Instant& later, const Instant& earlier) {
  // Both instants need a reading. Mixing one reading with a wall-only instant falls back to wall
  // times.
  if (later.Mono() && earlier.Mono()) {
    return std::chrono::duration_cast<Duration>(*later.Mono() - *earlier.Mono());
  }
  return Duration(saturatingWallNanos(later, earlier));
}

std::string FormatDateTime(const Instant& t) {
  std::tm tm = t.Calendar();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339(const Instant& t) {
  std::tm tm = t.Calendar();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Same rule as UTCOffset, read from the calendar already computed above.
  long offset = t.GetZone() == Zone::UTC ? 0 : tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The offset is cut to whole minutes and then split. −9000 s gives 150 minutes, printed as
  // -02:30.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

namespace {

std::mutex clockMutex;
std::function<Instant()> clockOverride;

Instant systemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The instant is tagged Local so that it prints local time, and the steady reading lets Sub
  // ignore steps of the wall clock.
  return Instant::FromClock(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), Zone::Local,
                            std::chrono::steady_clock::now());
}

}  // namespace

Instant Now() {
  {
    std::lock_guard lock(clockMutex);
    // The override runs while the lock is held, so it must not call Now or SetClockForTesting
    // itself.
    if (clockOverride) return clockOverride();
  }
  return systemNow();
}

void SetClockForTesting(std::function<Instant()> clock) {
  std::lock_guard lock(clockMutex);
  clockOverride = std::move(clock);
}

}  // namespace idlewarden::base
