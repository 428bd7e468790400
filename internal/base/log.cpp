#include "internal/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/time.hpp"

namespace idlewarden::base {

namespace {

std::mutex sinkMutex;
LogSink sink;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nowhere left to report a failing log, and a backup must not wait
      // for a reader that is gone.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// systemd names the journal stream it connects as "<device>:<inode>"; a
// standard error redirected elsewhere by a child or a wrapper is no longer it.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

// The syslog priority of a message, read from the kind that its first word
// marks: errors, warnings, notices, and everything else as information.
int priorityOf(std::string_view message) {
  if (message.starts_with("Fehler")) return 3;
  if (message.starts_with("Warnung:")) return 4;
  if (message.starts_with("Hinweis:")) return 5;
  return 6;
}

std::string stamp() {
  std::tm tm = Now().In(Zone::Local).Calendar();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `head` goes in front of the message; the line ends with one line break.
std::string formatLine(std::string head, std::string_view message) {
  head += message;
  if (head.back() != '\n') head += '\n';
  return head;
}

// The journal keeps each line's time itself: a time of the service's own
// there would show every line with two. journald turns the priority prefix
// into the line's priority and strips it.
void writeLine(std::string_view message, int priority) {
  static const bool journal = stderrIsJournal();
  std::lock_guard lock(sinkMutex);
  if (sink) {
    sink(formatLine(stamp(), message));
  } else if (journal) {
    writeAll(STDERR_FILENO, formatLine(fmt::format("<{}>", priority), message));
  } else {
    writeAll(STDERR_FILENO, formatLine(stamp(), message));
  }
}

}  // namespace

void Log(std::string_view message) { writeLine(message, priorityOf(message)); }

void Fatal(std::string_view message) {
  writeLine(message, 3);
  _exit(1);
}

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
}

}  // namespace idlewarden::base
