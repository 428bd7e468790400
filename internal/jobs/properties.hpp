// The rules by which the values of a vzdump section's property lines fill
// the Job record.
#pragma once

#include <string_view>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Appends the line to Properties, stores the value under the key in
// RawProperties and, for a key with a typed field, sets that field by the
// key's rule.
void applyProperty(Job& job, std::string_view key, std::string_view value);

// Only the typed field's part of applyProperty; other keys change nothing.
void setTypedField(Job& job, std::string_view key, std::string_view value);

// One of the fifteen keys that FormatJobsCfg writes from their typed fields;
// every other key (pool among them) it writes from RawProperties.
bool isKnownKey(std::string_view key);

}  // namespace idlewarden::jobs
