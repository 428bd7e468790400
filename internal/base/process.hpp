// Running an external program without a shell. The program is named by a
// path (it contains a "/") or by a bare name looked up along PATH; it gets
// the arguments exactly as given, standard input on /dev/null, the service's
// environment and working directory, an emptied signal mask with default
// dispositions, and its own process group, so that a Ctrl-C at a terminal
// reaches only the service. Standard output and standard error share one
// pipe, so their lines arrive in the order written; no other descriptor of
// the service is handed down. The child is always waited for.
//
// A run fails in one of three stages, which callers word differently: the
// pipe cannot be made, the program cannot be started, or it ran and did not
// end well ("exit status 2", "signal: killed", a time limit, a failed wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::base {

struct Command {
  std::string Program;            // a path, or a bare name looked up along PATH
  std::vector<std::string> Args;  // the words after the program's name
};

enum class RunStage { Pipe, Start, Run };

struct RunError {
  RunStage Stage;
  Error Cause;
};

// When the limit has passed, the program's whole process group gets SIGTERM,
// and SIGKILL once the grace has passed too; the run then fails with
// "Zeitlimit von <limit> ueberschritten".
struct TimeLimit {
  Duration Limit;
  Duration Grace = std::chrono::seconds(10);
};

struct CaptureResult {
  std::string Output;  // both streams, also when the run failed
  std::optional<RunError> Failure;
};

// Runs the program to its end and returns everything it wrote.
CaptureResult RunCapture(const Command& command, std::optional<TimeLimit> limit = std::nullopt);

// How much of its output a read run keeps for the caller's failure message.
inline constexpr size_t kKeptOutputBytes = 65536;

struct ReadResult {
  // Everything the program wrote, also what the reader took; when that was
  // more than kKeptOutputBytes, only the last kKeptOutputBytes of it behind
  // the line "[<n> Bytes ausgelassen]".
  std::string KeptOutput;
  std::optional<RunError> Failure;
};

// Takes the output as it arrives; it must not throw.
using OutputReader = std::function<void(std::istream& output)>;

// Runs the program as RunCapture does, but hands its output to `read` while
// it is written, so that nobody holds the whole of a large output. What
// `read` leaves unread is read and dropped after it returns; the time limit
// covers the reading as well. `read` is not called when the program does not
// start.
ReadResult RunReading(const Command& command, std::optional<TimeLimit> limit,
                      const OutputReader& read);

// A line including its line end must fit into this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

using LineHandler = std::function<void(std::string_view line)>;

// Runs the program to its end and hands each output line to `onLine` as soon
// as it is complete: without its "\n" and a "\r" right before it; empty lines
// too; a last line without "\n" as well. After a line longer than
// kMaxLineBytes nothing more is handed on and the rest of the output is read
// and dropped; after a failed read the pipe is closed. Either way the program
// never blocks on a full pipe while we wait, and the outcome is its exit
// alone.
std::expected<void, RunError> RunStream(const Command& command, const LineHandler& onLine);

}  // namespace idlewarden::base
