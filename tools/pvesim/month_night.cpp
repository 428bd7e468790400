#include "tools/pvesim/month_night.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "tools/pvesim/month_jobs.hpp"

namespace idlewarden::pvesim {

namespace {

// The other nodes run the service live too, as a finished roll-out has
// it: each says so in its status beside the job file, by the real clock
// that the pass judges it by, so that this node's pass runs the tagged jobs.
void othersAlive(const Workspace& workspace, const Json& doc) {
  for (const Json& n : doc.value("nodes", Json::array())) {
    const std::string node = n.get<std::string>();
    if (node == "@local") continue;
    std::filesystem::create_directories(workspace.Path("nodes/" + node));
    const Json status = {{"node", node},   {"version", "0.2.0"},      {"time", std::time(nullptr)},
                         {"dry_run", false}, {"tag", "#idle-warden"}, {"check_interval", 60}};
    std::ofstream(workspace.Path("nodes/" + node + "/idlewarden.json")) << status.dump() << "\n";
  }
}

}  // namespace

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
  othersAlive(workspace, doc);
  std::vector<std::string> argv = {idlewarden,    "--once",      "--json",
                                   "--config",    workspace.Path("config.yaml"),
                                   "--jobs-file", workspace.Path("jobs.cfg"),
                                   "--vzdump",    workspace.Path("bin/vzdump"),
                                   // Notifications are not the month's subject: a
                                   // quiet night's send goes nowhere.
                                   "--perl",      "/bin/true",
                                   "--sendmail",  "/bin/true",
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
