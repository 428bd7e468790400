/*
 * Runs a program to completion with posix_spawn, exactly the given environment, standard input
 * from /dev/null and its two output streams sent to files. The outcome is gathered into a
 * ProgramRun by reading both files back after the child has been waited for.
 */
#include "tools/pvesim/program.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace idlewarden::pvesim {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<ProgramRun, std::string> RunProgram(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& outputPath, const std::string& logPath) {
  std::vector<std::string> envText;
  // envText must outlive envp, because envp points into its strings.
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> args;
  // posix_spawn takes char* arrays, hence the const_cast. Both arrays end with the nullptr it
  // requires.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirections are set up as file actions, so the child has them from its first instruction.
  // Each output file is truncated, so a run never sees an earlier run's text.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] must be a path to the
  // program.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
  int status = 0;
  // Waiting is retried when a signal interrupts it, so the child is always reaped before its files
  // are read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  // A child killed by a signal keeps Status at -1.
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  run.Output = ReadWholeFile(outputPath);
  run.Log = ReadWholeFile(logPath);
  return run;
}

}  // namespace idlewarden::pvesim
