// Package pve, inside: reading the fields that a volume ID carries. Numbers
// are decimal with overflow checks; the file name's date and time is local
// and carries over out-of-range fields the way calendar arithmetic does; the
// backup path's time is strict RFC 3339 in UTC. Instants come out in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/time.hpp"

namespace idlewarden::pve {

// Year, month, day, hour, minute and second as decimal digits, taken as local
// time: month 13 is January of the next year, day 0 the last of the month
// before, hour 24 the next day's midnight, and so on.
std::optional<base::Instant> localNameTime(std::string_view year, std::string_view month,
                                           std::string_view day, std::string_view hour,
                                           std::string_view minute, std::string_view second);

// "YYYY-MM-DDTHH:MM:SSZ" with every field in its range; nothing carries over.
std::optional<base::Instant> strictUTCTime(std::string_view text);

}  // namespace idlewarden::pve
