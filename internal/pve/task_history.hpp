// Package pve: a node's task history, split once for the questions asked of
// it for every guest: which tasks name the guest, which vzdump runs may hold
// its block at a given moment, and how far back the history reaches. Each
// question costs the guest's own tasks and the runs around that moment, not
// the whole history.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/pve/client.hpp"

namespace idlewarden::pve {

struct TaskHistory {
  std::string Node;
  std::vector<TaskItem> Tasks;  // as listed, newest first
  // Positions in Tasks, ascending, of the tasks of each guest: those whose
  // ID is the guest's VMID as the hypervisor writes it.
  std::unordered_map<int64_t, std::vector<size_t>> ByGuest;
  // The vzdump runs named after no guest (runs of several guests), by start
  // time, each with the latest end among it and those that started before
  // it; a run without an end counts as never ending.
  struct SharedRun {
    int64_t Start = 0;
    int64_t LatestEnd = 0;
    size_t Position = 0;
  };
  std::vector<SharedRun> SharedRuns;
  // The earliest end among the finished tasks listed; none when it lists
  // none. A node keeps its finished tasks in the order they ended and drops
  // the oldest-ended ones, so a long task can outlive shorter ones that
  // started after it: how far back a history reaches is told by the ends,
  // never by the starts, and running tasks tell nothing.
  std::optional<int64_t> OldestEnd;
};

TaskHistory SplitHistory(std::string node, std::vector<TaskItem> tasks);

// Positions of the guest's tasks, ascending; none when no task names it.
std::span<const size_t> TasksOf(const TaskHistory& history, int64_t vmid);

// Positions, ascending, of the vzdump runs that may hold a block of the
// guest at `at` (Unix seconds): runs named after the guest or after none
// that started no later than `at` and ended no earlier, or have not ended.
std::vector<size_t> RunsSpanning(const TaskHistory& history, int64_t vmid, int64_t at);

// Whether the history holds every task of its node that started at or after
// `since` (Unix seconds): every task that ended after its oldest end is
// listed, and one that started at `since` ended no earlier. A dropped task
// may have ended in the very second of the oldest end, so that second
// itself does not count.
bool Reaches(const TaskHistory& history, int64_t since);

}  // namespace idlewarden::pve
