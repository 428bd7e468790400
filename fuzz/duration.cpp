// Durations: every text that ParseDuration accepts, every span, and every
// whole number of seconds print as texts that read back to the same span.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/base/duration.hpp"

namespace base = idlewarden::base;
using idlewarden::fuzz::Require;

namespace {

void requireReadsBack(base::Duration d) {
  auto again = base::ParseDuration(base::FormatDuration(d));
  Require(again.has_value() && *again == d, "a printed span reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto d = base::ParseDuration({reinterpret_cast<const char*>(data), size})) requireReadsBack(*d);
  if (size < sizeof(int64_t)) return 0;

  int64_t count;
  std::memcpy(&count, data, sizeof count);
  requireReadsBack(base::Duration(count));

  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  auto seconds = base::ParseDuration(base::FormatSeconds(count));
  if (count >= -kLimit && count <= kLimit) {
    Require(seconds.has_value() && *seconds == std::chrono::seconds(count), "printed seconds read back");
  }
  return 0;
}
