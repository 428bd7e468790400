// Package cluster, the heartbeat: while a check runs a backup, which may
// take hours, the node's status must stay fresh, or the other nodes would
// give its jobs back in the middle of the night. A Heartbeat calls `beat`
// once per period on a thread of its own until it is destroyed; the
// destructor wakes it and waits for it, so no beat runs afterwards. `beat`
// must be safe to call beside the caller's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/time.hpp"

namespace idlewarden::cluster {

// The period at which a running service renews its status.
inline constexpr base::Duration kHeartbeatPeriod = std::chrono::minutes(1);

class Heartbeat {
 public:
  Heartbeat(base::Duration period, std::function<void()> beat);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void run();

  base::Duration period;
  std::function<void()> beat;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread worker;  // last: starts once the rest is built
};

}  // namespace idlewarden::cluster
