/*
 * Strips one sign, reads the magnitude as unsigned with from_chars, then checks it against the
 * signed range.
 */
#include "internal/base/integer.hpp"

#include <charconv>
#include <limits>

namespace idlewarden::base {

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // Unsigned reading rejects a second sign; the magnitude is checked below.
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, magnitude);
  // text.empty() catches a lone sign such as "+". A stop before the end catches trailing text such
  // as "12a".
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // A negative value may be one larger: 9223372036854775808 is allowed only as INT64_MIN.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // 0 - magnitude wraps in unsigned arithmetic. For 2^63, converting the result gives INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace idlewarden::base
