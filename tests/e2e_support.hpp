// Test support: runs the built executable in a scratch directory whose bin/
// (first on PATH) holds the simulator as pvesh, and reads its output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir.hpp"

extern char** environ;

namespace idlewarden::e2e {

// A started idlewarden; standard error is read into `err`, standard output
// into `out`.
class Process {
 public:
  // With `stderrAsJournal`, JOURNAL_STREAM names standard error's pipe, as
  // systemd names the journal stream it connects. A `wrapper` (a program
  // and its arguments, such as setpriv) runs the executable.
  Process(const std::vector<std::string>& args, std::vector<std::string> env, bool stderrAsJournal = false,
          const std::vector<std::string>& wrapper = {}) {
    int errPipe[2];
    int outPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (stderrAsJournal) {
      struct stat st {};
      if (fstat(errPipe[1], &st) != 0) throw std::runtime_error("fstat");
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(IDLEWARDEN_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* program = wrapper.empty() ? IDLEWARDEN_BIN : wrapper.front().c_str();
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(errPipe[1]);
    close(outPipe[1]);
    errFd = errPipe[0];
    outFd = outPipe[0];
  }
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(errFd);
    close(outFd);
  }

  // Reads standard error until a line contains `text`; false at its end.
  bool WaitForLine(const std::string& text) {
    while (true) {
      size_t start = 0;
      while (true) {
        size_t nl = err.find('\n', start);
        if (nl == std::string::npos) break;
        if (err.substr(start, nl - start).find(text) != std::string::npos) return true;
        start = nl + 1;
      }
      if (!readSome(errFd, err)) return false;
    }
  }

  void Signal(int sig) { kill(pid, sig); }

  // Reads both streams to their end and returns the exit status.
  int Wait() {
    while (readSome(errFd, err)) {
    }
    while (readSome(outFd, out)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The log's messages, time stamps removed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = err.substr(start, nl - start);
      lines.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
    }
    return lines;
  }

  std::string out;
  std::string err;

 private:
  static bool readSome(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid = -1;
  int errFd = -1;
  int outFd = -1;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::create_symlink(PVESIM_BIN, dir / "bin" / "pvesim");
    std::filesystem::create_symlink(PVESIM_BIN, dir / "bin" / "pvesh");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::vector<std::string> env() const {
    return {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "TZ=UTC",
            "PVESIM_STATE=" + path("state.json"), "PVESIM_CALLS=" + path("calls.log"),
            // The simulated guests' files lie beside the job file, as on a node.
            "PVESIM_ETC=" + dir.string()};
  }

  // Each test has its own run and state directories, so that tests running
  // side by side never meet at the lock of the node's one working instance
  // nor touch the node's own state; a test's own options come later and win.
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--run-dir=" + path("run"), "--state-dir=" + path("state")});
    return std::make_unique<Process>(args, env());
  }

  base::TempDir temp;
  std::filesystem::path dir = temp.Path();
};

}  // namespace idlewarden::e2e
