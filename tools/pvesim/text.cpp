/*
 * Parses whole decimal integers strictly with std::from_chars and joins strings with a separator.
 */
#include "tools/pvesim/text.hpp"

#include <charconv>

namespace idlewarden::pvesim {

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts a leading '-' but no '+' or blanks. Trailing text makes stop differ from
  // end, and out-of-range input sets ec, so both give nullopt.
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string Join(std::span<const std::string> words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // The separator goes only between words, so an empty span gives "".
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

}  // namespace idlewarden::pvesim
