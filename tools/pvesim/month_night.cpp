#include "tools/pvesim/month_night.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

constexpr std::string_view kBackup = "[BACKUP] VMID ";
constexpr std::string_view kSkip = "[SKIP]   VMID ";
constexpr std::string_view kJob = "Verarbeite Job '";

// "123: why" after a marker.
std::optional<Decision> readDecision(std::string_view rest, bool backup) {
  size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> vmid = ParseInt(rest.substr(0, colon));
  if (!vmid) return std::nullopt;
  return Decision{.Job = "", .VMID = *vmid, .Backup = backup, .Reason = std::string(rest.substr(colon + 2))};
}

}  // namespace

std::vector<Decision> ReadDecisions(const std::string& log) {
  std::vector<Decision> decisions;
  std::string job;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (size_t at = line.find(kJob); at != std::string::npos) {
      size_t start = at + kJob.size();
      job = line.substr(start, line.find('\'', start) - start);
      continue;
    }
    for (auto [marker, backup] : {std::pair{kBackup, true}, {kSkip, false}}) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      if (auto decision = readDecision(std::string_view(line).substr(at + marker.size()), backup)) {
        decision->Job = job;
        decisions.push_back(*decision);
      }
    }
  }
  return decisions;
}

std::expected<NightRun, std::string> RunNight(const std::vector<std::string>& argv,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& logPath) {
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  NightRun run;
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  std::ifstream in(logPath, std::ios::binary);
  run.Log.assign(std::istreambuf_iterator<char>(in), {});
  run.Decisions = ReadDecisions(run.Log);
  return run;
}

}  // namespace idlewarden::pvesim
