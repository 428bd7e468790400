/*
 * Simulates a vzdump run against the state. RunVzdump refuses --job-id where the simulated release
 * does, parses the VMID list and options, and checks the storage. It then simulates waiting for
 * this node's vzdump lock by moving a clock forward. Each local guest is backed up in turn through
 * backupGuest, which advances that clock, appends an entry to the storage and records
 * configuration writes. Every output line also goes into the log of the single task that AddTask
 * records. The document is then saved before file changes are applied. The exit code is 0 on
 * success, 255 for job errors or refusals, and 2 for usage or save failures.
 */
#include "tools/pvesim/vzdump.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/guest_config.hpp"
#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/task.hpp"
#include "tools/pvesim/text.hpp"
#include "tools/pvesim/volid.hpp"

namespace idlewarden::pvesim {

namespace {

struct Request {
  std::vector<int64_t> VMIDs;
  std::string Storage = "local";
  std::string Mode = "snapshot";
  int64_t LockWait = 180;  // minutes
};

// How fast the node reads a guest's disks.
constexpr int64_t kBytesPerSecond = int64_t{400} << 20;

// The lines go to standard output and into the task's log.
class Output {
 public:
  template <typename... Args>
  void Line(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    fmt::print("{}\n", text);
    Log.push_back(std::move(text));
  }
  Json Log = Json::array();
};

std::expected<Request, std::string> parseRequest(const std::vector<std::string>& args);
std::optional<std::string> jobIdRefusal(const std::vector<std::string>& args, const Environment& env);
std::string usage(const Environment& env);
std::vector<int64_t> localGuests(const Request& request, const State& state, const std::string& localNode);
std::optional<int64_t> lockHeldUntil(const State& state, const Environment& env);
Json backupGuest(const Guest& guest, const Request& request, int64_t& clock, Output& out, FileChanges& files);

}  // namespace

int VzdumpHelp(const Environment& env) {
  fmt::print("{}", usage(env));
  return 0;
}

int RunVzdump(const std::vector<std::string>& args, State& state, const Environment& env,
              const std::string& statePath) {
  // The job-id check runs before parsing, so an unsupported --job-id is refused even when the VMID
  // list is invalid. No task is recorded for any early return.
  if (std::optional<std::string> refused = jobIdRefusal(args, env)) {
    fmt::print(stderr, "{}", *refused);
    return 255;
  }
  auto request = parseRequest(args);
  if (!request) {
    fmt::print(stderr, "vzdump: {}\n", request.error());
    return 2;
  }
  if (!state.Storages.contains(request->Storage)) {
    fmt::print(stderr, "vzdump: storage '{}' does not exist\n", request->Storage);
    return 2;
  }
  Output out;
  // The node's vzdump lock is taken inside the task: a run started while
  // another holds it waits, up to --lockwait minutes.
  int64_t clock = env.Now;
  std::string lockError;
  // For example, if the lock is held until now+600 and lockwait is 180 minutes, 600 ≤ 10800, so
  // the run waits and the clock jumps to now+600. A listed running vzdump holds the lock until the
  // int64 maximum, so that case always times out, with the clock at now + lockwait*60.
  if (std::optional<int64_t> busy = lockHeldUntil(state, env)) {
    out.Line("INFO: trying to get global lock - waiting...");
    if (*busy - env.Now > request->LockWait * 60) {
      clock = env.Now + request->LockWait * 60;
      lockError = "can't acquire lock '/var/run/vzdump.lock' - got timeout";
      out.Line("ERROR: {}", lockError);
    } else {
      clock = *busy;
      out.Line("INFO: got global lock");
    }
  }
  // A lock timeout counts as one failure; each unknown VMID adds one more.
  int failed = lockError.empty() ? 0 : 1;
  FileChanges files;
  if (lockError.empty()) {
    out.Line("INFO: starting new backup job: vzdump {}", Join(args));
    std::vector<int64_t> external;
    for (int64_t vmid : request->VMIDs) {
      const Guest* guest = state.FindGuest(vmid);
      if (guest != nullptr && guest->Node != env.LocalNode) external.push_back(vmid);
    }
    // Guests on other nodes are only reported and add no failures.
    if (!external.empty()) out.Line("INFO: skip external VMs: {}", fmt::join(external, ", "));
    Json& backups = state.Document["storages"][request->Storage];
    for (int64_t vmid : request->VMIDs) {
      const Guest* guest = state.FindGuest(vmid);
      if (guest == nullptr) {
        out.Line("ERROR: Backup of VM {} failed - VM {} does not exist", vmid, vmid);
        ++failed;
      } else if (guest->Node == env.LocalNode) {
        // The clock is passed by reference, so backups run back to back, each starting where the
        // previous one finished.
        backups.push_back(backupGuest(*guest, *request, clock, out, files));
        // A fault of one backup, not of the guest: the next one goes well.
        if (Json* stateGuest = FindGuestIn(state.Document, vmid)) stateGuest->erase("backup_error");
      }
    }
    out.Line("INFO: Backup job finished {}", failed == 0 ? "successfully" : "with errors");
  }
  const std::string taskError = lockError.empty() ? "job errors" : lockError;
  Json log = std::move(out.Log);
  log.push_back(failed == 0 ? std::string("TASK OK") : "TASK ERROR: " + taskError);
  // The task names a guest only when exactly one known local guest was requested.
  std::vector<int64_t> local = localGuests(*request, state, env.LocalNode);
  // The start stays env.Now even after a lock wait, and the end is the clock after the last
  // backup.
  AddTask(state.Document, {
                              {"node", kLocalNode},
                              {"type", "vzdump"},
                              {"id", local.size() == 1 ? std::to_string(local[0]) : ""},
                              {"starttime", env.Now},
                              {"endtime", clock},
                              {"status", failed == 0 ? std::string("OK") : taskError},
                              {"log", std::move(log)},
                          });
  std::expected<void, std::string> saved = SaveDocument(statePath, state.Document);
  // File changes are applied only after the document saved, and only when there is an /etc
  // directory to write to.
  if (saved && !env.EtcDir.empty()) saved = ApplyFileChanges(files, env.EtcDir, env.LocalNode);
  if (!saved) {
    fmt::print(stderr, "vzdump: {}\n", saved.error());
    return 2;
  }
  return failed == 0 ? 0 : 255;
}

namespace {

// std::array compares lexicographically, so any release of 8.2.5 or later accepts --job-id.
bool takesJobId(const Environment& env) { return env.PveManager >= std::array{8, 2, 5}; }

// The usage lines of the options the simulator reads, and of --job-id where
// the release takes it.
std::string usage(const Environment& env) {
  std::string text =
      "USAGE: vzdump help [<extra-args>] [OPTIONS]\n"
      "USAGE: vzdump {<vmid>} [OPTIONS]\n\n"
      "  Create backup.\n\n"
      "  <vmid>     <string>\n\n"
      "       --all <boolean> (default = 0)\n"
      "       --exclude <string>\n";
  if (takesJobId(env)) text += "       --job-id <string>\n";
  text +=
      "       --lockwait <integer> (0 - N) (default = 180)\n"
      "       --mode <snapshot | stop | suspend> (default = snapshot)\n"
      "       --storage <storage ID>\n";
  return text;
}

// As the option parser refuses "--job-id", before anything else is read.
std::optional<std::string> jobIdRefusal(const std::vector<std::string>& args, const Environment& env) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--job-id") continue;
    if (!takesJobId(env)) {
      return "Unknown option: job-id\n400 unable to parse option\n" + usage(env);
    }
    const std::string id = i + 1 < args.size() ? args[i + 1] : "";
    // Releases from 8.2.5 up to, but not including, 8.2.6 reject a job ID containing ':'.
    if (env.PveManager < std::array{8, 2, 6} && id.find(':') != std::string::npos) {
      return fmt::format("400 Parameter verification failed.\njob-id: invalid configuration ID '{}'\n\n{}", id,
                         usage(env));
    }
  }
  return std::nullopt;
}

// The first argument is a comma list in which each part must be a positive integer, so "100,,101"
// and "0" are refused. The rest are read as option and value pairs; options other than the three
// read here are accepted and ignored, so "--job-id x" passes as a pair. For example, "100,101
// --storage nfs" gives VMIDs {100, 101} on storage "nfs".
std::expected<Request, std::string> parseRequest(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected("missing VMID list");
  Request request;
  std::string_view list = args[0];
  while (true) {
    size_t comma = list.find(',');
    std::optional<int64_t> vmid = ParseInt(list.substr(0, comma));
    if (!vmid || *vmid <= 0) return std::unexpected(fmt::format("invalid VMID list '{}'", args[0]));
    request.VMIDs.push_back(*vmid);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (size_t i = 1; i < args.size(); i += 2) {
    if (!args[i].starts_with("--") || i + 1 == args.size()) {
      return std::unexpected(fmt::format("expected '--<option> <value>' at '{}'", args[i]));
    }
    if (args[i] == "--storage") request.Storage = args[i + 1];
    if (args[i] == "--mode") request.Mode = args[i + 1];
    if (args[i] == "--lockwait") {
      std::optional<int64_t> minutes = ParseInt(args[i + 1]);
      if (!minutes || *minutes < 0) return std::unexpected(fmt::format("invalid --lockwait '{}'", args[i + 1]));
      request.LockWait = *minutes;
    }
  }
  return request;
}

// Known guests of this node in the request; the task names the guest only
// when there is exactly one.
std::vector<int64_t> localGuests(const Request& request, const State& state, const std::string& localNode) {
  std::vector<int64_t> local;
  for (int64_t vmid : request.VMIDs) {
    const Guest* guest = state.FindGuest(vmid);
    if (guest != nullptr && guest->Node == localNode) local.push_back(vmid);
  }
  return local;
}

// The latest end of this node's vzdump runs that are still under way now:
// those that end later, and those listed as running (which hold it for
// good). None when the lock is free.
std::optional<int64_t> lockHeldUntil(const State& state, const Environment& env) {
  std::optional<int64_t> until;
  for (const Task& task : state.Tasks) {
    const Json& t = task.Listed;
    if (t["node"] != env.LocalNode || t["type"] != "vzdump") continue;
    const int64_t end = task.Active ? std::numeric_limits<int64_t>::max() : t.value("endtime", int64_t{0});
    if (end > env.Now && (!until || end > *until)) until = end;
  }
  return until;
}

// Hours do not wrap at 24: 3725 seconds prints as 01:02:05, and 90000 as 25:00:00.
std::string clockText(int64_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Where a file storage keeps its dumps.
std::string dumpDir(std::string_view storage) {
  // Storages other than "local" are taken to be mounted under /mnt/pve.
  return storage == "local" ? "/var/lib/vz/dump" : fmt::format("/mnt/pve/{}/dump", storage);
}

// A guest's backup takes a second per 400 MiB of its disks, at least one.
// The lock goes into the configuration right after the status line; the
// configuration and the firewall file are copied into the archive then
// (assemble), and the lock goes out again just before the block ends.
Json backupGuest(const Guest& guest, const Request& request, int64_t& clock, Output& out, FileChanges& files) {
  const int64_t start = clock;
  const int64_t took = std::max<int64_t>(1, DiskBytes(guest.Config, guest.Type) / kBytesPerSecond);
  const int64_t finish = start + took;
  clock = finish;
  const std::string path = ConfigPath(guest.Node, guest.Type, guest.VMID);
  std::string volid = BackupVolid(request.Storage, guest.Type, guest.VMID, start);
  // Everything after "backup/", for example "vzdump-qemu-100-<time>.vma.zst", is the archive name
  // inside the dump directory.
  const std::string file = volid.substr(volid.find("backup/") + 7);
  bool stopped = guest.Status == "stopped";
  out.Line("INFO: Starting Backup of VM {} ({})", guest.VMID, guest.Type);
  out.Line("INFO: Backup started at {}", LogTimeText(start));
  out.Line("INFO: status = {}", stopped ? "stopped" : "running");
  files.push_back(WriteOf(path, SetConfigOption(guest.Config, "lock", "backup"), start));
  out.Line("INFO: VM Name: {}", guest.Name);
  // A stopped guest always reports mode "stop", whatever --mode says.
  out.Line("INFO: backup mode: {}", stopped ? "stop" : request.Mode);
  out.Line("INFO: creating vzdump archive '{}/{}'", dumpDir(request.Storage), file);
  if (!guest.BackupError.empty()) out.Line("ERROR: {}", guest.BackupError);
  // The second write restores the original configuration at the finish time, which drops the
  // "backup" lock written at the start.
  files.push_back(WriteOf(path, guest.Config, finish));
  out.Line("INFO: Finished Backup of VM {} ({})", guest.VMID, clockText(took));
  out.Line("INFO: Backup finished at {}", LogTimeText(finish));
  Json backup = {
      {"volid", volid},
      {"vmid", guest.VMID},
      {"ctime", start},
      {"size", (int64_t{1} << 30) + guest.VMID * (int64_t{1} << 20)},
      {"format", ArchiveFormat(guest.Type)},
      {"config", CutConfig(guest.Config, guest.Type)},
  };
  if (!guest.BackupError.empty()) backup["error"] = guest.BackupError;
  return backup;
}

}  // namespace

}  // namespace idlewarden::pvesim
