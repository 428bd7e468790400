#include "internal/jobs/parser.hpp"

#include "internal/jobs/scan.hpp"

namespace idlewarden::jobs {

std::expected<std::vector<Job>, base::Error> ParseJobsCfg(std::string_view data) {
  auto sections = scanJobsCfg(data);
  if (!sections) return std::unexpected(sections.error());
  std::vector<Job> jobs;
  jobs.reserve(sections->size());
  for (auto& s : *sections) jobs.push_back(std::move(s.job));
  return jobs;
}

}  // namespace idlewarden::jobs
