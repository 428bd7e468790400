// Package activity: the backup-or-skip decision for one guest, made from the
// answers of the current check. A guest is skipped only when all of this
// holds: it has a backup; the log of the vzdump run that made it says the
// guest was stopped then; the cluster lists it as stopped now; the task
// history of every node of the cluster reaches back to that backup and
// shows no task since it that runs the guest or changes its disks. Every
// other outcome, a failed or doubtful answer included, is a backup, and
// every Decision names its evidence.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::activity {

struct Decision {
  int64_t VMID = 0;
  bool NeedsBackup = false;
  std::string Reason;
  base::Instant LastBackup;
};

// lastBackup is when the guest's newest backup began; the zero instant when
// it has none.
Decision Evaluate(pve::Answers& answers, int64_t vmid, base::Instant lastBackup);

}  // namespace idlewarden::activity
