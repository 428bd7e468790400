#include "internal/base/log.hpp"

#include <unistd.h>

#include <cerrno>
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

std::string formatLine(std::string_view message) {
  std::tm tm = Now().In(Zone::Local).Calendar();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = formatLine(message);
  std::lock_guard lock(sinkMutex);
  if (sink) {
    sink(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  _exit(1);
}

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex);
  sink = std::move(s);
}

}  // namespace idlewarden::base
