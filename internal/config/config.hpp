// Package config: the settings of one run. Load reads a YAML file onto the
// defaults and validates the result; DefaultConfig gives the defaults alone.
// Load fails with an error naming the path and the first problem; it logs
// nothing. A Config is built once and only start-up's dry-run override
// changes it afterwards.
#pragma once

#include <expected>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::config {

// Which guests of a job are taken: "local_only" or "all" (compared byte for
// byte). A text type of its own so that it cannot be mixed up with others.
struct ClusterMode {
  std::string Value;
  bool operator==(const ClusterMode&) const = default;
};

inline const ClusterMode kLocalOnly{"local_only"};
inline const ClusterMode kAll{"all"};

struct Config {
  bool DryRun = true;
  std::string LogLevel = "info";
  std::string CheckIntervalStr = "60s";
  base::Duration CheckInterval = std::chrono::seconds(60);
  std::string Tag = "#idle-warden";
  config::ClusterMode ClusterMode = kLocalOnly;
  // How old a guest's newest backup may be for the guest to be skipped;
  // 0 sets no limit.
  std::string MaxSkipAgeStr = "0";
  base::Duration MaxSkipAge{0};

  // Validates the record and completes it (CheckInterval and MaxSkipAge
  // from their texts, LogLevel lower-cased, an empty ClusterMode as
  // local_only, Tag trimmed). Returns the first problem found.
  std::expected<void, base::Error> parseAndValidate();
};

Config DefaultConfig();

std::expected<Config, base::Error> Load(const std::string& path);

}  // namespace idlewarden::config
