#include "internal/activity/backup_state.hpp"

#include <algorithm>

namespace idlewarden::activity {

namespace {

bool madeBackup(const pve::GuestBlock& block, const pve::BackupItem& backup);
int64_t blockSeconds(const pve::GuestBlock& block);

}  // namespace

RunBlocks BlocksAt(pve::Answers& answers, const std::vector<const pve::TaskHistory*>& histories,
                   int64_t vmid, int64_t at) {
  RunBlocks result;
  for (const pve::TaskHistory* history : histories) {
    for (size_t position : pve::RunsSpanning(*history, vmid, at)) {
      if (result.Runs++ == 0) result.FirstNode = history->Node;
      const auto& log = answers.RunLog(history->Node, history->Tasks[position].UPID);
      if (!log) {
        if (result.Unreadable.empty()) result.Unreadable = log.error().Text();
        continue;
      }
      for (const pve::GuestBlock& block : log->Blocks(vmid)) {
        result.Blocks.push_back({history->Node, block});
      }
    }
  }
  return result;
}

// Every run that spans the backup is read: a log that cannot be read may
// hold a second block that claims the backup.
BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const pve::BackupItem& backup) {
  auto backUp = [&](Kind what, std::string node, std::string detail) {
    return BackupState{.What = what,
                       .Why = {.LastBackup = backup.CreatedAt,
                               .Node = std::move(node),
                               .Detail = std::move(detail),
                               .VolID = backup.VolID}};
  };
  const int64_t at = backup.CreatedAt.UnixSeconds();
  RunBlocks found = BlocksAt(answers, histories, vmid, at);
  if (found.Runs == 0) return backUp(Kind::BackupTaskMissing, "", "");
  if (!found.Unreadable.empty()) return backUp(Kind::LogUnreadable, "", found.Unreadable);
  if (found.Blocks.empty()) return backUp(Kind::LogNoStatus, found.FirstNode, "");
  const RunBlock* made = nullptr;
  for (const RunBlock& candidate : found.Blocks) {
    if (!madeBackup(candidate.Block, backup)) continue;
    if (made != nullptr) return backUp(Kind::BlockAmbiguous, "", "");
    made = &candidate;
  }
  if (made == nullptr) return backUp(Kind::BlockMissing, "", "");
  const pve::GuestBlock& block = made->Block;
  if (!block.Status) return backUp(Kind::LogNoStatus, made->Node, "");
  if (*block.Status != "stopped") {
    BackupState ran = backUp(Kind::RanAtBackup, made->Node, *block.Status);
    ran.Seconds = ran.Why.Seconds = blockSeconds(block);
    return ran;
  }
  // An error that did not fail the backup (a teardown, say) still leaves
  // doubt that it restores.
  if (block.Error) return backUp(Kind::LogError, made->Node, *block.Error);
  // Without the end of the backup nothing tells a later change of the
  // guest's files from the backup's own writes.
  if (!block.FinishedAt) return backUp(Kind::LogNoFinish, made->Node, "");
  return {.Stopped = true,
          .Node = made->Node,
          .StartedAt = std::min(block.StartedAt.value_or(at), at),
          .FinishedAt = *block.FinishedAt,
          .Seconds = blockSeconds(block)};
}

LockWrite FindLockWrite(pve::Answers& answers,
                        const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at) {
  RunBlocks found = BlocksAt(answers, histories, vmid, at);
  for (const RunBlock& run : found.Blocks) {
    const pve::GuestBlock& block = run.Block;
    const bool within = block.StartedAt && block.FinishedAt && *block.StartedAt <= at &&
                        at <= *block.FinishedAt;
    if (within) return {true, run.Node, ""};
  }
  return {false, "", found.Unreadable};
}

namespace {

// A block that names an archive made that volume and no other; one that
// names none (nodes that do not print the line) made the backup whose time
// lies within it.
bool madeBackup(const pve::GuestBlock& block, const pve::BackupItem& backup) {
  if (block.Archive) return pve::MadeVolume(*block.Archive, backup.VolID);
  const int64_t at = backup.CreatedAt.UnixSeconds();
  return block.StartedAt && block.FinishedAt && *block.StartedAt <= at && at <= *block.FinishedAt;
}

// How long the block took; 0 when it does not say.
int64_t blockSeconds(const pve::GuestBlock& block) {
  if (!block.StartedAt || !block.FinishedAt || *block.StartedAt > *block.FinishedAt) return 0;
  return *block.FinishedAt - *block.StartedAt;
}

}  // namespace

}  // namespace idlewarden::activity
