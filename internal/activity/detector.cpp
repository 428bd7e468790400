#include "internal/activity/detector.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/activity/backup_state.hpp"
#include "internal/activity/guest_files.hpp"
#include "internal/base/duration.hpp"

namespace idlewarden::activity {

namespace {

using Histories = std::vector<const pve::TaskHistory*>;

// A kind and its evidence, not yet tied to a guest.
struct Finding {
  Kind What;
  Evidence Why;
};

std::optional<Finding> backupDoubt(const pve::BackupItem& latest, const SkipRules& rules);
std::optional<Finding> statusDoubt(pve::Answers& answers, int64_t vmid);
// Tasks that started from `since` until before `until` (Unix seconds) count.
std::optional<Finding> historyDoubt(pve::Answers& answers, int64_t vmid, int64_t since,
                                    int64_t until, Histories& histories);
Decision idleDecision(int64_t vmid, const pve::BackupItem& backup, const BackupState& state,
                      const Histories& histories, Evidence files);

}  // namespace

// The checks go from the cheapest evidence to the dearest: the backup item
// is at hand, the status and the task histories are node-wide answers, the
// vzdump log is read only for a guest that nothing else has already sent to
// the backup, and its files after that (a stat each, more only for a VM
// whose configuration was written since).
Decision Evaluate(pve::Answers& answers, int64_t vmid, const pve::BackupItem* latest,
                  const SkipRules& rules) {
  const base::Instant lastBackup = latest != nullptr ? latest->CreatedAt : base::Instant();
  auto decide = [&](Finding found) {
    found.Why.LastBackup = lastBackup;
    return Decision{vmid, found.What, std::move(found.Why)};
  };
  if (lastBackup.IsZero()) return decide({Kind::NoBackup, {}});
  if (auto doubt = backupDoubt(*latest, rules)) return decide(std::move(*doubt));
  if (auto doubt = statusDoubt(answers, vmid)) return decide(std::move(*doubt));

  Histories histories;
  if (auto doubt = historyDoubt(answers, vmid, lastBackup.UnixSeconds(),
                                std::numeric_limits<int64_t>::max(), histories)) {
    return decide(std::move(*doubt));
  }
  BackupState state = FindBackupState(answers, histories, vmid, *latest);
  if (!state.Stopped) return decide({state.What, std::move(state.Why)});
  FilesState files = CheckGuestFiles(answers, histories, *answers.FindGuest(vmid), *latest,
                                     {state.StartedAt, state.FinishedAt}, rules);
  if (files.What != Kind::Idle) return decide({files.What, std::move(files.Why)});
  return idleDecision(vmid, *latest, state, histories, std::move(files.Why));
}

// The guest's state when `current` began is read from current's own log,
// since the listing of then is gone; the lock of then and its files' writes
// are not known.
Decision JudgeBackup(pve::Answers& answers, int64_t vmid, const pve::BackupItem* previous,
                     const pve::BackupItem& current, const SkipRules& rules) {
  const base::Instant lastBackup = previous != nullptr ? previous->CreatedAt : base::Instant();
  auto decide = [&](Finding found) {
    found.Why.LastBackup = lastBackup;
    return Decision{vmid, found.What, std::move(found.Why)};
  };
  if (lastBackup.IsZero()) return decide({Kind::NoBackup, {}});
  SkipRules then = rules;
  then.Now = current.CreatedAt;
  if (auto doubt = backupDoubt(*previous, then)) return decide(std::move(*doubt));

  Histories histories;
  std::optional<Finding> historyFinding = historyDoubt(
      answers, vmid, lastBackup.UnixSeconds(), current.CreatedAt.UnixSeconds(), histories);
  BackupState now = FindBackupState(answers, histories, vmid, current);
  auto judged = [&](Decision d) {
    d.Why.Seconds = now.Seconds;
    return d;
  };
  if (!now.Stopped && now.What == Kind::RanAtBackup) {
    return judged(decide({Kind::Running, {.Node = now.Why.Node, .Detail = now.Why.Detail}}));
  }
  if (historyFinding) return judged(decide(std::move(*historyFinding)));
  // A block that shows the guest stopped but not the end of its backup, or
  // an error in it, says enough about its state at the start.
  if (!now.Stopped && now.What != Kind::LogNoFinish && now.What != Kind::LogError) {
    now.Why.LastBackup = current.CreatedAt;
    return Decision{vmid, now.What, std::move(now.Why)};
  }
  BackupState before = FindBackupState(answers, histories, vmid, *previous);
  if (!before.Stopped) return judged(decide({before.What, std::move(before.Why)}));
  return judged(idleDecision(vmid, *previous, before, histories,
                             {.StartedAt = before.StartedAt, .FinishedAt = before.FinishedAt}));
}

namespace {

// QEMU states in which the guest's CPU or devices may still touch its disks.
constexpr std::string_view kRunningStates[] = {"running", "paused", "prelaunch", "suspended"};

// Kinds of task that leave a guest's disks and configuration as its backup
// has them: other backups, snapshots (which no backup holds), disk moves
// and migrations (same data elsewhere; a migration's renamed configuration
// file is judged on its own) and consoles (which a stopped guest cannot
// use). Any other task that names the guest, one of a kind this list does
// not know included, may have changed it.
constexpr std::string_view kQuietKinds[] = {
    "vzdump",     "qmsnapshot", "vzsnapshot", "qmdelsnapshot", "vzdelsnapshot",
    "qmmove",     "move_volume", "qmigrate",  "vzmigrate",     "vncproxy",
    "spiceproxy", "termproxy",  "vncshell"};

// A skip says the newest backup already holds the guest as it is, which is
// worth only as much as that backup: one whose verification did not pass
// may not restore, and the rules may want a fresh one after a while however
// idle the guest is. A backup never verified is judged by the rest alone.
std::optional<Finding> backupDoubt(const pve::BackupItem& latest, const SkipRules& rules) {
  if (latest.Verification == "failed") {
    return Finding{Kind::VerificationFailed, {.VolID = latest.VolID}};
  }
  if (!latest.Verification.empty() && latest.Verification != "ok") {
    return Finding{Kind::VerificationUnclear, {.Detail = latest.Verification, .VolID = latest.VolID}};
  }
  if (rules.MaxSkipAge > base::Duration::zero() &&
      base::Sub(rules.Now, latest.CreatedAt) > rules.MaxSkipAge) {
    return Finding{Kind::TooOld, {.Limit = rules.MaxSkipAge}};
  }
  return std::nullopt;
}

// Only a guest listed as "stopped" and without a lock may be idle; any other
// state, or none, sends it to the backup, and so does any lock: a backup,
// mount, migration or other operation under way.
std::optional<Finding> statusDoubt(pve::Answers& answers, int64_t vmid) {
  const auto& listing = answers.Guests();
  if (!listing) return Finding{Kind::StatusUnreadable, {.Detail = listing.error().Text()}};
  const pve::GuestStatus* guest = answers.FindGuest(vmid);
  if (guest == nullptr) return Finding{Kind::NotListed, {}};
  if (std::ranges::find(kRunningStates, guest->Status) != std::end(kRunningStates)) {
    return Finding{Kind::Running, {.Detail = guest->Status, .Uptime = guest->Uptime}};
  }
  if (guest->Status != "stopped") return Finding{Kind::StatusUnclear, {.Detail = guest->Status}};
  if (!guest->Lock.empty()) return Finding{Kind::Locked, {.Detail = guest->Lock}};
  return std::nullopt;
}

const pve::TaskItem* firstActivity(const pve::TaskHistory& history, int64_t vmid, int64_t since,
                                   int64_t until) {
  for (size_t position : pve::TasksOf(history, vmid)) {
    const pve::TaskItem& task = history.Tasks[position];
    // A task in the backup's own second may have come after its start.
    if (task.StartTime >= since && task.StartTime < until &&
        std::ranges::find(kQuietKinds, task.Type) == std::end(kQuietKinds)) {
      return &task;
    }
  }
  return nullptr;
}

// Reads every node's history into `histories`. A task that may have changed
// the guest decides first, wherever it stands; then any history that could
// not be read or does not reach back to `since` (see pve::Reaches) is a
// doubt.
std::optional<Finding> historyDoubt(pve::Answers& answers, int64_t vmid, int64_t since,
                                    int64_t until, Histories& histories) {
  const auto& nodes = answers.Nodes();
  if (!nodes) return Finding{Kind::HistoryUnreadable, {.Detail = nodes.error().Text()}};
  std::optional<Finding> doubt;
  for (const pve::ClusterNode& node : *nodes) {
    const auto& history = answers.History(node);
    if (!history) {
      if (!doubt) doubt = Finding{Kind::HistoryUnreadable, {.Detail = history.error().Text()}};
      continue;
    }
    if (const pve::TaskItem* task = firstActivity(*history, vmid, since, until)) {
      return Finding{Kind::Activity, {.Node = node.Name, .Detail = task->Type, .At = task->StartTime}};
    }
    if (!doubt && !pve::Reaches(*history, since)) {
      doubt = Finding{Kind::HistoryShort, {.Node = node.Name, .At = history->OldestEnd.value_or(0)}};
    }
    histories.push_back(&*history);
  }
  if (!doubt && histories.empty()) doubt = Finding{Kind::NoNodes, {}};
  return doubt;
}

Decision idleDecision(int64_t vmid, const pve::BackupItem& backup, const BackupState& state,
                      const Histories& histories, Evidence files) {
  files.LastBackup = backup.CreatedAt;
  files.VolID = backup.VolID;
  files.Size = backup.Size;
  files.Node = state.Node;
  files.Histories = histories.size();
  files.Seconds = state.Seconds;
  return Decision{vmid, Kind::Idle, std::move(files)};
}

}  // namespace

}  // namespace idlewarden::activity
