// Processing one job: its guests on this node, their newest backups, one
// decision per guest and one vzdump run for those that need it.
#include <fmt/ranges.h>

#include <unordered_set>

#include "internal/base/log.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/pve/storage.hpp"

namespace idlewarden::daemon {

std::expected<void, base::Error> Daemon::processJob(const jobs::Job& job) {
  base::Logf("Verarbeite Job '{}' (Storage: {}, Schedule: {})...", job.ID, job.Storage,
             job.Schedule);
  auto guests = resolveJobVMIDs(job);
  if (!guests) {
    return std::unexpected(base::Wrapf(
        guests.error(), "konnte Gaeste fuer Job '{}' nicht aufloesen: {}", job.ID, guests.error()));
  }
  if (guests->empty()) {
    base::Logf("Job '{}': Keine zustaendigen Gaeste auf Node '{}'.", job.ID, nodeName);
    return {};
  }

  auto listed = client.ListStorageBackups(nodeName, job.Storage);
  std::vector<pve::BackupItem> backups;
  if (listed) {
    backups = std::move(*listed);
  } else {
    // Without the listing every guest counts as never backed up, so the
    // job backs up all of them rather than skipping any.
    base::Logf(
        "Warnung: Storage-Backups fuer '{}' konnten nicht abgefragt werden ({}). Fallback auf "
        "Einzelsicherungen.",
        job.Storage, listed.error());
  }

  const pve::GuestIndex index(backups);
  std::vector<int64_t> selected;
  for (int64_t vmid : *guests) {
    const pve::BackupItem* latest = pve::GetLatestBackup(backups, index, vmid);
    base::Instant lastBackup = latest ? latest->CreatedAt : base::Instant();
    activity::Decision decision = detector.Evaluate(nodeName, vmid, lastBackup);
    if (decision.NeedsBackup) {
      base::Logf("[BACKUP] VMID {}: {}", vmid, decision.Reason);
      selected.push_back(vmid);
    } else {
      base::Logf("[SKIP]   VMID {}: {}", vmid, decision.Reason);
    }
  }

  if (selected.empty()) {
    base::Logf(
        "Job '{}': Alle {} Gast-Systeme waren inaktiv \u2014 Backup komplett uebersprungen.",
        job.ID, guests->size());
    return {};
  }
  base::Logf("Job '{}': Fuehre Backup fuer {} von {} Gast-Systemen aus (aktive VMIDs: [{}]).",
             job.ID, selected.size(), guests->size(), fmt::join(selected, " "));
  return runner.Execute(job, selected);
}

std::expected<std::vector<int64_t>, base::Error> Daemon::resolveJobVMIDs(const jobs::Job& job) {
  const bool localOnly = cfg.ClusterMode == config::kLocalOnly;
  std::vector<int64_t> vmids;
  if (job.All) {
    auto guests = client.ListClusterGuests();
    if (!guests) {
      return std::unexpected(
          base::Wrapf(guests.error(), "konnte Cluster-Gaeste nicht auflisten: {}", guests.error()));
    }
    const std::unordered_set<int64_t> excluded(job.Exclude.begin(), job.Exclude.end());
    for (const auto& guest : *guests) {
      if (excluded.contains(guest.VMID)) continue;
      if (localOnly && guest.Node != nodeName) continue;
      vmids.push_back(guest.VMID);
    }
    return vmids;
  }
  for (int64_t vmid : job.VMIDs) {
    if (!localOnly) {
      vmids.push_back(vmid);
      continue;
    }
    auto status = client.GetGuestStatus(nodeName, vmid);
    if (status && (status->Node.empty() || status->Node == nodeName)) vmids.push_back(vmid);
  }
  return vmids;
}

}  // namespace idlewarden::daemon
