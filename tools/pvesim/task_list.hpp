// A node's task list and a task's log, as pvesh answers them:
//
//   get /nodes/<node>/tasks [--limit L] [--start S] [--vmid V] [--typefilter T]
//       [--since T] [--until T] [--source archive|active|all]
//   get /nodes/<node>/tasks/<upid>/log [--start S] [--limit L]
//
// The list holds the tasks of that node only, newest-ended first (the order
// in which the node appends them to its index), the active ones
// (status "RUNNING", no end time) before the finished ones when the source
// is "all", at most --limit (default 50; 0 gives none) after skipping
// --start. --vmid matches the task's ID exactly, --typefilter its type,
// --since and --until its start time, both inclusive. The status and user
// filters are not simulated and fail.
//
// A log answers lines {"n": <from 1>, "t": <text>} after skipping --start,
// at most --limit (default 50; 0 gives all); an empty log answers the one
// line "no content". An unknown UPID fails.
#pragma once

#include <string>

#include "tools/pvesim/json.hpp"
#include "tools/pvesim/options.hpp"
#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

Answer ListTasks(const State& state, const std::string& node, const Options& options);

Answer TaskLog(const State& state, const std::string& node, const std::string& upid,
               const Options& options);

}  // namespace idlewarden::pvesim
