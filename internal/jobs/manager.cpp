#include "internal/jobs/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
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

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void logTakeovers(const Takeover& t) {
  for (const std::string& id : t.SwitchedOff) {
    base::Logf("Uebernehme Job '{}': Deaktiviere Proxmox-Scheduler (enabled 0)", id);
  }
}

}  // namespace

Manager::Manager(std::string jobsFilePath, std::string tag, bool dryRun, std::string lockParent)
    : jobsFilePath(std::move(jobsFilePath)),
      tag(std::move(tag)),
      dryRun(dryRun),
      lockParent(std::move(lockParent)) {}

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun, std::string lockParent) {
  return Manager(std::move(jobsFilePath), std::move(tag), dryRun, std::move(lockParent));
}

void Manager::SetBeforeReplaceHookForTesting(std::function<void()> hook) { beforeReplace = std::move(hook); }

void Manager::SetLockSleepForTesting(Sleep s) { lockSleep = std::move(s); }

std::expected<std::vector<Job>, base::Error> Manager::LoadManagedJobs() {
  // Most passes find nothing to switch off; they read without the lock and
  // leave the cluster's lock directory alone.
  auto seen = readAndTakeOver();
  if (!seen) return std::unexpected(seen.error());
  Takeover& t = seen->takeover;
  if (t.SwitchedOff.empty()) return std::move(t.Managed);
  if (dryRun) {
    logTakeovers(t);
    base::Logf("[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von {} Jobs)", t.SwitchedOff.size());
    return std::move(t.Managed);
  }
  return takeOverLocked(std::move(t.Managed));
}

std::expected<Manager::Reading, base::Error> Manager::readAndTakeOver() const {
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  auto takeover = TakeOver(*text, tag);
  if (!takeover) {
    return std::unexpected(base::Wrapf(takeover.error(), "konnte jobs.cfg nicht parsen: {}", takeover.error()));
  }
  return Reading{std::move(*text), std::move(*takeover)};
}

std::expected<std::vector<Job>, base::Error> Manager::takeOverLocked(std::vector<Job> unlocked) {
  std::optional<ClusterLock> lock;
  if (exists(lockParent)) {
    auto taken = ClusterLock::Take(lockParent + "/" + kJobsCfgLockName, lockSleep);
    if (!taken) {
      base::Logf("Warnung: Sperre fuer jobs.cfg nicht erhalten ({}) \u2014 Uebernahme beim naechsten Durchlauf",
                 taken.error());
      return unlocked;
    }
    lock.emplace(std::move(*taken));
  }
  // Another writer may have changed the file before the lock was ours.
  auto current = readAndTakeOver();
  if (!current) return std::unexpected(current.error());
  Takeover& t = current->takeover;
  logTakeovers(t);
  size_t count = t.SwitchedOff.size();
  if (count == 0) return std::move(t.Managed);

  // A file the reader rejects would fail every later pass, the service's on
  // every node, until somebody mends it by hand.
  if (auto readable = ParseJobsCfg(t.NewText); !readable) {
    base::Logf("Warnung: jobs.cfg bleibt unveraendert, nach der Uebernahme waere sie nicht lesbar ({})",
               readable.error());
    return std::move(t.Managed);
  }
  if (auto w = writeJobsCfg(current->text, t.NewText, lock); !w) {
    return std::unexpected(
        base::Wrapf(w.error(), "konnte jobs.cfg nach Uebernahme nicht aktualisieren: {}", w.error()));
  }
  base::Logf("jobs.cfg erfolgreich aktualisiert: {} Job(s) von idlewarden uebernommen.", count);
  return std::move(t.Managed);
}

std::expected<void, base::Error> Manager::writeJobsCfg(std::string_view readText, std::string_view newText,
                                                       const std::optional<ClusterLock>& lock) {
  std::string dir = directoryPrefix(jobsFilePath);
  std::string tmpPath = tempFilePath(dir);
  // On a node this directory is replicated to every other node, and the
  // cluster file system holds only a limited amount of data: a temporary
  // file that a killed writer left behind takes room everywhere. With the
  // lock held no writer is at work, so every one is a leftover; without it,
  // only this process's own name is known to be nobody else's.
  if (lock) {
    removeTempFiles(dir);
  } else {
    ::unlink(tmpPath.c_str());
  }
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
  if (lock && !lock->StillSafe()) {
    std::remove(tmpPath.c_str());
    return std::unexpected(base::Errorf("Sperre fuer jobs.cfg laenger als {} gehalten, Ersetzen abgebrochen",
                                        base::FormatDuration(kMaxHold)));
  }
  if (std::rename(tmpPath.c_str(), jobsFilePath.c_str()) != 0) {
    base::Error cause = base::SystemError(errno);
    std::remove(tmpPath.c_str());
    return std::unexpected(
        base::Wrapf(cause, "atomares Ersetzen von {} fehlgeschlagen: {}", jobsFilePath, cause));
  }
  syncDirectory(dir.empty() ? "." : dir);
  return {};
}

}  // namespace idlewarden::jobs
