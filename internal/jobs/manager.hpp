// Package jobs, the takeover: the Manager reads the job file at every pass,
// picks the vzdump jobs whose comment carries the tag and switches those still
// enabled for the hypervisor's scheduler off by replacing the job file
// (never in dry-run mode). Only the enabled lines of the jobs taken over
// change; every other byte of the file is kept.
//
// Every node's service and the hypervisor's own tools rewrite the same
// cluster-wide file. On a node (where the lock directory's parent exists) a
// rewrite happens only under the hypervisor's lock on jobs.cfg, from a fresh
// read; a lock not obtained within its wait skips the rewrite for this pass
// with a warning, and the next pass tries again. In any case the file is
// replaced atomically, and not at all when its content changed since that
// read (a writer that takes no lock), when the lock was held too long, or
// when the rewritten text would be one the reader rejects (then with a
// warning). The managed jobs are returned whenever the file could be read.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/cluster_lock.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/jobs/takeover.hpp"

namespace idlewarden::jobs {

class Manager {
 public:
  // `lockParent` is the directory that holds the hypervisor's locks; the
  // lock on jobs.cfg is taken only while it exists.
  Manager(std::string jobsFilePath, std::string tag, bool dryRun,
          std::string lockParent = kClusterLockParent);

  // The managed jobs in file order, as read (before any switch-off).
  std::expected<std::vector<Job>, base::Error> LoadManagedJobs();

  // Test seam: runs after the temporary file is written and before the job
  // file is read again and replaced, so that a test can act as another
  // writer or make the rename fail.
  void SetBeforeReplaceHookForTesting(std::function<void()> hook);

  // Test seam: the sleep between attempts to take the lock.
  void SetLockSleepForTesting(Sleep sleep);

 private:
  struct Reading {
    std::string text;
    Takeover takeover;
  };

  std::expected<Reading, base::Error> readAndTakeOver() const;

  // The rewrite of a pass that has jobs to switch off, from a fresh read
  // under the lock; `unlocked` is what the pass returns when it gets none.
  std::expected<std::vector<Job>, base::Error> takeOverLocked(std::vector<Job> unlocked);

  // Replaces the job file with `newText`, unless its content is no longer
  // `readText`, the text this pass read, or `lock` is no longer safe.
  std::expected<void, base::Error> writeJobsCfg(std::string_view readText, std::string_view newText,
                                                const std::optional<ClusterLock>& lock);

  std::string jobsFilePath;
  std::string tag;
  bool dryRun;
  std::string lockParent;
  Sleep lockSleep = SystemSleep;
  std::function<void()> beforeReplace;
};

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun,
                   std::string lockParent = kClusterLockParent);

}  // namespace idlewarden::jobs
