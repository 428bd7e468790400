// The schedule questions the loop asks: DueOccurrence once per managed job
// and check (text read anew each time), and NextOccurrence for a listing of
// the next starts, including the bounded search of a schedule that never
// occurs. Local time is Europe/Berlin.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "internal/scheduler/cron.hpp"

namespace {

using idlewarden::base::Instant;
using idlewarden::base::Zone;

const char* const kSchedules[] = {"daily", "0 2 * * 1-5", "mon..fri 7..18:00/15", "sat *-1..7 15:00", "*-02-30"};

Instant localNoon() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return Instant::FromUnix(1714989600, 0, Zone::Local);  // 2024-05-06 12:00 +02:00
}

void BM_DueOccurrence(benchmark::State& state) {
  const char* schedule = kSchedules[state.range(0)];
  const Instant now = localNoon();
  const Instant previousCheck = Instant::FromUnix(now.UnixSeconds() - 60, 0, Zone::Local);
  for (auto _ : state) {
    benchmark::DoNotOptimize(idlewarden::scheduler::DueOccurrence(schedule, Instant(), previousCheck, now));
  }
  state.SetLabel(schedule);
}
BENCHMARK(BM_DueOccurrence)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_NextOccurrence(benchmark::State& state) {
  const char* schedule = kSchedules[state.range(0)];
  const Instant after = localNoon();
  for (auto _ : state) {
    benchmark::DoNotOptimize(idlewarden::scheduler::NextOccurrence(schedule, after));
  }
  state.SetLabel(schedule);
}
BENCHMARK(BM_NextOccurrence)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
