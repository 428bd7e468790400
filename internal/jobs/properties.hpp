// The rules by which the property lines of a vzdump section fill the Job
// record, the hypervisor's. A line counts when its key is one of the job's
// keys (compared byte for byte), its value passes the key's check and, for
// a key that is no list, no earlier line of the key counts; of the list key
// exclude-path every valid line counts, in order. Any other line is dropped.
//
// The checks: booleans are "0" or "1" (no value means "1"); vmid and
// exclude are guest lists (see parseIDList); bwlimit is an integer; mode
// is snapshot, suspend or stop; prune-backups is a comma list of
// keep-all=0|1 or keep-last, keep-hourly, keep-daily, keep-weekly,
// keep-monthly, keep-yearly with a count, each option once. Every other
// key takes any value.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

enum class LineVerdict { Counts, UnknownKey, BadValue, Repeated };

// Tells, line by line in file order, which lines of one section count. The
// keys it keeps are views of the caller's text, which must outlive it.
class CountedLines {
 public:
  // Once a line counts, it is remembered as its key's line.
  LineVerdict Judge(std::string_view key, std::string_view value);
  bool Counts(std::string_view key, std::string_view value) { return Judge(key, value) == LineVerdict::Counts; }

 private:
  std::unordered_set<std::string_view> counted;
};

// For a line that counts: appends it to Properties, enters it in
// RawProperties (unless its key is there already, as a list key's may be)
// and, for a key with a typed field, sets that field by the key's rule.
void applyProperty(Job& job, std::string_view key, std::string_view value);

// Only the typed field's part of applyProperty; other keys change nothing.
// The value must pass the key's check.
void setTypedField(Job& job, std::string_view key, std::string_view value);

// The value of a boolean property, nothing when it fails the check.
std::optional<bool> parseBool(std::string_view value);

// One of the fifteen keys that FormatJobsCfg writes from their typed fields;
// every other key (pool and repeat-missed among them) it writes from
// RawProperties.
bool isKnownKey(std::string_view key);

}  // namespace idlewarden::jobs
