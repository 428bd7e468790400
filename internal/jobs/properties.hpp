// The rules by which the values of a vzdump section's property lines fill
// the Job record.
#pragma once

#include <string_view>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// Stores the value under the key in RawProperties and, for a known key,
// sets the typed field by that key's rule.
void applyProperty(Job& job, std::string_view key, std::string_view value);

// Only the typed field's part of applyProperty; other keys change nothing.
void setTypedField(Job& job, std::string_view key, std::string_view value);

// One of the fifteen keys that fill a typed field.
bool isKnownKey(std::string_view key);

}  // namespace idlewarden::jobs
