#include "internal/activity/detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "internal/base/duration.hpp"

namespace idlewarden::activity {

namespace {

const pve::TaskItem* firstActivityAfter(const std::vector<pve::TaskItem>& tasks,
                                        const base::Instant& lastBackup);
base::Instant taskStart(const pve::TaskItem& task);

}  // namespace

Detector NewDetector(pve::Client& client) { return Detector(client); }

// Every doubt ends in a backup: only a guest whose status and history could
// both be read, and show nothing since its last backup, is skipped.
Decision Detector::Evaluate(const std::string& node, int64_t vmid, base::Instant lastBackup) {
  auto decide = [&](bool needsBackup, std::string reason) {
    return Decision{vmid, needsBackup, std::move(reason), lastBackup};
  };
  if (lastBackup.IsZero()) {
    return decide(true, "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
  }

  auto status = client.GetGuestStatus(node, vmid);
  if (!status) {
    return decide(true, fmt::format("Status konnte nicht ermittelt werden ({}) — Sicherheitsbackup",
                                    status.error()));
  }
  if (status->Status == "running") {
    return decide(true, fmt::format("Gast laeuft aktuell (Uptime: {})",
                                    base::FormatSeconds(status->Uptime)));
  }

  auto tasks = client.ListTasks(node, vmid, lastBackup);
  if (!tasks) {
    return decide(true, fmt::format("Task-Historie nicht abrufbar ({}) — Sicherheitsbackup",
                                    tasks.error()));
  }
  if (const pve::TaskItem* task = firstActivityAfter(*tasks, lastBackup)) {
    return decide(true, fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um {})",
                                    task->Type, base::FormatRFC3339(taskStart(*task))));
  }
  return decide(false, fmt::format("Gast ist gestoppt und war seit dem letzten Backup ({}) inaktiv",
                                   base::FormatRFC3339(lastBackup)));
}

namespace {

// Task kinds after which a guest has run and may have written to its disks;
// a backup task never counts.
constexpr std::string_view kActivityKinds[] = {"qmstart", "qmreset", "qmreboot", "qmresume",
                                               "vzstart"};

const pve::TaskItem* firstActivityAfter(const std::vector<pve::TaskItem>& tasks,
                                        const base::Instant& lastBackup) {
  auto counts = [&](const pve::TaskItem& task) {
    return std::ranges::find(kActivityKinds, task.Type) != std::end(kActivityKinds) &&
           taskStart(task) > lastBackup;
  };
  auto it = std::ranges::find_if(tasks, counts);
  return it == tasks.end() ? nullptr : &*it;
}

base::Instant taskStart(const pve::TaskItem& task) {
  return base::Instant::FromUnix(task.StartTime, 0, base::Zone::UTC);
}

}  // namespace

}  // namespace idlewarden::activity
