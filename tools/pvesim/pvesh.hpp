// The simulated pvesh. It answers, from the state, the read-only queries that
// the service makes, with one JSON value on standard output and exit status 0:
//
//   get /cluster/resources --type vm|node
//   get /nodes/<node>/qemu/<vmid>/status/current
//   get /nodes/<node>/lxc/<vmid>/status/current
//   get /nodes/<node>/storage/<storage>/content --content backup [--vmid V]
//   get /nodes/<node>/tasks [--limit L] [--start S] [--vmid V] [--typefilter T]
//       [--since T] [--until T] [--source archive|active|all]
//   get /nodes/<node>/tasks/<upid>/log [--start S] [--limit L]
//   get /nodes/<node>/vzdump/extractconfig --volume <volid>
//
// each with "--output-format json", the options in any order (see
// resources.hpp and task_list.hpp for the answers). extractconfig answers
// one JSON string: the configuration that the backup holds, lines joined
// by "\n"; it fails for a volume that no storage of the state lists, and
// for a backup that holds none (one given in the state without "config").
//
// Like the real tool it fails, with a message on standard error and exit
// status 2, for a node that the state does not have or lists offline, for a
// guest, storage or task that the node does not have, for a path that
// begins with one of the state's "fail" prefixes, and for any other command
// line.
#pragma once

#include <string>
#include <vector>

#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

// Returns the exit status.
int RunPvesh(const std::vector<std::string>& args, const State& state);

}  // namespace idlewarden::pvesim
