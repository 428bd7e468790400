// Package jobs, the job file: the Job record (one "vzdump" section of
// jobs.cfg), the reader ParseJobsCfg and the writer FormatJobsCfg, and the
// guest-list helpers. The reader reads the file exactly as the hypervisor
// does (see scan.hpp for its lines and sections, properties.hpp for its
// keys and values): of sections that share an ID the last counts; of a key
// given twice the first line whose value passes the key's check (every
// line of a list key such as exclude-path); a line that the hypervisor
// drops is left out of the record and named among its Flaws, as is a
// reason for which the hypervisor would refuse the job. Reading never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/flaw.hpp"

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
  // its first line's. A boolean written without a value is "".
  std::map<std::string, std::string> RawProperties;
  // The property lines that count, in file order: the options a job passes
  // on (every line of an array key such as exclude-path among them).
  std::vector<std::pair<std::string, std::string>> Properties;
  // Why the hypervisor reads the job otherwise than its lines say, or would
  // refuse it; empty for a job the service may take over.
  std::vector<Flaw> Flaws;

  // True when Comment carries the tag (case-insensitive substring test,
  // with or without the tag's leading "#").
  bool HasIdleWardenTag(std::string_view tag) const;

  bool operator==(const Job&) const = default;
};

// The vzdump jobs the hypervisor reads from the text, in file order (a job
// whose ID stands twice at the place of its last section). Never fails.
std::expected<std::vector<Job>, base::Error> ParseJobsCfg(std::string_view data);

std::string FormatJobsCfg(const std::vector<Job>& jobs);

// A guest list as the hypervisor reads one: entries cut at ",", ";" and
// runs of white space, each a guest ID (100 to 999999999, no leading zero).
// Nothing when an entry is no guest ID or there is no entry.
std::optional<std::vector<int64_t>> parseIDList(std::string_view text);
std::string formatIDList(const std::vector<int64_t>& ids);

}  // namespace idlewarden::jobs
