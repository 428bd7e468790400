// Following a log that another process writes into a file: the lines are
// handed on as they are written, cut as base::LineSplitter cuts them, while
// the follower waits for that process's end. Waiting is event-driven: the
// kernel tells when the file has been written to (inotify) and when the
// process has ended (its pidfd); only where inotify is not to be had does
// the follower look at the file once every kRecheckInterval.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::runner {

// How often a follower without inotify reads the file, and how often the
// service looks at a process it cannot wait for otherwise.
inline constexpr base::Duration kRecheckInterval = std::chrono::seconds(1);

// Reads from the start of the file. `onLine` must outlive the follower.
class LogFollower {
 public:
  explicit LogFollower(const base::LineHandler& onLine) : lines(onLine) {}
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;
  ~LogFollower();

  // Opens the file to follow; until it is open, the follower only waits.
  std::expected<void, base::Error> Open(const std::string& path);

  // Hands on the lines written so far and those written while it waits,
  // until `endFd` becomes readable (true) or `timeout` has passed (false).
  // With `endFd` -1, only the timeout ends the wait; without a timeout,
  // only `endFd` or a failed wait, which also returns false, after a pause
  // of at most kRecheckInterval.
  bool FollowUntil(int endFd, std::optional<base::Duration> timeout);

  // Hands on what is left, a last line without "\n" included.
  void Finish();

 private:
  void readNew();
  void dropEvents();

  int file = -1;
  int changes = -1;
  base::LineSplitter lines;
  std::vector<char> chunk;
};

}  // namespace idlewarden::runner
