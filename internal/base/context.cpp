/*
 * A cancellation flag guarded by a mutex, with a condition variable that wakes waiters once it is
 * set.
 */
#include "internal/base/context.hpp"

namespace idlewarden::base {

void Context::Cancel() {
  {
    std::lock_guard lock(mutex);
    cancelled = true;
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  changed.notify_all();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mutex);
  return cancelled;
}

std::optional<Error> Context::Err() const {
  if (Cancelled()) return Error::Canceled();
  return std::nullopt;
}

bool Context::WaitUntil(MonoTime deadline) const {
  std::unique_lock lock(mutex);
  return changed.wait_until(lock, deadline, [this] { return cancelled; });
}

}  // namespace idlewarden::base
