// Package activity: what the logs of vzdump runs say about a guest. The run
// that made a backup, or that wrote the guest's configuration at some
// moment, is a vzdump task of one of the cluster's nodes that started no
// later than that moment and ended no earlier (a run still under way has no
// end yet), named after the guest or, for a run of several guests, after
// none, and whose log has a block for the guest (see vzdump_log.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::activity {

// In which state the guest was when its newest backup began, and when that
// backup finished.
struct BackupState {
  // The log says the guest was stopped, and when its backup finished.
  bool Stopped = false;
  std::string Node{};        // where that log was read, when Stopped
  int64_t FinishedAt = 0;  // Unix seconds, when Stopped; the earliest of its blocks
  // How long the block that finished first took, when its log was read;
  // also in Why.Seconds when not Stopped.
  int64_t Seconds = 0;
  // Why the guest is backed up, when not Stopped: RanAtBackup, or a doubt
  // about the log (BackupTaskMissing, LogUnreadable, LogNoStatus,
  // LogNoFinish). Why.LastBackup is the backup asked about.
  Kind What = Kind::BackupTaskMissing;
  Evidence Why{};
};

BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const base::Instant& lastBackup);

// Whether a write of the guest's configuration at `at` (Unix seconds) may be
// a backup's own: vzdump sets and clears the guest's lock in it between
// "Backup started at" and "Backup finished at" of the guest's block, both
// included. Logs are read only as far as needed.
struct LockWrite {
  bool ByBackup = false;
  std::string Node{};        // where that run's log was read, when ByBackup
  std::string Unreadable{};  // why a run's log could not be read; empty when all were
};

LockWrite FindLockWrite(pve::Answers& answers,
                        const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                        int64_t at);

// The guest's status as the log's blocks for it give it: "stopped" only when
// every block says so, else the first other status; none when the log has no
// block for the guest or a block without a status line.
std::optional<std::string> StatusInLog(const std::vector<std::string>& lines, int64_t vmid);

}  // namespace idlewarden::activity
