/*
 * Works on the raw state document: it makes UPIDs, decides which tasks are active, and keeps each
 * node's finished tasks within the history limit. AddTask first gives each task that has a start
 * time but no UPID its DefaultUpid, so the new UPID can be checked against all the others. It then
 * appends the task and trims that task's node. KeptOf is also used when a state is loaded, so
 * listing and writing drop the same tasks.
 */
#include "tools/pvesim/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace idlewarden::pvesim {

namespace {

uint32_t pstartOf(uint32_t pid) { return 0x0A3F2B10 + 613 * pid; }

bool upidTaken(const Json& tasks, const std::string& upid) {
  return std::ranges::any_of(tasks, [&](const Json& t) { return t.value("upid", "") == upid; });
}

void fillUpids(Json& tasks) {
  for (size_t i = 0; i < tasks.size(); ++i) {
    Json& t = tasks[i];
    if (t.contains("upid") || !t.contains("starttime")) continue;
    // The UPID is written into the document so it stays fixed once trimming shifts positions. With
    // the same index it matches what loading would list, because loading rewrites a leading
    // "UPID:@local:".
    t["upid"] = DefaultUpid(t.value("node", "@local"), i, t["starttime"].get<int64_t>(),
                            t.value("type", ""), t.value("id", ""));
  }
}

// Drops the oldest-ended finished tasks of `node` in whole halves until it
// keeps no more than `history`.
void trim(Json& tasks, const std::string& node, int64_t history) {
  std::vector<std::pair<int64_t, size_t>> finished;  // (end, index)
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Json& t = tasks[i];
    // Tasks without "starttime" are never dropped.
    if (t.value("node", "@local") == node && !IsActive(t) && t.contains("starttime")) {
      finished.emplace_back(EndOf(t), i);
    }
  }
  const int64_t kept = KeptOf(static_cast<int64_t>(finished.size()), history);
  // When KeptOf keeps every finished task, nothing is dropped.
  if (kept == static_cast<int64_t>(finished.size())) return;
  // Pairs sort by end, then by index, so the oldest-ended come first and ties drop the earlier
  // entry first.
  std::ranges::stable_sort(finished);
  std::vector<size_t> drop;
  for (size_t k = 0; k < finished.size() - static_cast<size_t>(kept); ++k) drop.push_back(finished[k].second);
  // Erasing from the highest index down keeps the indices still waiting to be erased valid.
  std::ranges::sort(drop, std::ranges::greater());
  for (size_t index : drop) tasks.erase(index);
}

}  // namespace

std::string MakeUpid(std::string_view node, uint32_t pid, int64_t start, std::string_view type,
                     std::string_view id) {
  // pid, pstart and start are printed as upper-case hex padded to at least eight digits; for
  // example, pid 255 becomes 000000FF.
  return fmt::format("UPID:{}:{:08X}:{:08X}:{:08X}:{}:{}:root@pam:", node, pid, pstartOf(pid), start,
                     type, id);
}

std::string DefaultUpid(std::string_view node, size_t index, int64_t start, std::string_view type,
                        std::string_view id) {
  return MakeUpid(node, static_cast<uint32_t>(0x1F40 + 37 * index), start, type, id);
}

int64_t HistoryOf(const Json& doc) {
  return doc.contains("history") ? doc["history"].get<int64_t>() : kDefaultHistory;
}

bool IsActive(const Json& task) { return task.value("status", "") == "RUNNING"; }

int64_t EndOf(const Json& task) {
  // An "endtime" that is not an integer, such as null, falls back to the start time.
  if (task.contains("endtime") && task["endtime"].is_number_integer()) return task["endtime"].get<int64_t>();
  return task.value("starttime", int64_t{0});
}

int64_t KeptOf(int64_t finished, int64_t history) {
  // KeptOf drops whole halves of the history. For example, history 1000 with 1001 finished tasks
  // subtracts 500 and keeps 501, and history 0 or 1 subtracts 1 at a time. The result is never
  // below 0.
  const int64_t half = std::max<int64_t>(1, history / 2);
  while (finished > history) finished -= half;
  return std::max<int64_t>(finished, 0);
}

void AddTask(Json& doc, Json task) {
  Json& tasks = doc["tasks"];
  // A document without "tasks" gets an empty array.
  if (tasks.is_null()) tasks = Json::array();
  fillUpids(tasks);
  const std::string node = task.value("node", "@local");
  const int64_t start = task["starttime"].get<int64_t>();
  // A pid that the start second and the list size make likely unique; the
  // loop makes it certain.
  uint32_t pid = 0x100000 + static_cast<uint32_t>((start % 0x10000) * 16 + tasks.size() % 16);
  std::string upid;
  do {
    upid = MakeUpid(node, pid++, start, task.value("type", ""), task.value("id", ""));
  } while (upidTaken(tasks, upid));
  Json entry = {{"upid", upid}};
  // The task's own members are copied after the UPID, so a "upid" given in `task` replaces the
  // generated one.
  for (auto& [key, value] : task.items()) entry[key] = value;
  tasks.push_back(std::move(entry));
  // Only the new task's node is trimmed, and the new task counts toward its history once it is
  // finished.
  trim(tasks, node, HistoryOf(doc));
}

}  // namespace idlewarden::pvesim
