// The cancellation context. Cancel() may be called from any thread (the
// signal waiter); the service's flow looks at it without waiting (Err) or
// sleeps until a deadline or the cancellation, whichever comes first.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::base {

class Context {
 public:
  void Cancel();
  bool Cancelled() const;
  // The cancellation error ("context canceled") once cancelled, else none.
  std::optional<Error> Err() const;
  // Blocks until `deadline` or the cancellation; true when cancelled.
  bool WaitUntil(MonoTime deadline) const;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool cancelled = false;
};

}  // namespace idlewarden::base
