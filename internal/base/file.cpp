/*
 * Reads and writes whole files through POSIX calls, with failures carried as errno errors built by
 * SystemError. ReadFile opens without waiting and lets readOpened accept only regular files.
 * ReplaceFile writes and syncs a temporary file beside the target, then renames it over the
 * target, so readers see either the old or the new content.
 */
#include "internal/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace idlewarden::base {

namespace {

// O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; a
// regular file reads the same with or without it.
std::expected<std::string, Error> readOpened(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SystemError(errno));
  // A directory gets EISDIR; other non-regular files get a plain error without an errno.
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("keine regulaere Datei"));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, Error> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(SystemError(errno));
  return {};
}

}  // namespace

std::expected<void, Error> ReplaceFile(const std::string& path, std::string_view text) {
  size_t slash = path.rfind('/');
  // "conf/x.conf" gives dir "conf", "/x" gives "/", and a bare name gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leftover temporary file from the same pid is removed first, since O_EXCL would refuse it.
  const std::string temp = dir + "/." + name + ".tmp." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(SystemError(errno));
  auto written = writeAll(fd, text);
  if (::close(fd) != 0 && written) written = std::unexpected(SystemError(errno));
  // The rename happens only after the data are synced and the file is closed; on any failure the
  // temporary file is removed and the target stays untouched.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(SystemError(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Syncing the directory makes the rename itself durable; a failure here is not reported.
  if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

std::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SystemError(errno));
  auto data = readOpened(fd);
  ::close(fd);
  return data;
}

Error SystemError(int errnum) {
  char buf[256];
  return Error::System(errnum, strerror_r(errnum, buf, sizeof buf));
}

}  // namespace idlewarden::base
