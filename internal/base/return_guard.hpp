// Test support: calls that must return although something they might wait
// for stays around, such as a process a fake program leaves behind. A guard
// keeps such a test from hanging when the call does wait: after a bound it
// ends what the call waits for, and the test fails instead.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/file.hpp"

namespace idlewarden::base {

// Runs `call`. Should it not have returned after `limit`, `release` runs on
// another thread and must make it return. True when `call` returned without
// that help.
template <typename Call, typename Release>
bool ReturnsWithin(std::chrono::seconds limit, Call call, Release release) {
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool released = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, limit, [&] { return returned; })) return;
    released = true;
    lock.unlock();
    release();
  });
  call();
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  guard.join();
  return !released;
}

// Ends the process whose PID a fake program wrote into `pidFile`, if any.
inline void KillRecordedProcess(const std::string& pidFile) {
  auto text = ReadFile(pidFile);
  if (!text || text->empty()) return;
  ::kill(static_cast<pid_t>(std::stol(*text)), SIGKILL);
}

}  // namespace idlewarden::base
