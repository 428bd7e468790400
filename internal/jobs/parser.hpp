// Package jobs, the job file: the Job record (one "vzdump" section of
// jobs.cfg), the reader ParseJobsCfg and the writer FormatJobsCfg, and the
// guest-list helpers. The reader reads a job as the hypervisor does: a
// section ends at its first empty line, comment lines are skipped anywhere,
// and of a key given twice the first valid line counts (every line of an
// array key such as exclude-path). Anything that fits no form is skipped
// silently; reading itself never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace idlewarden::jobs {

struct Job {
  std::string ID;
  std::string Schedule;
  std::string Storage;
  std::vector<int64_t> VMIDs;
  bool All = false;
  std::vector<int64_t> Exclude;
  std::string Mode;
  int64_t BWLimit = 0;
  std::string Compress;
  std::string NotesTemplate;
  std::string PruneBackups;
  std::string MailNotification;
  std::string MailTo;
  std::string Comment;
  bool Enabled = true;
  bool RepeatMissed = false;
  std::string Node;
  std::string Pool;
  // The value of each key whose line counts, typed or not; of an array key,
  // its first line's.
  std::map<std::string, std::string> RawProperties;
  // The property lines that count, in file order: the options a job passes
  // on (every line of an array key such as exclude-path among them).
  std::vector<std::pair<std::string, std::string>> Properties;

  // True when Comment carries the tag (case-insensitive substring test,
  // with or without the tag's leading "#").
  bool HasIdleWardenTag(std::string_view tag) const;

  bool operator==(const Job&) const = default;
};

// The vzdump jobs of the text, in file order. Never fails.
std::expected<std::vector<Job>, base::Error> ParseJobsCfg(std::string_view data);

std::string FormatJobsCfg(const std::vector<Job>& jobs);

std::vector<int64_t> parseIDList(std::string_view text);
std::string formatIDList(const std::vector<int64_t>& ids);

}  // namespace idlewarden::jobs
