#include "internal/pve/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "internal/base/process.hpp"
#include "internal/pve/decode.hpp"

namespace idlewarden::pve {

namespace {

// A bound on the pages of one history, far beyond what a node keeps, so
// that an answer that never ends cannot hold up the service.
constexpr int kMaxTaskPages = 50;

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

std::expected<std::vector<GuestStatus>, base::Error> CLIClient::ListClusterGuests() {
  const std::string path = "/cluster/resources";
  auto answer = runPvesh({"get", path, "--type", "vm", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeClusterGuests(*answer), path);
}

std::expected<std::vector<ClusterNode>, base::Error> CLIClient::ListClusterNodes() {
  const std::string path = "/cluster/resources";
  auto answer = runPvesh({"get", path, "--type", "node", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeClusterNodes(*answer), path);
}

std::expected<std::vector<BackupItem>, base::Error> CLIClient::ListStorageBackups(
    const std::string& node, const std::string& storage) {
  std::string path = fmt::format("/nodes/{}/storage/{}/content", node, storage);
  auto answer = runPvesh({"get", path, "--content", "backup", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeStorageBackups(*answer), path);
}

// Without an explicit limit the node answers only its 50 newest tasks, so
// the history is asked for page by page until a page comes back short.
// Running tasks are included: a restore still under way changes disks too.
std::expected<std::vector<TaskItem>, base::Error> CLIClient::ListNodeTasks(const std::string& node) {
  std::string path = fmt::format("/nodes/{}/tasks", node);
  const std::string limit = std::to_string(kTaskPageSize);
  std::vector<TaskItem> history;
  for (int page = 0; page < kMaxTaskPages; ++page) {
    std::string start = std::to_string(page * kTaskPageSize);
    auto answer = runPvesh({"get", path, "--source", "all", "--limit", limit, "--start", start,
                            "--output-format", "json"});
    if (!answer) return std::unexpected(answer.error());
    auto tasks = withPath(DecodeTasks(*answer), path);
    if (!tasks) return std::unexpected(tasks.error());
    const bool last = static_cast<int64_t>(tasks->size()) < kTaskPageSize;
    std::ranges::move(*tasks, std::back_inserter(history));
    if (last) return history;
  }
  return std::unexpected(base::Errorf("Task-Historie von Node '{}' hat mehr als {} Eintraege", node,
                                      kMaxTaskPages * kTaskPageSize));
}

std::expected<std::vector<std::string>, base::Error> CLIClient::ReadTaskLog(
    const std::string& node, const std::string& upid) {
  std::string path = fmt::format("/nodes/{}/tasks/{}/log", node, upid);
  auto answer = runPvesh({"get", path, "--limit", "0", "--output-format", "json"});
  if (!answer) return std::unexpected(answer.error());
  return withPath(DecodeTaskLog(*answer), path);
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
