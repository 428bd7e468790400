// The rhythm of the periodic loop: ticks at start + k * interval, start
// being the moment the ticker is made. A tick that falls due while the
// caller is busy is held, one at the most, and handed out at the next Wait;
// the other missed ticks are dropped, so a long check is followed by one
// check at once and then the rhythm goes on.
#pragma once

#include <cstdint>
#include <random>

#include "internal/base/context.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::daemon {

class Ticker {
 public:
  // The monotonic clock and the sleep on it; tests put in their own.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual base::MonoTime Now() = 0;
    // Returns at `deadline` or, earlier, at the cancellation.
    virtual void SleepUntil(const base::Context& ctx, base::MonoTime deadline) = 0;
  };
  static Clock& SystemClock();

  enum class Event { Tick, Cancelled };

  Ticker(base::Duration interval, Clock& clock = SystemClock(),
         uint32_t seed = std::random_device{}());

  // Blocks until the next tick or the cancellation, whichever is ready
  // first; when both are ready, either is taken with equal chance.
  Event Wait(const base::Context& ctx);

  // For a caller that waits for something else meanwhile: the time left
  // until the next tick (zero once it is due), and the tick taken when it
  // is due, as Wait would hand it out.
  base::Duration Remaining();
  bool TakeDue();

 private:
  base::Duration interval;
  Clock& clock;
  base::MonoTime start;
  base::MonoTime next;
  std::minstd_rand coin;
};

// The first tick strictly after `now`; MonoTime::max() when it lies beyond
// what the clock can express.
base::MonoTime nextTickAfter(base::MonoTime start, base::Duration interval, base::MonoTime now);

}  // namespace idlewarden::daemon
