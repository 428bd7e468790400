// Running an external program without a shell. The program is named by a
// path (it contains a "/") or by a bare name looked up along PATH; it gets
// the arguments exactly as given, standard input on /dev/null (or the
// command's Input), the service's
// environment and working directory, an emptied signal mask with default
// dispositions, and its own process group, so that a Ctrl-C at a terminal
// reaches only the service. No other descriptor of the service is handed
// down. The child is always waited for.
//
// Where its output goes depends on the run: RunCapture puts standard output
// and standard error on one pipe, so that their lines arrive in the order
// written; RunReading gives standard error a pipe of its own, so that a
// message there cannot spoil an answer on standard output; StartWithOutputOn
// puts both on a file of the caller's, so that the program goes on writing
// should the service end.
//
// A piped run ends when the program has ended and its pipes have reached
// their end. Something the program started may hold the pipes open after
// the program itself has ended; once they have then been quiet for
// kQuietAfterExit, they are closed and the run ends all the same, with the
// program's own exit as its outcome.
//
// A run fails in one of three stages, which callers word differently: the
// pipe (or the input's file) cannot be made, the program cannot be started,
// or it ran and did not
// end well ("exit status 2", "signal: killed", a time limit, a failed wait).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::base {

struct Command {
  std::string Program;            // a path, or a bare name looked up along PATH
  std::vector<std::string> Args;  // the words after the program's name
  // What the program reads on standard input, from a file in memory, so
  // that it never waits on the service; none: /dev/null.
  std::optional<std::string> Input{};
};

enum class RunStage { Pipe, Start, Run };

struct RunError {
  RunStage Stage;
  Error Cause;
};

// When the limit has passed, the program's whole process group gets SIGTERM,
// and SIGKILL once the grace has passed too; the run then fails with
// "Zeitlimit von <limit> ueberschritten". The limit covers the whole run,
// reading its output included: once the program has ended after the SIGKILL,
// its pipes are closed at once, whoever still holds them.
struct TimeLimit {
  Duration Limit;
  Duration Grace = std::chrono::seconds(10);
};

// How long the pipes of a program that has ended may stay quiet before the
// run stops reading them.
inline constexpr Duration kQuietAfterExit = std::chrono::seconds(2);

struct CaptureResult {
  std::string Output;  // both streams, also when the run failed
  std::optional<RunError> Failure;
};

// Runs the program to its end and returns everything it wrote.
CaptureResult RunCapture(const Command& command, std::optional<TimeLimit> limit = std::nullopt);

// How much of its standard error a read run keeps for the caller's messages.
inline constexpr size_t kKeptErrorBytes = 65536;

struct ReadResult {
  // What the program wrote to standard error; when that was more than
  // kKeptErrorBytes, only the last kKeptErrorBytes of it behind the line
  // "[<n> Bytes ausgelassen]". Kept also when the run succeeded.
  std::string KeptErrors;
  std::optional<RunError> Failure;
};

// Takes the output as it arrives; it must not throw.
using OutputReader = std::function<void(std::istream& output)>;

// Runs the program and hands its standard output alone to `read` while it
// is written, so that nobody holds the whole of a large output. Standard
// error is read beside it all along, so that the program never waits on
// either pipe. What `read` leaves unread is read and dropped after it
// returns; the time limit covers the reading as well. `read` is not called
// when the program does not start.
ReadResult RunReading(const Command& command, std::optional<TimeLimit> limit,
                      const OutputReader& read);

// A program started by StartWithOutputOn. It is not time-limited, and the
// service's end does not end it; its output is wherever the caller put it.
class StartedProgram {
 public:
  StartedProgram(StartedProgram&& other) noexcept;
  StartedProgram& operator=(StartedProgram&&) = delete;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  // Waits for the program's end and reaps it, unless Wait already has.
  ~StartedProgram();

  pid_t Pid() const { return pid; }
  // A descriptor that becomes readable once the program has ended (its
  // pidfd), for the caller's own poll; -1 on a kernel without pidfds.
  int ExitFd() const { return exitFd; }
  // True once the program has ended; it is not reaped by asking.
  bool Ended() const;
  // Waits for the program's end and reaps it: none when it exited with
  // status 0, else why it failed ("exit status 255", "signal: killed", a
  // failed wait). Call it once.
  std::optional<Error> Wait();

 private:
  friend std::expected<StartedProgram, Error> StartWithOutputOn(const Command& command,
                                                                int outputFd);
  StartedProgram(pid_t pid, int exitFd) : pid(pid), exitFd(exitFd) {}

  pid_t pid;
  int exitFd;
  bool reaped = false;
};

// Starts the program with standard output and standard error on `outputFd`
// (which the caller keeps and may close at once), set up as every child is.
// Fails when the program cannot be started, with the same text as a failed
// start of the other runs.
std::expected<StartedProgram, Error> StartWithOutputOn(const Command& command, int outputFd);

}  // namespace idlewarden::base
