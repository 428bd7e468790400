/*
 * Gives each test a temporary directory where the built simulator is reachable through links named
 * pvesh and vzdump, plus an environment that points it at a state file, a call log and a fixed
 * clock. A test writes the state with WriteState, runs a role with Run, reads the output with
 * Answer, and inspects ReadState and Calls afterwards. SetUp must run first, since it fills local,
 * statePath and Env, which every other method uses.
 */
#include "tools/pvesim/sim_fixture.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/program.hpp"

namespace idlewarden::pvesim {

void SimTest::SetUp() {
  local = LocalNodeName();
  statePath = dir + "/state.json";
  std::filesystem::create_directory(dir + "/bin");
  // Exec passes the link's path as argv[0], so each link runs the same binary under its role's
  // name.
  std::filesystem::create_symlink(PVESIM_PATH, dir + "/bin/pvesh");
  std::filesystem::create_symlink(PVESIM_PATH, dir + "/bin/vzdump");
  // PVESIM_CALLS names the file that Calls reads back, and TZ=UTC keeps local-time formatting
  // independent of the machine.
  Env = {
      {"PVESIM_STATE", statePath},
      {"PVESIM_CALLS", dir + "/calls"},
      {"PVESIM_NOW", std::to_string(kNow)},
      {"TZ", "UTC"},
  };
}

// Writes the document indented by two spaces and replaces any earlier state file.
void SimTest::WriteState(const Json& state) const { std::ofstream(statePath) << state.dump(2); }

std::string SimTest::ReadStateText() const { return ReadWholeFile(statePath); }

Json SimTest::ReadState() const { return Json::parse(ReadStateText()); }

std::vector<std::string> SimTest::ContentQuery(const std::string& storage) const {
  return {"get", fmt::format("/nodes/{}/storage/{}/content", local, storage), "--content", "backup",
          "--output-format", "json"};
}

std::vector<std::string> SimTest::TasksQuery(const std::string& node, int64_t since) {
  return {"get", fmt::format("/nodes/{}/tasks", node), "--since", std::to_string(since),
          "--output-format", "json"};
}

RunResult SimTest::Run(const std::string& role, const std::vector<std::string>& args) const {
  return Exec(dir + "/bin/" + role, args);
}

RunResult SimTest::Exec(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The program's standard output and error are captured through files in the test directory.
  auto run = RunProgram(argv, Env, dir + "/stdout", dir + "/stderr");
  // If the program cannot be run, the test fails without aborting and gets a default RunResult:
  // Status -1 and empty outputs.
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  return {run->Status, run->Output, run->Log};
}

// Both expectations are non-fatal, so parsing still happens. Empty or invalid output then throws
// from Json::parse.
Json SimTest::Answer(const RunResult& run) const {
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  return Json::parse(run.Out);
}

std::string SimTest::ReadFile(const std::string& path) { return ReadWholeFile(path); }

int64_t SimTest::ModifiedAt(const std::string& path) {
  struct stat st {};
  // Returns -1 when stat fails for any reason, not only when the file is missing.
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

std::vector<std::string> SimTest::Calls() const {
  std::vector<std::string> lines;
  // A missing calls file reads as empty text and so gives an empty list.
  std::istringstream in(ReadWholeFile(dir + "/calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace idlewarden::pvesim
