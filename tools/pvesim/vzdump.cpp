#include "tools/pvesim/vzdump.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <expected>
#include <optional>
#include <string_view>

#include "tools/pvesim/text.hpp"
#include "tools/pvesim/volid.hpp"

namespace idlewarden::pvesim {

namespace {

struct Request {
  std::vector<int64_t> VMIDs;
  std::string Storage = "local";
  std::string Mode = "snapshot";
};

std::expected<Request, std::string> parseRequest(const std::vector<std::string>& args);
Json backupGuest(const Guest& guest, const Request& request, int64_t now);
Json jobTask(const Request& request, int64_t now, int failed);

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
  fmt::print("INFO: starting new backup job: vzdump {}\n", Join(args));
  std::vector<int64_t> external;
  for (int64_t vmid : request->VMIDs) {
    const Guest* guest = state.FindGuest(vmid);
    if (guest != nullptr && guest->Node != env.LocalNode) external.push_back(vmid);
  }
  if (!external.empty()) fmt::print("INFO: skip external VMs: {}\n", fmt::join(external, ", "));

  Json& backups = state.Document["storages"][request->Storage];
  int failed = 0;
  for (int64_t vmid : request->VMIDs) {
    const Guest* guest = state.FindGuest(vmid);
    if (guest == nullptr) {
      fmt::print("ERROR: Backup of VM {} failed - VM {} does not exist\n", vmid, vmid);
      ++failed;
    } else if (guest->Node == env.LocalNode) {
      backups.push_back(backupGuest(*guest, *request, env.Now));
    }
  }
  state.Document["tasks"].push_back(jobTask(*request, env.Now, failed));
  if (auto saved = SaveDocument(statePath, state.Document); !saved) {
    fmt::print(stderr, "vzdump: {}\n", saved.error());
    return 2;
  }
  fmt::print("INFO: Backup job finished {}\n", failed == 0 ? "successfully" : "with errors");
  return failed == 0 ? 0 : 1;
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

Json backupGuest(const Guest& guest, const Request& request, int64_t now) {
  std::string volid = BackupVolid(request.Storage, guest.Type, guest.VMID, now);
  fmt::print("INFO: Starting Backup of VM {} ({})\n", guest.VMID, guest.Type);
  fmt::print("INFO: status = {}\n", guest.Status);
  fmt::print("INFO: backup mode: {}\n", request.Mode);
  fmt::print("INFO: creating vzdump archive '{}'\n", volid);
  fmt::print("INFO: Finished Backup of VM {} (00:00:01)\n", guest.VMID);
  return {
      {"volid", volid},
      {"vmid", guest.VMID},
      {"ctime", now},
      {"size", (int64_t{1} << 30) + guest.VMID * (int64_t{1} << 20)},
      {"format", ArchiveFormat(guest.Type)},
  };
}

// One task for the whole run; its ID names the guest only when there is one.
Json jobTask(const Request& request, int64_t now, int failed) {
  return {
      {"node", kLocalNode},
      {"type", "vzdump"},
      {"id", request.VMIDs.size() == 1 ? std::to_string(request.VMIDs[0]) : ""},
      {"starttime", now},
      {"endtime", now + static_cast<int64_t>(request.VMIDs.size())},
      {"status", failed == 0 ? "OK" : "job errors"},
  };
}

}  // namespace

}  // namespace idlewarden::pvesim
