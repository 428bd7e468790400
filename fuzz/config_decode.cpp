// The configuration text as Load reads it: decoded onto the defaults, then
// validated. A record that passed validation passes it again unchanged, so
// completing it (lower-cased level, trimmed tag, ...) is done once for all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/config/config.hpp"
#include "internal/config/yaml_decode.hpp"

namespace {

using idlewarden::config::Config;

bool same(const Config& a, const Config& b) {
  return a.DryRun == b.DryRun && a.LogLevel == b.LogLevel && a.CheckIntervalStr == b.CheckIntervalStr &&
         a.CheckInterval == b.CheckInterval && a.Tag == b.Tag && a.ClusterMode == b.ClusterMode &&
         a.MaxSkipAgeStr == b.MaxSkipAgeStr && a.MaxSkipAge == b.MaxSkipAge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg = idlewarden::config::DefaultConfig();
  if (!idlewarden::config::decodeYaml({reinterpret_cast<const char*>(data), size}, cfg)) return 0;
  if (!cfg.parseAndValidate()) return 0;

  idlewarden::fuzz::Require(cfg.CheckInterval.count() > 0, "a valid check interval is positive");
  idlewarden::fuzz::Require(cfg.MaxSkipAge.count() >= 0, "a valid maximum skip age is not negative");
  Config again = cfg;
  idlewarden::fuzz::Require(again.parseAndValidate().has_value() && same(again, cfg),
                            "a validated configuration stays valid and unchanged");
  return 0;
}
