#include "internal/pve/task_history.hpp"

#include <algorithm>
#include <limits>

#include "internal/base/integer.hpp"

namespace idlewarden::pve {

namespace {

constexpr std::string_view kBackupRun = "vzdump";

// The VMID a task's ID names: digits as the hypervisor writes a VMID, with
// no sign and no leading zero.
std::optional<int64_t> guestOf(const std::string& id) {
  const bool digits = std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
  if (id.empty() || id.front() == '0' || !digits) return std::nullopt;
  return base::ParseInt64(id);
}

bool spans(const TaskItem& task, int64_t at) {
  return task.StartTime <= at && (task.EndTime == 0 || at <= task.EndTime);
}

}  // namespace

TaskHistory SplitHistory(std::string node, std::vector<TaskItem> tasks) {
  TaskHistory history{std::move(node), std::move(tasks), {}, {}, std::nullopt};
  for (size_t i = 0; i < history.Tasks.size(); ++i) {
    const TaskItem& task = history.Tasks[i];
    if (std::optional<int64_t> vmid = guestOf(task.ID)) history.ByGuest[*vmid].push_back(i);
    if (task.Type == kBackupRun && task.ID.empty()) {
      const int64_t end = task.EndTime == 0 ? std::numeric_limits<int64_t>::max() : task.EndTime;
      history.SharedRuns.push_back({task.StartTime, end, i});
    }
    // Newest first holds within an archive batch only, so every entry counts.
    const bool finished = task.EndTime != 0 && task.Status != "RUNNING";
    if (finished && (!history.OldestEnd || task.EndTime < *history.OldestEnd)) {
      history.OldestEnd = task.EndTime;
    }
  }
  auto& runs = history.SharedRuns;
  std::ranges::stable_sort(runs, {}, &TaskHistory::SharedRun::Start);
  for (size_t i = 1; i < runs.size(); ++i) {
    runs[i].LatestEnd = std::max(runs[i].LatestEnd, runs[i - 1].LatestEnd);
  }
  return history;
}

std::span<const size_t> TasksOf(const TaskHistory& history, int64_t vmid) {
  auto found = history.ByGuest.find(vmid);
  if (found == history.ByGuest.end()) return {};
  return found->second;
}

// The shared runs that started by `at` are those before the first that
// started after it; walking back from there, the latest ends tell when no
// earlier run can still have been under way at `at`.
std::vector<size_t> RunsSpanning(const TaskHistory& history, int64_t vmid, int64_t at) {
  std::vector<size_t> found;
  for (size_t position : TasksOf(history, vmid)) {
    const TaskItem& task = history.Tasks[position];
    if (task.Type == kBackupRun && spans(task, at)) found.push_back(position);
  }
  const auto& runs = history.SharedRuns;
  auto next = std::ranges::upper_bound(runs, at, {}, &TaskHistory::SharedRun::Start);
  for (auto run = next; run != runs.begin() && std::prev(run)->LatestEnd >= at;) {
    --run;
    if (spans(history.Tasks[run->Position], at)) found.push_back(run->Position);
  }
  std::ranges::sort(found);
  return found;
}

bool Reaches(const TaskHistory& history, int64_t since) {
  return history.OldestEnd && *history.OldestEnd < since;
}

}  // namespace idlewarden::pve
