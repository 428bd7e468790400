#include "internal/pve/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/base/process.hpp"
#include "internal/pve/decode.hpp"

namespace idlewarden::pve {

namespace {

template <typename T>
std::expected<T, base::Error> withPath(std::expected<T, base::Error> decoded, std::string_view path) {
  if (decoded) return decoded;
  const base::Error& cause = decoded.error();
  return std::unexpected(base::Wrapf(cause, "ungueltige JSON-Antwort von {}: {}", path, cause));
}

}  // namespace

CLIClient::CLIClient(std::string pveshPath, base::Duration timeLimit)
    : pveshPath(std::move(pveshPath)), timeLimit(timeLimit) {}

CLIClient NewCLIClient(std::string pveshPath, base::Duration timeLimit) {
  return CLIClient(std::move(pveshPath), timeLimit);
}

std::expected<GuestStatus, base::Error> CLIClient::GetGuestStatus(const std::string& node,
                                                                  int64_t vmid) {
  // A guest is a virtual machine or a container; only the right path answers.
  for (std::string_view type : {"qemu", "lxc"}) {
    std::string path = fmt::format("/nodes/{}/{}/{}/status/current", node, type, vmid);
    auto answer = runPvesh({"get", path, "--output-format", "json"});
    if (!answer) continue;
    auto status = DecodeGuestStatus(*answer);
    if (!status) continue;
    status->VMID = vmid;
    status->Type = type;
    status->Node = node;
    return status;
  }
  return std::unexpected(base::Errorf("gast {} auf Node {} nicht gefunden", vmid, node));
}

std::expected<std::vector<GuestStatus>, base::Error> CLIClient::ListClusterGuests() {
  const std::string path = "/cluster/resources";
  auto answer = runPvesh({"get", path, "--type", "vm", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeClusterGuests(*answer), path);
}

std::expected<std::vector<BackupItem>, base::Error> CLIClient::ListStorageBackups(
    const std::string& node, const std::string& storage) {
  std::string path = fmt::format("/nodes/{}/storage/{}/content", node, storage);
  auto answer = runPvesh({"get", path, "--content", "backup", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeStorageBackups(*answer), path);
}

std::expected<std::vector<TaskItem>, base::Error> CLIClient::ListTasks(const std::string& node,
                                                                       int64_t vmid,
                                                                       base::Instant since) {
  std::string path = fmt::format("/nodes/{}/tasks", node);
  std::string seconds = since.IsZero() ? "0" : std::to_string(since.UnixSeconds());
  auto answer = runPvesh({"get", path, "--since", seconds, "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  auto tasks = withPath(DecodeTasks(*answer), path);
  if (!tasks) return tasks;
  // The task list is the node's; a guest's own tasks carry its VMID as ID.
  std::string id = std::to_string(vmid);
  std::erase_if(*tasks, [&](const TaskItem& task) { return task.ID != id; });
  return tasks;
}

std::expected<std::string, base::Error> CLIClient::runPvesh(const std::vector<std::string>& arguments) {
  // A hung pvesh would hold up the whole service, so every run is bounded.
  base::CaptureResult run = base::RunCapture({pveshPath, arguments}, base::TimeLimit{timeLimit});
  if (!run.Failure) return std::move(run.Output);
  const base::Error& cause = run.Failure->Cause;
  return std::unexpected(base::Wrapf(cause, "pvesh {} fehlgeschlagen ({}): {}",
                                     fmt::join(arguments, " "), cause, run.Output));
}

}  // namespace idlewarden::pve
