// Package activity: what the logs of vzdump runs say about a guest. A run
// that may have made a backup, or written the guest's configuration at some
// moment, is a vzdump task of one of the cluster's nodes that started no
// later than that moment and ended no earlier (a run still under way has no
// end yet), named after the guest or, for a run of several guests, after
// none. Such a run need not be the one that did it: a run started while
// another holds the node's vzdump lock waits inside its task, so its start
// and end span the other run's backups, and its own block for the guest
// comes later. So a backup is tied to the one block that made it: the block
// whose "creating ... archive" line names the backup's volume, or, for a
// block that names none (older nodes), whose "Backup started at" and
// "Backup finished at" enclose the backup's time (see pve/vzdump_log.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::activity {

// The guest's blocks in the logs of the vzdump runs that span `at` (Unix
// seconds), each with the node of its run; the one place where a guest's
// blocks are looked up.
struct RunBlock {
  std::string Node;
  pve::GuestBlock Block;
};

struct RunBlocks {
  size_t Runs = 0;                // how many runs span `at`
  std::string FirstNode{};        // the node of the first of them
  std::vector<RunBlock> Blocks{};  // the guest's blocks in their logs, run after run
  std::string Unreadable{};       // why a run's log could not be read; empty when all were
};

RunBlocks BlocksAt(pve::Answers& answers, const std::vector<const pve::TaskHistory*>& histories,
                   int64_t vmid, int64_t at);

// In which state the guest was when the block that made `backup` began, and
// when that block began and finished.
struct BackupState {
  // The block says the guest was stopped, had no error and finished.
  bool Stopped = false;
  std::string Node{};      // where that block was read, when Stopped
  int64_t StartedAt = 0;   // Unix seconds, when Stopped: the earlier of the block's start and the backup's time
  int64_t FinishedAt = 0;  // Unix seconds, when Stopped
  // How long the block that made the backup took, when its log says; also
  // in Why.Seconds when the guest ran.
  int64_t Seconds = 0;
  // Why the guest is backed up, when not Stopped: RanAtBackup, or a doubt
  // about the log (BackupTaskMissing, LogUnreadable, LogNoStatus,
  // BlockMissing, BlockAmbiguous, LogError, LogNoFinish). Why.LastBackup is
  // the backup asked about.
  Kind What = Kind::BackupTaskMissing;
  Evidence Why{};
};

BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const pve::BackupItem& backup);

// Whether a write of the guest's configuration at `at` (Unix seconds) may be
// a backup's own: vzdump sets and clears the guest's lock in it between
// "Backup started at" and "Backup finished at" of the guest's block, both
// included.
struct LockWrite {
  bool ByBackup = false;
  std::string Node{};        // where that run's log was read, when ByBackup
  std::string Unreadable{};  // why a run's log could not be read; empty when all were
};

LockWrite FindLockWrite(pve::Answers& answers,
                        const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at);

}  // namespace idlewarden::activity
