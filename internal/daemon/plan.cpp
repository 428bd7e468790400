// The plan: what the loop would do with each tagged job, for an
// administrator to read before letting it. It asks the hypervisor only
// read-only questions and starts nothing.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/duration.hpp"
#include "internal/base/time.hpp"
#include "internal/pve/storage.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/scheduler/cron.hpp"

namespace idlewarden::daemon {

namespace {

// This is how many upcoming starts the plan lists per job. Fewer are listed when the schedule
// yields fewer.
constexpr int kStartsShown = 3;

std::string nextStarts(const jobs::Job& job, const std::string& nodeName, base::Instant now);

}  // namespace

// Each managed job gets one text block, built from read-only answers. One Answers object serves
// every job in the loop, and the lambda passed to LoadManagedJobs answers Leave for every job.
std::expected<std::string, base::Error> Daemon::Plan(const base::Instant& now) {
  // The coverage lines below say what a takeover waits for; the log gets
  // no takeover of its own.
  auto managed = mgr.LoadManagedJobs([](const jobs::Job&, bool) { return jobs::Wish::Leave; });
  // A load failure becomes Plan's error, wrapped with a German context message.
  if (!managed) {
    return std::unexpected(
        base::Wrapf(managed.error(), "konnte gemanagte Jobs nicht laden: {}", managed.error()));
  }
  // With no tagged jobs the plan returns this line and asks the hypervisor nothing.
  if (managed->empty()) return fmt::format("Keine Jobs mit Tag '{}' gefunden.\n", cfg.Tag);
  pve::Answers answers(client);
  // The statuses as they are: the plan shows the cluster, not a preview.
  auto entries = cluster::ReadStatuses(places.ClusterDir);
  // If the statuses cannot be read, the view is built from nullopt instead of failing the whole
  // plan.
  const cluster::ClusterView view(entries ? std::optional(std::move(*entries)) : std::nullopt, cfg.Tag,
                                  now.UnixSeconds());
  std::string text;
  for (const jobs::ManagedJob& m : *managed) {
    const jobs::Job& job = m.Definition;
    text += fmt::format("Job '{}'\n", job.ID);
    // One line is printed per flaw. Its wording depends on whether the job is enabled.
    for (const jobs::Flaw& f : planFlaws(job, answers)) {
      text += fmt::format("  Uebernahme:      nein, {} ({})\n",
                          job.Enabled ? "bleibt beim Proxmox-Scheduler" : "geht an den Proxmox-Scheduler zurueck",
                          jobs::Describe(f));
    }
    text += fmt::format("  Zeitplan:        '{}' ({})\n", job.Schedule,
                        scheduler::IsUnderstood(job.Schedule) ? "verstanden" : "nicht verstanden");
    text += fmt::format("  Naechste Starts: {}\n", nextStarts(job, nodeName, now));
    // A job with no start record gets a default StartRecord. A zero `At` then prints as unknown.
    KnownStart last = knownLastStart(job, store.Read(job.ID).value_or(StartRecord{}));
    text += fmt::format("  Letzter Start:   {}\n",
                        last.At.IsZero() ? std::string("unbekannt")
                                         : fmt::format("{} ({})", base::FormatDateTime(last.At.In(now.GetZone())),
                                                       last.By));
    text += fmt::format("  Node:            {}\n",
                        job.Node.empty() ? "jeder Node" : fmt::format("nur '{}'", job.Node));
    auto guests = resolveJobVMIDs(job, answers);
    // If guest resolution fails, the error is printed inline and the age line below is left out.
    text += guests ? fmt::format("  Gaeste hier:     [{}]\n", fmt::join(*guests, " "))
                   : fmt::format("  Gaeste hier:     nicht ermittelbar ({})\n", guests.error());
    if (guests) text += fmt::format("  Alters-Backup:   {}\n", renewalByAge(job, *guests, answers, now));
    text += planCoverage(job, view, answers);
  }
  return text;
}

// When max_skip_age next sends an idle guest of the job to the backup: the
// earliest moment at which a guest's newest backup grows older than it.
std::string Daemon::renewalByAge(const jobs::Job& job, const std::vector<int64_t>& guests,
                                 pve::Answers& answers, const base::Instant& now) {
  // A zero or negative max_skip_age means age never forces a backup.
  if (cfg.MaxSkipAge <= base::Duration::zero()) return "nie (max_skip_age 0)";
  const std::string limit = base::FormatDuration(cfg.MaxSkipAge);
  auto& listed = answers.Backups(nodeName, job.Storage);
  // A failed backup listing is reported inside the line rather than returned as an error.
  if (!listed) return fmt::format("nicht ermittelbar ({}; max_skip_age {})", listed.error(), limit);
  std::optional<base::Instant> earliest;
  int64_t which = 0;
  for (int64_t vmid : guests) {
    const pve::BackupItem* latest = pve::GetLatestBackup(listed->Items, listed->Index, vmid);
    // Guests with no backup, or with a zero creation time, have no due date and are left out.
    if (latest == nullptr || latest->CreatedAt.IsZero()) continue;
    const int64_t ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(cfg.MaxSkipAge).count();
    // For example, a backup created at Unix second 1,000,000 with a max_skip_age of 7 days
    // (604,800 s) is due at 1,604,800, in UTC.
    base::Instant due = base::Instant::FromUnix(latest->CreatedAt.UnixSeconds() + ageSeconds, 0, base::Zone::UTC);
    // The strict `<` keeps the first guest on a tie, so `which` names the earliest-listed guest
    // among equals.
    if (!earliest || due < *earliest) {
      earliest = due;
      which = vmid;
    }
  }
  // This covers an empty guest list and guests that all lack a usable backup.
  if (!earliest) return fmt::format("kein Gast hier hat ein Backup (max_skip_age {})", limit);
  // The wording says "first start after" because the guest is only sent to the backup on a run
  // that happens after it is due.
  return fmt::format("spaetestens beim ersten Start nach {} (VMID {}; max_skip_age {})",
                     base::FormatDateTime(earliest->In(now.GetZone())), which, limit);
}

namespace {

std::string nextStarts(const jobs::Job& job, const std::string& nodeName, base::Instant now) {
  // A job pinned to another node never starts on this one, so its schedule is not evaluated.
  if (!job.Node.empty() && job.Node != nodeName) {
    return fmt::format("nie auf Node '{}' (Job gehoert zu Node '{}')", nodeName, job.Node);
  }
  std::vector<std::string> starts;
  base::Instant after = now;
  for (int i = 0; i < kStartsShown; ++i) {
    auto next = scheduler::NextOccurrence(job.Schedule, after);
    if (!next) break;
    starts.push_back(base::FormatDateTime(*next));
    // Each search starts from the previous result, so the listed starts follow one another in
    // order.
    after = *next;
  }
  // No start at all is explained either as a schedule with no further dates or as one the
  // scheduler does not understand.
  if (starts.empty()) {
    return scheduler::IsUnderstood(job.Schedule) ? "nie (kein Termin mehr)"
                                                  : "nie (Zeitplan nicht verstanden)";
  }
  return fmt::format("{}", fmt::join(starts, ", "));
}

}  // namespace

}  // namespace idlewarden::daemon
