// Package daemon, the report: what the service would have saved on this
// node, judged from the cluster's own history. For every vzdump job of the
// job file that runs here, tagged or not, each backup that the job's storage
// holds from the report's days is judged against the guest's backup before
// it on that storage (see activity::JudgeBackup), oldest first, for the
// guests the job selects here. It changes nothing and takes no lock; it
// asks the node-wide questions once (guests, nodes, each node's task
// history, each storage's listing) and reads each vzdump run's log once.
//
// Kept apart from the judgement: backups whose evidence does not reach back
// (a task history too short or unreadable, a vzdump task, its log or the
// block that made the backup not found) are not judged and so never counted
// as skippable. Past writes of the
// guests' configuration and firewall files cannot be seen at all.
//
// The formats: FormatReport gives German text for an administrator,
// FormatReportJSON one JSON document with stable English field names (see
// the manual page), FormatPassJSON the decisions of a single pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/time.hpp"
#include "internal/daemon/daemon.hpp"

namespace idlewarden::daemon {

// One backup of a guest and its judgement.
struct JudgedBackup {
  std::string VolID{};
  base::Instant At{};  // when it began
  int64_t Size = 0;
  activity::Decision Judgement{};  // Idle: it could have been skipped
};

struct GuestSavings {
  int64_t VMID = 0;
  int64_t Backups = 0;
  int64_t Skippable = 0;
  int64_t SkippableBytes = 0;
  // The time the backups took by their blocks in the vzdump logs, of all
  // and of those that could have been skipped; a backup whose log was not
  // read adds nothing.
  int64_t Seconds = 0;
  int64_t SkippableSeconds = 0;
  // How many backups that would still have been made each kind decided.
  std::map<activity::Kind, int64_t> Reasons{};
  std::vector<JudgedBackup> Items{};  // oldest first
};

struct JobSavings {
  std::string ID{};
  std::string Storage{};
  std::string Schedule{};
  int64_t Backups = 0;
  int64_t Skippable = 0;
  int64_t Bytes = 0;
  int64_t SkippableBytes = 0;
  int64_t Seconds = 0;
  int64_t SkippableSeconds = 0;
  // The storage is a backup server: a skipped backup saves reading the
  // guest's disks, not the bytes, which the server deduplicates.
  bool BackupServer = false;
  // Backups whose previous backup began before this were not judged: the
  // task histories do not reach back further (the report's end when a
  // history could not be read at all).
  base::Instant JudgedFrom{};
  // Why the job's guests or its storage's backups could not be had; empty
  // when they could.
  std::string Error{};
  std::vector<GuestSavings> Guests{};
};

struct Savings {
  std::string Node{};
  base::Instant From{};
  base::Instant To{};
  int Days = 0;
  std::vector<JobSavings> Jobs{};
};

std::string FormatReport(const Savings& savings);
std::string FormatReportJSON(const Savings& savings);
// The decisions of a single pass on `node` that began at `at`.
std::string FormatPassJSON(const std::string& node, bool dryRun, const base::Instant& at,
                           const std::vector<JobOutcome>& outcomes);

}  // namespace idlewarden::daemon
