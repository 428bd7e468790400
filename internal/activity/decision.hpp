// Package activity: a decision about one guest as a value. Its kind says
// what decided (the one kind that skips is Idle; every other kind backs up)
// and its evidence holds the times, node, task, file and backup it rests
// on. Describe turns it into the German line the log shows; KindName gives
// the kind's stable English name for machine-readable output, KindLabel a
// short German name for tallies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/duration.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::activity {

enum class Kind {
  NoBackup,                // the guest has no backup yet
  VerificationFailed,      // its newest backup failed its verification (VolID)
  VerificationUnclear,     // its verification state is neither ok nor failed (Detail, VolID)
  TooOld,                  // the newest backup is older than max_skip_age (Limit)
  StatusUnreadable,        // the cluster's guest listing failed (Detail)
  NotListed,               // the guest is not in the cluster's listing
  Running,                 // listed, or logged by the backup, as running (Detail: state; Uptime)
  StatusUnclear,           // a state that is neither running nor stopped (Detail)
  Locked,                  // the guest has a lock (Detail)
  HistoryUnreadable,       // the node list or a node's task history failed (Detail)
  NoNodes,                 // the cluster lists no node
  HistoryShort,            // a node's history does not reach back (Node; At: the oldest end of its finished tasks, 0: none)
  Activity,                // a task that may have changed the guest (Detail: type; At; Node)
  BackupTaskMissing,       // no vzdump task in the histories made the backup
  LogUnreadable,           // the backup's vzdump log could not be read (Detail)
  LogNoStatus,             // that log names no state of the guest (Node)
  BlockMissing,            // no block of the guest in those logs made the backup (VolID)
  BlockAmbiguous,          // more than one block may have made it (VolID)
  RanAtBackup,             // that block shows the guest not stopped (Node; Detail: state)
  LogError,                // that block holds an error line, though it finished (Node; Detail: the line)
  LogNoFinish,             // that block shows no end of the guest's backup (Node)
  TypeUnclear,             // a guest type other than qemu and lxc (Detail)
  NodeMissing,             // the listing names no node for the guest
  FirewallUnreadable,      // its firewall file could not be read (Path, Detail)
  FirewallChanged,         // its firewall file was written after the backup (Path, At)
  ConfigUnreadable,        // its configuration file could not be read (Path, Detail)
  ConfigChanged,           // its configuration was written after the backup (Path, At)
  LockLogUnreadable,       // the log of the run that may have written it failed (Path, At, Detail)
  BackupConfigUnreadable,  // the configuration held by the backup could not be had (VolID, Detail)
  ConfigDiffers,           // the configuration differs from the one held by the backup (Path, At)
  Idle,                    // stopped and unchanged since its newest backup: skipped
};

struct Evidence {
  base::Instant LastBackup{};  // the start of the backup compared with; zero: none
  std::string Node{};          // the node of the task, history or vzdump log
  // What was read, or why it could not be: a guest state, lock, type, task
  // type or verification state, or an error text.
  std::string Detail{};
  int64_t At = 0;  // Unix seconds: a task's start, a file's write, a history's oldest task
  std::string Path{};
  std::string VolID{};
  base::Duration Limit{0};
  int64_t Uptime = 0;  // seconds
  // Only for Idle: the size in bytes of the backup compared with, whose
  // volume is VolID.
  int64_t Size = 0;
  // Only for Idle: how many nodes' histories showed no activity, when the
  // guest's block of the backup began and finished, whether its firewall
  // rules are unchanged since that block began, and, when a later backup's
  // lock wrote the configuration last (at At), the node whose vzdump log
  // shows that.
  size_t Histories = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool FirewallUnchanged = false;
  std::string LockNode{};
  // How long the guest's block took in the vzdump log of the backup the
  // decision is about (from "Backup started at" to "Backup finished at"):
  // the newest backup for a decision now, the judged backup for a judgement
  // of the past. 0 when the log was not read or shows no such times.
  int64_t Seconds = 0;
};

struct Decision {
  int64_t VMID = 0;
  Kind What = Kind::NoBackup;
  Evidence Why{};

  bool NeedsBackup() const { return What != Kind::Idle; }
};

// The log's line for the decision (without the "[BACKUP] VMID n: " in front).
std::string Describe(const Decision& decision);

// "no_backup", "running", "activity", ..., "idle".
std::string_view KindName(Kind kind);

// "kein Backup davor", "lief", "Aktivitaet", ..., "inaktiv".
std::string_view KindLabel(Kind kind);

}  // namespace idlewarden::activity
