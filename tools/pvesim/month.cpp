// pvesim-month: a month of a simulated cluster against the real idlewarden.
//
//   pvesim-month --idlewarden PATH --pvesim PATH [--side service|hypervisor]
//                [--seed N] [--days N] [--decisions FILE]
//
// Each day the events of MonthPlan happen. The guests' configuration and
// firewall files live under the directory of the job file, which both
// pvesim (PVESIM_ETC) and idlewarden (--jobs-file) are given. Once a week,
// ten minutes before the night's backups (at 02:00 UTC in the
// service's month), an untagged job
// backs up every guest of this node to the storage "archive" (pvesim
// vzdump, as the hypervisor runs it), so their files are written by other
// backups too; its run overruns into the night's, which wait for the
// node's vzdump lock. Once a week another untagged job, due in the same
// minute as the tagged ones, copies guest 110 to "archive"; its run waits
// for theirs, and so spans their backups. Backups take time by the size of
// the guests' disks. The two tagged jobs and the ground truth are in
// month_jobs.hpp; what happens at night depends on the side the month is
// seen from.
//
// --side service (the default): each night idlewarden makes one real pass
// (--once --json, dry_run false, cluster_mode local_only) over the tagged
// jobs, with pvesim as its pvesh and vzdump (month_night.hpp). Every guest
// it skips is checked against the truth as it stood before that night's
// pass; each unsafe skip is printed, and the last line sums the month up:
//
//   <days> days, <guests> guests: <P>% guest-backups avoided, <U> unsafe skips, <N> pvesh runs
//
// where the avoided backups are counted against backing up every guest of
// each job on this node every night. Exit status 1 when any skip was unsafe.
// The local node is busy (60 to 90 other tasks a day) and keeps 400
// finished tasks, so its history reaches back only about five days.
//
// --side hypervisor: the service runs no pass; the hypervisor's scheduler
// runs both tagged jobs (enabled in the job file) every night, and then
// `idlewarden --report --days <days> --json` tells which of the month's
// guest-backups could have been skipped (month_report.hpp). The report goes
// by the real clock, as on a node, so this month is laid out to end an
// hour before it begins, and the days the report looked back over must
// reach back to its first night. Each claim that a backup was skippable is checked against the
// truth as it stood before that night's runs (the weekly job's backups
// too); each unsafe claim is printed, and the last line reads
//
//   <days> days, <guests> guests, the hypervisor backing up every guest nightly:
//   --report found <P>% of <S> skippable guest-backups, <U> unsafe claims, <N> pvesh runs, <T> s
//
// (one line), where <S> counts the tagged jobs' guest-backups that could
// have been skipped, and <N> and <T> are the pvesh runs and the wall time
// of the report alone. Exit status 1 when any claim was unsafe or the
// report found less than 90% of the skippable guest-backups. This month's
// cluster differs in two ways, both because the report can only judge the past
// from what the cluster still shows. It judges a backup only when every
// node's task history reaches back to the backup before it, and a real node
// keeps roughly 700 to 1,400 finished tasks: so every node here is as quiet
// as the other nodes of the service's month (10 other tasks a day) and
// keeps 1,400 (kQuietCluster), and the histories reach over the whole
// month. And it cannot see a configuration or firewall edit of the past
// that left no task, since every backup rewrites the configuration file
// and a file shows only its last write: so the episodes that change a guest
// without any task (options set, firewall rules added, a container mounted
// and unmounted) are left out; all the others happen.
//
// --decisions FILE writes one line per decision of the service, or per
// guest-backup of the hypervisor's month with its truth and what the
// report said of it. Exit status 2 when the month could not be run.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <optional>

#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/month_jobs.hpp"
#include "tools/pvesim/month_night.hpp"
#include "tools/pvesim/month_plan.hpp"
#include "tools/pvesim/month_report.hpp"
#include "tools/pvesim/month_workspace.hpp"
#include "tools/pvesim/text.hpp"

namespace {

using namespace idlewarden::pvesim;

constexpr int64_t kFirstNight = 1740880800;  // 2025-03-02 02:00:00 UTC
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// The untagged weekly job: on nights 3, 10, 17, ... (Tuesdays), this long
// before the night's backups. The untagged lab copy: on nights 6, 13, ...
// (Fridays), in the same minute as the tagged jobs, after them.
constexpr int kWeeklyNight = 3;
constexpr int64_t kWeeklyBefore = 600;
constexpr int kLabCopyNight = 6;

constexpr const char* kConfig =
    "dry_run: false\ncheck_interval: 60s\ntag: \"#idle-warden\"\ncluster_mode: local_only\n";

struct Settings {
  std::string Idlewarden, Pvesim, Decisions;
  Side From = Side::Service;
  uint64_t Seed = 20250301;
  int Days = 30;
};

std::expected<Settings, std::string> parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    std::optional<int64_t> number = ParseInt(value);
    if (name == "--idlewarden") s.Idlewarden = value;
    else if (name == "--pvesim") s.Pvesim = value;
    else if (name == "--decisions") s.Decisions = value;
    else if (name == "--side" && value == "service") s.From = Side::Service;
    else if (name == "--side" && value == "hypervisor") s.From = Side::Hypervisor;
    else if (name == "--seed" && number && *number >= 0) s.Seed = static_cast<uint64_t>(*number);
    else if (name == "--days" && number && *number > 0) s.Days = static_cast<int>(*number);
    else return std::unexpected(fmt::format("bad option '{} {}'", name, value));
  }
  if (argc % 2 == 0 || s.Idlewarden.empty() || s.Pvesim.empty()) {
    return std::unexpected(
        "usage: pvesim-month --idlewarden PATH --pvesim PATH [--side service|hypervisor] [--seed N] [--days N] "
        "[--decisions FILE]");
  }
  s.Idlewarden = std::filesystem::absolute(s.Idlewarden);
  s.Pvesim = std::filesystem::absolute(s.Pvesim);
  return s;
}

// The guests' files as the cluster begins: written when each guest last
// changed, the servers long ago.
FileChanges firstFiles(const Json& doc, int64_t firstNight) {
  FileChanges changes;
  for (const Json& guest : doc["guests"]) {
    int64_t since = guest.contains("truth") ? guest["truth"]["last_active"].get<int64_t>() : firstNight - 60 * kDay;
    FileChanges writes = GuestFileWrites(guest, since);
    changes.insert(changes.end(), writes.begin(), writes.end());
  }
  return changes;
}

// The days of the month, each ending with the night's backups by one side
// (ServiceNights or HypervisorNights): its Weekly run ten minutes before the
// night on the weekly job's nights, then its Night. Fails at the first day
// or night that could not be run.
template <typename Nights>
std::expected<void, std::string> runDays(const Settings& s, const Workspace& workspace, int64_t firstNight,
                                         MonthPlan& plan, Json& doc, Nights& nights) {
  if (auto prepared = workspace.Prepare(MonthJobsFile(s.From), kConfig); !prepared) return prepared;
  if (auto written = workspace.Apply(firstFiles(doc, firstNight)); !written) return written;
  for (int i = 1; i <= s.Days; ++i) {
    int64_t at = firstNight + (i - 1) * kDay;
    auto changes = plan.Day(doc, at);
    if (!changes) return std::unexpected(changes.error());
    if (auto applied = workspace.Apply(*changes); !applied) return applied;
    if (i % 7 == kWeeklyNight) {
      if (auto weekly = nights.Untagged(WeeklyJob(), i, at - kWeeklyBefore, doc); !weekly) return weekly;
    }
    const Meanwhile meanwhile = [&](Json& now) -> std::expected<void, std::string> {
      auto happened = plan.Night(now, at);
      if (!happened) return std::unexpected(happened.error());
      return workspace.Apply(*happened);
    };
    if (auto done = nights.Night(i, at, doc, meanwhile); !done) return done;
    if (i % 7 == kLabCopyNight) {
      if (auto copy = nights.Untagged(LabCopyJob(), i, at, doc); !copy) return copy;
    }
  }
  return {};
}

std::expected<int, std::string> serviceMonth(const Settings& s, const Workspace& workspace, std::ostream* decisions) {
  MonthPlan plan(s.Seed, kFirstNight, kBusyCluster);
  Json doc = plan.InitialState();
  ServiceNights nights(workspace, s.Idlewarden, decisions);
  auto done = runDays(s, workspace, kFirstNight, plan, doc, nights);
  if (!done) return std::unexpected(done.error());
  return nights.Close(s.Days, doc["guests"].size());
}

std::expected<int, std::string> hypervisorMonth(const Settings& s, const Workspace& workspace,
                                                std::ostream* backups) {
  // The report looks back from the real clock, as on a node, so this month
  // ends an hour before the moment it begins; the nights keep their times
  // within the day, which nothing here depends on.
  const int64_t lastNight = std::time(nullptr) / 60 * 60 - kHour;
  const int64_t firstNight = lastNight - (s.Days - 1) * kDay;
  MonthPlan plan(s.Seed, firstNight, kQuietCluster);
  Json doc = plan.InitialState();
  HypervisorNights nights(workspace, s.Idlewarden, backups);
  auto done = runDays(s, workspace, firstNight, plan, doc, nights);
  if (!done) return std::unexpected(done.error());
  return nights.Report(s.Days, firstNight, doc);
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parseArgs(argc, argv);
  if (!settings) {
    fmt::print(stderr, "{}\n", settings.error());
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "pvesim-month.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    fmt::print(stderr, "cannot make a temporary directory\n");
    return 2;
  }
  std::ofstream decisions;  // written only when asked for
  if (!settings->Decisions.empty()) decisions.open(settings->Decisions);
  std::ostream* lines = settings->Decisions.empty() ? nullptr : &decisions;
  Workspace workspace(dir, settings->Pvesim);
  auto status = settings->From == Side::Service ? serviceMonth(*settings, workspace, lines)
                                                : hypervisorMonth(*settings, workspace, lines);
  std::filesystem::remove_all(dir);
  if (!status) {
    fmt::print(stderr, "{}\n", status.error());
    return 2;
  }
  return *status;
}
