// The rules by which the property lines of a vzdump section fill the Job
// record, the hypervisor's: of an array key (exclude-path) every line
// counts, in order; of any other key only the first line whose value passes
// the key's check, so that a later line of the key, or one whose value fails,
// is ignored as if it were not there. Only the booleans enabled, all and
// repeat-missed have a check: 1, on, yes, true or 0, off, no, false, in any
// case.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Tells, line by line in file order, which lines of one section count. The
// keys it keeps are views of the caller's text, which must outlive it.
class CountedLines {
 public:
  // True when the line counts; it is then remembered as its key's line.
  bool Counts(std::string_view key, std::string_view value);

 private:
  std::unordered_set<std::string_view> counted;
};

// For a line that counts: appends it to Properties, enters it in
// RawProperties (unless its key is there already, as an array key's may be)
// and, for a key with a typed field, sets that field by the key's rule.
void applyProperty(Job& job, std::string_view key, std::string_view value);

// Only the typed field's part of applyProperty; other keys change nothing.
void setTypedField(Job& job, std::string_view key, std::string_view value);

// The value of a boolean property, nothing when it fails the check.
std::optional<bool> parseBool(std::string_view value);

// One of the fifteen keys that FormatJobsCfg writes from their typed fields;
// every other key (pool and repeat-missed among them) it writes from
// RawProperties.
bool isKnownKey(std::string_view key);

}  // namespace idlewarden::jobs
