/*
 * Gives idlewarden and the simulator a directory to run against a saved cluster. Prepare links
 * bin/pvesh and bin/vzdump to the simulator, and writes the jobs file, the config and an empty
 * calls file. Run starts a program with bin first on PATH and with environment variables pointing
 * the simulator at the state file, the calls file, a fixed clock and the directory. RunOnCluster
 * saves the document, runs the program and loads back the state it left. Prepare must come before
 * any run.
 */
#include "tools/pvesim/month_workspace.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/state.hpp"
#include "tools/pvesim/text.hpp"

extern char** environ;

namespace idlewarden::pvesim {

Workspace::Workspace(std::string dir, std::string pvesim) : dir(std::move(dir)), pvesim(std::move(pvesim)) {}

std::string Workspace::Path(const std::string& name) const { return dir + "/" + name; }

std::expected<void, std::string> Workspace::Prepare(const std::string& jobsFile, const std::string& config) const {
  std::error_code ec;
  std::filesystem::create_directory(Path("bin"), ec);
  // Each step runs only if the ones before succeeded. create_symlink fails when the link already
  // exists, so a directory that was prepared before makes Prepare fail.
  if (!ec) std::filesystem::create_symlink(pvesim, Path("bin/pvesh"), ec);
  if (!ec) std::filesystem::create_symlink(pvesim, Path("bin/vzdump"), ec);
  if (ec) return std::unexpected(fmt::format("cannot prepare {}: {}", dir, ec.message()));
  std::ofstream(Path("jobs.cfg")) << jobsFile;
  std::ofstream(Path("config.yaml")) << config;
  // Creates or empties the calls file, so PveshRuns starts from zero.
  std::ofstream(Path("calls"));
  return {};
}

std::expected<ProgramRun, std::string> Workspace::Run(const std::vector<std::string>& argv, int64_t at,
                                                      const std::string& name) const {
  std::map<std::string, std::string> env;
  // Starts from a copy of this process's environment; entries without '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // bin comes first, so the names pvesh and vzdump resolve to the simulator's links.
  env["PATH"] = Path("bin") + ":" + env["PATH"];
  env["PVESIM_STATE"] = Path("state.json");
  env["PVESIM_CALLS"] = Path("calls");
  // The program's clock is fixed at `at`, and TZ=UTC keeps local times equal to UTC.
  env["PVESIM_NOW"] = std::to_string(at);
  env["PVESIM_ETC"] = dir;
  env["TZ"] = "UTC";
  // Output and log go to <name>.out and <name>.log, so a later run with the same name overwrites
  // them.
  return RunProgram(argv, env, Path(name + ".out"), Path(name + ".log"));
}

std::expected<void, std::string> Workspace::Save(const Json& doc) const {
  return SaveDocument(Path("state.json"), doc);
}

std::expected<ProgramRun, std::string> Workspace::RunOnCluster(const std::vector<std::string>& argv, int64_t at,
                                                               const std::string& name, Json& doc) const {
  if (auto saved = Save(doc); !saved) return std::unexpected(saved.error());
  auto run = Run(argv, at, name);
  if (!run) return run;
  if (run->Status != 0) {
    // A failing status is reported with the program's output and log together.
    return std::unexpected(fmt::format("{} ended with status {}:\n{}{}", argv[0], run->Status, run->Output, run->Log));
  }
  auto after = LoadDocument(Path("state.json"));
  if (!after) return std::unexpected(after.error());
  // doc is replaced only after a successful run and reload; on any failure it keeps what it held
  // before.
  doc = std::move(*after);
  return run;
}

std::expected<void, std::string> Workspace::Vzdump(const std::vector<int64_t>& vmids, const std::string& storage,
                                                   int64_t at, const std::string& name, Json& doc) const {
  std::vector<std::string> list;
  for (int64_t vmid : vmids) list.push_back(std::to_string(vmid));
  // Guests are joined with commas, e.g. {110, 112} becomes "110,112"; `name` names the run's
  // output and log files.
  auto run = RunOnCluster({pvesim, "vzdump", Join(list, ","), "--storage", storage, "--mode", "snapshot"}, at, name,
                          doc);
  if (!run) return std::unexpected(fmt::format("vzdump to {} at {}: {}", storage, at, run.error()));
  return {};
}

std::expected<void, std::string> Workspace::Apply(const FileChanges& changes) const {
  return ApplyFileChanges(changes, dir, LocalNodeName());
}

int64_t Workspace::PveshRuns() const {
  std::ifstream in(Path("calls"));
  int64_t count = 0;
  // Only lines starting with "pvesh " count, so vzdump and other recorded calls do not.
  for (std::string line; std::getline(in, line);) count += line.starts_with("pvesh ") ? 1 : 0;
  return count;
}

}  // namespace idlewarden::pvesim
