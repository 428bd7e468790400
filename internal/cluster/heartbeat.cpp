/*
 * Calls beat every period on a worker thread, waiting on a condition variable so that the
 * destructor can end the wait at once.
 */
#include "internal/cluster/heartbeat.hpp"

#include <utility>

namespace idlewarden::cluster {

Heartbeat::Heartbeat(base::Duration period, std::function<void()> beat)
    : period(period), beat(std::move(beat)), worker([this] { run(); }) {}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  worker.join();
}

void Heartbeat::run() {
  std::unique_lock lock(mu);
  while (!wake.wait_for(lock, period, [this] { return stopping; })) {
    // beat runs without the lock, so the destructor can set stopping meanwhile.
    lock.unlock();
    beat();
    lock.lock();
  }
}

}  // namespace idlewarden::cluster
