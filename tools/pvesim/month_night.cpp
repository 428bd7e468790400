#include "tools/pvesim/month_night.hpp"

#include <fmt/format.h>

#include "tools/pvesim/month_jobs.hpp"

namespace idlewarden::pvesim {

std::expected<std::vector<Decision>, std::string> ReadDecisions(std::string_view output) {
  Json doc = Json::parse(output, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("its standard output is no JSON document");
  std::vector<Decision> decisions;
  try {
    for (const Json& job : doc.at("jobs")) {
      const std::string id = job.at("id").get<std::string>();
      for (const Json& d : job.at("decisions")) {
        decisions.push_back({.Job = id,
                             .VMID = d.at("vmid").get<int64_t>(),
                             .Backup = d.at("backup").get<bool>(),
                             .Kind = d.at("kind").get<std::string>()});
      }
    }
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("its decisions cannot be read: {}", e.what()));
  }
  return decisions;
}

ServiceNights::ServiceNights(const Workspace& workspace, std::string idlewarden, std::ostream* decisions)
    : workspace(workspace), idlewarden(std::move(idlewarden)), decisions(decisions) {}

std::expected<void, std::string> ServiceNights::Night(int index, int64_t at, Json& doc,
                                                     const Meanwhile& meanwhile) {
  Json before = doc;
  for (const MonthJob& job : MonthJobs()) baseline += static_cast<int64_t>(JobGuestsHere(job, before).size());
  std::vector<std::string> argv = {idlewarden,    "--once",      "--json",
                                   "--config",    workspace.Path("config.yaml"),
                                   "--jobs-file", workspace.Path("jobs.cfg"),
                                   "--vzdump",    workspace.Path("bin/vzdump"),
                                   "--run-dir",   workspace.Path("run"),
                                   "--state-dir", workspace.Path("state")};
  auto run = workspace.RunOnCluster(argv, at, "night", doc);
  if (!run) return std::unexpected(fmt::format("night {}: {}", index, run.error()));
  auto read = ReadDecisions(run->Output);
  if (!read) return std::unexpected(fmt::format("night {}: idlewarden's pass: {}", index, read.error()));
  for (const Decision& d : *read) {
    const MonthJob* job = MonthJobNamed(d.Job);
    if (job == nullptr) {
      return std::unexpected(fmt::format("night {}: a decision of an unknown job '{}'", index, d.Job));
    }
    if (decisions != nullptr) {
      *decisions << fmt::format("night {} {} VMID {} {} {}\n", index, d.Job, d.VMID, d.Backup ? "BACKUP" : "SKIP",
                                d.Kind);
    }
    if (d.Backup) {
      ++backups;
    } else if (auto why = UnsafeBecause(before, *job, d.VMID)) {
      ++unsafe;
      fmt::print("UNSAFE SKIP night {} ({}), job {}, VMID {}: {}\n", index, Utc(at), d.Job, d.VMID, *why);
    }
  }
  if (auto done = meanwhile(doc); !done) return std::unexpected(fmt::format("night {}: {}", index, done.error()));
  return {};
}

std::expected<void, std::string> ServiceNights::Untagged(const MonthJob& job, int index, int64_t at, Json& doc) {
  if (auto run = workspace.Vzdump(JobGuestsHere(job, doc), job.Storage, at, job.ID, doc); !run) {
    return std::unexpected(fmt::format("night {}, job {}: {}", index, job.ID, run.error()));
  }
  return {};
}

int ServiceNights::Close(int days, size_t guests) const {
  double avoided =
      baseline == 0 ? 0.0 : 100.0 * static_cast<double>(baseline - backups) / static_cast<double>(baseline);
  fmt::print("{} days, {} guests: {:.1f}% guest-backups avoided, {} unsafe skip{}, {} pvesh runs\n", days, guests,
             avoided, unsafe, unsafe == 1 ? "" : "s", Grouped(workspace.PveshRuns()));
  return unsafe == 0 ? 0 : 1;
}

}  // namespace idlewarden::pvesim
