/*
 * Decides whether live services across the cluster cover a job. A ClusterView is built from the
 * statuses read in one check. Judge either shortcuts when every node directory holds a live status
 * with this node's tag, or asks pve::Answers for the node and guest listings. In that case it
 * collects the nodes that hold guests chosen by Selects and gives each online one a verdict from
 * JudgeNode. Describe turns a verdict into its German text.
 */
#include "internal/cluster/coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace idlewarden::cluster {

std::string Describe(const NodeVerdict& v) {
  switch (v.Kind) {
    case Gap::None:
      return "deckt ab";
    case Gap::NoStatus:
      return "kein Status";
    case Gap::Unreadable:
      return fmt::format("Status nicht lesbar ({})", v.Detail);
    case Gap::Stale:
      return fmt::format("Status veraltet seit {}",
                         base::FormatDateTime(base::Instant::FromUnix(v.Since, 0, base::Zone::Local)));
    case Gap::DryRun:
      return "Testlauf (dry-run)";
    case Gap::OtherTag:
      return fmt::format("anderer Tag '{}'", v.Detail);
  }
  // Reached only for a Gap value outside the listed kinds.
  return "";
}

bool Coverage::Complete() const {
  // Coverage is never complete when the listings failed. An empty node list with known listings is
  // complete, e.g. a job whose guests live nowhere.
  return !Unknown && std::ranges::all_of(Nodes, &NodeVerdict::Covers);
}

bool Selects(const jobs::Job& job, const pve::GuestStatus& guest) {
  // The node filter applies first. After that, a pool takes precedence over VMIDs, which take
  // precedence over all or exclude, and a job with none of these selects nothing.
  if (!job.Node.empty() && guest.Node != job.Node) return false;
  if (!job.Pool.empty()) return guest.Pool == job.Pool;
  if (!job.VMIDs.empty()) return std::ranges::find(job.VMIDs, guest.VMID) != job.VMIDs.end();
  // An exclude list alone acts like "all" minus the excluded guests.
  if (job.All || !job.Exclude.empty()) return std::ranges::find(job.Exclude, guest.VMID) == job.Exclude.end();
  return false;
}

ClusterView::ClusterView(std::optional<std::vector<NodeEntry>> entries, std::string tag, int64_t nowUnix)
    : listed(entries.has_value()), tag(std::move(tag)), nowUnix(nowUnix) {
  if (!entries) return;
  // For a duplicate node name, the later entry wins. The statuses are moved out of the consumed
  // vector.
  for (NodeEntry& e : *entries) statuses.insert_or_assign(e.Node, std::move(e.Reported));
}

bool ClusterView::EveryNodeLive() const {
  // With no listing or no node directories the answer is false, so the shortcut needs at least one
  // live status.
  if (!listed || statuses.empty()) return false;
  return std::ranges::all_of(statuses, [&](const auto& entry) {
    const auto& s = entry.second;
    return s && IsFresh(*s, nowUnix) && !s->DryRun && s->Tag == tag;
  });
}

NodeVerdict ClusterView::JudgeNode(const std::string& node, const jobs::Job& job) const {
  auto found = statuses.find(node);
  if (found == statuses.end()) return {node, Gap::NoStatus};
  const auto& s = found->second;
  if (!s) {
    // A missing status file counts as no status. Any other read or decode error makes the node
    // unreadable, with the error's text.
    if (s.error().IsNotFound()) return {node, Gap::NoStatus};
    return {node, Gap::Unreadable, 0, s.error().Text()};
  }
  if (!IsFresh(*s, nowUnix)) return {node, Gap::Stale, s->Time};
  if (s->DryRun) return {node, Gap::DryRun};
  // An empty tag is turned away before HasIdleWardenTag is asked about it.
  if (s->Tag.empty() || !job.HasIdleWardenTag(s->Tag)) return {node, Gap::OtherTag, 0, s->Tag};
  return {node, Gap::None};
}

Coverage ClusterView::Judge(const jobs::Job& job, pve::Answers& answers, bool mayShortcut) const {
  Coverage c;
  // The shortcut leaves Nodes empty and asks answers nothing.
  if (mayShortcut && EveryNodeLive()) {
    c.Shortcut = true;
    return c;
  }
  const auto& nodes = answers.Nodes();
  if (!nodes) {
    c.Unknown = base::Wrapf(nodes.error(), "Nodes des Clusters nicht abfragbar: {}", nodes.error());
    return c;
  }
  const auto& guests = answers.Guests();
  if (!guests) {
    c.Unknown = base::Wrapf(guests.error(), "Gaeste des Clusters nicht abfragbar: {}", guests.error());
    return c;
  }
  // Names of the nodes holding at least one guest that the job selects.
  std::unordered_set<std::string> holding;
  for (const pve::GuestStatus& g : *guests) {
    if (Selects(job, g)) holding.insert(g.Node);
  }
  // Walking the node listing keeps its order in Nodes. A guest on a node missing from the listing
  // leads to no verdict.
  for (const pve::ClusterNode& n : *nodes) {
    // An offline node backs up nothing, whoever runs the job.
    if (n.Status != "online" || !holding.contains(n.Name)) continue;
    c.Nodes.push_back(JudgeNode(n.Name, job));
  }
  return c;
}

}  // namespace idlewarden::cluster
