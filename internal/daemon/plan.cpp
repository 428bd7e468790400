// The plan: what the loop would do with each tagged job, for an
// administrator to read before letting it. It asks the hypervisor only
// read-only questions and starts nothing.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/time.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/scheduler/cron.hpp"

namespace idlewarden::daemon {

namespace {

constexpr int kStartsShown = 3;

std::string nextStarts(const jobs::Job& job, const std::string& nodeName, base::Instant now);

}  // namespace

std::expected<std::string, base::Error> Daemon::Plan(const base::Instant& now) {
  auto managed = mgr.LoadManagedJobs();
  if (!managed) {
    return std::unexpected(
        base::Wrapf(managed.error(), "konnte gemanagte Jobs nicht laden: {}", managed.error()));
  }
  if (managed->empty()) return fmt::format("Keine Jobs mit Tag '{}' gefunden.\n", cfg.Tag);
  pve::Answers answers(client);
  std::string text;
  for (const jobs::ManagedJob& m : *managed) {
    const jobs::Job& job = m.Spec;
    text += fmt::format("Job '{}'\n", job.ID);
    text += fmt::format("  Zeitplan:        '{}' ({})\n", job.Schedule,
                        scheduler::IsUnderstood(job.Schedule) ? "verstanden" : "nicht verstanden");
    text += fmt::format("  Naechste Starts: {}\n", nextStarts(job, nodeName, now));
    text += fmt::format("  Node:            {}\n",
                        job.Node.empty() ? "jeder Node" : fmt::format("nur '{}'", job.Node));
    auto guests = resolveJobVMIDs(job, answers);
    text += guests ? fmt::format("  Gaeste hier:     [{}]\n", fmt::join(*guests, " "))
                   : fmt::format("  Gaeste hier:     nicht ermittelbar ({})\n", guests.error());
  }
  return text;
}

namespace {

std::string nextStarts(const jobs::Job& job, const std::string& nodeName, base::Instant now) {
  if (!job.Node.empty() && job.Node != nodeName) {
    return fmt::format("nie auf Node '{}' (Job gehoert zu Node '{}')", nodeName, job.Node);
  }
  std::vector<std::string> starts;
  base::Instant after = now;
  for (int i = 0; i < kStartsShown; ++i) {
    auto next = scheduler::NextOccurrence(job.Schedule, after);
    if (!next) break;
    starts.push_back(base::FormatDateTime(*next));
    after = *next;
  }
  if (starts.empty()) {
    return scheduler::IsUnderstood(job.Schedule) ? "nie (kein Termin mehr)"
                                                  : "nie (Zeitplan nicht verstanden)";
  }
  return fmt::format("{}", fmt::join(starts, ", "));
}

}  // namespace

}  // namespace idlewarden::daemon
