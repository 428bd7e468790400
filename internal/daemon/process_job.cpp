// Processing one job: its guests on this node, their newest backups, one
// decision per guest and one vzdump run for those that need it.
#include <fmt/ranges.h>

#include <unordered_set>

#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/activity/detector.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/pve/storage.hpp"

namespace idlewarden::daemon {

namespace {

std::vector<int64_t> validGuests(const jobs::Job& job, const std::vector<int64_t>& vmids);

// "all", or "exclude" alone: every guest of the cluster but the excluded.
bool selectsEveryGuest(const jobs::Job& job) {
  return job.Pool.empty() && job.VMIDs.empty() && (job.All || !job.Exclude.empty());
}

}  // namespace

std::expected<void, base::Error> Daemon::processJob(const jobs::Job& job, pve::Answers& answers) {
  base::Logf("Verarbeite Job '{}' (Storage: {}, Schedule: {})...", job.ID, job.Storage,
             job.Schedule);
  outcomes.push_back({.ID = job.ID, .Storage = job.Storage});
  auto guests = resolveJobVMIDs(job, answers);
  if (!guests) {
    auto ran = runJobsOwnSelection(job, guests.error());
    if (!cfg.DryRun) answers.Forget();
    count(job, {.OwnSelections = ran ? 1 : 0});
    return finished(job, ran);
  }
  if (guests->empty()) {
    base::Logf("Job '{}': Keine zustaendigen Gaeste auf Node '{}'.", job.ID, nodeName);
    count(job, {});
    // The hypervisor runs a job of every guest on each node, also one with
    // none of its guests, and that run notifies; a pool's or a list's job
    // makes no run there. A vzdump run of the job's own selection would back
    // up, unjudged, a guest that arrived since the listing, perhaps just
    // backed up on the node it left; the notification alone leaves the same
    // trace.
    if (selectsEveryGuest(job)) {
      notifier.Send(job, {.Node = nodeName, .At = base::Now(), .NoGuestHere = true});
    }
    return {};
  }

  auto& listed = answers.Backups(nodeName, job.Storage);
  if (!listed) {
    // Without the listing every guest counts as never backed up, so the
    // job backs up all of them rather than skipping any.
    base::Logf(
        "Warnung: Storage-Backups fuer '{}' konnten nicht abgefragt werden ({}). Fallback auf "
        "Einzelsicherungen.",
        job.Storage, listed.error());
  }

  const activity::SkipRules rules{cfg.MaxSkipAge, base::Now(), places.ClusterDir, nodeName};
  std::vector<int64_t> selected;
  Tally tally;
  for (int64_t vmid : *guests) {
    const pve::BackupItem* latest =
        listed ? pve::GetLatestBackup(listed->Items, listed->Index, vmid) : nullptr;
    activity::Decision decision = activity::Evaluate(answers, vmid, latest, rules);
    if (decision.NeedsBackup()) {
      base::Logf("[BACKUP] VMID {}: {}", vmid, activity::Describe(decision));
      selected.push_back(vmid);
    } else {
      base::Logf("[SKIP]   VMID {}: {}", vmid, activity::Describe(decision));
      skipped(tally, *latest, decision);
    }
    outcomes.back().Decisions.push_back(std::move(decision));
  }

  if (selected.empty()) {
    base::Logf(
        "Job '{}': Alle {} Gast-Systeme waren inaktiv \u2014 Backup komplett uebersprungen.",
        job.ID, guests->size());
    count(job, tally);
    notifyNoRun(job, "");
    return {};
  }
  base::Logf("Job '{}': Fuehre Backup fuer {} von {} Gast-Systemen aus (aktive VMIDs: [{}]).",
             job.ID, selected.size(), guests->size(), fmt::join(selected, " "));
  auto ran = underWay(job, [&] { return runner.Execute(job, selected, whileRunning); });
  if (!cfg.DryRun) answers.Forget();
  if (ran) tally.BackedUp = static_cast<int64_t>(selected.size());
  count(job, tally);
  return finished(job, ran);
}

// A vzdump that never started, or ended before its task began (a refused
// command line, an unknown storage), sent no notification of its own, so
// the job tells of its failure itself, with what vzdump said.
std::expected<void, base::Error> Daemon::finished(const jobs::Job& job,
                                                  const std::expected<void, runner::Failure>& ran) {
  if (ran) return {};
  const runner::Failure& failure = ran.error();
  if (!failure.VzdumpRan) {
    std::string text = failure.Text();
    for (const std::string& line : failure.Output) text += "\n" + line;
    notifyNoRun(job, text);
  }
  return std::unexpected(base::Error(failure));
}

void Daemon::notifyNoRun(const jobs::Job& job, const std::string& failure) {
  notifier.Send(job, {.Node = nodeName,
                      .At = base::Now(),
                      .Decisions = outcomes.back().Decisions,
                      .Failure = failure});
}

// What a skipped guest saved: a new backup like its newest one, whose size
// a backup server would not have read again, and any other storage not
// written again, and which took as long as its block in vzdump's log.
void Daemon::skipped(Tally& tally, const pve::BackupItem& latest, const activity::Decision& decision) {
  ++tally.Skipped;
  tally.SkippedBytes += latest.Size;
  if (pve::IsBackupServerVolume(latest.VolID)) tally.SkippedServerBytes += latest.Size;
  tally.SkippedSeconds += decision.Why.Seconds;
}

void Daemon::count(const jobs::Job& job, Tally tally) {
  tally.Jobs = 1;
  base::Logf("Job '{}': {}", job.ID, describe(tally, cfg.DryRun));
  outcomes.back().Count = tally;
  totals.Add(tally);
}

void Tally::Add(const Tally& other) {
  Jobs += other.Jobs;
  BackedUp += other.BackedUp;
  OwnSelections += other.OwnSelections;
  Skipped += other.Skipped;
  SkippedBytes += other.SkippedBytes;
  SkippedServerBytes += other.SkippedServerBytes;
  SkippedSeconds += other.SkippedSeconds;
}

std::string describe(const Tally& tally, bool dryRun) {
  std::string text = fmt::format("{} Gast-Systeme {}", tally.BackedUp, dryRun ? "wuerden gesichert" : "gesichert");
  if (tally.OwnSelections > 0) {
    text += fmt::format(", dazu die eigene Auswahl von {} Job(s)", tally.OwnSelections);
  }
  const int64_t written = tally.SkippedBytes - tally.SkippedServerBytes;
  std::vector<std::string> saved;
  if (written > 0 || tally.SkippedServerBytes == 0) {
    saved.push_back(formatBytes(written) + " nicht erneut geschrieben");
  }
  if (tally.SkippedServerBytes > 0) saved.push_back(formatBytes(tally.SkippedServerBytes) + " nicht erneut gelesen");
  saved.push_back(base::FormatSeconds(tally.SkippedSeconds) + " Sicherungszeit");
  return text + fmt::format(", {} uebersprungen ({})", tally.Skipped, fmt::join(saved, ", "));
}

// Binary units with one decimal, as the hypervisor's interface shows sizes.
std::string formatBytes(int64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Without the guest listing nothing can be judged and nothing placed; the
// hypervisor would have backed up the job's guests, so vzdump gets the job's
// own selection and picks this node's guests from it itself.
std::expected<void, runner::Failure> Daemon::runJobsOwnSelection(const jobs::Job& job,
                                                                 const base::Error& why) {
  base::Logf("Warnung: Job '{}': {} \u2014 vzdump erhaelt die Auswahl des Jobs und sichert jeden "
             "ausgewaehlten Gast dieses Nodes",
             job.ID, why);
  const std::vector<int64_t> listed = validGuests(job, job.VMIDs);
  return underWay(job, [&] { return runner.ExecuteJobsOwnSelection(job, listed, whileRunning); });
}

namespace {

// vzdump takes VMIDs from 100 to 999,999,999; a listing that names a guest
// twice must not make it back the guest up twice.
std::vector<int64_t> validGuests(const jobs::Job& job, const std::vector<int64_t>& vmids) {
  constexpr int64_t kLowest = 100;
  constexpr int64_t kHighest = 999'999'999;
  std::vector<int64_t> valid;
  std::unordered_set<int64_t> seen;
  for (int64_t vmid : vmids) {
    if (!seen.insert(vmid).second) continue;
    if (vmid < kLowest || vmid > kHighest) {
      base::Logf("Warnung: Job '{}': VMID {} ist keine gueltige Gast-ID ({} bis {}) \u2014 wird "
                 "nicht an vzdump uebergeben",
                 job.ID, vmid, kLowest, kHighest);
      continue;
    }
    valid.push_back(vmid);
  }
  return valid;
}

}  // namespace

// The guests a job selects, as the hypervisor selects them: a pool's direct
// members; else the listed VMIDs; else, with "all" or with "exclude" alone,
// every guest minus the excluded. Mode "local_only" keeps those on this node.
// Each valid VMID comes once.
std::expected<std::vector<int64_t>, base::Error> Daemon::resolveJobVMIDs(const jobs::Job& job,
                                                                         pve::Answers& answers) {
  auto selected = selectJobVMIDs(job, answers);
  if (!selected) return selected;
  return validGuests(job, *selected);
}

std::expected<std::vector<int64_t>, base::Error> Daemon::selectJobVMIDs(const jobs::Job& job,
                                                                        pve::Answers& answers) {
  const bool localOnly = cfg.ClusterMode == config::kLocalOnly;
  const bool listed = job.Pool.empty() && !job.VMIDs.empty();
  const bool everyGuest = selectsEveryGuest(job);
  if (!job.Pool.empty() || everyGuest || (listed && localOnly)) {
    const auto& guests = answers.Guests();
    if (!guests) {
      return std::unexpected(
          base::Wrapf(guests.error(), "konnte Cluster-Gaeste nicht auflisten: {}", guests.error()));
    }
  }
  if (listed) return listedOnThisNode(job, answers);
  std::vector<int64_t> vmids;
  if (!job.Pool.empty() || everyGuest) {
    const std::unordered_set<int64_t> excluded(job.Exclude.begin(), job.Exclude.end());
    for (const auto& guest : *answers.Guests()) {
      if (job.Pool.empty() ? excluded.contains(guest.VMID) : guest.Pool != job.Pool) continue;
      if (localOnly && guest.Node != nodeName) continue;
      vmids.push_back(guest.VMID);
    }
  }
  return vmids;
}

// Mode "all" keeps every listed VMID; "local_only" those that the cluster
// listing places on this node. A VMID that lives on no node is named once
// per run, since a job that silently backs up less is worse than a warning.
std::vector<int64_t> Daemon::listedOnThisNode(const jobs::Job& job, pve::Answers& answers) {
  if (cfg.ClusterMode != config::kLocalOnly) return job.VMIDs;
  std::vector<int64_t> vmids;
  std::unordered_set<int64_t> warned;
  for (int64_t vmid : job.VMIDs) {
    const pve::GuestStatus* guest = answers.FindGuest(vmid);
    if (guest == nullptr) {
      if (warned.insert(vmid).second) {
        base::Logf("Warnung: Job '{}': VMID {} gibt es auf keinem Node des Clusters — wird "
                   "nicht gesichert",
                   job.ID, vmid);
      }
      continue;
    }
    if (guest->Node.empty() || guest->Node == nodeName) vmids.push_back(vmid);
  }
  return vmids;
}

}  // namespace idlewarden::daemon
