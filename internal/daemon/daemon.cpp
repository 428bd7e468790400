#include "internal/daemon/daemon.hpp"

#include <unistd.h>

#include <climits>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/ticker.hpp"
#include "internal/scheduler/cron.hpp"

namespace idlewarden::daemon {

Daemon::Daemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
               runner::Runner& runner, std::string nodeName)
    : cfg(cfg),
      mgr(mgr),
      client(client),
      runner(runner),
      nodeName(nodeName.empty() ? detectNodeName() : std::move(nodeName)) {}

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName) {
  return Daemon(cfg, mgr, client, runner, std::move(nodeName));
}

std::expected<void, base::Error> Daemon::RunOnce(const base::Context& ctx) {
  base::Logf("Starte einmaligen Durchlauf auf Node '{}'...", nodeName);
  auto managed = mgr.LoadManagedJobs();
  if (!managed) {
    return std::unexpected(
        base::Wrapf(managed.error(), "konnte gemanagte Jobs nicht laden: {}", managed.error()));
  }
  if (managed->empty()) {
    base::Logf("Keine Jobs mit Tag '{}' gefunden.", cfg.Tag);
    return {};
  }
  base::Logf("{} Job(s) mit Tag '{}' gefunden.", managed->size(), cfg.Tag);
  pve::Answers answers(client);
  for (const auto& job : *managed) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (!runsHere(job)) continue;
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Verarbeitung von Job '{}': {}", job.ID, done.error());
    }
  }
  base::Log("Einmaliger Durchlauf abgeschlossen.");
  return {};
}

void Daemon::Start(const base::Context& ctx) {
  base::Logf("Starte idlewarden Daemon auf Node '{}' (Intervall: {}, dry-run: {})...", nodeName,
             base::FormatDuration(cfg.CheckInterval), cfg.DryRun);
  if (cfg.CheckInterval > std::chrono::minutes(1)) {
    base::Logf(
        "Hinweis: check_interval {} ist laenger als eine Minute \u2014 faellige Jobs starten bis "
        "zu {} verspaetet",
        base::FormatDuration(cfg.CheckInterval), base::FormatDuration(cfg.CheckInterval));
  }
  Ticker ticker(cfg.CheckInterval);
  checkDueJobs(ctx);
  while (ticker.Wait(ctx) == Ticker::Event::Tick) checkDueJobs(ctx);
  base::Log("Daemon wird beendet...");
}

void Daemon::checkDueJobs(const base::Context& /*ctx*/) {
  auto managed = mgr.LoadManagedJobs();
  if (!managed) {
    base::Logf("Fehler beim Laden der gemanagten Jobs: {}", managed.error());
    return;
  }
  const base::Instant now = base::Now();
  pve::Answers answers(client);
  for (const auto& job : *managed) {
    warnIfNeverDue(job);
    if (!runsHere(job)) continue;
    auto found = lastRunTimes.find(job.ID);
    base::Instant lastRun = found == lastRunTimes.end() ? base::Instant() : found->second;
    auto occurrence = scheduler::DueOccurrence(job.Schedule, lastRun, previousCheck, now);
    if (!occurrence) continue;
    base::Logf("Job '{}' ist faellig gemaess Zeitplan '{}' (zuletzt: {})", job.ID, job.Schedule,
               base::FormatDateTime(lastRun));
    if (occurrence->UnixSeconds() / 60 < now.UnixSeconds() / 60) {
      base::Logf("Hinweis: Job '{}' startet verspaetet (Termin {} verpasst)", job.ID,
                 base::FormatDateTime(occurrence->In(now.GetZone())));
    }
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Ausfuehrung von Job '{}': {}", job.ID, done.error());
    }
    lastRunTimes[job.ID] = now;
  }
  previousCheck = now;
}

// A job that names a node belongs to that node's service alone; the others
// still take it over, so that the hypervisor does not run it as well.
bool Daemon::runsHere(const jobs::Job& job) {
  if (job.Node.empty() || job.Node == nodeName) return true;
  if (notedForeignJobs.emplace(job.ID, job.Node).second) {
    base::Logf("Hinweis: Job '{}' gehoert zu Node '{}' \u2014 wird auf Node '{}' nicht ausgefuehrt",
               job.ID, job.Node, nodeName);
  }
  return false;
}

// The takeover has switched the hypervisor's own scheduling of the job off,
// so a schedule that no form reads would leave its guests without backups
// and nobody would notice.
void Daemon::warnIfNeverDue(const jobs::Job& job) {
  if (scheduler::IsUnderstood(job.Schedule)) return;
  if (!warnedSchedules.emplace(job.ID, job.Schedule).second) return;
  base::Logf(
      "Warnung: Zeitplan '{}' von Job '{}' wird nicht unterstuetzt \u2014 Job wird nie "
      "automatisch gestartet",
      job.Schedule, job.ID);
}

std::string detectNodeName(const std::string& nodenameFile) {
  if (auto content = base::ReadFile(nodenameFile)) {
    std::string_view name = base::TrimSpace(*content);
    if (!name.empty()) return std::string(name);
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) == 0 && host[0] != '\0') return host;
  return "localhost";
}

}  // namespace idlewarden::daemon
