#include "internal/activity/detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/activity/backup_state.hpp"
#include "internal/activity/guest_files.hpp"
#include "internal/base/duration.hpp"

namespace idlewarden::activity {

namespace {

using Histories = std::vector<const pve::TaskHistory*>;

std::optional<std::string> backupDoubt(const pve::BackupItem& latest, const SkipRules& rules);
std::optional<std::string> statusDoubt(pve::Answers& answers, int64_t vmid);
std::optional<std::string> historyDoubt(pve::Answers& answers, int64_t vmid,
                                        const base::Instant& lastBackup, Histories& histories);
std::string utc(int64_t seconds);

}  // namespace

// The checks go from the cheapest evidence to the dearest: the backup item
// is at hand, the status and the task histories are node-wide answers, the
// vzdump log is read only for a guest that nothing else has already sent to
// the backup, and its files after that (a stat each, more only for a VM
// whose configuration was written since).
Decision Evaluate(pve::Answers& answers, int64_t vmid, const pve::BackupItem* latest,
                  const SkipRules& rules) {
  const base::Instant lastBackup = latest != nullptr ? latest->CreatedAt : base::Instant();
  auto decide = [&](bool needsBackup, std::string reason) {
    return Decision{vmid, needsBackup, std::move(reason), lastBackup};
  };
  if (lastBackup.IsZero()) {
    return decide(true, "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
  }
  if (auto doubt = backupDoubt(*latest, rules)) return decide(true, std::move(*doubt));
  if (auto doubt = statusDoubt(answers, vmid)) return decide(true, std::move(*doubt));

  Histories histories;
  if (auto doubt = historyDoubt(answers, vmid, lastBackup, histories)) {
    return decide(true, std::move(*doubt));
  }
  BackupState state = FindBackupState(answers, histories, vmid, lastBackup);
  if (!state.Stopped) return decide(true, std::move(state.Reason));
  FilesState files = CheckGuestFiles(answers, histories, *answers.FindGuest(vmid), *latest,
                                     state.FinishedAt, rules);
  if (!files.Unchanged) return decide(true, std::move(files.Reason));
  return decide(false, fmt::format("Gast ist gestoppt und war seit dem letzten Backup ({}) inaktiv "
                                   "(gestoppt gesichert laut vzdump-Log auf Node '{}'; keine "
                                   "Aktivitaet in der Task-Historie von {} Node(s); {})",
                                   base::FormatRFC3339(lastBackup), state.Node, histories.size(),
                                   files.Evidence));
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
std::optional<std::string> backupDoubt(const pve::BackupItem& latest, const SkipRules& rules) {
  if (latest.Verification == "failed") {
    return fmt::format("Letztes Backup hat die Verifikation nicht bestanden ({})", latest.VolID);
  }
  if (!latest.Verification.empty() && latest.Verification != "ok") {
    return fmt::format(
        "Verifikationsstatus '{}' des letzten Backups ({}) ist unklar — Sicherheitsbackup",
        latest.Verification, latest.VolID);
  }
  if (rules.MaxSkipAge > base::Duration::zero() &&
      base::Sub(rules.Now, latest.CreatedAt) > rules.MaxSkipAge) {
    return fmt::format("Letztes Backup ({}) ist aelter als max_skip_age ({})",
                       base::FormatRFC3339(latest.CreatedAt),
                       base::FormatDuration(rules.MaxSkipAge));
  }
  return std::nullopt;
}

// Only a guest listed as "stopped" and without a lock may be idle; any other
// state, or none, sends it to the backup, and so does any lock: a backup,
// mount, migration or other operation under way.
std::optional<std::string> statusDoubt(pve::Answers& answers, int64_t vmid) {
  const auto& listing = answers.Guests();
  if (!listing) {
    return fmt::format("Status konnte nicht ermittelt werden ({}) — Sicherheitsbackup",
                       listing.error());
  }
  const pve::GuestStatus* guest = answers.FindGuest(vmid);
  if (guest == nullptr) {
    return fmt::format(
        "Status konnte nicht ermittelt werden (gast {} nicht in der Cluster-Liste) — "
        "Sicherheitsbackup",
        vmid);
  }
  if (guest->Status == "running") {
    return fmt::format("Gast laeuft aktuell (Uptime: {})", base::FormatSeconds(guest->Uptime));
  }
  if (std::ranges::find(kRunningStates, guest->Status) != std::end(kRunningStates)) {
    return fmt::format("Gast laeuft aktuell (Status: {}, Uptime: {})", guest->Status,
                       base::FormatSeconds(guest->Uptime));
  }
  if (guest->Status != "stopped") {
    return fmt::format("Status '{}' ist unklar — Sicherheitsbackup", guest->Status);
  }
  if (!guest->Lock.empty()) return fmt::format("Gast ist gesperrt (lock: {})", guest->Lock);
  return std::nullopt;
}

const pve::TaskItem* firstActivity(const pve::TaskHistory& history, int64_t vmid, int64_t since) {
  auto found = history.ByID.find(std::to_string(vmid));
  if (found == history.ByID.end()) return nullptr;
  for (size_t position : found->second) {
    const pve::TaskItem& task = history.Tasks[position];
    // A task in the backup's own second may have come after its start.
    if (task.StartTime >= since &&
        std::ranges::find(kQuietKinds, task.Type) == std::end(kQuietKinds)) {
      return &task;
    }
  }
  return nullptr;
}

// Reads every node's history into `histories`. A task that may have changed
// the guest decides first, wherever it stands; then any history that could
// not be read or does not reach back to the backup is a doubt.
std::optional<std::string> historyDoubt(pve::Answers& answers, int64_t vmid,
                                        const base::Instant& lastBackup, Histories& histories) {
  const auto& nodes = answers.Nodes();
  if (!nodes) {
    return fmt::format("Task-Historie nicht abrufbar ({}) — Sicherheitsbackup", nodes.error());
  }
  const int64_t since = lastBackup.UnixSeconds();
  std::optional<std::string> doubt;
  for (const pve::ClusterNode& node : *nodes) {
    const auto& history = answers.History(node);
    if (!history) {
      if (!doubt) {
        doubt = fmt::format("Task-Historie nicht abrufbar ({}) — Sicherheitsbackup",
                            history.error());
      }
      continue;
    }
    if (const pve::TaskItem* task = firstActivity(*history, vmid, since)) {
      return fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um {} auf Node '{}')",
                         task->Type, utc(task->StartTime), node.Name);
    }
    if (!doubt && !history->OldestStart) {
      doubt = fmt::format(
          "Task-Historie von Node '{}' ist leer und reicht nicht bis zum letzten Backup ({}) "
          "zurueck — Sicherheitsbackup",
          node.Name, base::FormatRFC3339(lastBackup));
    } else if (!doubt && *history->OldestStart > since) {
      doubt = fmt::format(
          "Task-Historie von Node '{}' reicht nur bis {} zurueck, nicht bis zum letzten Backup "
          "({}) — Sicherheitsbackup",
          node.Name, utc(*history->OldestStart), base::FormatRFC3339(lastBackup));
    }
    histories.push_back(&*history);
  }
  if (!doubt && histories.empty()) {
    doubt = "Task-Historie nicht abrufbar (keine Nodes im Cluster gelistet) — Sicherheitsbackup";
  }
  return doubt;
}

std::string utc(int64_t seconds) {
  return base::FormatRFC3339(base::Instant::FromUnix(seconds, 0, base::Zone::UTC));
}

}  // namespace

}  // namespace idlewarden::activity
