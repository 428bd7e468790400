// Package activity: the backup-or-skip decision for one guest, made from the
// answers of the current check. A guest is skipped only when all of this
// holds: it has a backup; that backup did not fail its verification and is
// no older than the rules allow; the log of the vzdump run that made it says
// the guest was stopped then; the cluster lists it as stopped now; the task
// history of every node of the cluster reaches back to that backup and
// shows no task since it that runs the guest or changes its disks. Every
// other outcome, a failed or doubtful answer included, is a backup, and
// every Decision names its evidence.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/client.hpp"

namespace idlewarden::activity {

struct Decision {
  int64_t VMID = 0;
  bool NeedsBackup = false;
  std::string Reason;
  base::Instant LastBackup;
};

// What a skip needs beyond the guest's idleness: its newest backup may have
// begun at most MaxSkipAge before Now (a MaxSkipAge of 0 sets no limit).
struct SkipRules {
  base::Duration MaxSkipAge{0};
  base::Instant Now;
};

// latest is the guest's newest backup on the job's storage; nullptr, or an
// item whose CreatedAt is zero, when it has none. It is only read during
// the call. Decision::LastBackup is its CreatedAt.
Decision Evaluate(pve::Answers& answers, int64_t vmid, const pve::BackupItem* latest,
                  const SkipRules& rules);

}  // namespace idlewarden::activity
