/*
 * Feeds a file's new bytes to a LineSplitter, and between reads sleeps in poll on inotify
 * IN_MODIFY events and on an end descriptor. Until Open succeeds, FollowUntil only waits. Each
 * pass of FollowUntil reads to end of file first, then polls, then drains the inotify queue so
 * that the next poll blocks again. Finish reads once more and flushes the splitter's unfinished
 * line.
 */
#include "internal/runner/log_follower.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "internal/base/file.hpp"

namespace idlewarden::runner {

namespace {

constexpr size_t kReadChunk = 65536;

int pollMillis(base::Duration wait) {
  // Rounding up keeps a wait of 0.4 ms from becoming 0, which would make poll return at once and
  // spin until the deadline; the clamp turns a passed deadline into 0.
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(millis, 0, INT_MAX));
}

}  // namespace

LogFollower::~LogFollower() {
  if (file >= 0) ::close(file);
  if (changes >= 0) ::close(changes);
}

std::expected<void, base::Error> LogFollower::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::SystemError(errno));
  file = fd;
  chunk.resize(kReadChunk);
  // Watching before the first read: whatever is written after that read
  // leaves an event behind.
  changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A failed inotify still leaves Open successful; changes stays -1 and FollowUntil falls back to
  // rereading every kRecheckInterval.
  if (changes >= 0 && ::inotify_add_watch(changes, path.c_str(), IN_MODIFY) < 0) {
    ::close(changes);
    changes = -1;
  }
  return {};
}

bool LogFollower::FollowUntil(int endFd, std::optional<base::Duration> timeout) {
  std::optional<base::MonoTime> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    readNew();
    pollfd fds[2];
    nfds_t count = 0;
    if (changes >= 0) fds[count++] = {changes, POLLIN, 0};
    pollfd* ended = nullptr;
    if (endFd >= 0) {
      fds[count] = {endFd, POLLIN, 0};
      ended = &fds[count++];
    }
    std::optional<base::Duration> wait;
    if (deadline) wait = *deadline - std::chrono::steady_clock::now();
    // E.g. a 10 s timeout without inotify polls in 1 s steps, so the file is reread each second.
    if (file >= 0 && changes < 0) wait = std::min(wait.value_or(kRecheckInterval), kRecheckInterval);
    int ready = ::poll(fds, count, wait ? pollMillis(*wait) : -1);
    if (ready < 0 && errno != EINTR) {
      // Without poll there is no event to wait for; the caller looks again
      // after a pause, as it would after a timeout.
      std::this_thread::sleep_for(std::min(wait.value_or(kRecheckInterval), kRecheckInterval));
      return false;
    }
    // Bytes written after the last read and before the end are left for Finish.
    if (ended && ended->revents) return true;
    // The inotify descriptor is always placed first when present, so fds[0] is it.
    if (changes >= 0 && fds[0].revents) dropEvents();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

void LogFollower::Finish() {
  readNew();
  lines.Finish();
}

void LogFollower::readNew() {
  if (file < 0) return;
  for (;;) {
    ssize_t n = ::read(file, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error ends the pass; the file offset stays, so the next pass continues
    // where this one stopped.
    if (n <= 0) return;
    lines.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
}

// The events only say that something was written; readNew finds what.
void LogFollower::dropEvents() {
  char events[4096];
  // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends.
  while (::read(changes, events, sizeof events) > 0) {
  }
}

}  // namespace idlewarden::runner
