// Package daemon: the service's central object. RunOnce processes every
// managed job once; Start checks at every tick which managed jobs are due by
// their schedule and processes those, remembering each start in memory.
// Processing a job backs up only its guests on this node that need it.
// Everything runs on the caller's thread, one job and one guest at a time;
// a stop request is seen only between checks and before each job of the
// single pass, so nothing under way is ever interrupted.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/jobs/manager.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/client.hpp"
#include "internal/runner/vzdump.hpp"

namespace idlewarden::daemon {

class Daemon {
 public:
  // An empty nodeName makes the daemon find the node's name itself.
  Daemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
         runner::Runner& runner, std::string nodeName);

  // The single pass. Fails when the managed jobs cannot be loaded or when
  // the context is cancelled before a job; a failing job does not.
  std::expected<void, base::Error> RunOnce(const base::Context& ctx);

  // The periodic loop; returns once the context is cancelled.
  void Start(const base::Context& ctx);

  // For each managed job: its schedule, its next three starts on this node,
  // its node and the guests it selects here. Changes nothing, provided the
  // manager is in dry-run mode; fails when the jobs cannot be loaded.
  std::expected<std::string, base::Error> Plan(const base::Instant& now);

  const std::string& NodeName() const { return nodeName; }

 private:
  void checkDueJobs(const base::Context& ctx);
  void warnIfNeverDue(const jobs::Job& job);
  bool runsHere(const jobs::Job& job);
  // `answers` are the current check's; a backup run makes them stale, so
  // after one they are asked anew.
  std::expected<void, base::Error> processJob(const jobs::Job& job, pve::Answers& answers);
  std::expected<std::vector<int64_t>, base::Error> resolveJobVMIDs(const jobs::Job& job,
                                                                   pve::Answers& answers);
  std::vector<int64_t> listedOnThisNode(const jobs::Job& job, pve::Answers& answers);

  const config::Config& cfg;
  jobs::Manager& mgr;
  pve::Client& client;
  runner::Runner& runner;
  std::string nodeName;
  std::unordered_map<std::string, base::Instant> lastRunTimes;
  // The now of the loop's previous check; zero before the first.
  base::Instant previousCheck;
  // (job ID, schedule) pairs already warned about as never due.
  std::set<std::pair<std::string, std::string>> warnedSchedules;
  // (job ID, node) pairs of jobs of other nodes already named.
  std::set<std::pair<std::string, std::string>> notedForeignJobs;
};

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName);

// The content of the node-name file trimmed, else the host name, else
// "localhost"; never empty.
std::string detectNodeName(const std::string& nodenameFile = "/etc/nodename");

}  // namespace idlewarden::daemon
