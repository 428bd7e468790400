// Package activity: in which state a guest was when its newest backup
// began, read from the log of the vzdump run that made the backup. That run
// is the vzdump task of one of the cluster's nodes that started no later
// than the backup and ended no earlier (a run still under way has no end
// yet), named after the guest or, for a run of several guests, after none.
// Its log holds one block per guest, from "Starting Backup of VM <id>" on,
// with a line "status = running" or "status = stopped".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::activity {

struct BackupState {
  bool Stopped = false;  // the log says the guest was stopped
  std::string Node;      // where that log was read, when Stopped
  std::string Reason;    // why the guest is backed up, when not Stopped
};

BackupState FindBackupState(pve::Answers& answers,
                            const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                            const base::Instant& lastBackup);

// The guest's status as the log's blocks for it give it: "stopped" only when
// every block says so, else the first other status; none when the log has no
// block for the guest or a block without a status line.
std::optional<std::string> StatusInLog(const std::vector<std::string>& lines, int64_t vmid);

}  // namespace idlewarden::activity
