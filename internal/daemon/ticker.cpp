/*
 * Tick times are computed from the fixed start, never from the moment the last tick was handed
 * out, so time spent by the caller does not shift the rhythm. Wait loops: it reads the clock and
 * the context, then sleeps on the clock until next. TakeDue is the only place that advances next,
 * and both Wait and callers waiting elsewhere go through it.
 */
#include "internal/daemon/ticker.hpp"

namespace idlewarden::daemon {

namespace {

class SteadyClock : public Ticker::Clock {
 public:
  base::MonoTime Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(const base::Context& ctx, base::MonoTime deadline) override {
    ctx.WaitUntil(deadline);
  }
};

}  // namespace

Ticker::Clock& Ticker::SystemClock() {
  static SteadyClock steady;
  return steady;
}

Ticker::Ticker(base::Duration interval, Clock& clock, uint32_t seed)
    : interval(interval),
      clock(clock),
      start(clock.Now()),
      next(nextTickAfter(start, interval, start)),
      coin(seed) {}

Ticker::Event Ticker::Wait(const base::Context& ctx) {
  while (true) {
    bool tick = clock.Now() >= next;
    bool cancelled = ctx.Cancelled();
    if (tick && cancelled) {
      // The coin is seeded per ticker, so a given seed repeats the same choices.
      tick = std::bernoulli_distribution(0.5)(coin);
      cancelled = !tick;
    }
    if (cancelled) return Event::Cancelled;
    if (tick && TakeDue()) return Event::Tick;
    // After a cancelled sleep the loop returns Cancelled; after a full sleep the tick is due.
    clock.SleepUntil(ctx, next);
  }
}

base::Duration Ticker::Remaining() {
  const base::MonoTime now = clock.Now();
  if (now >= next) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(next - now);
}

bool Ticker::TakeDue() {
  const base::MonoTime now = clock.Now();
  if (now < next) return false;
  // Computed from now rather than next + interval, which drops missed ticks: start 0, interval 60
  // s, now 270 s gives next 300 s.
  next = nextTickAfter(start, interval, now);
  return true;
}

base::MonoTime nextTickAfter(base::MonoTime start, base::Duration interval, base::MonoTime now) {
  auto elapsed = std::chrono::duration_cast<base::Duration>(now - start).count();
  // Integer division truncates and +1 makes the tick strictly later than now: now exactly 60 s
  // gives tick 2, at 120 s.
  int64_t ticks = elapsed / interval.count() + 1;
  int64_t offset = 0;
  if (__builtin_mul_overflow(ticks, interval.count(), &offset) ||
      offset > std::chrono::duration_cast<base::Duration>(base::MonoTime::max() - start).count()) {
    // An offset that overflows or passes the clock's end gives max(), which Wait never reaches.
    return base::MonoTime::max();
  }
  return start + base::Duration(offset);
}

}  // namespace idlewarden::daemon
