// Tasks as the state document holds them: their IDs in the real form and the
// finite history each node keeps. vzdump and the events add tasks through
// AddTask, so that every node keeps at most its history of finished tasks.
//
// A node keeps its finished tasks in the order they ended, in an index file
// that holds half its history; when that is full, it becomes the older file
// and replaces the one before, so the oldest-ended half goes at once: a
// node keeps between half its history (and one) and all of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

// How many finished tasks a node keeps when the state does not say
// ("history"); the real index holds roughly 700 to 1,400.
inline constexpr int64_t kDefaultHistory = 1000;

// UPID:<node>:<pid, 8 hex>:<pstart, 8 hex>:<starttime, 8 hex>:<type>:<id>:root@pam:
std::string MakeUpid(std::string_view node, uint32_t pid, int64_t start, std::string_view type,
                     std::string_view id);

// The UPID of the task at `index` of the state's "tasks" when it has none.
std::string DefaultUpid(std::string_view node, size_t index, int64_t start, std::string_view type,
                        std::string_view id);

// The state's "history", or kDefaultHistory.
int64_t HistoryOf(const Json& doc);

// A task whose "status" is "RUNNING" is still active; all others are finished.
bool IsActive(const Json& task);

// When a finished task ended: its "endtime", else its start.
int64_t EndOf(const Json& task);

// How many of `finished` tasks a node whose history is `history` keeps:
// whole halves of the oldest-ended go until it is no more than its history.
int64_t KeptOf(int64_t finished, int64_t history);

// Appends `task` (node, type, id, starttime, endtime, status, log) to the
// document's tasks with a fresh UPID, and drops the oldest-ended finished
// tasks of its node in whole halves beyond the history. Tasks with a start time but no UPID first
// get the one they were listed with, so that dropping others does not change
// their IDs (a task given by its age has none that lasts).
void AddTask(Json& doc, Json task);

}  // namespace idlewarden::pvesim
