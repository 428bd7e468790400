// One working instance per node. A run that may rewrite the job file or
// start vzdump holds an exclusive lock on a file for its whole life, so that
// the service and an `idlewarden --once` started by hand never back up the
// same guests side by side. The lock is a POSIX record lock: the kernel
// drops it when the holder ends, however it ends, so a killed instance
// leaves no stale lock; children do not inherit it, so a vzdump that
// outlives the service does not keep the next one out.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "internal/base/error.hpp"

namespace idlewarden::base {

class InstanceLock {
 public:
  // Creates the lock file (and its directory) when missing and takes the
  // lock without waiting. Fails when another process holds it, naming that
  // process's PID, or when the file cannot be opened.
  static std::expected<InstanceLock, Error> Take(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd(fd) {}
  int fd;
};

}  // namespace idlewarden::base
