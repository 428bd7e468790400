#include "internal/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <utility>

#include "internal/base/duration.hpp"
#include "internal/base/quote.hpp"

namespace idlewarden::base {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

struct Child {
  pid_t pid;
  Fd output;  // read end of the pipe that carries stdout and stderr
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemText(int err) {
  char buf[256];
  return lowerFirst(strerror_r(err, buf, sizeof buf));
}

Error systemError(std::string_view call, int err) { return Errorf("{}: {}", call, systemText(err)); }

bool isPath(const std::string& program) { return program.find('/') != std::string::npos; }

Error startError(const std::string& program, int err) {
  if (err == ENOENT && !isPath(program)) {
    return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
  }
  return Errorf("exec: {}: {}", Quote(program), systemText(err));
}

// The child's set-up, applied between fork and exec by posix_spawn. dup2
// clears close-on-exec on fds 1 and 2, while the pipe's own descriptors keep
// it and vanish at exec.
class SpawnSetup {
 public:
  explicit SpawnSetup(int outputFd) {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The service blocks SIGINT/SIGTERM for its signal waiter and may ignore
    // others; the child must start with none of that. Its own process group
    // keeps a terminal's Ctrl-C away from it.
    check(posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    check(posix_spawnattr_setsigmask(&attr, &none));
    check(posix_spawnattr_setsigdefault(&attr, &all));
    check(posix_spawnattr_setpgroup(&attr, 0));
    // The dup2s come first: should the pipe's write end be fd 0, opening
    // /dev/null there must not close it before it is copied.
    check(posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO));
    check(posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO));
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  // The first error of the set-up calls, or 0.
  int Failure() const { return failure; }

  int Spawn(const Command& command, pid_t* pid) const {
    std::vector<char*> argv;
    argv.reserve(command.Args.size() + 2);
    argv.push_back(const_cast<char*>(command.Program.c_str()));
    for (const auto& arg : command.Args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto spawn = isPath(command.Program) ? posix_spawn : posix_spawnp;
    return spawn(pid, command.Program.c_str(), &actions, &attr, argv.data(), environ);
  }

 private:
  void check(int rc) {
    if (failure == 0) failure = rc;
  }

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int failure = 0;
};

std::expected<Child, RunError> startChild(const Command& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(RunError{RunStage::Pipe, systemError("pipe", errno)});
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  SpawnSetup setup(writeEnd.get());
  int rc = setup.Failure();
  pid_t pid = -1;
  if (rc == 0) rc = setup.Spawn(command, &pid);
  if (rc != 0) return std::unexpected(RunError{RunStage::Start, startError(command.Program, rc)});
  return Child{pid, std::move(readEnd)};
}

// Reaps the child; none when it exited with status 0.
std::optional<Error> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  return Errorf("signal: {}", lowerFirst(strsignal(WTERMSIG(status))));
}

ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Ends a run that takes too long: SIGTERM to the child's process group once
// the limit has passed, SIGKILL once the grace has passed too. The group
// outlives its leader until the leader is reaped, so the signals cannot reach
// a stranger's group.
class Watchdog {
 public:
  Watchdog(pid_t group, const std::optional<TimeLimit>& limit) : group(group) {
    if (!limit) return;
    grace = limit->Grace;
    nextStep = std::chrono::steady_clock::now() + limit->Limit;
  }

  // Takes the steps that are due and returns the milliseconds until the next
  // one, or -1 when none is left, as poll() wants it.
  int PollTimeout() {
    auto now = std::chrono::steady_clock::now();
    while (nextStep && now >= *nextStep) step();
    if (!nextStep) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*nextStep - now).count();
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
  }

  bool Fired() const { return stepsTaken > 0; }

 private:
  void step() {
    if (stepsTaken++ == 0) {
      ::kill(-group, SIGTERM);
      *nextStep += grace;
    } else {
      ::kill(-group, SIGKILL);
      nextStep.reset();
    }
  }

  pid_t group;
  Duration grace{};
  std::optional<MonoTime> nextStep;
  int stepsTaken = 0;
};

constexpr size_t kReadChunk = 65536;

// The child's output as it is read, with the watchdog keeping time while we
// wait for it. A failed poll or read ends the output and is kept.
class OutputPipe {
 public:
  OutputPipe(int fd, Watchdog& watchdog) : watchdog(watchdog), p{fd, POLLIN, 0} {}

  // The number of bytes read into buf, 0 at the end of the output.
  size_t Read(char* buf, size_t size) {
    if (ended) return 0;
    for (;;) {
      int ready = ::poll(&p, 1, watchdog.PollTimeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return end(systemError("poll", errno));
      }
      if (ready == 0) continue;
      ssize_t n = readSome(p.fd, buf, size);
      if (n > 0) return static_cast<size_t>(n);
      return end(n == 0 ? std::nullopt : std::optional(systemError("read", errno)));
    }
  }

  const std::optional<Error>& Failure() const { return failure; }

 private:
  size_t end(std::optional<Error> why) {
    ended = true;
    failure = std::move(why);
    return 0;
  }

  Watchdog& watchdog;
  pollfd p;
  bool ended = false;
  std::optional<Error> failure;
};

// The output as a stream for the reader, keeping its last kKeptOutputBytes
// (up to twice that between trims, so that trimming stays cheap).
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(OutputPipe& pipe) : pipe(pipe), chunk(kReadChunk) {}

  void Drain() {
    do {
      setg(nullptr, nullptr, nullptr);
    } while (underflow() != traits_type::eof());
  }

  std::string Kept() {
    trim();
    if (total == kept.size()) return std::move(kept);
    return fmt::format("[{} Bytes ausgelassen]\n{}", total - kept.size(), kept);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = pipe.Read(chunk.data(), chunk.size());
    if (n == 0) return traits_type::eof();
    total += n;
    kept.append(chunk.data(), n);
    if (kept.size() >= 2 * kKeptOutputBytes) trim();
    setg(chunk.data(), chunk.data(), chunk.data() + n);
    return traits_type::to_int_type(chunk[0]);
  }

 private:
  void trim() {
    if (kept.size() > kKeptOutputBytes) kept.erase(0, kept.size() - kKeptOutputBytes);
  }

  OutputPipe& pipe;
  std::vector<char> chunk;
  std::string kept;
  uint64_t total = 0;
};

// Waits until the child has ended, with the watchdog still keeping time: a
// program may close its output and go on running. Without a pidfd (an old
// kernel) the plain wait that follows has to do.
void awaitExit(pid_t pid, Watchdog& watchdog) {
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) return;
  pollfd p{exited.get(), POLLIN, 0};
  for (;;) {
    int ready = ::poll(&p, 1, watchdog.PollTimeout());
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

// Hands on the complete lines at the front of buf[0, end) and returns how
// many bytes they took.
size_t deliverLines(const char* buf, size_t end, const LineHandler& onLine) {
  size_t start = 0;
  while (const void* found = std::memchr(buf + start, '\n', end - start)) {
    size_t newline = static_cast<size_t>(static_cast<const char*>(found) - buf);
    size_t stop = newline > start && buf[newline - 1] == '\r' ? newline - 1 : newline;
    onLine(std::string_view(buf + start, stop - start));
    start = newline + 1;
  }
  return start;
}

// The buffer holds at most one line; a line that fills it has no room left
// for its end, which is the point where handing on stops.
void streamLines(int fd, const LineHandler& onLine) {
  std::vector<char> buf(kMaxLineBytes);
  size_t end = 0;
  for (;;) {
    ssize_t n = readSome(fd, buf.data() + end, buf.size() - end);
    if (n < 0) return;
    if (n == 0) {
      if (end > 0) onLine(std::string_view(buf.data(), end));
      return;
    }
    end += static_cast<size_t>(n);
    size_t used = deliverLines(buf.data(), end, onLine);
    std::memmove(buf.data(), buf.data() + used, end - used);
    end -= used;
    if (end == buf.size()) break;
  }
  while (readSome(fd, buf.data(), buf.size()) > 0) {
  }
}

// Reaps the child once its output has ended, and tells why the run failed:
// the time limit first, then the exit, then a failed read.
std::optional<RunError> endRun(pid_t pid, Watchdog& watchdog, const std::optional<TimeLimit>& limit,
                               const std::optional<Error>& readFailure) {
  awaitExit(pid, watchdog);
  std::optional<Error> exitFailure = waitFor(pid);
  if (watchdog.Fired()) {
    return RunError{RunStage::Run, Errorf("Zeitlimit von {} ueberschritten", FormatDuration(limit->Limit))};
  }
  if (exitFailure) return RunError{RunStage::Run, *exitFailure};
  if (readFailure) return RunError{RunStage::Run, *readFailure};
  return std::nullopt;
}

}  // namespace

CaptureResult RunCapture(const Command& command, std::optional<TimeLimit> limit) {
  CaptureResult result;
  ReadResult run = RunReading(command, limit, [&](std::istream& output) {
    std::vector<char> buf(kReadChunk);
    while (output.read(buf.data(), static_cast<std::streamsize>(buf.size())) || output.gcount() > 0) {
      result.Output.append(buf.data(), static_cast<size_t>(output.gcount()));
    }
  });
  result.Failure = std::move(run.Failure);
  return result;
}

ReadResult RunReading(const Command& command, std::optional<TimeLimit> limit,
                      const OutputReader& read) {
  ReadResult result;
  auto child = startChild(command);
  if (!child) {
    result.Failure = child.error();
    return result;
  }
  Watchdog watchdog(child->pid, limit);
  OutputPipe pipe(child->output.get(), watchdog);
  OutputBuffer output(pipe);
  std::istream stream(&output);
  read(stream);
  output.Drain();
  child->output.reset();
  result.Failure = endRun(child->pid, watchdog, limit, pipe.Failure());
  result.KeptOutput = output.Kept();
  return result;
}

std::expected<void, RunError> RunStream(const Command& command, const LineHandler& onLine) {
  auto child = startChild(command);
  if (!child) return std::unexpected(child.error());
  streamLines(child->output.get(), onLine);
  child->output.reset();
  if (auto failure = waitFor(child->pid)) return std::unexpected(RunError{RunStage::Run, *failure});
  return {};
}

}  // namespace idlewarden::base
