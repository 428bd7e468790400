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
    std::expected<GuestStatus, base::Error> status;
    auto run = runPvesh({"get", path, "--output-format", "json"},
                        [&](std::istream& answer) { status = DecodeGuestStatus(answer); });
    if (!run || !status) continue;
    status->VMID = vmid;
    status->Type = type;
    status->Node = node;
    return status;
  }
  return std::unexpected(base::Errorf("gast {} auf Node {} nicht gefunden", vmid, node));
}

std::expected<std::vector<GuestStatus>, base::Error> CLIClient::ListClusterGuests() {
  const std::string path = "/cluster/resources";
  std::expected<std::vector<GuestStatus>, base::Error> guests;
  auto run = runPvesh({"get", path, "--type", "vm", "--output-format", "json"},
                      [&](std::istream& answer) { guests = DecodeClusterGuests(answer); });
  if (!run) return std::unexpected(run.error());
  return withPath(std::move(guests), path);
}

std::expected<std::vector<BackupItem>, base::Error> CLIClient::ListStorageBackups(
    const std::string& node, const std::string& storage) {
  std::string path = fmt::format("/nodes/{}/storage/{}/content", node, storage);
  std::expected<std::vector<BackupItem>, base::Error> backups;
  auto run = runPvesh({"get", path, "--content", "backup", "--output-format", "json"},
                      [&](std::istream& answer) { backups = DecodeStorageBackups(answer); });
  if (!run) return std::unexpected(run.error());
  return withPath(std::move(backups), path);
}

std::expected<std::vector<TaskItem>, base::Error> CLIClient::ListTasks(const std::string& node,
                                                                       int64_t vmid,
                                                                       base::Instant since) {
  std::string path = fmt::format("/nodes/{}/tasks", node);
  std::string seconds = since.IsZero() ? "0" : std::to_string(since.UnixSeconds());
  std::expected<std::vector<TaskItem>, base::Error> decoded;
  auto run = runPvesh({"get", path, "--since", seconds, "--output-format", "json"},
                      [&](std::istream& answer) { decoded = DecodeTasks(answer); });
  if (!run) return std::unexpected(run.error());
  auto tasks = withPath(std::move(decoded), path);
  if (!tasks) return tasks;
  // The task list is the node's; a guest's own tasks carry its VMID as ID.
  std::string id = std::to_string(vmid);
  std::erase_if(*tasks, [&](const TaskItem& task) { return task.ID != id; });
  return tasks;
}

std::expected<void, base::Error> CLIClient::runPvesh(const std::vector<std::string>& arguments,
                                                     const base::OutputReader& read) {
  // A hung pvesh would hold up the whole service, so every run is bounded.
  // What it printed is kept for the failure message only up to
  // base::kKeptOutputBytes: a failing pvesh says why in a few lines at the
  // end, and a large answer must not be held twice.
  base::ReadResult run = base::RunReading({pveshPath, arguments}, base::TimeLimit{timeLimit}, read);
  if (!run.Failure) return {};
  const base::Error& cause = run.Failure->Cause;
  return std::unexpected(base::Wrapf(cause, "pvesh {} fehlgeschlagen ({}): {}",
                                     fmt::join(arguments, " "), cause, run.KeptOutput));
}

}  // namespace idlewarden::pve
