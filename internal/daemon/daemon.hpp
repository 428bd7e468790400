// Package daemon: the service's central object. RunOnce processes every
// managed job once; Start checks at every tick which managed jobs are due by
// their schedule and processes those, remembering each start in memory.
// Processing a job backs up only its guests on this node that need it.
// Everything runs on the caller's thread, one job and one guest at a time;
// a stop request is seen only between checks and before each job, so
// nothing under way is ever interrupted.
//
// A job is started only when the job file, as last read, has it switched
// off for the hypervisor: never one that is still enabled (a takeover that
// waits for the lock or failed), and never in the check that switched it
// off, since the hypervisor's scheduler may have started it in that minute.
// At the next check such a minute's occurrence starts late unless the
// hypervisor's own job state shows that it started the job for it.
//
// The loop keeps each job's last start, and the moment it switched the job
// off, in the state directory, so that a restart knows them. At the first
// check after a start-up, a job with `repeat-missed 1` whose occurrence fell
// after its last start (the service's, else the hypervisor's) runs once, as
// the hypervisor's scheduler would run it; other jobs drop what they missed.
// The single pass records no starts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cluster/coverage.hpp"
#include "internal/cluster/heartbeat.hpp"
#include "internal/cluster/status.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/start_record.hpp"
#include "internal/jobs/manager.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/client.hpp"
#include "internal/runner/vzdump.hpp"
#include "internal/scheduler/job_state.hpp"

namespace idlewarden::daemon {

// Where the daemon keeps its own state and finds the hypervisor's.
struct Places {
  std::string StateDir = kDefaultStateDir;
  std::string HypervisorStateDir = scheduler::kHypervisorJobStateDir;
  // The directory that holds the job file, below which the guests'
  // configuration and firewall files lie.
  std::string ClusterDir = "/etc/pve";
};

// What the service's runs came to: guests backed up and skipped, and the
// size of the skipped guests' newest backups, which were not written again.
struct Tally {
  int64_t BackedUp = 0;
  int64_t Skipped = 0;
  int64_t SkippedBytes = 0;
};

// What one job came to in a check: each guest's decision, the tally, and
// the error that ended the job, if any (empty when none).
struct JobOutcome {
  std::string ID{};
  std::string Storage{};
  Tally Count{};
  std::vector<activity::Decision> Decisions{};
  std::string Error{};
};

// "<n> Gast-Systeme gesichert, <m> uebersprungen (<size> nicht erneut geschrieben)".
std::string describe(const Tally& tally);
// A byte count in binary units with one decimal ("1.5 GiB"); below 1 KiB in bytes.
std::string formatBytes(int64_t bytes);

struct Savings;
struct JobSavings;

class Daemon {
 public:
  // An empty nodeName makes the daemon find the node's name itself.
  Daemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
         runner::Runner& runner, std::string nodeName, Places places = {});

  // The single pass. Fails when the managed jobs cannot be loaded or when
  // the context is cancelled before a job; a failing job does not.
  std::expected<void, base::Error> RunOnce(const base::Context& ctx);

  // The periodic loop; returns once the context is cancelled.
  void Start(const base::Context& ctx);

  // For each managed job: its schedule, its next three starts on this node,
  // its last start, its node and the guests it selects here. Changes
  // nothing, provided the manager is in dry-run mode; fails when the jobs
  // cannot be loaded.
  std::expected<std::string, base::Error> Plan(const base::Instant& now);

  // What the service would have saved over the `days` days up to now, for
  // every vzdump job of the job file that runs on this node, or only the
  // one named `jobID` when it is not empty (see report.hpp). Changes
  // nothing; fails only when the job file cannot be read.
  std::expected<Savings, base::Error> Report(const base::Instant& now, int days,
                                             const std::string& jobID);

  // The jobs processed by the last single pass, or the loop's last check,
  // in order.
  const std::vector<JobOutcome>& Outcomes() const { return outcomes; }

  const std::string& NodeName() const { return nodeName; }

  // Test seam: runs at the end of every check of the loop, so that a test
  // can stop the loop after a check without a stop request before it.
  void SetAfterCheckHookForTesting(std::function<void()> hook) { afterCheck = std::move(hook); }

 private:
  void checkDueJobs(const base::Context& ctx);

  // The cluster's side of a pass (coverage.cpp). Every node that holds a
  // job's guests must run a live service with the job's tag before the job
  // is switched off for the hypervisor; a job switched off while one does
  // not is given back.
  //
  // Writes this node's status (when `alive`), reads every node's, and
  // loads the managed jobs with that policy; untagged jobs this node took
  // over are given back too.
  std::expected<std::vector<jobs::ManagedJob>, base::Error> loadCoveredJobs(pve::Answers& answers, bool alive);
  // Replaces this node's status; a failure is a warning.
  void reportAlive();
  // Renews this node's status while a backup of the check runs.
  std::unique_ptr<cluster::Heartbeat> keepAlive();
  cluster::Status ownStatus() const;
  // What one judgement says in the log, once per change.
  void tellCoverage(const jobs::Job& job, const cluster::Coverage& coverage);
  // In dry-run mode: an error when a switched-off job selects guests of
  // this node, which then nobody backs up.
  void warnIfNobodyBacksUp(const jobs::ManagedJob& managed, pve::Answers& answers);
  bool tookOverHere(const std::string& jobID);
  // The plan's lines on the nodes that matter for the job.
  std::string planCoverage(const jobs::Job& job, const cluster::ClusterView& view, pve::Answers& answers);
  // The occurrence that makes a managed job due at this check, or none.
  std::optional<base::Instant> dueOccurrence(const jobs::ManagedJob& managed, const base::Instant& now);
  // The occurrence of the minute in which the job was taken over, unless
  // the hypervisor started the job for it.
  std::optional<base::Instant> missedAtTakeover(const jobs::Job& job, const base::Instant& takenOverAt);
  // At the first check: the first occurrence after the job's last known
  // start that lies before now's minute, for a job with repeat-missed.
  std::optional<base::Instant> missedWhileDown(const jobs::Job& job, const base::Instant& now);
  // The job's last start as far as anybody knows: the service's own record,
  // else the hypervisor's last run; `by` names which.
  struct KnownStart {
    base::Instant At;  // zero: unknown
    const char* By = "";
  };
  KnownStart knownLastStart(const jobs::Job& job, const StartRecord& record) const;
  // The job's record, read from the state directory when first asked for.
  StartRecord& recordOf(const jobs::Job& job);
  void saveRecord(const jobs::Job& job);
  // False, with a notice, for a job that the hypervisor may still start.
  bool ownedHere(const jobs::ManagedJob& managed);
  // False, with a warning once per schedule, for a schedule no form reads.
  bool understood(const jobs::Job& job);
  bool runsHere(const jobs::Job& job);
  // `answers` are the current check's; a backup run makes them stale, so
  // after one they are asked anew.
  std::expected<void, base::Error> processJob(const jobs::Job& job, pve::Answers& answers);
  std::expected<std::vector<int64_t>, base::Error> resolveJobVMIDs(const jobs::Job& job,
                                                                   pve::Answers& answers);
  std::expected<std::vector<int64_t>, base::Error> selectJobVMIDs(const jobs::Job& job,
                                                                  pve::Answers& answers);
  std::vector<int64_t> listedOnThisNode(const jobs::Job& job, pve::Answers& answers);
  std::string renewalByAge(const jobs::Job& job, const std::vector<int64_t>& guests, pve::Answers& answers,
                           const base::Instant& now);
  void count(const jobs::Job& job, const Tally& tally);
  JobSavings judgeJob(const jobs::Job& job, pve::Answers& answers, const base::Instant& from,
                      const base::Instant& to, const base::Instant& judgedFrom);
  // The totals since the start, once a day in the loop.
  void summarizeDaily(const base::Instant& now);
  // When the guests cannot be listed, the job's own selection goes to vzdump.
  std::expected<void, base::Error> runJobsOwnSelection(const jobs::Job& job, const base::Error& why);

  const config::Config& cfg;
  jobs::Manager& mgr;
  pve::Client& client;
  runner::Runner& runner;
  std::string nodeName;
  Places places;
  StartRecords store;
  // Every job's record as far as this process has seen it.
  std::unordered_map<std::string, StartRecord> records;
  // The moment each job was switched off, until a check has looked at
  // that minute.
  std::unordered_map<std::string, base::Instant> takenOverAt;
  // The now of the loop's previous check; zero before the first.
  base::Instant previousCheck;
  // (job ID, schedule) pairs already warned about as never due.
  std::set<std::pair<std::string, std::string>> warnedSchedules;
  // (job ID, node) pairs of jobs of other nodes already named.
  std::set<std::pair<std::string, std::string>> notedForeignJobs;
  std::function<void()> afterCheck;
  // Each job's last start here and how it ended, for this node's status.
  std::map<std::string, cluster::JobRun> runs;
  // Per job, what the log last said about its coverage.
  std::map<std::string, std::string> toldCoverage;
  Tally totals;  // since the service started
  std::vector<JobOutcome> outcomes;
  int summaryDay = -1;  // the day of the year of the last daily summary
};

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName, Places places = {});

// The content of the node-name file trimmed, else the host name, else
// "localhost"; never empty.
std::string detectNodeName(const std::string& nodenameFile = "/etc/nodename");

}  // namespace idlewarden::daemon
