#include "internal/jobs/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/jobs/cluster_fs.hpp"
#include "internal/jobs/temp_file.hpp"

namespace idlewarden::jobs {

namespace {

std::expected<std::string, base::Error> readJobsFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    return std::unexpected(
        base::Wrapf(text.error(), "konnte jobs-datei nicht lesen ({}): {}", path, text.error()));
  }
  return text;
}

// The directory part of the path, with its final slash, or "" for none.
std::string directoryPrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void logTakeovers(const Takeover& t) {
  for (const std::string& id : t.SwitchedOff) {
    base::Logf("Hinweis: Uebernehme Job '{}': Deaktiviere Proxmox-Scheduler (enabled 0)", id);
  }
  for (const std::string& id : t.GivenBack) {
    base::Logf("Warnung: Gebe Job '{}' an den Proxmox-Scheduler zurueck (enabled 1)", id);
  }
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Who starts each job after a pass that switched off `switchedOff` and gave
// back `givenBack`: otherwise the job file as read says.
std::vector<ManagedJob> withOwners(std::vector<Job> jobs, const std::vector<std::string>& switchedOff = {},
                                   const std::vector<std::string>& givenBack = {}) {
  std::vector<ManagedJob> managed;
  managed.reserve(jobs.size());
  for (Job& job : jobs) {
    Control owner = job.Enabled ? Control::Hypervisor : Control::Service;
    if (contains(switchedOff, job.ID)) owner = Control::SwitchedOffNow;
    if (contains(givenBack, job.ID)) owner = Control::GivenBack;
    managed.push_back({std::move(job), owner});
  }
  return managed;
}

std::string quotedIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", id);
  }
  return out;
}

}  // namespace

Manager::Manager(std::string jobsFilePath, std::string tag, bool dryRun)
    : jobsFilePath(std::move(jobsFilePath)),
      jobsDir(directoryPrefix(this->jobsFilePath)),
      tag(std::move(tag)),
      dryRun(dryRun) {}

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun) {
  return Manager(std::move(jobsFilePath), std::move(tag), dryRun);
}

void Manager::SetBeforeReplaceHookForTesting(std::function<void()> hook) { beforeReplace = std::move(hook); }

void Manager::SetLockSleepForTesting(Sleep s) { lockSleep = std::move(s); }

std::expected<std::vector<Job>, base::Error> Manager::LoadAllJobs() const {
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  return ParseJobsCfg(*text);
}

std::expected<std::vector<ManagedJob>, base::Error> Manager::LoadManagedJobs(const Policy& policy) {
  givenBack.clear();
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  Takeover t = TakeOver(*text, tag, policy);
  // Most passes find nothing to change; they read without the lock and
  // leave the cluster's lock directory alone.
  // An enabled job that the policy left is the hypervisor's.
  if (t.SwitchedOff.empty() && t.GivenBack.empty()) return withOwners(std::move(t.Managed));
  if (dryRun) {
    logTakeovers(t);
    if (!t.SwitchedOff.empty()) {
      base::Logf("[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von {} Jobs)", t.SwitchedOff.size());
    }
    if (!t.GivenBack.empty()) {
      base::Logf("[dry-run] jobs.cfg waere aktualisiert worden (Rueckgabe von {} Jobs)", t.GivenBack.size());
    }
    givenBack = t.GivenBack;
    return withOwners(std::move(t.Managed), t.SwitchedOff, t.GivenBack);
  }
  return takeOverLocked(std::move(t), policy);
}

std::expected<std::vector<ManagedJob>, base::Error> Manager::takeOverLocked(Takeover unlocked,
                                                                            const Policy& policy) {
  auto lock = TakeJobsCfgLock(jobsDir, lockSleep);
  if (!lock) {
    base::Logf("Warnung: Sperre fuer jobs.cfg nicht erhalten ({}) \u2014 Uebernahme beim naechsten Durchlauf",
               lock.error());
    return withOwners(std::move(unlocked.Managed));
  }
  // Another writer may have changed the file before the lock was ours.
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  Takeover t = TakeOver(*text, tag, policy);
  logTakeovers(t);
  if (t.SwitchedOff.empty() && t.GivenBack.empty()) return withOwners(std::move(t.Managed));

  if (auto w = writeJobsCfg(*text, t.NewText, *lock); !w) {
    if (!t.SwitchedOff.empty()) {
      base::Logf(
          "Fehler: konnte jobs.cfg nach Uebernahme nicht aktualisieren: {} \u2014 Job(s) {} bleiben beim "
          "Proxmox-Scheduler bis zur naechsten Pruefung",
          w.error(), quotedIDs(t.SwitchedOff));
    }
    if (!t.GivenBack.empty()) {
      base::Logf(
          "Fehler: konnte jobs.cfg fuer die Rueckgabe nicht aktualisieren: {} \u2014 Job(s) {} bleiben "
          "abgeschaltet bis zur naechsten Pruefung",
          w.error(), quotedIDs(t.GivenBack));
    }
    return withOwners(std::move(t.Managed));
  }
  if (!t.SwitchedOff.empty()) {
    base::Logf("Hinweis: jobs.cfg erfolgreich aktualisiert: {} Job(s) von idlewarden uebernommen.", t.SwitchedOff.size());
  }
  if (!t.GivenBack.empty()) {
    base::Logf("Hinweis: jobs.cfg erfolgreich aktualisiert: {} Job(s) an den Proxmox-Scheduler zurueckgegeben.",
               t.GivenBack.size());
  }
  givenBack = t.GivenBack;
  return withOwners(std::move(t.Managed), t.SwitchedOff, t.GivenBack);
}

std::expected<Release, base::Error> Manager::ReleaseJobs(const std::string& jobID) {
  auto unlocked = readJobsFile(jobsFilePath);
  if (!unlocked) return std::unexpected(unlocked.error());
  Release r = ReleaseTagged(*unlocked, tag, jobID);
  if (r.Jobs.empty() || dryRun) return r;
  auto lock = TakeJobsCfgLock(jobsDir, lockSleep);
  if (!lock) {
    return std::unexpected(base::Wrapf(lock.error(), "Sperre fuer jobs.cfg nicht erhalten: {}", lock.error()));
  }
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  r = ReleaseTagged(*text, tag, jobID);
  if (r.Jobs.empty()) return r;
  if (auto w = writeJobsCfg(*text, r.NewText, *lock); !w) {
    return std::unexpected(base::Wrapf(w.error(), "konnte jobs.cfg nicht aktualisieren: {}", w.error()));
  }
  return r;
}

std::expected<void, base::Error> Manager::writeJobsCfg(std::string_view readText, std::string_view newText,
                                                       const ClusterLock& lock) {
  std::string tmpPath = tempFilePath(jobsDir);
  // On a node this directory is replicated to every other node, and the
  // cluster file system holds only a limited amount of data: a temporary
  // file that a killed writer left behind takes room everywhere. With the
  // lock held no writer is at work, so every one is a leftover.
  removeTempFiles(jobsDir);
  if (auto w = writeTempFile(tmpPath, newText); !w) {
    return std::unexpected(base::Wrapf(w.error(), "konnte temporaere Datei nicht schreiben: {}", w.error()));
  }
  if (beforeReplace) beforeReplace();

  // The lock keeps out the hypervisor's tools, but not an editor or a node
  // without one; a change since this pass read the file must not be
  // overwritten. The next pass starts afresh.
  auto current = readJobsFile(jobsFilePath);
  if (!current || *current != readText) {
    std::remove(tmpPath.c_str());
    if (!current) return std::unexpected(current.error());
    return std::unexpected(base::Error("jobs.cfg wurde waehrend der Uebernahme geaendert"));
  }
  // Past this point the cluster may already have handed the lock on.
  if (!lock.StillSafe()) {
    std::remove(tmpPath.c_str());
    return std::unexpected(base::Errorf("Sperre fuer jobs.cfg laenger als {} gehalten, Ersetzen abgebrochen",
                                        base::FormatDuration(kMaxHold)));
  }
  if (std::rename(tmpPath.c_str(), jobsFilePath.c_str()) != 0) {
    base::Error cause = clusterFsError(errno);
    std::remove(tmpPath.c_str());
    return std::unexpected(
        base::Wrapf(cause, "atomares Ersetzen von {} fehlgeschlagen: {}", jobsFilePath, cause));
  }
  syncDirectory(jobsDir.empty() ? "." : jobsDir);
  return {};
}

}  // namespace idlewarden::jobs
