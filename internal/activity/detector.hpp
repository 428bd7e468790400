// Package activity: the backup-or-skip decision for one guest, made from the
// answers of the current check and the guest's files. A guest is skipped
// only when all of this holds: it has a backup; that backup did not fail
// its verification and is no older than the rules allow; the log of the
// vzdump run that made it says the guest was stopped then and when its
// backup finished; the cluster lists it as stopped now, with no lock; the
// task history of every node of the cluster reaches back to that backup and
// shows no task since it that names the guest, other than those known to
// leave its disks and configuration as the backup has them (backups,
// snapshots, disk moves, migrations, consoles); and its configuration and
// firewall files show no change since the backup finished (see
// guest_files.hpp). Every other outcome, a failed or doubtful answer
// included, is a backup, and every Decision names its evidence.
//
// JudgeBackup applies the same rules to a backup of the past, with the
// evidence the hypervisor still keeps: would the guest have been skipped
// when that backup began?
#pragma once

#include <cstdint>
#include <string>

#include "internal/activity/decision.hpp"
#include "internal/base/time.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/client.hpp"

namespace idlewarden::activity {

// What a skip needs beyond the guest's idleness: its newest backup may have
// begun at most MaxSkipAge before Now (a MaxSkipAge of 0 sets no limit).
// Where the evidence lies: the guests' files below ClusterDir, the directory
// that holds the job file; the configuration a backup holds is asked of
// StorageNode, the node whose storage listing named the backup.
struct SkipRules {
  base::Duration MaxSkipAge{0};
  base::Instant Now;
  std::string ClusterDir{};
  std::string StorageNode{};
};

// latest is the guest's newest backup on the job's storage; nullptr, or an
// item whose CreatedAt is zero, when it has none. It is only read during
// the call. The decision's Why.LastBackup is its CreatedAt.
Decision Evaluate(pve::Answers& answers, int64_t vmid, const pve::BackupItem* latest,
                  const SkipRules& rules);

// Whether the backup `current` of the guest could have been skipped, judged
// against `previous`, the guest's backup on the same storage before it
// (nullptr when there is none): previous passes the backup rules at the
// moment current began (rules.Now is ignored); current's vzdump log shows
// the guest stopped (else Running, from that log); every node's task
// history reaches back to previous and shows no task that may have changed
// the guest from previous's start until current's; and previous's log shows
// the guest stopped. A history or log that does not reach back or cannot be
// read gives its doubt, which means: not judged. The files are not looked
// at: their times show only their last write. Idle means it could have been
// skipped.
Decision JudgeBackup(pve::Answers& answers, int64_t vmid, const pve::BackupItem* previous,
                     const pve::BackupItem& current, const SkipRules& rules);

}  // namespace idlewarden::activity
