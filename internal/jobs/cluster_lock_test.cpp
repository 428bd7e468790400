/*
 * Runs ClusterLock against a real temporary directory, with FakeLockTime as clock and sleep, so
 * the ten-second wait finishes at once. The tests cover waiting for another holder, the
 * sixty-second safety limit and release after a move.
 */
#include "internal/jobs/cluster_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/base/temp_dir.hpp"
#include "internal/jobs/fake_lock_time.hpp"

namespace idlewarden::jobs {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Modification time in whole seconds, used to see that Take reset it to zero.
time_t modified(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

TEST(ClusterLock, WaitsForAnotherHolderForUpToTenSeconds) {
  struct Case {
    // The other holder lets go during this sleep; 0 for a free lock, none
    // for a holder that keeps it.
    std::optional<size_t> releasedAt;
    size_t wantSleeps;
    bool wantTaken;
  };
  // In {10, 10, true}, the release during the tenth sleep lets the following mkdir succeed,
  // because Take tries before it checks the limit.
  const Case cases[] = {
      {0, 0, true},
      {3, 3, true},
      {10, 10, true},
      {std::nullopt, 10, false},
  };
  for (const auto& c : cases) {
    base::TempDir parent;
    const std::string lock = parent.Path() + "/file-jobs_cfg";
    FakeLockTime time;
    // Makes the other holder's directory in every case but the free lock; nullopt also compares
    // unequal to 0.
    if (c.releasedAt != 0u) fs::create_directory(lock);
    std::vector<time_t> heldTimes;
    time.duringSleep = [&](size_t n) {
      // Recorded after Take's utime on the failed attempt and before any release.
      heldTimes.push_back(modified(lock));
      if (n == c.releasedAt) fs::remove(lock);
    };

    {
      auto taken = ClusterLock::Take(lock, time.Sleeper());
      ASSERT_EQ(taken.has_value(), c.wantTaken) << c.wantSleeps;
      if (!taken) {
        EXPECT_EQ(taken.error().Text(), lock + ": File exists, 10s gewartet");
      }
      // Whether ours or another's, the directory exists while the result is alive.
      EXPECT_TRUE(fs::is_directory(lock));
    }
    EXPECT_EQ(time.sleeps, std::vector<base::Duration>(c.wantSleeps, seconds(1)));
    // Each failed attempt asked the file system to drop a stale lock.
    EXPECT_EQ(heldTimes, std::vector<time_t>(c.wantSleeps, 0));
    // Released when ours, left alone when another's.
    EXPECT_EQ(fs::exists(lock), !c.wantTaken) << c.wantSleeps;
  }
}

TEST(ClusterLock, IsSafeForLessThanSixtySeconds) {
  base::TempDir parent;
  FakeLockTime time;
  auto taken = ClusterLock::Take(parent.Path() + "/file-jobs_cfg", time.Sleeper());
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  // At 59 s the lock is still safe; at 60 s it is not, because StillSafe compares strictly.
  time.Advance(seconds(59));
  EXPECT_TRUE(taken->StillSafe());
  time.Advance(seconds(1));
  EXPECT_FALSE(taken->StillSafe());
}

TEST(ClusterLock, AMovedLockIsReleasedOnce) {
  base::TempDir parent;
  const std::string lock = parent.Path() + "/file-jobs_cfg";
  FakeLockTime time;
  auto taken = ClusterLock::Take(lock, time.Sleeper());
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  std::optional<ClusterLock> moved;
  moved.emplace(std::move(*taken));
  // Replacing the expected destroys the moved-from lock, which must leave the directory alone.
  taken = std::unexpected(base::Error("weg"));
  EXPECT_TRUE(fs::is_directory(lock));
  moved.reset();
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace idlewarden::jobs
