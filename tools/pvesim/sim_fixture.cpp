#include "tools/pvesim/sim_fixture.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/pvesim/environment.hpp"

namespace idlewarden::pvesim {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void SimTest::SetUp() {
  local = LocalNodeName();
  statePath = dir + "/state.json";
  std::filesystem::create_directory(dir + "/bin");
  std::filesystem::create_symlink(PVESIM_PATH, dir + "/bin/pvesh");
  std::filesystem::create_symlink(PVESIM_PATH, dir + "/bin/vzdump");
  Env = {
      {"PVESIM_STATE", statePath},
      {"PVESIM_CALLS", dir + "/calls"},
      {"PVESIM_NOW", std::to_string(kNow)},
      {"TZ", "UTC"},
  };
}

void SimTest::WriteState(const Json& state) const { std::ofstream(statePath) << state.dump(2); }

std::string SimTest::ReadStateText() const { return readFile(statePath); }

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
  std::vector<std::string> envText;
  for (const auto& [key, value] : Env) envText.push_back(key + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string outPath = dir + "/stdout";
  std::string errPath = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.Status = WEXITSTATUS(status);
  result.Out = readFile(outPath);
  result.Err = readFile(errPath);
  return result;
}

Json SimTest::Answer(const RunResult& run) const {
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  return Json::parse(run.Out);
}

std::string SimTest::ReadFile(const std::string& path) { return readFile(path); }

int64_t SimTest::ModifiedAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

std::vector<std::string> SimTest::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir + "/calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace idlewarden::pvesim
