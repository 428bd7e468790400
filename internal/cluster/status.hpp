// Package cluster, the nodes' statuses: every node's service says that it
// is alive by replacing its own small JSON document in the cluster file
// system, nodes/<node>/idlewarden.json beside the job file (on a node
// /etc/pve/nodes/<node>/idlewarden.json), which the cluster replicates to
// every node. The others judge it by its time, taken from the writer's
// clock, as the hypervisor's HA manager judges its lrm_status.
//
// Writing replaces the file in one rename, so a reader sees the old
// document or the new one. Reading never fails as a whole for one node:
// each node directory comes back with its status or why there is none.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::cluster {

inline constexpr const char* kStatusFileName = "idlewarden.json";

// A status is fresh for this long at least, whatever its check interval.
inline constexpr base::Duration kMinFreshness = std::chrono::minutes(10);

// The last start of a job that the node runs, and how it ended.
struct JobRun {
  std::string ID;
  int64_t LastStart = 0;  // Unix seconds
  bool Failed = false;
  std::string Error{};  // when Failed

  bool operator==(const JobRun&) const = default;
};

struct Status {
  std::string Node;
  std::string Version;
  int64_t Time = 0;  // Unix seconds of the writer's clock
  bool DryRun = true;
  std::string Tag;
  int64_t CheckInterval = 0;  // seconds
  std::vector<JobRun> Jobs{};

  bool operator==(const Status&) const = default;
};

// One directory under nodes/: the node it names, and its status or the
// reason it has none (IsNotFound() when there is no file).
struct NodeEntry {
  std::string Node;
  std::expected<Status, base::Error> Reported;
};

// <clusterDir>/nodes/<node>/idlewarden.json
std::string StatusPath(const std::string& clusterDir, const std::string& node);

// Replaces the status of `status.Node`; makes the node's directory when it
// is missing. Fails with the path and the system's explanation. Safe to
// call from several threads of the process: the writes take turns, since
// they share one temporary file.
std::expected<void, base::Error> WriteStatus(const std::string& clusterDir, const Status& status);

// Removes what killed writes of `node`'s status left in its directory (the
// temporary files base::ReplaceFile names ".idlewarden.json.tmp.<pid>"),
// except those of a process that still runs: the cluster file system keeps
// such a file, on every node, until someone removes it. Best effort.
void RemoveLeftovers(const std::string& clusterDir, const std::string& node);

// Every directory under <clusterDir>/nodes that can name a node (a node's
// name never holds a dot), in name order. Fails only when
// nodes/ cannot be listed (a missing one lists nothing).
std::expected<std::vector<NodeEntry>, base::Error> ReadStatuses(const std::string& clusterDir);

// How long the status stays fresh: max(kMinFreshness, 3 x its check interval).
base::Duration Freshness(const Status& status);

// True while the status is at most Freshness old at `nowUnix`; a time ahead
// of this node's clock counts as fresh, since clocks of nodes differ.
bool IsFresh(const Status& status, int64_t nowUnix);

}  // namespace idlewarden::cluster
