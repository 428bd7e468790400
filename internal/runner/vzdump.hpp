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

// The VMIDs as one argument; then storage, mode, bwlimit (above 0), compress,
// notes-template, prune-backups, mailnotification and mailto from their
// typed fields when set; then every other vzdump option of the job's
// property lines in file order, each as "--key" and its value. Job-only
// keys (schedule, enabled, comment, repeat-missed) and the guest selection
// (vmid, all, exclude, pool, node) are never passed.
std::vector<std::string> BuildArgs(const jobs::Job& job, const std::vector<int64_t>& vmids);

}  // namespace idlewarden::runner
