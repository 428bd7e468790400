#include "internal/activity/backup_state.hpp"

#include "internal/activity/vzdump_log.hpp"

namespace idlewarden::activity {

namespace {

struct Run {
  std::string Node;
  std::string UPID;
};

std::vector<Run> runsAt(const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at);
std::optional<std::string> statusOf(const std::vector<GuestBlock>& blocks);
std::optional<int64_t> earliestFinish(const std::vector<GuestBlock>& blocks);
int64_t blockSeconds(const std::vector<GuestBlock>& blocks);

}  // namespace

BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const base::Instant& lastBackup) {
  auto backUp = [&](Kind what, std::string node, std::string detail) {
    return BackupState{.Stopped = false,
                       .Node = "",
                       .FinishedAt = 0,
                       .What = what,
                       .Why = {.LastBackup = lastBackup, .Node = std::move(node), .Detail = std::move(detail)}};
  };
  std::vector<Run> runs = runsAt(histories, vmid, lastBackup.UnixSeconds());
  if (runs.empty()) return backUp(Kind::BackupTaskMissing, "", "");
  std::optional<std::string> unreadable;
  for (const Run& run : runs) {
    const auto& log = answers.TaskLog(run.Node, run.UPID);
    if (!log) {
      if (!unreadable) unreadable = log.error().Text();
      continue;
    }
    const std::vector<GuestBlock> blocks = GuestBlocks(*log, vmid);
    std::optional<std::string> status = statusOf(blocks);
    if (!status) continue;
    if (*status != "stopped") {
      BackupState ran = backUp(Kind::RanAtBackup, run.Node, *status);
      ran.Seconds = ran.Why.Seconds = blockSeconds(blocks);
      return ran;
    }
    // Without the end of the backup nothing tells a later change of the
    // guest's files from the backup's own writes.
    std::optional<int64_t> finished = earliestFinish(blocks);
    if (!finished) return backUp(Kind::LogNoFinish, run.Node, "");
    return {.Stopped = true, .Node = run.Node, .FinishedAt = *finished, .Seconds = blockSeconds(blocks)};
  }
  if (unreadable) return backUp(Kind::LogUnreadable, "", *unreadable);
  return backUp(Kind::LogNoStatus, runs.front().Node, "");
}

LockWrite FindLockWrite(pve::Answers& answers,
                        const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at) {
  LockWrite result;
  for (const Run& run : runsAt(histories, vmid, at)) {
    const auto& log = answers.TaskLog(run.Node, run.UPID);
    if (!log) {
      if (result.Unreadable.empty()) result.Unreadable = log.error().Text();
      continue;
    }
    for (const GuestBlock& block : GuestBlocks(*log, vmid)) {
      const bool within = block.StartedAt && block.FinishedAt && *block.StartedAt <= at &&
                          at <= *block.FinishedAt;
      if (within) return {true, run.Node, ""};
    }
  }
  return result;
}

std::optional<std::string> StatusInLog(const std::vector<std::string>& lines, int64_t vmid) {
  return statusOf(GuestBlocks(lines, vmid));
}

namespace {

std::vector<Run> runsAt(const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at) {
  const std::string id = std::to_string(vmid);
  std::vector<Run> runs;
  for (const pve::TaskHistory* history : histories) {
    for (size_t position : history->Backups) {
      const pve::TaskItem& task = history->Tasks[position];
      const bool named = task.ID.empty() || task.ID == id;
      const bool spans = task.StartTime <= at && (task.EndTime == 0 || at <= task.EndTime);
      if (named && spans) runs.push_back({history->Node, task.UPID});
    }
  }
  return runs;
}

std::optional<std::string> statusOf(const std::vector<GuestBlock>& blocks) {
  std::optional<std::string> result;
  for (const GuestBlock& block : blocks) {
    if (!block.Status) return std::nullopt;
    if (!result || *result == "stopped") result = block.Status;
  }
  return result;
}

// The block that finished first, as earliestFinish picks it.
int64_t blockSeconds(const std::vector<GuestBlock>& blocks) {
  const GuestBlock* first = nullptr;
  for (const GuestBlock& block : blocks) {
    if (block.FinishedAt && (first == nullptr || *block.FinishedAt < *first->FinishedAt)) first = &block;
  }
  if (first == nullptr || !first->StartedAt || *first->StartedAt > *first->FinishedAt) return 0;
  return *first->FinishedAt - *first->StartedAt;
}

std::optional<int64_t> earliestFinish(const std::vector<GuestBlock>& blocks) {
  std::optional<int64_t> earliest;
  for (const GuestBlock& block : blocks) {
    if (!block.FinishedAt) return std::nullopt;
    if (!earliest || *block.FinishedAt < *earliest) earliest = block.FinishedAt;
  }
  return earliest;
}

}  // namespace

}  // namespace idlewarden::activity
