// Minimal driver for the pass benchmark: starts PROGRAM once per line of a
// call log ("<role> <arguments...>"), one after another, each time with that
// line's arguments,
// waits for each, and prints the total wall time in seconds. It does what a
// pass must at the least do to ask its questions, and nothing else.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROGRAM CALL-LOG\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<std::string>> calls;
  std::ifstream log(argv[2]);
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string role;
    words >> role;
    std::vector<std::string> call{argv[1]};
    for (std::string w; words >> w;) call.push_back(w);
    calls.push_back(call);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  for (auto& call : calls) {
    std::vector<char*> args;
    for (auto& a : call) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &actions, nullptr, args.data(), environ) != 0) return 1;
    int status;
    waitpid(pid, &status, 0);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
