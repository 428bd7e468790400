// pvesim-month: a month of a simulated cluster against the real idlewarden.
//
//   pvesim-month --idlewarden PATH --pvesim PATH [--seed N] [--days N]
//                [--decisions FILE]
//
// Each day the events of MonthPlan happen; each night at 02:00 (UTC)
// idlewarden makes one real pass (--once, dry_run false, cluster_mode
// local_only) over two tagged jobs, with pvesim as its pvesh and vzdump.
// The guests' configuration and firewall files live under the directory of
// the job file, which both are given (PVESIM_ETC, --jobs-file). Once a week,
// ten minutes before the night's pass, an untagged job that idlewarden
// leaves alone backs up every guest of this node to the storage "archive"
// (pvesim vzdump), so their files are written by other backups too.
// Every guest it skips is checked against the ground truth: the skip is
// unsafe when the guest ran, or its disks, configuration or firewall
// changed, or its VMID went to a new guest, at or after the moment its
// newest backup on the job's storage (before that night's run) began, or
// when it has no backup at all. Each unsafe skip is printed; the last line
// sums the month up:
//
//   <days> days, <guests> guests: <P>% guest-backups avoided, <U> unsafe skips, <N> pvesh runs
//
// where the avoided backups are counted against backing up every guest of
// each job on this node every night. Exit status 0, 1 when any skip was
// unsafe, 2 when the month could not be run.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/events.hpp"
#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/month_night.hpp"
#include "tools/pvesim/month_plan.hpp"
#include "tools/pvesim/state.hpp"
#include "tools/pvesim/text.hpp"

extern char** environ;

namespace {

using namespace idlewarden::pvesim;

constexpr int64_t kFirstNight = 1740880800;  // 2025-03-02 02:00:00 UTC
constexpr int64_t kDay = 86400;

struct Job {
  std::string ID;
  std::string Storage;
  std::optional<std::set<int64_t>> VMIDs;  // none: all guests
};

const std::vector<Job> kJobs = {
    {"nightly-all", "backup", std::nullopt},
    {"nightly-offsite", "offsite", std::set<int64_t>{110, 120, 126, 130, 230, 300}},
};

constexpr const char* kJobsFile =
    "vzdump: nightly-all\n\tschedule 02:00\n\tstorage backup\n\tall 1\n\tmode snapshot\n"
    "\tcomment Every guest every night #idle-warden\n\tenabled 0\n\n"
    "vzdump: nightly-offsite\n\tschedule 02:00\n\tstorage offsite\n\tvmid 110,120,126,130,230,300\n"
    "\tmode snapshot\n\tcomment Offsite copy #idle-warden\n\tenabled 0\n\n"
    "vzdump: weekly-archive\n\tschedule tue 01:50\n\tstorage archive\n\tall 1\n\tmode snapshot\n"
    "\tcomment Weekly archive\n\tenabled 1\n";

// The untagged weekly job: on nights 3, 10, 17, ... (Tuesdays), this long
// before the night's pass.
constexpr int kWeeklyNight = 3;
constexpr int64_t kWeeklyBefore = 600;

constexpr const char* kConfig =
    "dry_run: false\ncheck_interval: 60s\ntag: \"#idle-warden\"\ncluster_mode: local_only\n";

struct Settings {
  std::string Idlewarden, Pvesim, Decisions;
  uint64_t Seed = 20250301;
  int Days = 30;
};

struct Tally {
  int64_t Baseline = 0, Backups = 0, Unsafe = 0;
};

std::expected<Settings, std::string> parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    std::optional<int64_t> number = ParseInt(value);
    if (name == "--idlewarden") s.Idlewarden = value;
    else if (name == "--pvesim") s.Pvesim = value;
    else if (name == "--decisions") s.Decisions = value;
    else if (name == "--seed" && number && *number >= 0) s.Seed = static_cast<uint64_t>(*number);
    else if (name == "--days" && number && *number > 0) s.Days = static_cast<int>(*number);
    else return std::unexpected(fmt::format("bad option '{} {}'", name, value));
  }
  if (argc % 2 == 0 || s.Idlewarden.empty() || s.Pvesim.empty()) {
    return std::unexpected(
        "usage: pvesim-month --idlewarden PATH --pvesim PATH [--seed N] [--days N] [--decisions FILE]");
  }
  s.Idlewarden = std::filesystem::absolute(s.Idlewarden);
  s.Pvesim = std::filesystem::absolute(s.Pvesim);
  return s;
}

std::string utc(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

const Job* jobNamed(const std::string& id) {
  for (const Job& job : kJobs) {
    if (job.ID == id) return &job;
  }
  return nullptr;
}

// The guests of the job that live on this node.
int64_t jobGuestsHere(const Job& job, const Json& doc) {
  int64_t count = 0;
  for (const Json& g : doc["guests"]) {
    bool selected = !job.VMIDs || job.VMIDs->contains(g["vmid"].get<int64_t>());
    if (selected && g.value("node", "@local") == "@local") ++count;
  }
  return count;
}

std::optional<int64_t> newestBackup(const Json& doc, const std::string& storage, int64_t vmid) {
  std::optional<int64_t> newest;
  for (const Json& b : doc["storages"][storage]) {
    if (b.value("vmid", int64_t{0}) != vmid || !b.contains("ctime")) continue;
    int64_t ctime = b["ctime"].get<int64_t>();
    if (!newest || ctime > *newest) newest = ctime;
  }
  return newest;
}

// Why a skip is unsafe by the ground truth, or none when it is safe.
std::optional<std::string> unsafeBecause(Json& before, const Job& job, int64_t vmid) {
  std::optional<int64_t> backup = newestBackup(before, job.Storage, vmid);
  Json* guest = FindGuestIn(before, vmid);
  if (!backup) return "it has no backup on " + job.Storage;
  if (guest == nullptr || !ActiveSince(*guest, *backup)) return std::nullopt;
  if ((*guest)["status"] != "stopped") {
    return fmt::format("it is {} now; its newest backup began at {}", (*guest)["status"].get<std::string>(),
                       utc(*backup));
  }
  return fmt::format("it ran or its disks changed until {}, after its newest backup began at {}",
                     utc((*guest)["truth"]["last_active"].get<int64_t>()), utc(*backup));
}

std::map<std::string, std::string> childEnvironment(const std::string& dir, int64_t night) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["PATH"] = dir + "/bin:" + env["PATH"];
  env["PVESIM_STATE"] = dir + "/state.json";
  env["PVESIM_CALLS"] = dir + "/calls";
  env["PVESIM_NOW"] = std::to_string(night);
  env["PVESIM_ETC"] = dir;
  env["TZ"] = "UTC";
  return env;
}

// The guests' files as the cluster begins: written when each guest last
// changed, the servers long ago.
std::expected<void, std::string> writeFirstFiles(const Json& doc, const std::string& dir) {
  for (const Json& guest : doc["guests"]) {
    int64_t since = guest.contains("truth") ? guest["truth"]["last_active"].get<int64_t>() : kFirstNight - 60 * kDay;
    if (auto written = ApplyFileChanges(GuestFileWrites(guest, since), dir, LocalNodeName()); !written) return written;
  }
  return {};
}

// The weekly job that idlewarden does not manage, run as the hypervisor
// would run it: vzdump over every guest of this node.
std::expected<void, std::string> weeklyBackup(const Settings& s, const std::string& dir, int64_t at, Json& doc) {
  std::vector<std::string> local;
  for (const Json& g : doc["guests"]) {
    if (g.value("node", "@local") == "@local") local.push_back(std::to_string(g["vmid"].get<int64_t>()));
  }
  if (auto saved = SaveDocument(dir + "/state.json", doc); !saved) return saved;
  std::vector<std::string> argv = {s.Pvesim, "vzdump", Join(local, ","), "--storage", "archive", "--mode", "snapshot"};
  auto run = RunNight(argv, childEnvironment(dir, at), dir + "/weekly.log");
  if (!run) return std::unexpected(run.error());
  if (run->Status != 0) {
    return std::unexpected(fmt::format("the weekly backup ended with status {}:\n{}", run->Status, run->Log));
  }
  auto after = LoadDocument(dir + "/state.json");
  if (!after) return std::unexpected(after.error());
  doc = std::move(*after);
  return {};
}

std::expected<void, std::string> prepare(const Settings& s, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directory(dir + "/bin", ec);
  if (!ec) std::filesystem::create_symlink(s.Pvesim, dir + "/bin/pvesh", ec);
  if (!ec) std::filesystem::create_symlink(s.Pvesim, dir + "/bin/vzdump", ec);
  if (ec) return std::unexpected(fmt::format("cannot prepare {}: {}", dir, ec.message()));
  std::ofstream(dir + "/jobs.cfg") << kJobsFile;
  std::ofstream(dir + "/config.yaml") << kConfig;
  std::ofstream(dir + "/calls");
  return {};
}

// One night: the service's pass, each decision written down and each skip
// judged. Fails when the pass could not be made.
std::expected<void, std::string> night(const Settings& s, const std::string& dir, int index, int64_t at,
                                       Json& doc, Tally& tally, std::ofstream& decisions) {
  Json before = doc;
  if (auto saved = SaveDocument(dir + "/state.json", doc); !saved) return saved;
  for (const Job& job : kJobs) tally.Baseline += jobGuestsHere(job, before);
  std::vector<std::string> argv = {s.Idlewarden, "--once", "--config", dir + "/config.yaml", "--jobs-file",
                                   dir + "/jobs.cfg", "--vzdump", dir + "/bin/vzdump", "--run-dir", dir + "/run",
                                   "--state-dir", dir + "/state"};
  auto run = RunNight(argv, childEnvironment(dir, at), dir + "/night.log");
  if (!run) return std::unexpected(run.error());
  if (run->Status != 0) {
    return std::unexpected(fmt::format("night {}: idlewarden ended with status {}:\n{}", index, run->Status, run->Log));
  }
  auto after = LoadDocument(dir + "/state.json");
  if (!after) return std::unexpected(after.error());
  doc = std::move(*after);
  for (const Decision& d : run->Decisions) {
    const Job* job = jobNamed(d.Job);
    if (job == nullptr) return std::unexpected(fmt::format("night {}: a decision outside a known job: VMID {}", index, d.VMID));
    decisions << fmt::format("night {:2} {} VMID {} {} {}\n", index, d.Job, d.VMID, d.Backup ? "BACKUP" : "SKIP",
                             d.Reason);
    if (d.Backup) {
      ++tally.Backups;
    } else if (auto why = unsafeBecause(before, *job, d.VMID)) {
      ++tally.Unsafe;
      fmt::print("UNSAFE SKIP night {} ({}), job {}, VMID {}: {}\n", index, utc(at), d.Job, d.VMID, *why);
    }
  }
  return {};
}

int64_t pveshRuns(const std::string& path) {
  std::ifstream in(path);
  int64_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.starts_with("pvesh ") ? 1 : 0;
  return count;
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
  MonthPlan plan(settings->Seed, kFirstNight);
  Json doc = plan.InitialState();
  Tally tally;
  std::expected<void, std::string> done = prepare(*settings, dir);
  if (done) done = writeFirstFiles(doc, dir);
  for (int i = 1; done && i <= settings->Days; ++i) {
    int64_t at = kFirstNight + (i - 1) * kDay;
    auto changes = plan.Day(doc, at);
    done = changes ? ApplyFileChanges(*changes, dir, LocalNodeName()) : std::unexpected(changes.error());
    if (done && i % 7 == kWeeklyNight) done = weeklyBackup(*settings, dir, at - kWeeklyBefore, doc);
    if (done) done = night(*settings, dir, i, at, doc, tally, decisions);
  }
  int64_t runs = pveshRuns(dir + "/calls");
  std::filesystem::remove_all(dir);
  if (!done) {
    fmt::print(stderr, "{}\n", done.error());
    return 2;
  }
  double avoided = tally.Baseline == 0 ? 0.0 : 100.0 * static_cast<double>(tally.Baseline - tally.Backups) /
                                                   static_cast<double>(tally.Baseline);
  fmt::print("{} days, {} guests: {:.1f}% guest-backups avoided, {} unsafe skip{}, {} pvesh runs\n",
             settings->Days, doc["guests"].size(), avoided, tally.Unsafe, tally.Unsafe == 1 ? "" : "s",
             grouped(runs));
  return tally.Unsafe == 0 ? 0 : 1;
}
