// Start-up: options, configuration, signals, the service's objects, then the
// single pass or the periodic loop. The only place that turns an error into
// an exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "cmd/idlewarden/options.hpp"
#include "internal/base/context.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/heap.hpp"
#include "internal/base/instance_lock.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signals.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/report.hpp"
#include "internal/jobs/manager.hpp"
#include "internal/pve/client.hpp"
#include "internal/runner/vzdump.hpp"

namespace {

using namespace idlewarden;


void writeStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Only a missing file means the defaults. A file that is there but does not
// load would otherwise turn a live service into a dry run with the default
// tag, while the jobs it switched off long ago are run by nobody.
//
// The report changes nothing, so it goes on with the defaults and says so.
config::Config loadConfig(const std::string& path, bool report) {
  auto loaded = config::Load(path);
  if (loaded) return *loaded;
  if (report && !loaded.error().IsNotFound()) {
    base::Logf("Warnung: Konfiguration ({}) nicht geladen ({}) \u2014 Bericht mit "
               "Standardkonfiguration (cluster_mode, max_skip_age)",
               path, loaded.error());
    return config::DefaultConfig();
  }
  if (!loaded.error().IsNotFound()) {
    base::Fatal(fmt::format("Fehler: Konfiguration nicht geladen ({}) \u2014 idlewarden beendet sich",
                            loaded.error()));
  }
  base::Logf("Hinweis: Konfiguration ({}) nicht geladen ({}) \u2014 nutze Standardkonfiguration",
             path, loaded.error());
  return config::DefaultConfig();
}

// On a node, the job file, the nodes' status files and pvesh are root's
// alone; another user learns that at once, not from whatever fails first.
void requireAccess(const std::string& jobsFile) {
  if (::geteuid() == 0 || ::faccessat(AT_FDCWD, jobsFile.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES) {
    return;
  }
  base::Fatal(fmt::format("Fehler: {} ist nicht lesbar (Permission denied) \u2014 idlewarden braucht "
                          "Root-Rechte, wie die Werkzeuge des Hypervisors",
                          jobsFile));
}

// A run that may rewrite the job file or start vzdump is the node's only
// one; the plan and dry runs change nothing and need no lock.
std::optional<base::InstanceLock> lockInstance(const std::string& runDir) {
  auto lock = base::InstanceLock::Take(runDir + "/idlewarden.lock");
  if (!lock) {
    base::Fatal(fmt::format("Fehler: {} \u2014 zweite Instanz beendet sich", lock.error()));
  }
  return std::move(*lock);
}

// --days: a whole number of days from 1 on.
std::optional<int> reportDays(const std::string& text) {
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1) return std::nullopt;
  return days;
}

bool anyJobFailed(const std::vector<daemon::JobOutcome>& outcomes) {
  for (const daemon::JobOutcome& outcome : outcomes) {
    if (!outcome.Error.empty()) return true;
  }
  return false;
}

std::string describeRelease(const jobs::ReleasedJob& r) {
  const std::string comment = r.NewComment.empty()
                                  ? fmt::format("Kommentar '{}' entfernt", r.Comment)
                                  : fmt::format("Kommentar '{}' -> '{}'", r.Comment, r.NewComment);
  return fmt::format("Job '{}': {}, {} \u2014 der Proxmox-Scheduler fuehrt ihn wieder aus", r.ID, comment,
                     r.WasEnabled ? "war schon enabled 1" : "enabled 1");
}

// Gives the tagged jobs, or the one, back for good and prints what changed.
int releaseJobs(const std::string& jobsFile, const std::string& tag, const std::string& jobID, bool dryRun) {
  jobs::Manager manager = jobs::NewManager(jobsFile, tag, dryRun);
  auto released = manager.ReleaseJobs(jobID);
  if (!released) {
    base::Logf("Fehler: Jobs nicht zurueckgegeben: {}", released.error());
    return 1;
  }
  if (!jobID.empty() && !released->NamedFound) {
    base::Logf("Fehler: Job '{}' steht nicht in {}", jobID, jobsFile);
    return 1;
  }
  std::string out;
  if (released->Jobs.empty()) {
    out = jobID.empty() ? fmt::format("Keine Jobs mit Tag '{}' gefunden.\n", tag)
                        : fmt::format("Job '{}' traegt den Tag '{}' nicht \u2014 nichts geaendert\n", jobID, tag);
  }
  for (const jobs::ReleasedJob& r : released->Jobs) {
    out += fmt::format("{}{}\n", dryRun ? "[dry-run] " : "", describeRelease(r));
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that goes away must not end the service, least of all
  // during a backup; a lost line is the lesser harm.
  base::IgnoreBrokenPipe();
  const std::string program = argc > 0 ? argv[0] : "idlewarden";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  base::FlagResult parsed = base::ParseFlags(kOptions, args);
  if (parsed.Outcome == base::FlagOutcome::Error) {
    writeStderr(parsed.ErrorLine + "\n" + base::FormatUsage(program, kOptions));
    return 2;
  }
  if (parsed.Outcome == base::FlagOutcome::Help) {
    writeStderr(base::FormatUsage(program, kOptions));
    return 0;
  }
  const base::ParsedFlags& flags = parsed.Flags;
  // "idlewarden plan" is a mistyped option, not a request to start the
  // service.
  if (!flags.Rest.empty()) {
    writeStderr(fmt::format("unexpected argument: {}\n", flags.Rest.front()) + base::FormatUsage(program, kOptions));
    return 2;
  }
  if (flags.Switch("release") && (flags.Switch("once") || flags.Switch("plan") || flags.Switch("report"))) {
    writeStderr("-release cannot be combined with -once, -plan or -report\n" + base::FormatUsage(program, kOptions));
    return 2;
  }
  if (flags.Switch("version")) {
    std::printf("idlewarden %s (Build %s, gebaut %s)\n", build::kVersion, build::kBuild,
                build::kBuildDate);
    return 0;
  }

  const bool report = flags.Switch("report");
  const std::optional<int> days = reportDays(flags.Text("days"));
  if (!days || (flags.Switch("json") && !report && !flags.Switch("once"))) {
    writeStderr((days ? std::string("-json needs -report or -once")
                      : fmt::format("invalid value \"{}\" for -days: a whole number of days from 1",
                                    flags.Text("days"))) +
                "\n" + base::FormatUsage(program, kOptions));
    return 2;
  }

  base::KeepHeapForNextPass();
  config::Config cfg = loadConfig(flags.Text("config"), report);
  requireAccess(flags.Text("jobs-file"));
  if (flags.Switch("release")) {
    // Only an explicit --dry-run holds the release back: the way out must
    // work on a node whose service still runs in dry-run mode.
    return releaseJobs(flags.Text("jobs-file"), cfg.Tag, flags.Text("job"),
                       flags.Given.contains("dry-run") && flags.Switch("dry-run"));
  }
  if (flags.Given.contains("dry-run")) cfg.DryRun = flags.Switch("dry-run");
  base::Logf("Starte idlewarden {} (dry-run: {}, tag: '{}', mode: {})", build::kVersion,
             cfg.DryRun, cfg.Tag, cfg.ClusterMode.Value);

  base::Context ctx;
  base::SignalCanceller signals(ctx);

  // The plan and the report only read: their manager never rewrites the
  // job file.
  const bool plan = flags.Switch("plan") || report;
  const std::string runDir = flags.Text("run-dir");
  std::optional<base::InstanceLock> instance = (plan || cfg.DryRun) ? std::nullopt : lockInstance(runDir);

  pve::CLIClient client = pve::NewCLIClient("pvesh");
  jobs::Manager manager = jobs::NewManager(flags.Text("jobs-file"), cfg.Tag, cfg.DryRun || plan);
  runner::Runner runner = runner::NewRunner(flags.Text("vzdump"), cfg.DryRun, runDir);
  // The guests' files lie beside the job file, in the cluster's directory.
  const std::string jobsDir = std::filesystem::path(flags.Text("jobs-file")).parent_path().string();
  daemon::Daemon service = daemon::NewDaemon(
      cfg, manager, client, runner, "",
      daemon::Places{.StateDir = flags.Text("state-dir"),
                     .ClusterDir = jobsDir.empty() ? "." : jobsDir,
                     .Notify = {.Perl = flags.Text("perl"), .Sendmail = flags.Text("sendmail")}});

  int status = 0;
  if (report) {
    auto savings = service.Report(base::Now(), *days, flags.Text("job"));
    if (!savings) base::Fatal("Fehler beim Bericht: " + savings.error().Text());
    const std::string text =
        flags.Switch("json") ? daemon::FormatReportJSON(*savings) : daemon::FormatReport(*savings);
    std::fputs(text.c_str(), stdout);
  } else if (plan) {
    auto text = service.Plan(base::Now());
    if (!text) base::Fatal("Fehler beim Plan: " + text.error().Text());
    std::fputs(text->c_str(), stdout);
  } else if (!flags.Switch("once")) {
    service.Start(ctx);
  } else if (auto waited = runner.AwaitEarlierRun(ctx); !waited) {
    base::Logf("Stopp angefordert, waehrend ein frueheres vzdump noch lief: {}", waited.error());
  } else {
    if (auto done = service.RunOnce(ctx); !done) {
      base::Fatal("Fehler im Einmallauf: " + done.error().Text());
    }
    if (flags.Switch("json")) {
      std::fputs(daemon::FormatPassJSON(service.NodeName(), cfg.DryRun, service.PassTime(), service.Outcomes())
                     .c_str(),
                 stdout);
    }
    // A caller (a timer, a script) learns of a failed job from the status,
    // once every job has had its turn.
    if (anyJobFailed(service.Outcomes())) status = 1;
  }

  ctx.Cancel();
  signals.Release();
  return status;
}
