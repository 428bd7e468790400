// Package jobs, the takeover: the Manager reads the job file at every pass,
// picks the vzdump jobs whose comment carries the tag and switches those still
// enabled for the hypervisor's scheduler off by replacing the job file
// (never in dry-run mode). Only the enabled lines of the jobs taken over
// change; every other byte of the file is kept. The file is replaced
// atomically and not at all when another writer changed it meanwhile.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

class Manager {
 public:
  Manager(std::string jobsFilePath, std::string tag, bool dryRun);

  // The managed jobs in file order, as read (before any switch-off).
  std::expected<std::vector<Job>, base::Error> LoadManagedJobs();

 private:
  std::string jobsFilePath;
  std::string tag;
  bool dryRun;
};

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun);

}  // namespace idlewarden::jobs
