#include "internal/jobs/manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/jobs/takeover.hpp"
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

}  // namespace

Manager::Manager(std::string jobsFilePath, std::string tag, bool dryRun)
    : jobsFilePath(std::move(jobsFilePath)), tag(std::move(tag)), dryRun(dryRun) {}

Manager NewManager(std::string jobsFilePath, std::string tag, bool dryRun) {
  return Manager(std::move(jobsFilePath), std::move(tag), dryRun);
}

void Manager::SetBeforeReplaceHookForTesting(std::function<void()> hook) { beforeReplace = std::move(hook); }

std::expected<std::vector<Job>, base::Error> Manager::LoadManagedJobs() {
  auto text = readJobsFile(jobsFilePath);
  if (!text) return std::unexpected(text.error());
  auto takeover = TakeOver(*text, tag);
  if (!takeover) {
    return std::unexpected(base::Wrapf(takeover.error(), "konnte jobs.cfg nicht parsen: {}", takeover.error()));
  }

  for (const std::string& id : takeover->SwitchedOff) {
    base::Logf("Uebernehme Job '{}': Deaktiviere Proxmox-Scheduler (enabled 0)", id);
  }
  size_t count = takeover->SwitchedOff.size();
  if (count == 0) return std::move(takeover->Managed);
  if (dryRun) {
    base::Logf("[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von {} Jobs)", count);
    return std::move(takeover->Managed);
  }
  if (auto w = writeJobsCfg(*text, takeover->NewText); !w) {
    return std::unexpected(
        base::Wrapf(w.error(), "konnte jobs.cfg nach Uebernahme nicht aktualisieren: {}", w.error()));
  }
  base::Logf("jobs.cfg erfolgreich aktualisiert: {} Job(s) von idlewarden uebernommen.", count);
  return std::move(takeover->Managed);
}

std::expected<void, base::Error> Manager::writeJobsCfg(std::string_view readText, std::string_view newText) {
  std::string dir = directoryPrefix(jobsFilePath);
  std::string tmpPath = dir + ".jobs.cfg.tmp." + std::to_string(::getpid());
  if (auto w = writeTempFile(tmpPath, newText); !w) {
    return std::unexpected(base::Wrapf(w.error(), "konnte temporaere Datei nicht schreiben: {}", w.error()));
  }
  if (beforeReplace) beforeReplace();

  // The hypervisor's tools edit this file without a lock; a change since
  // this pass read it must not be overwritten. The next pass starts afresh.
  auto current = readJobsFile(jobsFilePath);
  if (!current || *current != readText) {
    std::remove(tmpPath.c_str());
    if (!current) return std::unexpected(current.error());
    return std::unexpected(base::Error("jobs.cfg wurde waehrend der Uebernahme geaendert"));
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
