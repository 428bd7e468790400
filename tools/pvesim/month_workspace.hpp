// The directory a month runs in, and the programs run against its cluster.
//
//   <dir>/state.json               the cluster (PVESIM_STATE)
//   <dir>/calls                    one line per pvesim run (PVESIM_CALLS)
//   <dir>/bin/pvesh, bin/vzdump    links to pvesim, first on PATH
//   <dir>/jobs.cfg, config.yaml    the job file and the service's configuration
//   <dir>/nodes/..., firewall/...  the guests' files (PVESIM_ETC is <dir>)
//
// A program runs with this process's environment plus PATH, PVESIM_STATE,
// PVESIM_CALLS, PVESIM_ETC, TZ=UTC and PVESIM_NOW (the simulated moment of
// the run), with standard input from /dev/null, its standard error into
// <dir>/<name>.log and its standard output into <dir>/<name>.out, and is
// waited for. The month keeps its cluster in a JSON document in memory and
// writes it to the state file before each run and reads it back after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/json.hpp"
#include "tools/pvesim/program.hpp"

namespace idlewarden::pvesim {

class Workspace {
 public:
  // `dir` exists and is empty; `pvesim` is an absolute path.
  Workspace(std::string dir, std::string pvesim);

  // Makes the links, writes the job file and the configuration, and starts
  // an empty calls file.
  std::expected<void, std::string> Prepare(const std::string& jobsFile, const std::string& config) const;

  // A file of the directory.
  std::string Path(const std::string& name) const;

  // Runs `argv` at the simulated moment `at` (see above). Fails only when it
  // could not be started.
  std::expected<ProgramRun, std::string> Run(const std::vector<std::string>& argv, int64_t at,
                                             const std::string& name) const;

  // Writes `doc` to the state file.
  std::expected<void, std::string> Save(const Json& doc) const;

  // Writes `doc` to the state file, runs `argv` at `at` and reads the state
  // back into `doc`: for a program that changes the cluster. Fails, leaving
  // `doc` as it was, when the program does not exit with status 0.
  std::expected<ProgramRun, std::string> RunOnCluster(const std::vector<std::string>& argv, int64_t at,
                                                      const std::string& name, Json& doc) const;

  // The hypervisor running vzdump, as one of its jobs does, over `vmids` to
  // `storage` in mode snapshot at `at` (vzdump's log is <dir>/<name>.*).
  std::expected<void, std::string> Vzdump(const std::vector<int64_t>& vmids, const std::string& storage,
                                          int64_t at, const std::string& name, Json& doc) const;

  // Carries out changes of the guests' files.
  std::expected<void, std::string> Apply(const FileChanges& changes) const;

  // How many pvesh runs the calls file holds so far.
  int64_t PveshRuns() const;

 private:
  std::string dir;
  std::string pvesim;
};

}  // namespace idlewarden::pvesim
