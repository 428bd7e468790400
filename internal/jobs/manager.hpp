// Package jobs, the takeover: the Manager reads the job file at every pass,
// picks the vzdump jobs whose comment carries the tag and switches those still
// enabled for the hypervisor's scheduler off by replacing the job file
// (never in dry-run mode). Only the enabled lines of the jobs taken over
// change; every other byte of the file is kept. The file is replaced
// atomically and not at all when another writer changed it meanwhile.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

class Manager {
 public:
  Manager(std::string jobsFilePath, std::string tag, bool dryRun);

  // The managed jobs in file order, as read (before any switch-off).
  std::expected<std::vector<Job>, base::Error> LoadManagedJobs();

  // Test seam: runs after the temporary file is written and before the job
  // file is read again and replaced, so that a test can act as another
  // writer or make the rename fail.
  void SetBeforeReplaceHookForTesting(std::function<void()> hook);

 private:
  // Replaces the job file with `newText`, unless its content is no longer
  // `readText`, the text this pass read.
  std::expected<void, base::Error> writeJobsCfg(std::string_view readText, std::string_view newText);

  std::string jobsFilePath;
  std::string tag;
  bool dryRun;
  std::function<void()> beforeReplace;
};

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun);

}  // namespace idlewarden::jobs
