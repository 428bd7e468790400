// Package runner: one vzdump run for a job's selected guests. BuildArgs
// turns the job's options into the argument list; Execute logs it (dry run)
// or runs the tool and reports the exit. A run is never time-limited and
// never interrupted.
//
// A run must outlive the service: a vzdump killed halfway may leave a guest
// locked. So vzdump writes its output (standard output and standard error
// together) into "vzdump.log" in the run directory, not into a pipe, and the
// service follows that file, logging each line as "[vzdump] <line>" (one
// longer than base::kMaxLineBytes cut, with a note of what was left out,
// see base/lines.hpp). While
// it runs, "vzdump.pid" there names it (PID and start time), so that an
// instance of the service started later waits for it (AwaitEarlierRun)
// before it starts a run of its own. A dry run touches nothing in the run
// directory.
//
// A run can take hours. The caller's own work goes on meanwhile through a
// WhileRunning, on the caller's thread, between reads of the run's log.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/runner/job_id.hpp"

namespace idlewarden::runner {

// What the caller does while a run is under way: the run waits for vzdump
// for at most UntilStep(), then calls Step() once UntilStep() is down to
// zero. Step must not start a run of its own.
class WhileRunning {
 public:
  virtual ~WhileRunning() = default;
  virtual base::Duration UntilStep() = 0;
  virtual void Step() = 0;
};

// Why a run failed, and whether vzdump's task began (RunSigns): a task that
// began reports its run through the hypervisor's notifications; a vzdump
// that ended before it (a refused command line, an unknown storage), or
// never started, sends none.
struct Failure : base::Error {
  Failure(base::Error why, bool vzdumpRan, std::vector<std::string> output = {})
      : base::Error(std::move(why)), VzdumpRan(vzdumpRan), Output(std::move(output)) {}
  bool VzdumpRan;
  // The first lines vzdump wrote when its task never began: why it ended.
  std::vector<std::string> Output;
};

// How many lines of a vzdump that ended before its task began Failure keeps.
inline constexpr size_t kKeptOutputLines = 10;

// "--job-id" goes to vzdump only where it takes it (JobIdOption). When
// vzdump refuses it all the same, before its task began, the run is made
// once more without it, with a warning; the refusal is kept until the
// installed pve-manager changes. A dry run starts no program, so it cannot
// ask vzdump: it logs the command line with "--job-id", as the hypervisor's
// scheduler passes it.
class Runner {
 public:
  Runner(std::string vzdumpPath, bool dryRun, std::string runDir,
         std::string dpkgQueryPath = "/usr/bin/dpkg-query")
      : vzdumpPath(vzdumpPath), dryRun(dryRun), runDir(std::move(runDir)),
        jobIds(std::move(vzdumpPath), std::move(dpkgQueryPath)) {}

  // Creates the run directory when missing (mode 0755), starts vzdump with
  // its output on a fresh "vzdump.log" (mode 0600), follows the file until
  // vzdump itself has ended (something it started may keep the file open
  // longer; that holds nothing up), removes its record and reports the exit.
  // Fails when the directory or the file cannot be made, or vzdump cannot
  // be started or does not exit with status 0. `during`, when given, takes
  // its steps while vzdump runs.
  std::expected<void, Failure> Execute(const jobs::Job& job, const std::vector<int64_t>& vmids,
                                       WhileRunning* during = nullptr);

  // Execute with the job's own selection (JobsOwnSelectionArgs) in place of
  // the VMIDs, for a job whose guests the service could not tell.
  std::expected<void, Failure> ExecuteJobsOwnSelection(const jobs::Job& job,
                                                       const std::vector<int64_t>& listed,
                                                       WhileRunning* during = nullptr);

  // Waits for a vzdump that an earlier instance of the service started and
  // left running, as "vzdump.pid" names it, logging its output from the
  // start of "vzdump.log" while it runs; then removes the record. A record
  // of a process that has ended, or one that cannot be read, is removed
  // without a word. Fails only when `ctx` is cancelled while it waits,
  // with the context's error; the record then stays. A dry run returns at
  // once. `during`, when given, takes its steps while the earlier run goes on.
  std::expected<void, base::Error> AwaitEarlierRun(const base::Context& ctx, WhileRunning* during = nullptr);

 private:
  std::expected<void, Failure> run(const jobs::Job& job, const std::vector<std::string>& options,
                                   std::string_view guests, WhileRunning* during);
  std::expected<void, Failure> runOnce(const jobs::Job& job, const std::vector<std::string>& args,
                                       std::string_view guests, WhileRunning* during, RunSigns& signs);
  std::string logPath() const { return runDir + "/vzdump.log"; }
  std::string pidPath() const { return runDir + "/vzdump.pid"; }

  std::string vzdumpPath;
  bool dryRun;
  std::string runDir;
  JobIdOption jobIds;
};

Runner NewRunner(std::string vzdumpPath, bool dryRun, std::string runDir);

// The VMIDs as one argument; then storage, mode, bwlimit (above 0), compress,
// notes-template, prune-backups, mailnotification and mailto from their
// typed fields when set; then every other vzdump option of the job's
// property lines in file order, each as "--key" and its value; last
// "--job-id" and the job's ID, as the hypervisor's scheduler passes it.
// Job-only keys (schedule, enabled, comment, repeat-missed) and the guest
// selection (vmid, all, exclude, pool, node) are never passed.
std::vector<std::string> BuildArgs(const jobs::Job& job, const std::vector<int64_t>& vmids);

// BuildArgs with the job's selection as the hypervisor passes it in place of
// the VMIDs: "--pool <pool>"; else the `listed` VMIDs (the job's list, as
// the caller checked it); else "--all 1" with "--exclude <ids>" when the
// job excludes any. vzdump then backs up only the selected guests that live
// on this node.
std::vector<std::string> JobsOwnSelectionArgs(const jobs::Job& job, const std::vector<int64_t>& listed);

}  // namespace idlewarden::runner
