/*
 * Take retries mkdir until kLockMaxWait has passed on base::Now, and every wait goes through the
 * caller's sleep. A successful mkdir hands the directory to a ClusterLock, whose destructor
 * removes it unless the lock was moved from. TakeJobsCfgLock first makes the parent directories
 * that Take needs.
 */
#include "internal/jobs/cluster_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/jobs/cluster_fs.hpp"

namespace idlewarden::jobs {

namespace {

std::expected<void, base::Error> makeDirectory(const std::string& path) {
  // EEXIST counts as success: an earlier run or the hypervisor's own tools made the directory.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  base::Error cause = clusterFsError(errno);
  return std::unexpected(base::Wrapf(cause, "{}: {}", path, cause));
}

}  // namespace

void SystemSleep(base::Duration d) { std::this_thread::sleep_for(d); }

std::expected<ClusterLock, base::Error> ClusterLock::Take(std::string path, const Sleep& sleep) {
  const base::Instant start = base::Now();
  for (;;) {
    if (::mkdir(path.c_str(), 0700) == 0) return ClusterLock(std::move(path), base::Now());
    // errno is read right after the failed mkdir, before other calls can overwrite it.
    base::Error cause = clusterFsError(errno);
    base::Duration waited = base::Sub(base::Now(), start);
    // Checked after each failed attempt: attempts at 0 through 10 s, with ten one-second sleeps
    // between them, and the failure at 10 s ends it.
    if (waited >= kLockMaxWait) {
      return std::unexpected(
          base::Wrapf(cause, "{}: {}, {} gewartet", path, cause, base::FormatDuration(waited)));
    }
    // Zero times mark a lock as stale to the cluster file system, which
    // then drops it if its holder is gone; elsewhere they change nothing
    // that matters.
    utimbuf zero{0, 0};
    ::utime(path.c_str(), &zero);
    sleep(kLockRetryWait);
  }
}

ClusterLock::ClusterLock(std::string path, base::Instant takenAt)
    : path(std::move(path)), takenAt(takenAt) {}

ClusterLock::ClusterLock(ClusterLock&& other) noexcept
    : path(std::exchange(other.path, std::string())), takenAt(other.takenAt) {}

ClusterLock::~ClusterLock() {
  if (path.empty()) return;
  // A destructor cannot return the failure, so it is only logged.
  if (::rmdir(path.c_str()) != 0) {
    base::Logf("Warnung: Sperre {} nicht freigegeben: {} (sie verfaellt nach 120s)", path,
               base::SystemError(errno));
  }
}

bool ClusterLock::StillSafe() const { return base::Sub(base::Now(), takenAt) < kMaxHold; }

std::expected<ClusterLock, base::Error> TakeJobsCfgLock(const std::string& jobsDir, const Sleep& sleep) {
  const std::string lockDir = jobsDir + kLockDirectory;
  // priv comes before priv/lock because mkdir makes one level at a time.
  for (const std::string& dir : {jobsDir + "priv", lockDir}) {
    if (auto made = makeDirectory(dir); !made) return std::unexpected(made.error());
  }
  return ClusterLock::Take(lockDir + "/" + kJobsCfgLockName, sleep);
}

}  // namespace idlewarden::jobs
