// The occurrences that fell due and wait for their start, one per job at
// the most, taken in the order they fell due: by the moment the service
// found them due, then by the occurrence, then in the order they came. Like
// the hypervisor's vzdump tasks, which queue on the node's vzdump lock, an
// occurrence waits behind a run for no longer than its job's lockwait. The
// queue lives in memory; the daemon keeps each waiting occurrence in the
// job's start record as well, so that a restart finds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::daemon {

// vzdump's own default for lockwait, in minutes.
inline constexpr int64_t kDefaultLockwaitMinutes = 180;

// Why an occurrence is to be started.
enum class Cause {
  Schedule,         // it fell due at a check
  Takeover,         // in the minute in which the service took the job over
  MissedWhileDown,  // it passed while nobody ran the job, which has repeat-missed
  KeptOverStop,     // it fell due before the service last stopped
};

struct Occurrence {
  std::string JobID;
  base::Instant At;        // the occurrence
  base::Instant DueSince;  // when the service found it due
  Cause Why = Cause::Schedule;
  int64_t LockwaitMinutes = kDefaultLockwaitMinutes;
  // Since when it waits behind runs of this process: a stop is no run.
  base::Instant WaitsSince;
};

// A vzdump run that queued occurrences wait for.
struct RunUnderWay {
  std::string JobID;  // empty: a run that an earlier instance of the service started
  base::Instant Started;  // for an earlier instance's run: when this one found it
};

// The job's lockwait option, whole minutes from 0; the default when the job
// has none or one that does not read, as vzdump has it then.
int64_t LockwaitMinutesOf(const jobs::Job& job);

class OccurrenceQueue {
 public:
  // False, and the queue unchanged, when an occurrence of the job waits already.
  bool Add(Occurrence occurrence);
  // The job's waiting occurrence; null when none. Valid until the next change.
  const Occurrence* Find(std::string_view jobID) const;
  // The first waiting occurrence, taken out; none when the queue is empty.
  std::optional<Occurrence> Take();
  // Takes out, in order, those that have waited longer than their lockwait at `now`.
  std::vector<Occurrence> TakeOverdue(const base::Instant& now);
  // The waiting occurrences, in order.
  const std::vector<Occurrence>& Waiting() const { return entries; }

 private:
  std::vector<Occurrence> entries;
};

// The German lines about a waiting occurrence, each with its kind's prefix.
// Found due while `run` was under way: it starts after the run.
std::string DescribeWaiting(const Occurrence& occurrence, const RunUnderWay& run);
// Dropped after waiting longer than its lockwait for `run`.
std::string DescribeDropped(const Occurrence& occurrence, const RunUnderWay& run);
// Found in the state directory after a restart: it starts now, late.
std::string DescribeKept(const Occurrence& occurrence);
// Not started because a stop was asked for; kept for the next start.
std::string DescribeStopped(const Occurrence& occurrence);

}  // namespace idlewarden::daemon
