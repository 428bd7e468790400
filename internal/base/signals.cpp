/*
 * Routes SIGINT and SIGTERM to a waiter thread that cancels the context on each one; Release stops
 * it with a flag plus a directed signal, then unblocks both.
 */
#include "internal/base/signals.hpp"

#include <pthread.h>

namespace idlewarden::base {

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

SignalCanceller::SignalCanceller(Context& ctx) {
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  waiter = std::thread([this, &ctx] { wait(ctx); });
}

SignalCanceller::~SignalCanceller() { Release(); }

void SignalCanceller::wait(Context& ctx) {
  while (true) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    // Checked before Cancel, so the wake-up signal sent by Release does not cancel the context.
    if (stopping.load()) return;
    ctx.Cancel();
  }
}

void SignalCanceller::Release() {
  if (!waiter.joinable()) return;
  stopping.store(true);
  // A signal aimed at the waiter itself wakes its sigwait.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace idlewarden::base
