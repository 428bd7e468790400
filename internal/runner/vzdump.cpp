#include "internal/runner/vzdump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "internal/base/duration.hpp"
#include "internal/base/file.hpp"
#include "internal/base/lines.hpp"
#include "internal/base/log.hpp"
#include "internal/base/process.hpp"
#include "internal/base/time.hpp"
#include "internal/runner/log_follower.hpp"
#include "internal/runner/run_record.hpp"

namespace idlewarden::runner {

namespace {

// Not vzdump options: the keys only the scheduler reads and the guest
// selection, which is resolved into the VMID list before a run. The eight
// options passed from their typed fields are not passed a second time.
constexpr std::string_view kNotPassedOn[] = {
    "schedule", "enabled",  "comment",  "repeat-missed",  "vmid",          "all",
    "exclude",  "pool",     "node",     "storage",        "mode",          "bwlimit",
    "compress", "notes-template", "prune-backups", "mailnotification", "mailto", "job-id",
};

bool passedOn(std::string_view key) { return std::ranges::find(kNotPassedOn, key) == std::end(kNotPassedOn); }

// Whole seconds; half a second rounds away from zero.
int64_t roundedSeconds(base::Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t whole = d.count() / kSecond;
  int64_t rest = d.count() % kSecond;
  if (rest >= kSecond / 2) ++whole;
  if (rest <= -kSecond / 2) --whole;
  return whole;
}

// The guest words first, then every option of the job that vzdump takes,
// "--job-id" aside.
std::vector<std::string> withOptions(const jobs::Job& job, std::vector<std::string> args);
std::vector<std::string> ownSelectionOptions(const jobs::Job& job, const std::vector<int64_t>& listed);

// The hypervisor's scheduler adds the job's ID to the job's options, so
// that vzdump's notification names the job and rules that route by job
// match the run.
std::vector<std::string> withJobId(const jobs::Job& job, std::vector<std::string> args) {
  if (job.ID.empty()) return args;
  args.emplace_back("--job-id");
  args.push_back(job.ID);
  return args;
}

const base::LineHandler kLogLine = [](std::string_view line) { base::Logf("[vzdump] {}", line); };

// Makes the run directory and a fresh log in it, opens the follower on the
// log and returns the descriptor that vzdump is to write to.
std::expected<int, base::Error> openRunLog(const std::string& runDir, const std::string& path,
                                           LogFollower& follower) {
  if (::mkdir(runDir.c_str(), 0755) != 0 && errno != EEXIST) {
    base::Error cause = base::SystemError(errno);
    return std::unexpected(
        base::Wrapf(cause, "konnte Laufverzeichnis nicht anlegen ({}): {}", runDir, cause));
  }
  auto failed = [&](const base::Error& cause) {
    return std::unexpected(base::Wrapf(cause, "konnte stdout nicht oeffnen ({}): {}", path, cause));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(base::SystemError(errno));
  // An older log may have been made with other permissions.
  if (::fchmod(fd, 0600) != 0) {
    base::Error cause = base::SystemError(errno);
    ::close(fd);
    return failed(cause);
  }
  if (auto following = follower.Open(path); !following) {
    ::close(fd);
    return failed(following.error());
  }
  return fd;
}

// A vzdump that has ended already needs no record: nobody is left to wait
// for.
void recordRun(pid_t pid, const std::string& path) {
  std::optional<RunRecord> record = recordOfLiveProcess(pid);
  if (!record) return;
  if (auto written = writeRunRecord(path, *record); !written) {
    base::Logf("Warnung: konnte {} nicht schreiben: {} \u2014 ein neu gestarteter Dienst wartet nicht "
               "auf diesen vzdump-Lauf",
               path, written.error());
  }
}

// The longest a run waits for vzdump without looking at the caller's steps;
// it keeps a step that never comes from overflowing the deadline.
constexpr base::Duration kLongestWait = std::chrono::hours(1);

// How long to wait for vzdump before looking again: until the caller's next
// step, and no longer than kRecheckInterval when the waiter must look again
// by itself.
std::optional<base::Duration> nextWait(bool recheck, WhileRunning* during) {
  std::optional<base::Duration> wait;
  if (recheck) wait = kRecheckInterval;
  if (during != nullptr) {
    wait = std::min({wait.value_or(kLongestWait), during->UntilStep(), kLongestWait});
  }
  return wait;
}

// The run ends with vzdump itself, however long something it started keeps
// the log open.
void followToEnd(const base::StartedProgram& vzdump, LogFollower& follower, WhileRunning* during) {
  int exitFd = vzdump.ExitFd();
  for (;;) {
    if (follower.FollowUntil(exitFd, nextWait(exitFd < 0, during)) || vzdump.Ended()) break;
    if (during != nullptr && during->UntilStep() <= base::Duration::zero()) during->Step();
  }
  follower.Finish();
}

// Becomes readable once the process has ended; for a process that is not
// the service's child, the pidfd is the only way to learn that without
// looking again and again. -1 on a kernel without pidfds.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() {
    if (fd >= 0) ::close(fd);
  }

  int Fd() const { return fd; }

 private:
  int fd;
};

}  // namespace

Runner NewRunner(std::string vzdumpPath, bool dryRun, std::string runDir) {
  return Runner(std::move(vzdumpPath), dryRun, std::move(runDir));
}

std::vector<std::string> BuildArgs(const jobs::Job& job, const std::vector<int64_t>& vmids) {
  return withJobId(job, withOptions(job, {fmt::format("{}", fmt::join(vmids, ","))}));
}

std::vector<std::string> JobsOwnSelectionArgs(const jobs::Job& job, const std::vector<int64_t>& listed) {
  return withJobId(job, ownSelectionOptions(job, listed));
}

namespace {

std::vector<std::string> withOptions(const jobs::Job& job, std::vector<std::string> args) {
  auto option = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(name);
    args.push_back(value);
  };
  option("--storage", job.Storage);
  option("--mode", job.Mode);
  option("--bwlimit", job.BWLimit > 0 ? std::to_string(job.BWLimit) : "");
  option("--compress", job.Compress);
  option("--notes-template", job.NotesTemplate);
  option("--prune-backups", job.PruneBackups);
  option("--mailnotification", job.MailNotification);
  option("--mailto", job.MailTo);
  // Every other option as the file has it, repeated lines repeated; a line
  // without a value gives vzdump nothing to read, so it is left out, as the
  // eight above are when empty.
  for (const auto& [key, value] : job.Properties) {
    if (passedOn(key)) option("--" + key, value);
  }
  return args;
}

std::vector<std::string> ownSelectionOptions(const jobs::Job& job, const std::vector<int64_t>& listed) {
  if (!job.Pool.empty()) return withOptions(job, {"--pool", job.Pool});
  if (!job.VMIDs.empty()) return withOptions(job, {fmt::format("{}", fmt::join(listed, ","))});
  std::vector<std::string> selection = {"--all", "1"};
  if (!job.Exclude.empty()) {
    selection.push_back("--exclude");
    selection.push_back(fmt::format("{}", fmt::join(job.Exclude, ",")));
  }
  return withOptions(job, std::move(selection));
}

}  // namespace

std::expected<void, Failure> Runner::Execute(const jobs::Job& job, const std::vector<int64_t>& vmids,
                                             WhileRunning* during) {
  return run(job, withOptions(job, {fmt::format("{}", fmt::join(vmids, ","))}),
             fmt::format("VMIDs: [{}]", fmt::join(vmids, " ")), during);
}

std::expected<void, Failure> Runner::ExecuteJobsOwnSelection(const jobs::Job& job,
                                                             const std::vector<int64_t>& listed,
                                                             WhileRunning* during) {
  return run(job, ownSelectionOptions(job, listed), "Auswahl des Jobs", during);
}

// A vzdump that refused "--job-id" ended before its task began: it backed
// up nothing and sent nothing, so running it again cannot make a backup or
// a notification twice.
std::expected<void, Failure> Runner::run(const jobs::Job& job, const std::vector<std::string>& options,
                                         std::string_view guests, WhileRunning* during) {
  if (dryRun) {
    base::Logf("[dry-run] Wuerde ausfuehren: {} {}", vzdumpPath, fmt::join(withJobId(job, options), " "));
    return {};
  }
  jobIds.Refresh();
  const bool passID = jobIds.Takes(job.ID);
  RunSigns signs;
  auto ran = runOnce(job, passID ? withJobId(job, options) : options, guests, during, signs);
  if (ran || !passID || signs.Started() || !signs.JobIdRefused()) return ran;
  jobIds.Refused(job.ID, signs.JobIdUnknown());
  base::Logf("Warnung: vzdump hat --job-id '{}' abgelehnt \u2014 Job '{}' laeuft erneut ohne --job-id, "
             "die Benachrichtigung von vzdump nennt den Job nicht",
             job.ID, job.ID);
  RunSigns again;
  return runOnce(job, options, guests, during, again);
}

std::expected<void, Failure> Runner::runOnce(const jobs::Job& job, const std::vector<std::string>& args,
                                             std::string_view guests, WhileRunning* during, RunSigns& signs) {
  std::string command = fmt::format("{} {}", vzdumpPath, fmt::join(args, " "));
  base::Logf("Starte Backup fuer Job '{}' ({}): {}", job.ID, guests, command);
  base::Instant start = base::Now();
  std::vector<std::string> firstLines;
  const base::LineHandler onLine = [&](std::string_view line) {
    kLogLine(line);
    signs.See(line);
    if (!signs.Started() && firstLines.size() < kKeptOutputLines) firstLines.emplace_back(line);
  };
  LogFollower follower(onLine);
  auto output = openRunLog(runDir, logPath(), follower);
  if (!output) return std::unexpected(Failure(output.error(), false));
  auto vzdump = base::StartWithOutputOn({vzdumpPath, args}, *output);
  ::close(*output);
  if (!vzdump) {
    const base::Error& cause = vzdump.error();
    return std::unexpected(
        Failure(base::Wrapf(cause, "vzdump konnte nicht gestartet werden: {}", cause), false));
  }
  recordRun(vzdump->Pid(), pidPath());
  followToEnd(*vzdump, follower, during);
  std::optional<base::Error> failure = vzdump->Wait();
  ::unlink(pidPath().c_str());
  std::string elapsed = base::FormatSeconds(roundedSeconds(base::Sub(base::Now(), start)));
  if (failure) {
    if (signs.Started()) firstLines.clear();
    return std::unexpected(Failure(base::Wrapf(*failure, "vzdump fuer Job '{}' fehlgeschlagen ({}) nach {}",
                                               job.ID, *failure, elapsed),
                                   signs.Started(), std::move(firstLines)));
  }
  base::Logf("Backup fuer Job '{}' erfolgreich beendet nach {}", job.ID, elapsed);
  return {};
}

// The pidfd is opened before the record is checked, so that it cannot
// belong to a process that took the PID over after the check.
std::expected<void, base::Error> Runner::AwaitEarlierRun(const base::Context& ctx, WhileRunning* during) {
  if (dryRun) return {};
  std::optional<RunRecord> record = readRunRecord(pidPath());
  std::optional<ExitWatch> ended;
  if (record) ended.emplace(record->PID);
  if (!record || !stillRuns(*record)) {
    ::unlink(pidPath().c_str());
    return {};
  }
  base::Logf("Hinweis: vzdump (PID {}) eines frueheren Laufs laeuft noch \u2014 warte auf sein Ende",
             record->PID);
  LogFollower follower(kLogLine);
  // Without its log the wait still holds; the hypervisor's task log keeps
  // the run's outcome all the same.
  static_cast<void>(follower.Open(logPath()));
  // The context and the record are looked at every kRecheckInterval.
  for (;;) {
    if (auto cancelled = ctx.Err()) return std::unexpected(*cancelled);
    if (follower.FollowUntil(ended->Fd(), nextWait(true, during)) || !stillRuns(*record)) break;
    if (during != nullptr && during->UntilStep() <= base::Duration::zero()) during->Step();
  }
  follower.Finish();
  base::Logf("Hinweis: vzdump (PID {}) eines frueheren Laufs ist beendet", record->PID);
  ::unlink(pidPath().c_str());
  return {};
}

}  // namespace idlewarden::runner
