/*
 * Builds one Job from each section that scanJobsCfg yields, keeping their order; no path returns
 * an error.
 */
#include "internal/jobs/parser.hpp"

#include "internal/jobs/scan.hpp"

namespace idlewarden::jobs {

std::expected<std::vector<Job>, base::Error> ParseJobsCfg(std::string_view data) {
  std::vector<Job> jobs;
  for (const ScannedSection& s : scanJobsCfg(data)) jobs.push_back(buildJob(s));
  return jobs;
}

}  // namespace idlewarden::jobs
