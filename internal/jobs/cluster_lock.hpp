// The hypervisor's cluster-wide lock on a file of its cluster file system,
// taken the way its own tools take it, so that a rewrite of the job file
// cannot interleave with theirs on any node. The lock is a directory: mkdir
// takes it and fails while another holder has it; rmdir gives it back. On a
// failed mkdir, a utime with zero times asks the file system to drop the
// lock if it is stale; then the taker waits one second and tries again, for
// up to ten seconds. The file system drops a lock held for 120 s, so work
// under it must be done well within 60 s (kMaxHold), or it may no longer be
// ours. The clock is the service's one clock (base::Now); the sleep is
// passed in, so that tests wait without sleeping.
//
// The locks live in priv/lock beside the files they guard (on a node
// /etc/pve/priv/lock), which the hypervisor's own writers create when
// missing; so does TakeJobsCfgLock.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::jobs {

// Where the hypervisor keeps its locks, relative to the directory of the
// files they guard, and the name of the lock on jobs.cfg within it.
inline constexpr const char* kLockDirectory = "priv/lock";
inline constexpr const char* kJobsCfgLockName = "file-jobs_cfg";

inline constexpr base::Duration kLockRetryWait = std::chrono::seconds(1);
inline constexpr base::Duration kLockMaxWait = std::chrono::seconds(10);
inline constexpr base::Duration kMaxHold = std::chrono::seconds(60);

using Sleep = std::function<void(base::Duration)>;

// Sleeps for real.
void SystemSleep(base::Duration d);

// A lock held by this process; released (rmdir) when it is destroyed.
class ClusterLock {
 public:
  // Takes the lock directory `path`, whose parent must exist. Fails with
  // "<path>: <reason>, <wait> gewartet" once kLockMaxWait has passed without
  // success; the reason says so when the file system is read-only.
  static std::expected<ClusterLock, base::Error> Take(std::string path, const Sleep& sleep);

  ClusterLock(ClusterLock&& other) noexcept;
  ClusterLock& operator=(ClusterLock&&) = delete;
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;
  ~ClusterLock();

  // True while the lock has been held for less than kMaxHold.
  bool StillSafe() const;

 private:
  ClusterLock(std::string path, base::Instant takenAt);

  std::string path;  // empty once moved from
  base::Instant takenAt;
};

// Takes the lock on the job file in `jobsDir` ("" for the working
// directory, else ending in "/"): <jobsDir>priv/lock/file-jobs_cfg, after
// making priv and priv/lock (mode 0700) where missing. Fails as Take does,
// or with "<directory>: <reason>" when a directory cannot be made.
std::expected<ClusterLock, base::Error> TakeJobsCfgLock(const std::string& jobsDir, const Sleep& sleep);

}  // namespace idlewarden::jobs
