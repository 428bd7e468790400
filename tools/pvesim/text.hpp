// Small text helpers shared by the two roles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace idlewarden::pvesim {

// A whole decimal integer with an optional leading "-"; nothing else.
std::optional<int64_t> ParseInt(std::string_view text);

// The words joined by single blanks, or by `separator`.
std::string Join(std::span<const std::string> words, std::string_view separator = " ");

}  // namespace idlewarden::pvesim
