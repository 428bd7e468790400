/*
 * Reads a process's start time from /proc/<pid>/stat and stores PID and start time as a one-line
 * file, so that a later check can tell the same process from one that reused its PID.
 * recordOfLiveProcess builds the pair, stillRuns compares a fresh pair with a stored one, and
 * writeRunRecord and readRunRecord carry it to and from disk. Numbers go through number, which
 * accepts a field only when it parses whole.
 */
#include "internal/runner/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "internal/base/file.hpp"

namespace idlewarden::runner {

namespace {

// Counted from 1 as in the stat file, so the state is field 3.
constexpr int kStartTimeField = 22;

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, as in "12x", or an empty field give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name, which may hold
// blanks and parentheses itself, so the last ")" ends it; the first of
// them is field 3, the state.
std::optional<std::string> statFieldsAfterName(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  // close + 2 skips ")" and the blank after it; a stat without them gives none.
  if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
  return stat->substr(close + 2);
}

std::expected<void, base::Error> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<RunRecord> recordOfLiveProcess(pid_t pid) {
  auto fields = statFieldsAfterName(pid);
  if (!fields) return std::nullopt;
  std::string_view rest = *fields;
  // A zombie has ended; only its parent's wait is missing.
  if (rest.empty() || rest[0] == 'Z' || rest[0] == 'X') return std::nullopt;
  // Each pass drops one field; 22 - 3 = 19 passes leave rest starting at field 22.
  for (int field = 3; field < kStartTimeField; ++field) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  auto startTime = number<uint64_t>(rest.substr(0, rest.find(' ')));
  if (!startTime) return std::nullopt;
  return RunRecord{pid, *startTime};
}

bool stillRuns(const RunRecord& record) {
  auto now = recordOfLiveProcess(record.PID);
  // A process that took over the PID has another start time, so it does not count.
  return now && now->StartTime == record.StartTime;
}

std::expected<void, base::Error> writeRunRecord(const std::string& path, const RunRecord& record) {
  // No fsync: the record matters only while the machine runs, since a
  // reboot ends the process it names.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::SystemError(errno));
  auto written = writeAll(fd, fmt::format("{} {}\n", record.PID, record.StartTime));
  // A close error is kept only when writing succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && written) written = std::unexpected(base::SystemError(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(base::SystemError(errno));
  }
  // On any failure the temporary file goes, and `path` keeps its earlier record.
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::optional<RunRecord> readRunRecord(const std::string& path) {
  auto text = base::ReadFile(path);
  // A file without its final newline counts as garbled.
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  std::string_view line(text->data(), text->size() - 1);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto pid = number<pid_t>(line.substr(0, blank));
  auto startTime = number<uint64_t>(line.substr(blank + 1));
  // A PID of 0 or below is rejected as no record.
  if (!pid || *pid <= 0 || !startTime) return std::nullopt;
  return RunRecord{*pid, *startTime};
}

}  // namespace idlewarden::runner
