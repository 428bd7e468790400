// Schedules against fuzzed instants: the first 17 bytes choose the check's
// instant, the last run (possibly none) and the previous check (none, or up
// to two hours before); the rest is the schedule text. Instants lie in the
// years 1 to 9999, in a local zone with daylight saving time. A text that no
// form understands is never due; an occurrence that makes a job due lies no
// later than the check's minute; the next occurrence lies after its instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/base/time.hpp"
#include "internal/scheduler/cron.hpp"

namespace {

using idlewarden::base::Instant;

constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z

Instant instantFrom(const uint8_t* bytes) {
  uint64_t raw;
  std::memcpy(&raw, bytes, sizeof raw);
  int64_t seconds = kFirst + static_cast<int64_t>(raw % static_cast<uint64_t>(kLast - kFirst + 1));
  return Instant::FromUnix(seconds, 0, idlewarden::base::Zone::Local);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Central European time, spelled out so that no zone database is needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  Instant now = instantFrom(data);
  Instant lastRun = (data[16] & 1) ? Instant{} : instantFrom(data + 8);
  const int64_t minutesBack = data[16] >> 1;
  Instant previous = minutesBack == 0 ? Instant{}
                                      : Instant::FromUnix(now.UnixSeconds() - 60 * minutesBack, 0,
                                                          idlewarden::base::Zone::Local);
  std::string_view schedule(reinterpret_cast<const char*>(data + 17), size - 17);
  const bool understood = idlewarden::scheduler::IsUnderstood(schedule);

  bool due = idlewarden::scheduler::IsDue(schedule, lastRun, now);
  idlewarden::fuzz::Require(!due || understood, "a schedule that is not understood is never due");
  auto occurrence = idlewarden::scheduler::DueOccurrence(schedule, lastRun, previous, now);
  idlewarden::fuzz::Require(!occurrence || understood, "only an understood schedule occurs");
  idlewarden::fuzz::Require(!occurrence || occurrence->UnixSeconds() < now.UnixSeconds() - now.UnixSeconds() % 60 + 60,
                            "a due occurrence lies no later than the check's minute");
  if (now.UnixSeconds() < kLast - 11 * 366 * 86400) {
    auto next = idlewarden::scheduler::NextOccurrence(schedule, now);
    idlewarden::fuzz::Require(!next || (understood && *next > now),
                              "the next occurrence lies after its instant");
  }
  return 0;
}
