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
               runner::Runner& runner, std::string nodeName, Places places)
    : cfg(cfg),
      mgr(mgr),
      client(client),
      runner(runner),
      nodeName(nodeName.empty() ? detectNodeName() : std::move(nodeName)),
      places(std::move(places)),
      store(this->places.StateDir) {}

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName, Places places) {
  return Daemon(cfg, mgr, client, runner, std::move(nodeName), std::move(places));
}

std::expected<void, base::Error> Daemon::RunOnce(const base::Context& ctx) {
  base::Logf("Starte einmaligen Durchlauf auf Node '{}'...", nodeName);
  outcomes.clear();
  pve::Answers answers(client);
  // A dry pass may run beside the service and says nothing of this node.
  auto managed = loadCoveredJobs(answers, /*alive=*/!cfg.DryRun);
  if (!managed) {
    return std::unexpected(
        base::Wrapf(managed.error(), "konnte gemanagte Jobs nicht laden: {}", managed.error()));
  }
  if (managed->empty()) {
    base::Logf("Keine Jobs mit Tag '{}' gefunden.", cfg.Tag);
    return {};
  }
  base::Logf("{} Job(s) mit Tag '{}' gefunden.", managed->size(), cfg.Tag);
  for (const auto& m : *managed) {
    const jobs::Job& job = m.Definition;
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (!runsHere(job)) continue;
    if (!ownedHere(m)) {
      // The loop looks at this minute again at its next check.
      if (m.Owner == jobs::Control::SwitchedOffNow) {
        recordOf(job).TakenOver = base::Now();
        saveRecord(job);
      }
      continue;
    }
    auto alive = cfg.DryRun ? nullptr : keepAlive();
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Verarbeitung von Job '{}': {}", job.ID, done.error());
      outcomes.back().Error = done.error().Text();
    }
  }
  base::Logf("Summe: {}", describe(totals));
  if (!cfg.DryRun) reportAlive();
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
  auto check = [&] {
    checkDueJobs(ctx);
    if (afterCheck) afterCheck();
  };
  check();
  while (ticker.Wait(ctx) == Ticker::Event::Tick) check();
  base::Log("Daemon wird beendet...");
}

void Daemon::checkDueJobs(const base::Context& ctx) {
  pve::Answers answers(client);
  auto managed = loadCoveredJobs(answers, /*alive=*/true);
  if (!managed) {
    base::Logf("Fehler beim Laden der gemanagten Jobs: {}", managed.error());
    return;
  }
  const base::Instant now = base::Now();
  outcomes.clear();
  for (const auto& m : *managed) {
    const jobs::Job& job = m.Definition;
    if (!understood(job) || !runsHere(job)) continue;
    auto occurrence = dueOccurrence(m, now);
    if (!occurrence) continue;
    // A stop waits for the job under way, not for every job due after it.
    if (ctx.Cancelled()) {
      base::Logf("Hinweis: Stopp angefordert \u2014 faelliger Job '{}' wird nicht mehr gestartet", job.ID);
      continue;
    }
    base::Logf("Job '{}' ist faellig gemaess Zeitplan '{}' (zuletzt: {})", job.ID, job.Schedule,
               base::FormatDateTime(recordOf(job).LastStart));
    if (occurrence->UnixSeconds() / 60 < now.UnixSeconds() / 60) {
      base::Logf("Hinweis: Job '{}' startet verspaetet (Termin {} verpasst)", job.ID,
                 base::FormatDateTime(occurrence->In(now.GetZone())));
    }
    warnIfNobodyBacksUp(m, answers);
    auto alive = keepAlive();
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Ausfuehrung von Job '{}': {}", job.ID, done.error());
      outcomes.back().Error = done.error().Text();
    }
    recordOf(job).LastStart = now;
    saveRecord(job);
  }
  previousCheck = now;
  summarizeDaily(now);
}

// At the first check of each day, once the service has run a job.
void Daemon::summarizeDaily(const base::Instant& now) {
  const int day = now.Calendar().tm_yday;
  if (summaryDay == -1) summaryDay = day;
  if (day == summaryDay) return;
  summaryDay = day;
  if (totals.BackedUp + totals.Skipped == 0) return;
  base::Logf("Summe seit dem Start: {}", describe(totals));
}

std::optional<base::Instant> Daemon::dueOccurrence(const jobs::ManagedJob& managed,
                                                   const base::Instant& now) {
  const jobs::Job& job = managed.Definition;
  const bool firstCheck = previousCheck.IsZero();
  StartRecord& record = recordOf(job);
  auto occurrence = scheduler::DueOccurrence(job.Schedule, record.LastStart, previousCheck, now);
  if (managed.Owner == jobs::Control::Hypervisor || managed.Owner == jobs::Control::GivenBack) {
    // Said only when it matters: the takeover's own warning comes every check.
    if (occurrence) ownedHere(managed);
    return std::nullopt;
  }
  if (!ownedHere(managed)) {
    takenOverAt[job.ID] = now;
    record.TakenOver = now;
    saveRecord(job);
    return std::nullopt;
  }
  auto earliest = [&](std::optional<base::Instant> missed) {
    if (missed && (!occurrence || *missed < *occurrence)) occurrence = missed;
  };
  if (auto taken = takenOverAt.extract(job.ID); !taken.empty()) {
    earliest(missedAtTakeover(job, taken.mapped()));
  }
  if (firstCheck && job.RepeatMissed) earliest(missedWhileDown(job, now));
  return occurrence;
}

// The hypervisor's scheduler reads the job file at the start of each minute,
// so in the minute of the takeover it may have started the job itself. Only
// its own record can tell; without one, a backup too many beats none.
std::optional<base::Instant> Daemon::missedAtTakeover(const jobs::Job& job,
                                                      const base::Instant& takenOverAt) {
  StartRecord& record = recordOf(job);
  auto occurrence = scheduler::DueOccurrence(job.Schedule, record.LastStart, base::Instant(), takenOverAt);
  if (!occurrence) return std::nullopt;
  auto state = scheduler::ReadHypervisorJobState(places.HypervisorStateDir, job.ID);
  if (!state) {
    base::Logf("Hinweis: Zustand des Proxmox-Schedulers fuer Job '{}' nicht lesbar ({}) \u2014 "
               "Termin {} wird nachgeholt",
               job.ID, state.error(), base::FormatDateTime(occurrence->In(takenOverAt.GetZone())));
    return occurrence;
  }
  if (!state->TaskStart || *state->TaskStart < occurrence->UnixSeconds()) return occurrence;
  base::Instant started = base::Instant::FromUnix(*state->TaskStart, 0, takenOverAt.GetZone());
  base::Logf("Hinweis: Proxmox hat Job '{}' fuer den Termin {} bereits gestartet ({}) \u2014 kein "
             "zweiter Start",
             job.ID, base::FormatDateTime(occurrence->In(takenOverAt.GetZone())),
             base::FormatDateTime(started));
  record.LastStart = started;
  saveRecord(job);
  return std::nullopt;
}

// As the hypervisor's scheduler does for such a job at its start-up: an
// occurrence that passed while nobody ran the job runs once, late. The
// minute of the first check itself is the ordinary schedule's.
std::optional<base::Instant> Daemon::missedWhileDown(const jobs::Job& job, const base::Instant& now) {
  KnownStart last = knownLastStart(job, recordOf(job));
  if (last.At.IsZero()) return std::nullopt;
  auto missed = scheduler::NextOccurrence(job.Schedule, last.At.In(now.GetZone()));
  if (!missed || missed->UnixSeconds() / 60 >= now.UnixSeconds() / 60) return std::nullopt;
  base::Logf("Hinweis: Job '{}' hat den Termin {} verpasst (letzter Start {} durch {}) \u2014 wird "
             "wegen repeat-missed einmal nachgeholt",
             job.ID, base::FormatDateTime(*missed), base::FormatDateTime(last.At.In(now.GetZone())),
             last.By);
  return missed;
}

Daemon::KnownStart Daemon::knownLastStart(const jobs::Job& job, const StartRecord& record) const {
  if (!record.LastStart.IsZero()) return {record.LastStart, "idlewarden"};
  auto state = scheduler::ReadHypervisorJobState(places.HypervisorStateDir, job.ID);
  if (!state || !state->LastRun()) return {};
  return {base::Instant::FromUnix(*state->LastRun(), 0, base::Zone::Local), "Proxmox"};
}

// A record that cannot be read is a fresh start: a start too many at worst,
// and the notice says why.
StartRecord& Daemon::recordOf(const jobs::Job& job) {
  auto [it, fresh] = records.try_emplace(job.ID);
  if (!fresh) return it->second;
  auto stored = store.Read(job.ID);
  if (!stored) {
    base::Logf("Hinweis: kein gespeicherter Zustand fuer Job '{}' ({}) \u2014 Start ohne bekannten "
               "letzten Start",
               job.ID, stored.error());
    return it->second;
  }
  it->second = *stored;
  // A takeover whose minute no check has looked at yet.
  if (!stored->TakenOver.IsZero() && stored->LastStart < stored->TakenOver) {
    takenOverAt.try_emplace(job.ID, stored->TakenOver);
  }
  return it->second;
}

void Daemon::saveRecord(const jobs::Job& job) {
  if (cfg.DryRun) return;
  if (auto saved = store.Write(job.ID, records[job.ID]); !saved) {
    base::Logf("Warnung: Zustand von Job '{}' nicht gespeichert ({})", job.ID, saved.error());
  }
}

// A dry run switches nothing off, so it treats a job it would take over as
// taken over long ago: it shows what the service will do with it.
bool Daemon::ownedHere(const jobs::ManagedJob& managed) {
  switch (managed.Owner) {
    case jobs::Control::Service:
      return true;
    case jobs::Control::SwitchedOffNow:
      if (cfg.DryRun) return true;
      base::Logf("Hinweis: Job '{}' wurde gerade uebernommen \u2014 der Proxmox-Scheduler kann ihn in "
                 "dieser Minute noch gestartet haben; idlewarden startet ihn fruehestens bei der "
                 "naechsten Pruefung",
                 managed.Definition.ID);
      return false;
    case jobs::Control::GivenBack:
      base::Logf("Hinweis: Job '{}' geht an den Proxmox-Scheduler zurueck \u2014 idlewarden startet ihn "
                 "nicht",
                 managed.Definition.ID);
      return false;
    case jobs::Control::Hypervisor:
      break;
  }
  base::Logf("Hinweis: Job '{}' ist fuer den Proxmox-Scheduler noch aktiv \u2014 idlewarden startet "
             "ihn nicht",
             managed.Definition.ID);
  return false;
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
bool Daemon::understood(const jobs::Job& job) {
  if (scheduler::IsUnderstood(job.Schedule)) return true;
  if (!warnedSchedules.emplace(job.ID, job.Schedule).second) return false;
  base::Logf(
      "Warnung: Zeitplan '{}' von Job '{}' wird nicht unterstuetzt \u2014 Job wird nie "
      "automatisch gestartet",
      job.Schedule, job.ID);
  return false;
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
