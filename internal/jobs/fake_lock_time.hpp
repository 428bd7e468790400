// Test support: the service's clock standing still until the lock waits;
// each sleep moves it on by the time asked for and is recorded, so that a
// test waits out the lock's ten seconds without sleeping.
#pragma once

#include <functional>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/jobs/cluster_lock.hpp"

namespace idlewarden::jobs {

class FakeLockTime {
 public:
  FakeLockTime() {
    base::SetClockForTesting([this] { return Now(); });
  }
  ~FakeLockTime() { base::SetClockForTesting(nullptr); }
  FakeLockTime(const FakeLockTime&) = delete;
  FakeLockTime& operator=(const FakeLockTime&) = delete;

  base::Instant Now() const {
    auto whole = std::chrono::floor<std::chrono::seconds>(elapsed);
    return base::Instant::FromUnix(kStart + whole.count(), static_cast<int32_t>((elapsed - whole).count()),
                                   base::Zone::Local);
  }

  void Advance(base::Duration d) { elapsed += d; }

  Sleep Sleeper() {
    return [this](base::Duration d) {
      sleeps.push_back(d);
      Advance(d);
      if (duringSleep) duringSleep(sleeps.size());
    };
  }

  // Every sleep asked for, in order.
  std::vector<base::Duration> sleeps;
  // Runs after the n-th sleep (counting from 1), as another lock holder.
  std::function<void(size_t n)> duringSleep;

 private:
  static constexpr int64_t kStart = 1790016392;
  base::Duration elapsed{};
};

}  // namespace idlewarden::jobs
