#include "internal/daemon/ticker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace idlewarden::daemon {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A clock that stands still until the ticker sleeps; a sleep jumps to its
// deadline unless the context is cancelled by then.
class FakeClock : public Ticker::Clock {
 public:
  base::MonoTime now{seconds(1000)};
  std::vector<base::MonoTime> sleeps;
  // Runs at the start of every sleep (a signal arriving while waiting).
  std::function<void()> duringSleep;

  base::MonoTime Now() override { return now; }
  void SleepUntil(const base::Context& ctx, base::MonoTime deadline) override {
    sleeps.push_back(deadline);
    if (duringSleep) duringSleep();
    if (!ctx.Cancelled()) now = deadline;
  }
};

class TickerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  const base::MonoTime start = clock.now;
  base::Context ctx;
};

TEST_F(TickerTest, KeepsItsRhythmWhileChecksTakeTime) {
  Ticker ticker(minutes(1), clock);
  for (int k = 1; k <= 3; ++k) {
    clock.now += seconds(20);  // the check before this wait
    ASSERT_EQ(ticker.Wait(ctx), Ticker::Event::Tick);
    EXPECT_EQ(clock.now, start + k * minutes(1));
  }
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

TEST_F(TickerTest, LongCheckLeavesExactlyOneTickPending) {
  Ticker ticker(minutes(1), clock);
  clock.now = start + seconds(270);  // a check of four and a half minutes
  ASSERT_EQ(ticker.Wait(ctx), Ticker::Event::Tick);
  EXPECT_TRUE(clock.sleeps.empty());  // the held tick comes at once
  ASSERT_EQ(ticker.Wait(ctx), Ticker::Event::Tick);
  EXPECT_EQ(clock.now, start + minutes(5));  // the missed ones are dropped
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST_F(TickerTest, CancellationEndsTheWait) {
  Ticker ticker(minutes(1), clock);
  clock.duringSleep = [this] { ctx.Cancel(); };
  EXPECT_EQ(ticker.Wait(ctx), Ticker::Event::Cancelled);
  EXPECT_EQ(clock.now, start);
  // Once cancelled and with no tick ready, no further sleep.
  EXPECT_EQ(ticker.Wait(ctx), Ticker::Event::Cancelled);
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST_F(TickerTest, TickAndCancellationBothReadyTakeEitherByChance) {
  ctx.Cancel();
  int ticks = 0;
  const int rounds = 200;
  for (uint32_t seed = 1; seed <= rounds; ++seed) {
    clock.now = start;
    Ticker ticker(minutes(1), clock, seed);
    clock.now = start + minutes(1);
    if (ticker.Wait(ctx) == Ticker::Event::Tick) ++ticks;
  }
  EXPECT_GT(ticks, rounds / 4);
  EXPECT_LT(ticks, rounds * 3 / 4);
  EXPECT_TRUE(clock.sleeps.empty());
}

// A caller that waits for a backup run instead of the ticker takes the
// same ticks that Wait would hand out, in the same rhythm.
TEST_F(TickerTest, AnotherWaitTakesTheTicksWhenTheyAreDue) {
  Ticker ticker(minutes(1), clock);
  EXPECT_EQ(ticker.Remaining(), minutes(1));
  EXPECT_FALSE(ticker.TakeDue());
  clock.now = start + seconds(45);
  EXPECT_EQ(ticker.Remaining(), seconds(15));
  clock.now = start + seconds(150);
  EXPECT_EQ(ticker.Remaining(), base::Duration::zero());
  EXPECT_TRUE(ticker.TakeDue());
  EXPECT_FALSE(ticker.TakeDue());
  EXPECT_EQ(ticker.Remaining(), seconds(30));
  ASSERT_EQ(ticker.Wait(ctx), Ticker::Event::Tick);
  EXPECT_EQ(clock.now, start + minutes(3));
}

TEST(NextTick, KeepsTheRhythmAndDropsMissedTicks) {
  const base::MonoTime start(seconds(1000));
  const auto minute = minutes(1);
  EXPECT_EQ(nextTickAfter(start, minute, start), start + minute);
  EXPECT_EQ(nextTickAfter(start, minute, start + seconds(59)), start + minute);
  EXPECT_EQ(nextTickAfter(start, minute, start + minute), start + 2 * minute);
  // A check of five minutes: the one held tick is taken at once, the next
  // comes at the sixth minute.
  EXPECT_EQ(nextTickAfter(start, minute, start + seconds(301)), start + 6 * minute);
  EXPECT_EQ(nextTickAfter(start, base::Duration(std::numeric_limits<int64_t>::max()), start),
            base::MonoTime::max());
}

}  // namespace
}  // namespace idlewarden::daemon
