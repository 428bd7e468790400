#include "tools/pvesim/vzdump.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <expected>
#include <optional>
#include <string_view>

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
};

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
std::vector<int64_t> localGuests(const Request& request, const State& state, const std::string& localNode);
Json backupGuest(const Guest& guest, const Request& request, int64_t start, Output& out, FileChanges& files);

}  // namespace

int RunVzdump(const std::vector<std::string>& args, State& state, const Environment& env,
              const std::string& statePath) {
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
  out.Line("INFO: starting new backup job: vzdump {}", Join(args));
  std::vector<int64_t> external;
  for (int64_t vmid : request->VMIDs) {
    const Guest* guest = state.FindGuest(vmid);
    if (guest != nullptr && guest->Node != env.LocalNode) external.push_back(vmid);
  }
  if (!external.empty()) out.Line("INFO: skip external VMs: {}", fmt::join(external, ", "));

  Json& backups = state.Document["storages"][request->Storage];
  int failed = 0;
  int64_t clock = env.Now;
  FileChanges files;
  for (int64_t vmid : request->VMIDs) {
    const Guest* guest = state.FindGuest(vmid);
    if (guest == nullptr) {
      out.Line("ERROR: Backup of VM {} failed - VM {} does not exist", vmid, vmid);
      ++failed;
    } else if (guest->Node == env.LocalNode) {
      backups.push_back(backupGuest(*guest, *request, clock++, out, files));
    }
  }
  out.Line("INFO: Backup job finished {}", failed == 0 ? "successfully" : "with errors");
  Json log = std::move(out.Log);
  log.push_back(failed == 0 ? "TASK OK" : "TASK ERROR: job errors");
  std::vector<int64_t> local = localGuests(*request, state, env.LocalNode);
  AddTask(state.Document, {
                              {"node", kLocalNode},
                              {"type", "vzdump"},
                              {"id", local.size() == 1 ? std::to_string(local[0]) : ""},
                              {"starttime", env.Now},
                              {"endtime", clock},
                              {"status", failed == 0 ? "OK" : "job errors"},
                              {"log", std::move(log)},
                          });
  std::expected<void, std::string> saved = SaveDocument(statePath, state.Document);
  if (saved && !env.EtcDir.empty()) saved = ApplyFileChanges(files, env.EtcDir, env.LocalNode);
  if (!saved) {
    fmt::print(stderr, "vzdump: {}\n", saved.error());
    return 2;
  }
  return failed == 0 ? 0 : 255;
}

namespace {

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

// The lock goes into the configuration right after the status line and out
// again before the guest's backup finishes, a second after it began.
Json backupGuest(const Guest& guest, const Request& request, int64_t start, Output& out, FileChanges& files) {
  const int64_t finish = start + 1;
  const std::string path = ConfigPath(guest.Node, guest.Type, guest.VMID);
  std::string volid = BackupVolid(request.Storage, guest.Type, guest.VMID, start);
  bool stopped = guest.Status == "stopped";
  out.Line("INFO: Starting Backup of VM {} ({})", guest.VMID, guest.Type);
  out.Line("INFO: Backup started at {}", LogTimeText(start));
  out.Line("INFO: status = {}", stopped ? "stopped" : "running");
  files.push_back(WriteOf(path, SetConfigOption(guest.Config, "lock", "backup"), start));
  out.Line("INFO: VM Name: {}", guest.Name);
  out.Line("INFO: backup mode: {}", stopped ? "stop" : request.Mode);
  out.Line("INFO: creating vzdump archive '{}'", volid);
  files.push_back(WriteOf(path, guest.Config, finish));
  out.Line("INFO: Finished Backup of VM {} (00:00:01)", guest.VMID);
  out.Line("INFO: Backup finished at {}", LogTimeText(finish));
  return {
      {"volid", volid},
      {"vmid", guest.VMID},
      {"ctime", start},
      {"size", (int64_t{1} << 30) + guest.VMID * (int64_t{1} << 20)},
      {"format", ArchiveFormat(guest.Type)},
      {"config", CutConfig(guest.Config, guest.Type)},
  };
}

}  // namespace

}  // namespace idlewarden::pvesim
