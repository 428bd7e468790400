// Turns SIGINT and SIGTERM into the cancellation of a context. While a
// SignalCanceller lives, both signals are blocked in the calling thread (and
// in every thread started after it) and taken by one waiting thread that
// does nothing but cancel the context; later signals are swallowed. Build it
// before any other thread starts. Release() (or the destructor) ends the
// waiter and gives both signals their default effect back.
//
// IgnoreBrokenPipe makes a write to a pipe or socket whose reader has gone
// (standard error piped into a program that ended, a restarted journal)
// fail with EPIPE instead of ending the service by SIGPIPE, possibly in the
// middle of a backup. Children still start with every signal at its default
// (see process.hpp).
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/base/context.hpp"

namespace idlewarden::base {

void IgnoreBrokenPipe();

class SignalCanceller {
 public:
  explicit SignalCanceller(Context& ctx);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  void Release();

 private:
  void wait(Context& ctx);

  sigset_t signals;
  std::atomic<bool> stopping{false};
  std::thread waiter;
};

}  // namespace idlewarden::base
