/*
 * Turns a configuration file into a validated Config in three steps: read the text, decode the
 * YAML onto the defaults, then check and complete the record. A failure at any step comes back
 * wrapped with the file's path and keeps that step's error as its cause, so the message shows
 * whether reading, the YAML or a value failed.
 */
#include "internal/config/config.hpp"

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/config/yaml_decode.hpp"

namespace idlewarden::config {

Config DefaultConfig() { return Config{}; }

std::expected<Config, base::Error> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    return std::unexpected(base::Wrapf(text.error(), "konfiguration konnte nicht gelesen werden ({}): {}",
                                       path, text.error()));
  }
  Config cfg = DefaultConfig();
  if (auto r = decodeYaml(*text, cfg); !r) {
    return std::unexpected(base::Wrapf(r.error(), "ungueltiges YAML in {}: {}", path, r.error()));
  }
  if (auto r = cfg.parseAndValidate(); !r) {
    return std::unexpected(base::Wrapf(r.error(), "ungueltige Konfiguration in {}: {}", path, r.error()));
  }
  return cfg;
}

// Checks run in a fixed order (check_interval, max_skip_age, log_level, cluster_mode, tag),
// whatever order the file used, and stop at the first problem.
std::expected<void, base::Error> Config::parseAndValidate() {
  // An empty text leaves CheckInterval as it was, 60s by default; zero or a negative duration is
  // refused.
  if (!CheckIntervalStr.empty()) {
    auto d = base::ParseDuration(CheckIntervalStr);
    if (!d) {
      return std::unexpected(
          base::Wrapf(d.error(), "ungueltiges check_interval '{}': {}", CheckIntervalStr, d.error()));
    }
    if (d->count() <= 0) {
      return std::unexpected(base::Errorf("check_interval muss groesser als 0 sein (ist: {})", CheckIntervalStr));
    }
    CheckInterval = *d;
  }

  if (!MaxSkipAgeStr.empty()) {
    auto d = base::ParseDuration(MaxSkipAgeStr);
    if (!d) {
      return std::unexpected(
          base::Wrapf(d.error(), "ungueltiges max_skip_age '{}': {}", MaxSkipAgeStr, d.error()));
    }
    // Zero is allowed here, since 0 sets no limit.
    if (d->count() < 0) {
      return std::unexpected(base::Errorf("max_skip_age darf nicht negativ sein (ist: {})", MaxSkipAgeStr));
    }
    MaxSkipAge = *d;
  }

  // The error quotes the text as written, such as 'Verbose', but the stored level is lower-cased.
  std::string level = base::ToLower(LogLevel);
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return std::unexpected(
        base::Errorf("ungueltiges log_level '{}' (erlaubt: debug, info, warn, error)", LogLevel));
  }
  LogLevel = level;

  if (ClusterMode.Value.empty()) ClusterMode = kLocalOnly;
  if (ClusterMode != kLocalOnly && ClusterMode != kAll) {
    return std::unexpected(
        base::Errorf("ungueltiges cluster_mode '{}' (erlaubt: local_only, all)", ClusterMode.Value));
  }

  Tag = std::string(base::TrimSpace(Tag));
  if (Tag.empty()) return std::unexpected(base::Error("tag darf nicht leer sein"));
  return {};
}

}  // namespace idlewarden::config
