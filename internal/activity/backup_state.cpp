#include "internal/activity/backup_state.hpp"

#include <fmt/format.h>

#include <string_view>

#include "internal/base/integer.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::activity {

namespace {

struct Run {
  std::string Node;
  std::string UPID;
};

std::vector<Run> runsAt(const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t ctime);
std::optional<int64_t> blockOwner(std::string_view line);

}  // namespace

BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const base::Instant& lastBackup) {
  const std::string when = base::FormatRFC3339(lastBackup);
  std::vector<Run> runs = runsAt(histories, vmid, lastBackup.UnixSeconds());
  if (runs.empty()) {
    return {false, "",
            fmt::format("Kein vzdump-Task zum letzten Backup ({}) in der Task-Historie gefunden — "
                        "Sicherheitsbackup",
                        when)};
  }
  std::optional<std::string> unreadable;
  for (const Run& run : runs) {
    const auto& log = answers.TaskLog(run.Node, run.UPID);
    if (!log) {
      if (!unreadable) unreadable = log.error().Text();
      continue;
    }
    std::optional<std::string> status = StatusInLog(*log, vmid);
    if (!status) continue;
    if (*status == "stopped") return {true, run.Node, ""};
    return {false, "",
            fmt::format("Letztes Backup ({}) sah den Gast nicht gestoppt (vzdump-Log auf Node '{}': "
                        "status = {})",
                        when, run.Node, *status)};
  }
  if (unreadable) {
    return {false, "",
            fmt::format("vzdump-Log zum letzten Backup ({}) nicht lesbar ({}) — Sicherheitsbackup",
                        when, *unreadable)};
  }
  return {false, "",
          fmt::format("vzdump-Log auf Node '{}' nennt keinen Status des Gastes beim letzten Backup "
                      "({}) — Sicherheitsbackup",
                      runs.front().Node, when)};
}

std::optional<std::string> StatusInLog(const std::vector<std::string>& lines, int64_t vmid) {
  constexpr std::string_view kStatus = "status = ";
  std::optional<std::string> result;
  bool inBlock = false;
  bool blockHasStatus = false;
  for (const std::string& line : lines) {
    if (std::optional<int64_t> owner = blockOwner(line)) {
      if (inBlock && !blockHasStatus) return std::nullopt;
      inBlock = *owner == vmid;
      blockHasStatus = false;
      continue;
    }
    if (!inBlock || blockHasStatus) continue;
    size_t at = line.find(kStatus);
    if (at == std::string::npos) continue;
    blockHasStatus = true;
    std::string status(base::TrimSpace(std::string_view(line).substr(at + kStatus.size())));
    if (!result || *result == "stopped") result = std::move(status);
  }
  if (inBlock && !blockHasStatus) return std::nullopt;
  return result;
}

namespace {

std::vector<Run> runsAt(const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t ctime) {
  const std::string id = std::to_string(vmid);
  std::vector<Run> runs;
  for (const pve::TaskHistory* history : histories) {
    for (size_t position : history->Backups) {
      const pve::TaskItem& task = history->Tasks[position];
      const bool named = task.ID.empty() || task.ID == id;
      const bool spans = task.StartTime <= ctime && (task.EndTime == 0 || ctime <= task.EndTime);
      if (named && spans) runs.push_back({history->Node, task.UPID});
    }
  }
  return runs;
}

// The VMID of a line that opens a guest's block.
std::optional<int64_t> blockOwner(std::string_view line) {
  constexpr std::string_view kStart = "Starting Backup of VM ";
  size_t at = line.find(kStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kStart.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return base::ParseInt64(rest.substr(0, digits));
}

}  // namespace

}  // namespace idlewarden::activity
