// Package runner: one vzdump run for a job's selected guests. BuildArgs
// turns the job's options into the argument list; Execute logs it (dry run)
// or runs the tool, streaming every output line into the log, and reports
// the exit. A run is never time-limited and never interrupted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::runner {

class Runner {
 public:
  Runner(std::string vzdumpPath, bool dryRun) : vzdumpPath(std::move(vzdumpPath)), dryRun(dryRun) {}

  std::expected<void, base::Error> Execute(const jobs::Job& job, const std::vector<int64_t>& vmids);

 private:
  std::string vzdumpPath;
  bool dryRun;
};

Runner NewRunner(std::string vzdumpPath, bool dryRun);

std::vector<std::string> BuildArgs(const jobs::Job& job, const std::vector<int64_t>& vmids);

}  // namespace idlewarden::runner
