#include "internal/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "internal/base/duration.hpp"
#include "internal/base/quote.hpp"

namespace idlewarden::base {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd; }
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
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

// A descriptor the child gets as its standard output or error must lie above
// 0, 1 and 2: the child's set-up overwrites those, and would lose one that
// sits there before copying it.
std::expected<Fd, Error> aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return Fd();
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (copy.get() < 0) return std::unexpected(systemError("fcntl", errno));
  return copy;
}

// The child's set-up, applied between fork and exec by posix_spawn. dup2
// clears close-on-exec on fds 1 and 2, while the descriptors copied there
// keep it and vanish at exec. Both must lie above the standard streams.
class SpawnSetup {
 public:
  // An inputFd below 0 gives the child /dev/null.
  SpawnSetup(int outputFd, int errorFd, int inputFd) {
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
    check(posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO));
    check(posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO));
    if (inputFd >= 0) {
      check(posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO));
    } else {
      check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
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

// The command's input in a file in memory, read from its start; none
// without input. It lies above the standard streams, as the child's set-up
// needs.
std::expected<Fd, Error> inputFile(const Command& command) {
  if (!command.Input) return Fd();
  Fd file(::memfd_create("idlewarden-input", MFD_CLOEXEC));
  if (file.get() < 0) return std::unexpected(systemError("memfd_create", errno));
  auto lifted = aboveStandardStreams(file.get());
  if (!lifted) return std::unexpected(lifted.error());
  if (lifted->get() >= 0) file = std::move(*lifted);
  std::string_view rest = *command.Input;
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(systemError("lseek", errno));
  return file;
}

std::expected<pid_t, Error> spawnProgram(const Command& command, int outputFd, int errorFd, int inputFd) {
  SpawnSetup setup(outputFd, errorFd, inputFd);
  int rc = setup.Failure();
  pid_t pid = -1;
  if (rc == 0) rc = setup.Spawn(command, &pid);
  if (rc != 0) return std::unexpected(startError(command.Program, rc));
  return pid;
}

// Becomes readable once the process has ended; -1 on a kernel without
// pidfds, where the callers fall back to plain waits.
Fd openExitFd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

struct Pipe {
  Fd readEnd;
  Fd writeEnd;
};

std::expected<Pipe, Error> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  auto lifted = aboveStandardStreams(pipe.writeEnd.get());
  if (!lifted) return std::unexpected(lifted.error());
  if (lifted->get() >= 0) pipe.writeEnd = std::move(*lifted);
  return pipe;
}

enum class ErrorStream { WithOutput, Apart };

struct PipedChild {
  pid_t pid;
  Fd output;  // standard output, and standard error with it unless apart
  Fd errors;  // standard error's own pipe, or none
  Fd exited;  // the child's pidfd, or none
};

// The write ends close when this returns, so that the pipes end with the
// child and whatever it hands them on to.
std::expected<PipedChild, RunError> startPiped(const Command& command, ErrorStream stream) {
  auto output = makePipe();
  if (!output) return std::unexpected(RunError{RunStage::Pipe, output.error()});
  std::optional<Pipe> errors;
  if (stream == ErrorStream::Apart) {
    auto made = makePipe();
    if (!made) return std::unexpected(RunError{RunStage::Pipe, made.error()});
    errors = std::move(*made);
  }
  auto input = inputFile(command);
  if (!input) return std::unexpected(RunError{RunStage::Pipe, input.error()});
  int errorFd = errors ? errors->writeEnd.get() : output->writeEnd.get();
  auto pid = spawnProgram(command, output->writeEnd.get(), errorFd, input->get());
  if (!pid) return std::unexpected(RunError{RunStage::Start, pid.error()});
  return PipedChild{*pid, std::move(output->readEnd), errors ? std::move(errors->readEnd) : Fd(),
                    openExitFd(*pid)};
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

int pollMillis(Duration wait) {
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(millis, 0, INT_MAX));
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
    return pollMillis(*nextStep - now);
  }

  bool Fired() const { return stepsTaken > 0; }
  // The SIGKILL has gone out: nothing is left to wait for.
  bool Exhausted() const { return stepsTaken > 1; }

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

// The last kKeptErrorBytes of a stream (up to twice that between trims, so
// that trimming stays cheap).
class Tail {
 public:
  void Append(const char* data, size_t size) {
    total += size;
    kept.append(data, size);
    if (kept.size() >= 2 * kKeptErrorBytes) trim();
  }

  std::string Text() {
    trim();
    if (total == kept.size()) return std::move(kept);
    return fmt::format("[{} Bytes ausgelassen]\n{}", total - kept.size(), kept);
  }

 private:
  void trim() {
    if (kept.size() > kKeptErrorBytes) kept.erase(0, kept.size() - kKeptErrorBytes);
  }

  std::string kept;
  uint64_t total = 0;
};

// The pipes of a running child, read in one poll with its pidfd and the
// watchdog's time. Standard error's own pipe is read whenever it has
// something, whatever the caller waits for, so that the child never blocks
// on it. A pipe ends at its end of file or a failed read (which is kept);
// both are closed once the child has ended and they have been quiet for
// kQuietAfterExit, or the watchdog has nothing left to send.
class ChildPipes {
 public:
  ChildPipes(PipedChild& child, Watchdog& watchdog)
      : output(std::move(child.output)),
        errors(std::move(child.errors)),
        exited(child.exited),
        watchdog(watchdog) {}

  // The number of bytes of the output read into buf, 0 at its end.
  size_t ReadOutput(char* buf, size_t size) {
    while (output.get() >= 0) {
      if (size_t n = next(buf, size)) return n;
    }
    return 0;
  }

  void ReadErrorsToEnd() {
    while (errors.get() >= 0) next(nullptr, 0);
  }

  void Close() {
    output.reset();
    errors.reset();
  }

  // Waits until the child has ended, with the watchdog still keeping time: a
  // program may close its output and go on running. Without a pidfd the
  // plain wait that follows has to do.
  void AwaitExit() {
    if (childEnded || exited.get() < 0) return;
    pollfd p{exited.get(), POLLIN, 0};
    for (;;) {
      int ready = ::poll(&p, 1, watchdog.PollTimeout());
      if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
  }

  const std::optional<Error>& Failure() const { return failure; }
  std::string KeptErrors() { return kept.Text(); }

 private:
  // Waits for the next event and takes it; returns the bytes read into buf
  // from the output (none when buf is null or something else came).
  size_t next(char* buf, size_t size) {
    if (childEnded && watchdog.Exhausted()) {
      Close();
      return 0;
    }
    pollfd fds[3];
    nfds_t count = 0;
    auto add = [&](const Fd& fd) -> pollfd* {
      if (fd.get() < 0) return nullptr;
      fds[count] = {fd.get(), POLLIN, 0};
      return &fds[count++];
    };
    pollfd* out = buf ? add(output) : nullptr;
    pollfd* err = add(errors);
    pollfd* end = childEnded ? nullptr : add(exited);
    int ready = ::poll(fds, count, timeout());
    if (ready < 0) {
      if (errno != EINTR) fail(systemError("poll", errno));
      return 0;
    }
    if (ready == 0) {
      if (childEnded && std::chrono::steady_clock::now() >= quietUntil) Close();
      return 0;
    }
    if (end && end->revents) {
      childEnded = true;
      heard();
    }
    if (err && err->revents) takeErrors();
    if (out && out->revents) {
      ssize_t n = readSome(output.get(), buf, size);
      if (n > 0) {
        heard();
        return static_cast<size_t>(n);
      }
      output.reset();
      if (n < 0) keep(systemError("read", errno));
    }
    return 0;
  }

  int timeout() {
    int wait = watchdog.PollTimeout();
    if (!childEnded) return wait;
    int quiet = pollMillis(quietUntil - std::chrono::steady_clock::now());
    return wait < 0 ? quiet : std::min(wait, quiet);
  }

  void takeErrors() {
    char chunk[4096];
    ssize_t n = readSome(errors.get(), chunk, sizeof chunk);
    if (n > 0) {
      kept.Append(chunk, static_cast<size_t>(n));
      heard();
      return;
    }
    errors.reset();
    if (n < 0) keep(systemError("read", errno));
  }

  // The quiet that ends the reading counts from the last thing heard.
  void heard() { quietUntil = std::chrono::steady_clock::now() + kQuietAfterExit; }

  void fail(Error why) {
    Close();
    keep(std::move(why));
  }

  void keep(Error why) {
    if (!failure) failure = std::move(why);
  }

  Fd output;
  Fd errors;
  const Fd& exited;
  Watchdog& watchdog;
  bool childEnded = false;
  MonoTime quietUntil;
  Tail kept;
  std::optional<Error> failure;
};

// The output as a stream for the reader.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(ChildPipes& pipes) : pipes(pipes), chunk(kReadChunk) {}

  void Drain() {
    do {
      setg(nullptr, nullptr, nullptr);
    } while (underflow() != traits_type::eof());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = pipes.ReadOutput(chunk.data(), chunk.size());
    if (n == 0) return traits_type::eof();
    setg(chunk.data(), chunk.data(), chunk.data() + n);
    return traits_type::to_int_type(chunk[0]);
  }

 private:
  ChildPipes& pipes;
  std::vector<char> chunk;
};

// Reaps the child once its output has ended, and tells why the run failed:
// the time limit first, then the exit, then a failed read.
std::optional<RunError> endRun(pid_t pid, ChildPipes& pipes, Watchdog& watchdog,
                               const std::optional<TimeLimit>& limit) {
  pipes.AwaitExit();
  std::optional<Error> exitFailure = waitFor(pid);
  if (watchdog.Fired()) {
    return RunError{RunStage::Run, Errorf("Zeitlimit von {} ueberschritten", FormatDuration(limit->Limit))};
  }
  if (exitFailure) return RunError{RunStage::Run, *exitFailure};
  if (pipes.Failure()) return RunError{RunStage::Run, *pipes.Failure()};
  return std::nullopt;
}

ReadResult readChild(const Command& command, const std::optional<TimeLimit>& limit, ErrorStream stream,
                     const OutputReader& read) {
  ReadResult result;
  auto child = startPiped(command, stream);
  if (!child) {
    result.Failure = child.error();
    return result;
  }
  Watchdog watchdog(child->pid, limit);
  ChildPipes pipes(*child, watchdog);
  OutputBuffer output(pipes);
  std::istream in(&output);
  read(in);
  output.Drain();
  pipes.ReadErrorsToEnd();
  pipes.Close();
  result.Failure = endRun(child->pid, pipes, watchdog, limit);
  result.KeptErrors = pipes.KeptErrors();
  return result;
}

}  // namespace

CaptureResult RunCapture(const Command& command, std::optional<TimeLimit> limit) {
  CaptureResult result;
  ReadResult run = readChild(command, limit, ErrorStream::WithOutput, [&](std::istream& output) {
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
  return readChild(command, limit, ErrorStream::Apart, read);
}

std::expected<StartedProgram, Error> StartWithOutputOn(const Command& command, int outputFd) {
  auto lifted = aboveStandardStreams(outputFd);
  if (!lifted) return std::unexpected(lifted.error());
  int fd = lifted->get() >= 0 ? lifted->get() : outputFd;
  auto input = inputFile(command);
  if (!input) return std::unexpected(input.error());
  auto pid = spawnProgram(command, fd, fd, input->get());
  if (!pid) return std::unexpected(pid.error());
  return StartedProgram(*pid, openExitFd(*pid).release());
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid(other.pid), exitFd(std::exchange(other.exitFd, -1)), reaped(std::exchange(other.reaped, true)) {}

StartedProgram::~StartedProgram() {
  if (!reaped) Wait();
  if (exitFd >= 0) ::close(exitFd);
}

bool StartedProgram::Ended() const {
  if (reaped) return true;
  if (exitFd >= 0) {
    pollfd p{exitFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

std::optional<Error> StartedProgram::Wait() {
  reaped = true;
  return waitFor(pid);
}

}  // namespace idlewarden::base
