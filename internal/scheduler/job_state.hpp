// The hypervisor's own scheduler keeps, per job and node, a small JSON file
// with what it last did with the job: /var/lib/pve-manager/jobs/vzdump-<id>.json
// with `state`, `time`, `upid` (the vzdump task it started), `updated` (set
// when the job's `enabled` or `schedule` changed) and more. The service reads
// it to learn whether the hypervisor started a job for an occurrence itself.
// Reading never changes the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace idlewarden::scheduler {

// Where the hypervisor keeps these files on a node.
inline constexpr const char* kHypervisorJobStateDir = "/var/lib/pve-manager/jobs";

struct HypervisorJobState {
  std::string State;                // created, starting, started, stopped
  std::string UPID;                 // the task it started last; empty: none
  std::optional<int64_t> TaskStart;  // Unix seconds: the start time in `upid`
  std::optional<int64_t> Updated;    // Unix seconds
  std::optional<int64_t> Time;       // Unix seconds

  // The job's last run as the hypervisor's scheduler counts it: `updated`
  // when present, else the start of its task, else `time`.
  std::optional<int64_t> LastRun() const {
    if (Updated) return Updated;
    if (TaskStart) return TaskStart;
    return Time;
  }
};

// Fails when the file cannot be read or is not a JSON object; members that
// are missing or of another type are left empty.
std::expected<HypervisorJobState, base::Error> ReadHypervisorJobState(const std::string& dir,
                                                                      std::string_view jobID);

// The start time of a task ID "UPID:<node>:<pid>:<pstart>:<starttime>:...",
// eight or more hex digits; none when the ID has another form.
std::optional<int64_t> TaskStartOf(std::string_view upid);

}  // namespace idlewarden::scheduler
