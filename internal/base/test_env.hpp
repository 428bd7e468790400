// Test support: process-wide settings changed for the life of one object and
// restored afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>

namespace idlewarden::base {

// Sets an environment variable (TZ, PATH, ...). The C library's idea of the
// local zone follows, since tzset() runs on both ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = getenv(name)) previous = old;
    setenv(name, value.c_str(), 1);
    tzset();
  }
  ~ScopedEnv() {
    if (previous) {
      setenv(name, previous->c_str(), 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

// Lowers the descriptor limit so that no new descriptor can be opened, which
// makes pipe() fail with EMFILE.
class ScopedNoNewDescriptors {
 public:
  ScopedNoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved);
    int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~ScopedNoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
  ScopedNoNewDescriptors(const ScopedNoNewDescriptors&) = delete;
  ScopedNoNewDescriptors& operator=(const ScopedNoNewDescriptors&) = delete;

 private:
  rlimit saved{};
};

}  // namespace idlewarden::base
