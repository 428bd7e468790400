#include "internal/daemon/daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/ticker.hpp"
#include "internal/scheduler/cron.hpp"

namespace idlewarden::daemon {

namespace {

// Waiting times are set when it is queued.
Occurrence occurrenceOf(const jobs::Job& job, const base::Instant& at, const base::Instant& dueSince, Cause why) {
  Occurrence occurrence;
  occurrence.JobID = job.ID;
  occurrence.At = at;
  occurrence.DueSince = dueSince;
  occurrence.Why = why;
  return occurrence;
}

// The loop's checks while a run is under way, in the rhythm of its ticks.
class TickedChecks : public runner::WhileRunning {
 public:
  TickedChecks(Ticker& ticker, std::function<void()> check) : ticker(ticker), check(std::move(check)) {}
  base::Duration UntilStep() override { return ticker.Remaining(); }
  void Step() override {
    if (ticker.TakeDue()) check();
  }

 private:
  Ticker& ticker;
  std::function<void()> check;
};

}  // namespace

Daemon::Daemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
               runner::Runner& runner, std::string nodeName, Places places)
    : cfg(cfg),
      mgr(mgr),
      client(client),
      runner(runner),
      nodeName(nodeName.empty() ? detectNodeName() : std::move(nodeName)),
      places(std::move(places)),
      store(this->places.StateDir),
      notifier(this->places.Notify, {this->places.VzdumpConf, this->places.ClusterDir}, cfg.DryRun) {}

Daemon NewDaemon(const config::Config& cfg, jobs::Manager& mgr, pve::Client& client,
                 runner::Runner& runner, std::string nodeName, Places places) {
  return Daemon(cfg, mgr, client, runner, std::move(nodeName), std::move(places));
}

std::expected<void, base::Error> Daemon::RunOnce(const base::Context& ctx) {
  base::Logf("Starte einmaligen Durchlauf auf Node '{}'...", nodeName);
  if (!cfg.DryRun) cluster::RemoveLeftovers(places.ClusterDir, nodeName);
  outcomes.clear();
  passTime = base::Now();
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
    // Its flaws were told when the jobs were loaded.
    if (!job.Flaws.empty()) continue;
    if (!runsHere(job)) continue;
    if (!ownedHere(m)) {
      // The loop looks at this minute again at its next check.
      if (m.Owner == jobs::Control::SwitchedOffNow) {
        recordOf(job).TakenOver = base::Now();
        saveRecord(job.ID);
      }
      continue;
    }
    auto alive = cfg.DryRun ? nullptr : keepAlive();
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Verarbeitung von Job '{}': {}", job.ID, done.error());
      outcomes.back().Error = done.error().Text();
    }
  }
  base::Logf("Summe: {} Job(s), {}", totals.Jobs, describe(totals, cfg.DryRun));
  if (!cfg.DryRun) reportAlive();
  base::Log("Einmaliger Durchlauf abgeschlossen.");
  return {};
}

void Daemon::Start(const base::Context& ctx) {
  base::Logf("Starte idlewarden Daemon auf Node '{}' (Intervall: {}, dry-run: {})...", nodeName,
             base::FormatDuration(cfg.CheckInterval), cfg.DryRun);
  cluster::RemoveLeftovers(places.ClusterDir, nodeName);
  if (cfg.CheckInterval > std::chrono::minutes(1)) {
    base::Logf(
        "Hinweis: check_interval {} ist laenger als eine Minute \u2014 faellige Jobs starten bis "
        "zu {} verspaetet",
        base::FormatDuration(cfg.CheckInterval), base::FormatDuration(cfg.CheckInterval));
  }
  Ticker ticker(cfg.CheckInterval);
  TickedChecks during(ticker, [this] { checkWhileRunning(); });
  whileRunning = &during;
  if (awaitEarlierRun(ctx)) {
    auto check = [&] {
      checkDueJobs(ctx);
      if (afterCheck) afterCheck();
    };
    check();
    while (ticker.Wait(ctx) == Ticker::Event::Tick) check();
  }
  whileRunning = nullptr;
  base::Log("Daemon wird beendet...");
}

// A vzdump that an earlier instance left running is the run under way: the
// checks go on meanwhile, and nothing starts before it ends.
bool Daemon::awaitEarlierRun(const base::Context& ctx) {
  runUnderWay = RunUnderWay{.JobID = "", .Started = base::Now()};
  auto waited = runner.AwaitEarlierRun(ctx, whileRunning);
  dropOverdue(base::Now());
  runUnderWay.reset();
  if (!waited) base::Logf("Stopp angefordert, waehrend ein frueheres vzdump noch lief: {}", waited.error());
  return waited.has_value();
}

void Daemon::checkDueJobs(const base::Context& ctx) {
  const base::Instant now = base::Now();
  pve::Answers answers(client);
  if (!queueDueOccurrences(now, answers)) return;
  outcomes.clear();
  startQueued(ctx, answers);
  summarizeDaily(now);
}

void Daemon::checkWhileRunning() {
  const base::Instant now = base::Now();
  pve::Answers answers(client);
  queueDueOccurrences(now, answers);
  dropOverdue(now);
  if (afterCheck) afterCheck();
}

bool Daemon::queueDueOccurrences(const base::Instant& now, pve::Answers& answers) {
  auto managed = loadCoveredJobs(answers, /*alive=*/true);
  if (!managed) {
    base::Logf("Fehler beim Laden der gemanagten Jobs: {}", managed.error());
    return false;
  }
  managedJobs = std::move(*managed);
  for (const auto& m : managedJobs) {
    const jobs::Job& job = m.Definition;
    if (!job.Flaws.empty() || !understood(job) || !runsHere(job)) continue;
    if (auto occurrence = dueOccurrence(m, now)) queueOccurrence(job, std::move(*occurrence), now);
  }
  previousCheck = now;
  return true;
}

// One start serves every occurrence of a job that falls due while an
// earlier one waits, as the hypervisor starts no job whose task it has
// started and not seen end.
void Daemon::queueOccurrence(const jobs::Job& job, Occurrence occurrence, const base::Instant& now) {
  if (const Occurrence* waiting = queue.Find(job.ID)) {
    if (waiting->At != occurrence.At) {
      base::Logf("Hinweis: Job '{}': Termin {} faellt mit dem wartenden Termin {} zusammen \u2014 ein "
                 "Start fuer beide",
                 job.ID, base::FormatDateTime(occurrence.At.In(now.GetZone())),
                 base::FormatDateTime(waiting->At.In(now.GetZone())));
    }
    return;
  }
  if (leftToHypervisor(job, occurrence, true)) return;
  StartRecord& record = recordOf(job);
  if (occurrence.Why == Cause::KeptOverStop) {
    base::Log(DescribeKept(occurrence));
  } else {
    base::Logf("Job '{}' ist faellig gemaess Zeitplan '{}' (zuletzt: {})", job.ID, job.Schedule,
               base::FormatDateTime(record.LastStart));
    if (occurrence.At.UnixSeconds() / 60 < now.UnixSeconds() / 60) {
      base::Logf("Hinweis: Job '{}' startet verspaetet (Termin {} verpasst)", job.ID,
                 base::FormatDateTime(occurrence.At.In(now.GetZone())));
    }
  }
  occurrence.LockwaitMinutes = LockwaitMinutesOf(job);
  occurrence.WaitsSince = now;
  if (runUnderWay) base::Log(DescribeWaiting(occurrence, *runUnderWay));
  if (record.Pending != occurrence.At || record.PendingSince != occurrence.DueSince) {
    record.Pending = occurrence.At;
    record.PendingSince = occurrence.DueSince;
    saveRecord(job.ID);
  }
  queue.Add(std::move(occurrence));
}

void Daemon::startQueued(const base::Context& ctx, pve::Answers& answers) {
  while (!queue.Waiting().empty()) {
    // A stop waits for the job under way, not for every job queued after
    // it; those stay in the state directory for the next start.
    if (ctx.Cancelled()) {
      for (const Occurrence& waiting : queue.Waiting()) base::Log(DescribeStopped(waiting));
      return;
    }
    Occurrence next = *queue.Take();
    auto found = std::ranges::find(managedJobs, next.JobID, [](const jobs::ManagedJob& m) { return m.Definition.ID; });
    if (found == managedJobs.end() || found->Owner != jobs::Control::Service || !found->Definition.Flaws.empty() ||
        !runsHere(found->Definition)) {
      base::Logf("Hinweis: Job '{}' wird nicht mehr von idlewarden auf Node '{}' ausgefuehrt \u2014 Termin {} "
                 "entfaellt",
                 next.JobID, nodeName, base::FormatDateTime(next.At.In(base::Zone::Local)));
      markStarted(next.JobID, records[next.JobID].LastStart);
      continue;
    }
    // A copy: the checks during the job's run read the job file anew.
    const jobs::Job job = found->Definition;
    if (leftToHypervisor(job, next, false)) continue;
    markStarted(job.ID, next.DueSince);
    warnIfNobodyBacksUp(*found, answers);
    auto alive = keepAlive();
    if (auto done = processJob(job, answers); !done) {
      base::Logf("Fehler bei Ausfuehrung von Job '{}': {}", job.ID, done.error());
      outcomes.back().Error = done.error().Text();
    }
  }
}

std::expected<void, runner::Failure> Daemon::underWay(
    const jobs::Job& job, const std::function<std::expected<void, runner::Failure>()>& run) {
  runUnderWay = RunUnderWay{job.ID, base::Now()};
  auto ran = run();
  // A queued occurrence whose lockwait ran out before the run ended has
  // failed behind it, as the hypervisor's queued task would.
  dropOverdue(base::Now());
  runUnderWay.reset();
  return ran;
}

void Daemon::dropOverdue(const base::Instant& now) {
  if (!runUnderWay) return;
  for (const Occurrence& dropped : queue.TakeOverdue(now)) {
    base::Log(DescribeDropped(dropped, *runUnderWay));
    markStarted(dropped.JobID, dropped.DueSince);
  }
}

void Daemon::markStarted(const std::string& jobID, const base::Instant& at) {
  StartRecord& record = records[jobID];
  if (at > record.LastStart) record.LastStart = at;
  record.Pending = base::Instant();
  record.PendingSince = base::Instant();
  saveRecord(jobID);
}

// At the first check of each day, once the service has run a job.
void Daemon::summarizeDaily(const base::Instant& now) {
  const int day = now.Calendar().tm_yday;
  if (summaryDay == -1) summaryDay = day;
  if (day == summaryDay) return;
  summaryDay = day;
  if (totals.Jobs == 0) return;
  base::Logf("Summe seit dem Start: {} Job(s), {}", totals.Jobs, describe(totals, cfg.DryRun));
}

std::optional<Occurrence> Daemon::dueOccurrence(const jobs::ManagedJob& managed, const base::Instant& now) {
  const jobs::Job& job = managed.Definition;
  const bool firstCheck = previousCheck.IsZero();
  StartRecord& record = recordOf(job);
  // A start in the future would keep the job from ever being due.
  if (record.LastStart > now) {
    base::Logf("Warnung: letzter Start von Job '{}' ({}) liegt in der Zukunft \u2014 die Uhr wurde "
               "zurueckgestellt; er gilt als jetzt ({})",
               job.ID, base::FormatDateTime(record.LastStart.In(now.GetZone())), base::FormatDateTime(now));
    record.LastStart = now;
    saveRecord(job.ID);
  }
  auto scheduled = scheduler::DueOccurrence(job.Schedule, record.LastStart, previousCheck, now);
  if (managed.Owner == jobs::Control::Hypervisor || managed.Owner == jobs::Control::GivenBack) {
    // Said only when it matters: the takeover's own warning comes every check.
    if (scheduled) ownedHere(managed);
    return std::nullopt;
  }
  if (!ownedHere(managed)) {
    takenOverAt[job.ID] = now;
    record.TakenOver = now;
    saveRecord(job.ID);
    return std::nullopt;
  }
  auto taken = takenOverAt.extract(job.ID);
  if (record.HasPending() && queue.Find(job.ID) == nullptr) {
    return occurrenceOf(job, record.Pending, record.PendingSince, Cause::KeptOverStop);
  }
  std::optional<Occurrence> due;
  auto earliest = [&](std::optional<base::Instant> at, Cause why) {
    if (at && (!due || *at < due->At)) due = occurrenceOf(job, *at, now, why);
  };
  earliest(scheduled, Cause::Schedule);
  // The hypervisor's scheduler reads the job file at the start of each
  // minute, so in the minute of the takeover it may have started the job
  // itself; its job state decides, before the occurrence is queued.
  if (!taken.empty()) {
    earliest(scheduler::DueOccurrence(job.Schedule, record.LastStart, base::Instant(), taken.mapped()),
             Cause::Takeover);
  }
  if (firstCheck && job.RepeatMissed) earliest(missedWhileDown(job, now), Cause::MissedWhileDown);
  return due;
}

// Only the hypervisor's own record can tell whether it started the job; a
// record that is missing or unreadable is no start, since a backup too many
// beats none.
bool Daemon::leftToHypervisor(const jobs::Job& job, const Occurrence& occurrence, bool queueing) {
  const base::Zone zone = base::Zone::Local;
  auto state = scheduler::ReadHypervisorJobState(places.HypervisorStateDir, job.ID);
  if (!state) {
    if (queueing && (occurrence.Why == Cause::Takeover || !state.error().IsNotFound())) {
      base::Logf("Hinweis: Zustand des Proxmox-Schedulers fuer Job '{}' nicht lesbar ({}) \u2014 "
                 "Termin {} wird nachgeholt",
                 job.ID, state.error(), base::FormatDateTime(occurrence.At.In(zone)));
    }
    return false;
  }
  const std::string when = base::FormatDateTime(occurrence.At.In(zone));
  if (state->TaskStart && *state->TaskStart >= occurrence.At.UnixSeconds()) {
    base::Instant started = base::Instant::FromUnix(*state->TaskStart, 0, zone);
    base::Logf("Hinweis: Proxmox hat Job '{}' fuer den Termin {} bereits gestartet ({}) \u2014 kein "
               "zweiter Start (Task {})",
               job.ID, when, base::FormatDateTime(started), state->UPID);
    markStarted(job.ID, started);
    return true;
  }
  if (state->State == "starting") {
    base::Logf("Hinweis: Proxmox startet Job '{}' gerade selbst (Zustand 'starting') \u2014 kein zweiter "
               "Start fuer den Termin {}",
               job.ID, when);
    markStarted(job.ID, occurrence.DueSince);
    return true;
  }
  return false;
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

void Daemon::saveRecord(const std::string& jobID) {
  if (cfg.DryRun) return;
  if (auto saved = store.Write(jobID, records[jobID]); !saved) {
    base::Logf("Warnung: Zustand von Job '{}' nicht gespeichert ({})", jobID, saved.error());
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
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  return NodeNameOfHost(host);
}

std::string NodeNameOfHost(std::string_view hostName) {
  const std::string_view name = hostName.substr(0, hostName.find('.'));
  return name.empty() ? "localhost" : std::string(name);
}

}  // namespace idlewarden::daemon
