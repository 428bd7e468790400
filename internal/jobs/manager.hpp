// Package jobs, the takeover: the Manager reads the job file at every pass,
// picks the vzdump jobs whose comment carries the tag and, as the caller's
// policy wishes, switches those still enabled for the hypervisor's
// scheduler off, or gives jobs switched off back to it, by replacing the
// job file (never in dry-run mode). Only the enabled lines of those jobs
// change; every other byte of the file is kept. A tagged job with flaws
// (Job::Flaws: the hypervisor reads it otherwise than its lines say, or
// would refuse it) is never switched off. Release gives tagged jobs back for
// good: their tag leaves the comment.
//
// Every node's service and the hypervisor's own tools rewrite the same
// cluster-wide file. A rewrite happens only under the hypervisor's lock on
// jobs.cfg (priv/lock/file-jobs_cfg beside the job file, made where
// missing), from a fresh read. It is atomic, and it does not happen when the
// file's content changed since that read (a writer that takes no lock) or
// the lock was held too long. A lock not obtained within its wait leaves the
// rewrite to the next pass, with a warning; a failed rewrite is logged as an
// error. Either way the pass goes on: each managed job comes back with who
// controls it, so that the caller never starts a job that the hypervisor's
// scheduler may start as well.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/cluster_lock.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/jobs/release.hpp"
#include "internal/jobs/takeover.hpp"

namespace idlewarden::jobs {

// Who starts a managed job, after a pass.
enum class Control {
  // The job file says "enabled 0": the service's alone.
  Service,
  // This pass switched it off for the hypervisor (in dry-run mode: would
  // have; the file is untouched). The service's from now on.
  SwitchedOffNow,
  // Still enabled in the job file as last read, because the lock was not
  // obtained or the rewrite failed, or because the policy left it: the
  // hypervisor's scheduler starts it, and the service must not.
  Hypervisor,
  // This pass gave it back ("enabled 1"; in dry-run mode: would have). The
  // hypervisor's from its next occurrence on; the service must not start
  // it in this pass.
  GivenBack,
};

struct ManagedJob {
  Job Definition;  // as read: Enabled is the file's, before any switch-off
  Control Owner;

  bool operator==(const ManagedJob&) const = default;
};

class Manager {
 public:
  Manager(std::string jobsFilePath, std::string tag, bool dryRun);

  // The managed jobs in file order, after the switch-offs and give-backs
  // that `policy` wishes. Fails only when the job file cannot be read.
  std::expected<std::vector<ManagedJob>, base::Error> LoadManagedJobs(
      const Policy& policy = TakeEveryTaggedJob);

  // The IDs of the jobs, tagged or not, that the last LoadManagedJobs gave
  // back (in dry-run mode: would have), in file order.
  const std::vector<std::string>& GivenBack() const { return givenBack; }

  // Removes the tag from the comment of every tagged job, or only of the
  // one named `jobID` when it is not empty, and sets it to "enabled 1",
  // under the lock (in dry-run mode: says what it would change). Fails when
  // the job file cannot be read or replaced, or the lock is not obtained.
  std::expected<Release, base::Error> ReleaseJobs(const std::string& jobID);

  // Every vzdump job of the job file, tagged or not, in file order; changes
  // nothing. Fails only when the job file cannot be read.
  std::expected<std::vector<Job>, base::Error> LoadAllJobs() const;

  // Test seam: runs after the temporary file is written and before the job
  // file is read again and replaced, so that a test can act as another
  // writer or make the rename fail.
  void SetBeforeReplaceHookForTesting(std::function<void()> hook);

  // Test seam: the sleep between attempts to take the lock.
  void SetLockSleepForTesting(Sleep sleep);

 private:
  // The rewrite of a pass that found jobs to switch off in `unlocked`, from
  // a fresh read under the lock.
  std::expected<std::vector<ManagedJob>, base::Error> takeOverLocked(Takeover unlocked, const Policy& policy);

  // Replaces the job file with `newText`, unless its content is no longer
  // `readText`, the text this pass read, or `lock` is no longer safe.
  std::expected<void, base::Error> writeJobsCfg(std::string_view readText, std::string_view newText,
                                                const ClusterLock& lock);

  std::string jobsFilePath;
  std::string jobsDir;  // "" or ending in "/"
  std::string tag;
  bool dryRun;
  Sleep lockSleep = SystemSleep;
  std::function<void()> beforeReplace;
  std::vector<std::string> givenBack;
};

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun);

}  // namespace idlewarden::jobs
