// The cluster's side of a pass: this node's status, and the takeover and
// give-back by what every node that holds a job's guests says of itself.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>

#include "build_info.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/daemon/daemon.hpp"

namespace idlewarden::daemon {

namespace {

std::string quotedNodes(const cluster::Coverage& c) {
  std::vector<std::string> names;
  for (const auto& v : c.Nodes) names.push_back(fmt::format("'{}'", v.Node));
  return fmt::format("{}", fmt::join(names, ", "));
}

// Why the job is the services' now.
std::string coveredBecause(const cluster::Coverage& c) {
  if (c.Shortcut) return "alle Nodes des Clusters fuehren idlewarden mit diesem Tag aus";
  if (c.Nodes.empty()) return "kein Node, der online ist, haelt Gaeste des Jobs";
  return fmt::format("alle Nodes mit seinen Gaesten fuehren idlewarden aus ({})", quotedNodes(c));
}

// A job that names a node still selects the guests that live elsewhere; it
// holds none only when no guest of the cluster is among its selection.
std::optional<jobs::Flaw> noGuestAnywhere(const jobs::Job& job, const std::vector<pve::GuestStatus>& guests) {
  jobs::Job anywhere = job;
  anywhere.Node.clear();
  if (std::ranges::any_of(guests, [&](const pve::GuestStatus& g) { return cluster::Selects(anywhere, g); })) {
    return std::nullopt;
  }
  return jobs::Flaw{jobs::FlawKind::NoGuest, job.Pool.empty() ? "" : "pool", job.Pool};
}

}  // namespace

cluster::Status Daemon::ownStatus() const {
  cluster::Status s{nodeName, build::kVersion, base::Now().UnixSeconds(), cfg.DryRun, cfg.Tag,
                    std::chrono::duration_cast<std::chrono::seconds>(cfg.CheckInterval).count()};
  for (const auto& [id, run] : runs) s.Jobs.push_back(run);
  return s;
}

void Daemon::reportAlive() {
  // What the previous check or the pass did, before its outcomes go.
  for (const JobOutcome& o : outcomes) {
    auto record = records.find(o.ID);
    // The single pass records no starts; it ran just now.
    const bool known = record != records.end() && !record->second.LastStart.IsZero();
    const int64_t started = known ? record->second.LastStart.UnixSeconds() : base::Now().UnixSeconds();
    runs.insert_or_assign(o.ID, cluster::JobRun{o.ID, started, !o.Error.empty(), o.Error});
  }
  if (auto written = cluster::WriteStatus(places.ClusterDir, ownStatus()); !written) {
    base::Logf("Warnung: Status dieses Nodes nicht geschrieben ({}) \u2014 die anderen Nodes geben seine "
               "Jobs zurueck, sobald er veraltet ist",
               written.error());
  }
}

std::unique_ptr<cluster::Heartbeat> Daemon::keepAlive() {
  return std::make_unique<cluster::Heartbeat>(cluster::kHeartbeatPeriod, [this, status = ownStatus()]() mutable {
    status.Time = base::Now().UnixSeconds();
    if (auto written = cluster::WriteStatus(places.ClusterDir, status); !written) {
      base::Logf("Warnung: Status dieses Nodes nicht geschrieben ({}) \u2014 die anderen Nodes geben "
                 "seine Jobs zurueck, sobald er veraltet ist",
                 written.error());
    }
  });
}

std::expected<std::vector<jobs::ManagedJob>, base::Error> Daemon::loadCoveredJobs(pve::Answers& answers,
                                                                                  bool alive) {
  if (alive) reportAlive();
  const base::Instant now = base::Now();
  auto entries = cluster::ReadStatuses(places.ClusterDir);
  if (!entries) base::Logf("Warnung: Status der Nodes nicht lesbar ({})", entries.error());
  std::optional<std::vector<cluster::NodeEntry>> read;
  if (entries) read = std::move(*entries);
  if (read && cfg.DryRun) {
    // A dry run shows what the live service would do, and that one says
    // it is alive before it judges.
    cluster::Status live = ownStatus();
    live.DryRun = false;
    std::erase_if(*read, [&](const cluster::NodeEntry& e) { return e.Node == nodeName; });
    read->push_back({nodeName, std::move(live)});
  }
  const cluster::ClusterView view(std::move(read), cfg.Tag, now.UnixSeconds());

  std::map<std::string, Judgement> judged;
  std::set<std::string> toldUntagged;
  auto policy = [&](const jobs::Job& job, bool tagged) {
    if (!tagged) {
      if (!tookOverHere(job.ID)) return jobs::Wish::Leave;
      if (toldUntagged.insert(job.ID).second) {
        base::Logf("Hinweis: Job '{}' traegt den Tag '{}' nicht mehr \u2014 geht an den Proxmox-Scheduler "
                   "zurueck (enabled 1)",
                   job.ID, cfg.Tag);
      }
      return jobs::Wish::GiveBack;
    }
    auto [it, fresh] = judged.try_emplace(job.ID);
    if (fresh) it->second = judgeTagged(job, view, answers);
    // A job the service may not run goes back, whoever switched it off.
    return it->second.SwitchOff ? jobs::Wish::SwitchOff : jobs::Wish::GiveBack;
  };
  auto managed = mgr.LoadManagedJobs(policy);
  if (managed) {
    for (jobs::ManagedJob& m : *managed) {
      auto found = judged.find(m.Definition.ID);
      if (found == judged.end()) continue;
      for (const jobs::Flaw& f : found->second.Flaws) {
        if (f.Kind == jobs::FlawKind::NoGuest) m.Definition.Flaws.push_back(f);
      }
    }
  }
  if (!managed || cfg.DryRun) return managed;
  for (const std::string& id : mgr.GivenBack()) {
    // Given back is given back: a later "enabled 0" is somebody's decision.
    auto record = records.find(id);
    StartRecord stored = record != records.end() ? record->second : store.Read(id).value_or(StartRecord{});
    if (stored.TakenOver.IsZero()) continue;
    stored.TakenOver = base::Instant();
    records.insert_or_assign(id, stored);
    takenOverAt.erase(id);
    if (auto saved = store.Write(id, stored); !saved) {
      base::Logf("Warnung: Zustand von Job '{}' nicht gespeichert ({})", id, saved.error());
    }
  }
  for (const jobs::ManagedJob& m : *managed) {
    // Also a job that runs on another node: untagged later, it goes back.
    if (m.Owner != jobs::Control::SwitchedOffNow) continue;
    recordOf(m.Definition).TakenOver = now;
    saveRecord(m.Definition.ID);
  }
  return managed;
}

// A job whose flaws the file shows, or whose selection holds no guest,
// stays with the hypervisor at every check, and says so every time; one
// that the hypervisor may run is the services' once every node that holds
// its guests covers it.
Daemon::Judgement Daemon::judgeTagged(const jobs::Job& job, const cluster::ClusterView& view,
                                      pve::Answers& answers) {
  Judgement j{job.Flaws};
  // Only a takeover needs the guests; a job switched off already runs
  // nothing where its selection holds nothing.
  if (j.Flaws.empty() && job.Enabled) {
    const auto& guests = answers.Guests();
    if (!guests) {
      cluster::Coverage unknown;
      unknown.Unknown = base::Wrapf(guests.error(), "Gaeste des Clusters nicht abfragbar: {}", guests.error());
      tellCoverage(job, unknown);
      return j;
    }
    if (auto none = noGuestAnywhere(job, *guests)) j.Flaws.push_back(*none);
  }
  if (!j.Flaws.empty()) {
    tellFlaws(job, j.Flaws);
    toldCoverage.erase(job.ID);
    return j;
  }
  const cluster::Coverage c = view.Judge(job, answers, /*mayShortcut=*/true);
  tellCoverage(job, c);
  j.SwitchOff = c.Complete();
  return j;
}

void Daemon::tellFlaws(const jobs::Job& job, const std::vector<jobs::Flaw>& flaws) {
  const char* what = job.Enabled ? "Warnung: Job '{}' bleibt beim Proxmox-Scheduler"
                                 : "Fehler: Job '{}' geht an den Proxmox-Scheduler zurueck";
  const std::string head = fmt::format(fmt::runtime(what), job.ID);
  for (const jobs::Flaw& f : flaws) base::Logf("{} \u2014 {}", head, jobs::Describe(f));
}

std::vector<jobs::Flaw> Daemon::planFlaws(const jobs::Job& job, pve::Answers& answers) {
  std::vector<jobs::Flaw> flaws = job.Flaws;
  if (!flaws.empty() || !job.Enabled) return flaws;
  if (const auto& guests = answers.Guests()) {
    if (auto none = noGuestAnywhere(job, *guests)) flaws.push_back(*none);
  }
  return flaws;
}

// Said once per change, not at every check of a roll-out.
void Daemon::tellCoverage(const jobs::Job& job, const cluster::Coverage& c) {
  std::vector<std::string> lines;
  if (c.Complete()) {
    if (job.Enabled) lines.push_back(fmt::format("Hinweis: Job '{}': {}", job.ID, coveredBecause(c)));
  } else {
    const char* what = job.Enabled ? "Warnung: Job '{}' bleibt beim Proxmox-Scheduler"
                                   : "Fehler: Job '{}' geht an den Proxmox-Scheduler zurueck";
    const std::string head = fmt::format(fmt::runtime(what), job.ID);
    if (c.Unknown) {
      lines.push_back(fmt::format("{} \u2014 welche Nodes seine Gaeste halten, ist nicht ermittelbar ({})", head,
                                  *c.Unknown));
    }
    for (const cluster::NodeVerdict& v : c.Nodes) {
      if (v.Covers()) continue;
      lines.push_back(fmt::format("{} \u2014 Node '{}' fuehrt ihn nicht aus ({})", head, v.Node, cluster::Describe(v)));
    }
  }
  const std::string said = fmt::format("{}", fmt::join(lines, "\n"));
  std::string& before = toldCoverage[job.ID];
  if (said == before) return;
  before = said;
  for (const std::string& line : lines) base::Log(line);
}

bool Daemon::tookOverHere(const std::string& jobID) {
  if (auto known = records.find(jobID); known != records.end()) return !known->second.TakenOver.IsZero();
  auto stored = store.Read(jobID);
  return stored && !stored->TakenOver.IsZero();
}

void Daemon::warnIfNobodyBacksUp(const jobs::ManagedJob& managed, pve::Answers& answers) {
  if (!cfg.DryRun || managed.Owner != jobs::Control::Service) return;
  const auto& guests = answers.Guests();
  bool holds = !guests;  // unknown: say it rather than stay silent
  if (guests) {
    for (const pve::GuestStatus& g : *guests) {
      if (g.Node == nodeName && cluster::Selects(managed.Definition, g)) holds = true;
    }
  }
  if (!holds) return;
  base::Logf("Fehler: Job '{}' ist fuer den Proxmox-Scheduler abgeschaltet, Node '{}' laeuft aber im "
             "Testlauf (dry-run) \u2014 seine Gaeste in diesem Job sichert niemand",
             managed.Definition.ID, nodeName);
}

std::string Daemon::planCoverage(const jobs::Job& job, const cluster::ClusterView& view, pve::Answers& answers) {
  const cluster::Coverage c = view.Judge(job, answers, /*mayShortcut=*/false);
  if (c.Unknown) return fmt::format("  Abdeckung:       nicht ermittelbar ({})\n", *c.Unknown);
  if (c.Nodes.empty()) return "  Abdeckung:       kein Node, der online ist, haelt Gaeste des Jobs\n";
  std::string text;
  for (const cluster::NodeVerdict& v : c.Nodes) {
    text += fmt::format("  Abdeckung:       Node '{}' {}\n", v.Node,
                        v.Covers() ? cluster::Describe(v) : fmt::format("deckt nicht ab ({})", cluster::Describe(v)));
  }
  return text;
}

}  // namespace idlewarden::daemon
