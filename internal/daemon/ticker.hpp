// The rhythm of the periodic loop: ticks at start + k * interval. A check
// that outlasts several ticks leaves one tick pending and the rest dropped.
#pragma once

#include "internal/base/time.hpp"

namespace idlewarden::daemon {

// The first tick strictly after `now`; MonoTime::max() when it lies beyond
// what the clock can express.
base::MonoTime nextTickAfter(base::MonoTime start, base::Duration interval, base::MonoTime now);

}  // namespace idlewarden::daemon
