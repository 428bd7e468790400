/*
 * Takes the one-per-node lock. It creates the parent directory, opens the lock file and takes a
 * non-blocking fcntl write lock over the whole file, then writes its own PID into it. InstanceLock
 * owns the open descriptor, and the lock lasts until the destructor closes it. A move hands the
 * descriptor over and leaves -1 behind, so only one object closes it.
 */
#include "internal/base/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/file.hpp"

namespace idlewarden::base {

namespace {

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A start of 0 and a length of 0 cover the whole file, however long it grows.
  lock.l_len = 0;
  return lock;
}

// The PID of the process that holds the lock, as the kernel tells it; 0 when
// the holder let go in the meantime.
pid_t holderOf(int fd) {
  struct flock probe = wholeFile(F_WRLCK);
  // F_GETLK leaves l_type as F_UNLCK when no conflicting lock exists any more.
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid;
}

void ensureDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  // Only the last directory level is made. A failure of mkdir, such as an existing directory, is
  // ignored and left for open to report.
  if (slash == std::string::npos || slash == 0) return;
  ::mkdir(path.substr(0, slash).c_str(), 0755);
}

}  // namespace

std::expected<InstanceLock, Error> InstanceLock::Take(const std::string& path) {
  ensureDirectory(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Error cause = SystemError(errno);
    return std::unexpected(Wrapf(cause, "Sperrdatei {} nicht nutzbar: {}", path, cause));
  }
  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    int err = errno;
    // EACCES and EAGAIN both mean another process holds the lock. Its PID is asked while fd is
    // still open.
    pid_t holder = (err == EACCES || err == EAGAIN) ? holderOf(fd) : 0;
    ::close(fd);
    if (err == EACCES || err == EAGAIN) {
      return std::unexpected(Errorf("eine andere idlewarden-Instanz (PID {}) haelt die Sperre {}",
                                    holder, path));
    }
    Error cause = SystemError(err);
    return std::unexpected(Wrapf(cause, "Sperrdatei {} nicht sperrbar: {}", path, cause));
  }
  // For an administrator who looks: the holder's PID in the file itself.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a longer old PID from leaving trailing digits. A failed write is
  // ignored because the lock is already held.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd >= 0) ::close(fd);
}

}  // namespace idlewarden::base
