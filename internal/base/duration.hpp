// Time-span texts. ParseDuration reads an optional sign and one or more
// pieces "<number>[.<fraction>]<unit>" (units ns, us, µs, μs, ms, s, m, h),
// or "0"; the total must fit a signed 64-bit count of nanoseconds.
// FormatDuration prints spans as 1h2m3.5s, 1m0s, 500ms, 1.5µs, 0s.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::base {

std::expected<Duration, Error> ParseDuration(std::string_view text);

std::string FormatDuration(Duration d);

// A whole number of seconds in the same form (0s, 45s, 1m30s, 26h3m4s),
// for any 64-bit count.
std::string FormatSeconds(int64_t seconds);

}  // namespace idlewarden::base
