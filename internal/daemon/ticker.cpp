#include "internal/daemon/ticker.hpp"

namespace idlewarden::daemon {

base::MonoTime nextTickAfter(base::MonoTime start, base::Duration interval, base::MonoTime now) {
  auto elapsed = std::chrono::duration_cast<base::Duration>(now - start).count();
  int64_t ticks = elapsed / interval.count() + 1;
  int64_t offset = 0;
  if (__builtin_mul_overflow(ticks, interval.count(), &offset) ||
      offset > std::chrono::duration_cast<base::Duration>(base::MonoTime::max() - start).count()) {
    return base::MonoTime::max();
  }
  return start + base::Duration(offset);
}

}  // namespace idlewarden::daemon
