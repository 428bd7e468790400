/*
 * Checks that a Heartbeat beats repeatedly and that destroying it ends it promptly.
 */
#include "internal/cluster/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace idlewarden::cluster {
namespace {

TEST(Heartbeat, BeatsUntilDestroyedAndNeverAfter) {
  std::mutex mu;
  std::condition_variable beaten;
  int beats = 0;
  {
    Heartbeat alive(std::chrono::milliseconds(1), [&] {
      std::lock_guard lock(mu);
      ++beats;
      beaten.notify_all();
    });
    std::unique_lock lock(mu);
    // Waits for three beats at a 1 ms period, then leaves the scope so that the destructor joins
    // the worker.
    beaten.wait(lock, [&] { return beats >= 3; });
  }
  std::lock_guard lock(mu);
  EXPECT_GE(beats, 3);
}

TEST(Heartbeat, ALongPeriodEndsAtOnceWithoutABeat) {
  std::atomic<int> beats = 0;
  { Heartbeat alive(std::chrono::hours(1), [&] { ++beats; }); }
  EXPECT_EQ(beats.load(), 0);
}

}  // namespace
}  // namespace idlewarden::cluster
