// The simulated pvesh. It answers, from the state, the read-only queries that
// the service makes, with one JSON value on standard output and exit status 0:
//
//   get /cluster/resources --type vm --output-format json
//   get /nodes/<node>/qemu/<vmid>/status/current --output-format json
//   get /nodes/<node>/lxc/<vmid>/status/current --output-format json
//   get /nodes/<node>/storage/<storage>/content --content backup --output-format json
//   get /nodes/<node>/tasks --since <seconds> --output-format json
//
// Like the real tool it fails, with a message on standard error and exit
// status 2, for a node, guest or storage that the state does not have (a
// guest's status is only found on its own node and under its own type), for
// a path that begins with one of the state's "fail" prefixes, and for any
// other command line.
#pragma once

#include <string>
#include <vector>

#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

// Returns the exit status.
int RunPvesh(const std::vector<std::string>& args, const State& state);

}  // namespace idlewarden::pvesim
