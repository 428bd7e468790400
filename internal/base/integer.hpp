// Signed decimal integers as the service's texts write them: an optional
// "+" or "-", one or more digits 0-9 (leading zeros allowed) and nothing
// else, within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace idlewarden::base {

std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace idlewarden::base
