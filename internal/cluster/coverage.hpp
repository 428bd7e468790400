// Package cluster, the coverage of a job: switching a job off for the
// hypervisor is cluster-wide, but each node's service backs up only that
// node's guests. So a job may be the services' only while every node that
// holds its guests runs a live service that manages it.
//
// The nodes that matter for a job are the online nodes (the hypervisor's
// node listing) that hold at least one guest the job selects: a pool's
// direct members, else the listed VMIDs, else with "all" (or "exclude"
// alone) every guest but the excluded, and only those on the job's node
// when it names one. A node covers the job when its status is fresh, not a
// dry run, and carries a tag that the job's comment carries. A verdict is a
// value with a kind; its German words are made by Describe alone.
//
// Judging asks the hypervisor nothing when every node directory of the
// cluster holds a fresh, live status with this node's tag: then every
// node that can matter covers every job this node manages. Otherwise it
// asks for the node and guest listings, once per check (pve::Answers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/cluster/status.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::cluster {

// Why a node does not cover a job; None when it does.
enum class Gap {
  None,
  NoStatus,    // no status file: no service, or never started
  Unreadable,  // a status file that cannot be read or understood
  Stale,       // the service stopped writing it
  DryRun,      // the service runs in dry-run mode and starts nothing
  OtherTag,    // the service manages jobs of another tag
};

struct NodeVerdict {
  std::string Node;
  Gap Kind = Gap::None;
  int64_t Since = 0;      // Stale: the status's time (Unix seconds)
  std::string Detail{};   // OtherTag: the node's tag; Unreadable: why

  bool Covers() const { return Kind == Gap::None; }
  bool operator==(const NodeVerdict&) const = default;
};

// "deckt ab", "kein Status", "Status veraltet seit <local time>",
// "Testlauf (dry-run)", "anderer Tag '<tag>'", "Status nicht lesbar (<why>)".
std::string Describe(const NodeVerdict& verdict);

struct Coverage {
  // The nodes that matter, in the order of the node listing; empty after a
  // shortcut.
  std::vector<NodeVerdict> Nodes;
  // Set when the listings failed, so that nobody knows which nodes matter.
  std::optional<base::Error> Unknown;
  // Every node of the cluster covers; nothing was asked.
  bool Shortcut = false;

  bool Complete() const;
};

// True when the job selects the guest, wherever the guest lives.
bool Selects(const jobs::Job& job, const pve::GuestStatus& guest);

// The cluster's statuses as one check read them.
class ClusterView {
 public:
  // `entries` as ReadStatuses returned them, or none when nodes/ could not
  // be listed; `tag` is this node's; `nowUnix` this node's clock.
  ClusterView(std::optional<std::vector<NodeEntry>> entries, std::string tag, int64_t nowUnix);

  // True when every node directory holds a fresh, live status with this
  // node's tag (and there is at least one).
  bool EveryNodeLive() const;

  // The job's coverage; `mayShortcut` lets EveryNodeLive stand for it.
  Coverage Judge(const jobs::Job& job, pve::Answers& answers, bool mayShortcut) const;

  // One node's verdict on the job by its status alone.
  NodeVerdict JudgeNode(const std::string& node, const jobs::Job& job) const;

 private:
  std::unordered_map<std::string, std::expected<Status, base::Error>> statuses;
  bool listed = false;
  std::string tag;
  int64_t nowUnix;
};

}  // namespace idlewarden::cluster
