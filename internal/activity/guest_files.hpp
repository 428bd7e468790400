// Package activity: what the guest's files say about changes since its
// backup finished. A backup holds the guest's configuration and firewall
// rules beside its disks, and editing either leaves no task. Both are files
// below the directory that holds the job file (on a node /etc/pve):
//   nodes/<node>/qemu-server/<vmid>.conf or nodes/<node>/lxc/<vmid>.conf,
//   firewall/<vmid>.fw (only when the guest has rules).
// Their modification times, in whole seconds, show only the last write.
// Reading them costs a stat each; the content of a VM's configuration and
// the one stored in its backup are read only when its time leaves a doubt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/activity/detector.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/client.hpp"

namespace idlewarden::activity {

// The guest's block of its newest backup: when it began and finished (Unix
// seconds).
struct BlockTimes {
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
};

// What the files show: Idle when nothing changed, with StartedAt, FinishedAt,
// FirewallUnchanged and, for a configuration last written by a later
// backup's lock, At and LockNode set in Why; else the change or doubt.
struct FilesState {
  Kind What = Kind::Idle;
  Evidence Why{};
};

// The guest's files against `block`, the guest's block of its newest backup
// `latest`. vzdump copies the firewall file into the archive near the
// block's start, long before its end: a firewall file written at or after
// the second the block began is a change; none at all is no change. The
// configuration is locked from before its copy until the block's end, and
// the lock refuses edits: one written after the block finished is a
// change, except for a VM when the write lies within the guest's block
// of a later vzdump run (that run's own lock write, see FindLockWrite) and
// the configuration still equals the one the backup holds. A file that
// cannot be read, a run's log or the backup's copy that cannot be had, is a
// doubt and sends the guest to the backup. `histories` are those of every
// node, as the task check read them; the files lie below
// rules.ClusterDir, and the backup's copy is asked of rules.StorageNode.
FilesState CheckGuestFiles(pve::Answers& answers,
                           const std::vector<const pve::TaskHistory*>& histories,
                           const pve::GuestStatus& guest, const pve::BackupItem& latest,
                           BlockTimes block, const SkipRules& rules);

// A VM's configuration as vzdump stores it in a backup, for comparing: the
// lines of the main section (up to the first line that begins with "["),
// without those that begin with "lock:", "parent:", "unused<digits>:",
// "#vzdump#" or "#qmdump#" (vzdump's own, which it adds to the copy), each
// right-trimmed, empty ones dropped. Two configurations are the same when
// their cut lines are.
std::vector<std::string> CutVMConfig(std::string_view text);

}  // namespace idlewarden::activity
