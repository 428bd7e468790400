// Package daemon: the service's central object. RunOnce processes every
// managed job once; Start checks at every tick which managed jobs are due by
// their schedule and starts those. Processing a job backs up only its guests
// on this node that need it. Everything runs on the caller's thread, one job
// and one guest at a time; a stop request is seen only between checks and
// before each job, so nothing under way is ever interrupted.
//
// The loop starts each occurrence once, as the hypervisor's scheduler does.
// A check queues every occurrence that has fallen due (see queue.hpp) and
// keeps it in the state directory, then starts the queued ones one after
// the other. While a backup run is under way the checks go on at every
// tick: what falls due meanwhile is queued and said at once, and what waited
// behind the run for longer than its job's lockwait is dropped with an
// error. An occurrence is recorded as started before its job is processed,
// so that a service killed during the run does not start it again after a
// restart; what a stop left queued starts once, late, after the restart.
//
// A job is started only when the job file, as last read, has it switched
// off for the hypervisor: never one that is still enabled (a takeover that
// waits for the lock or failed), and never in the check that switched it
// off, since the hypervisor's scheduler may have started it in that minute.
// Before an occurrence is queued and again before it starts, this node's
// hypervisor job state is read: a task of the hypervisor's that started at
// or after the occurrence, or a job it is just starting, means the
// hypervisor has it, on whichever node and at whichever check.
//
// At the first check after a start-up, a job with `repeat-missed 1` whose
// occurrence fell after its last start (the service's, else the
// hypervisor's) runs once, as the hypervisor's scheduler would run it; other
// jobs drop what they missed. A last start that lies in the future (the
// clock was set back) counts as now, with a warning. The single pass records
// no starts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
#include "internal/daemon/queue.hpp"
#include "internal/daemon/start_record.hpp"
#include "internal/jobs/manager.hpp"
#include "internal/notify/notify.hpp"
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
  // The node's programs that send a job's notification.
  notify::Programs Notify{};
  // The node's defaults for vzdump, which route that notification too.
  std::string VzdumpConf = "/etc/vzdump.conf";
};

// What the service's runs came to: guests backed up (or, in a dry run,
// that would have been), jobs whose own selection went to vzdump because
// their guests could not be listed, and guests skipped with what their
// newest backups took: their size (on a backup server, which deduplicates,
// that is what was not read again, elsewhere what was not written again)
// and the time their vzdump blocks took.
struct Tally {
  int64_t Jobs = 0;  // processed
  int64_t BackedUp = 0;
  int64_t OwnSelections = 0;
  int64_t Skipped = 0;
  int64_t SkippedBytes = 0;        // all of it
  int64_t SkippedServerBytes = 0;  // the part on backup servers
  int64_t SkippedSeconds = 0;

  void Add(const Tally& other);
};

// What one job came to in a pass or check: each guest's decision, the
// tally, and the error that ended the job, if any (empty when none).
struct JobOutcome {
  std::string ID{};
  std::string Storage{};
  Tally Count{};
  std::vector<activity::Decision> Decisions{};
  std::string Error{};
};

// "<n> Gast-Systeme gesichert, <m> uebersprungen (<size> nicht erneut
// geschrieben, <time> Sicherungszeit)"; "wuerden gesichert" in a dry run.
std::string describe(const Tally& tally, bool dryRun);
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

  // The periodic loop; returns once the context is cancelled. A vzdump that
  // an earlier instance of the service left running is waited for first,
  // the checks going on meanwhile.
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
  // When the last single pass began; zero before one.
  const base::Instant& PassTime() const { return passTime; }

  const std::string& NodeName() const { return nodeName; }

  // Test seam: runs at the end of every check of the loop, those while a
  // run is under way included, so that a test can act between checks.
  void SetAfterCheckHookForTesting(std::function<void()> hook) { afterCheck = std::move(hook); }

 private:
  // False when the stop came while waiting.
  bool awaitEarlierRun(const base::Context& ctx);
  // A check with no run under way: queues what fell due, then starts the
  // queued occurrences in order.
  void checkDueJobs(const base::Context& ctx);
  // The check at each tick while a run is under way: queues and names what
  // falls due and drops what waited too long; it starts nothing.
  void checkWhileRunning();
  // Reads the job file and queues every occurrence due at `now`; false when
  // the file cannot be read.
  bool queueDueOccurrences(const base::Instant& now, pve::Answers& answers);
  void queueOccurrence(const jobs::Job& job, Occurrence occurrence, const base::Instant& now);
  void startQueued(const base::Context& ctx, pve::Answers& answers);
  // Runs `run` as the run under way; afterwards drops what waited behind it
  // for longer than its lockwait.
  std::expected<void, runner::Failure> underWay(const jobs::Job& job,
                                            const std::function<std::expected<void, runner::Failure>()>& run);
  void dropOverdue(const base::Instant& now);

  // The cluster's side of a pass (coverage.cpp). Every node that holds a
  // job's guests must run a live service with the job's tag before the job
  // is switched off for the hypervisor; a job switched off while one does
  // not is given back.
  //
  // Writes this node's status (when `alive`), reads every node's, and
  // loads the managed jobs with that policy; untagged jobs this node took
  // over are given back too, and so are tagged jobs with flaws. The flaws
  // found against the cluster's guests join the returned jobs' Flaws.
  std::expected<std::vector<jobs::ManagedJob>, base::Error> loadCoveredJobs(pve::Answers& answers, bool alive);
  // What a check makes of a tagged job: its flaws, which keep it with the
  // hypervisor, and whether it may be switched off.
  struct Judgement {
    std::vector<jobs::Flaw> Flaws{};
    bool SwitchOff = false;
  };
  Judgement judgeTagged(const jobs::Job& job, const cluster::ClusterView& view, pve::Answers& answers);
  // One warning per flaw, at every check.
  void tellFlaws(const jobs::Job& job, const std::vector<jobs::Flaw>& flaws);
  // The flaws a check would find, for the plan.
  std::vector<jobs::Flaw> planFlaws(const jobs::Job& job, pve::Answers& answers);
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
  std::optional<Occurrence> dueOccurrence(const jobs::ManagedJob& managed, const base::Instant& now);
  // At the first check: the first occurrence after the job's last known
  // start that lies before now's minute, for a job with repeat-missed.
  std::optional<base::Instant> missedWhileDown(const jobs::Job& job, const base::Instant& now);
  // True, with a notice, when this node's hypervisor has started or is
  // starting the job for the occurrence; the occurrence then counts as
  // started. `queueing` names a state that cannot be read, for an
  // occurrence of the takeover's minute or a state that is there.
  bool leftToHypervisor(const jobs::Job& job, const Occurrence& occurrence, bool queueing);
  // The occurrence is dealt with: started at the moment it fell due, as the
  // hypervisor's queued task would have been, and no longer pending.
  void markStarted(const std::string& jobID, const base::Instant& at);
  // The job's last start as far as anybody knows: the service's own record,
  // else the hypervisor's last run; `by` names which.
  struct KnownStart {
    base::Instant At;  // zero: unknown
    const char* By = "";
  };
  KnownStart knownLastStart(const jobs::Job& job, const StartRecord& record) const;
  // The job's record, read from the state directory when first asked for.
  StartRecord& recordOf(const jobs::Job& job);
  void saveRecord(const std::string& jobID);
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
  // The job's summary line; adds the tally to the outcome and the totals.
  void count(const jobs::Job& job, Tally tally);
  void skipped(Tally& tally, const pve::BackupItem& latest, const activity::Decision& decision);
  // The job's result from the run's: its failure, told by a notification
  // when vzdump never ran.
  std::expected<void, base::Error> finished(const jobs::Job& job,
                                            const std::expected<void, runner::Failure>& ran);
  JobSavings judgeJob(const jobs::Job& job, pve::Answers& answers, const base::Instant& from,
                      const base::Instant& to, const base::Instant& judgedFrom);
  // The totals since the start, once a day in the loop.
  void summarizeDaily(const base::Instant& now);
  // When the guests cannot be listed, the job's own selection goes to vzdump.
  std::expected<void, runner::Failure> runJobsOwnSelection(const jobs::Job& job, const base::Error& why);
  // A job that made no vzdump run on this node tells so as vzdump would
  // have told of its run; `failure` is empty when every guest was skipped.
  void notifyNoRun(const jobs::Job& job, const std::string& failure);

  const config::Config& cfg;
  jobs::Manager& mgr;
  pve::Client& client;
  runner::Runner& runner;
  std::string nodeName;
  Places places;
  StartRecords store;
  // Every job's record as far as this process has seen it.
  std::unordered_map<std::string, StartRecord> records;
  // The loop's managed jobs as last read.
  std::vector<jobs::ManagedJob> managedJobs;
  OccurrenceQueue queue;
  // The vzdump run under way, if any.
  std::optional<RunUnderWay> runUnderWay;
  // The loop's checks while a run is under way; none in the single pass.
  runner::WhileRunning* whileRunning = nullptr;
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
  notify::Notifier notifier;
  // Each job's last start here and how it ended, for this node's status.
  std::map<std::string, cluster::JobRun> runs;
  // Per job, what the log last said about its coverage.
  std::map<std::string, std::string> toldCoverage;
  Tally totals;  // since the service started
  std::vector<JobOutcome> outcomes;
  base::Instant passTime;
  int summaryDay = -1;  // the day of the year of the last daily summary
};

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName, Places places = {});

// This node's name: the content of the node-name file trimmed, else the
// node name of the host name (NodeNameOfHost); never empty.
std::string detectNodeName(const std::string& nodenameFile = "/etc/nodename");

// The node name the hypervisor and its cluster file system give a host: the
// host name up to its first dot ("pve1.example.com" is node "pve1"), else
// "localhost".
std::string NodeNameOfHost(std::string_view hostName);

}  // namespace idlewarden::daemon
