#include "internal/pve/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "internal/base/log.hpp"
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
  return query<std::vector<GuestStatus>>(
      {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"},
      "/cluster/resources", [](std::istream& in) { return DecodeClusterGuests(in); });
}

std::expected<std::vector<ClusterNode>, base::Error> CLIClient::ListClusterNodes() {
  return query<std::vector<ClusterNode>>(
      {"get", "/cluster/resources", "--type", "node", "--output-format", "json"},
      "/cluster/resources", [](std::istream& in) { return DecodeClusterNodes(in); });
}

std::expected<std::vector<BackupItem>, base::Error> CLIClient::ListStorageBackups(
    const std::string& node, const std::string& storage) {
  std::string path = fmt::format("/nodes/{}/storage/{}/content", node, storage);
  return query<std::vector<BackupItem>>(
      {"get", path, "--content", "backup", "--output-format", "json"}, path,
      [](std::istream& in) { return DecodeStorageBackups(in); });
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
    auto tasks = query<std::vector<TaskItem>>(
        {"get", path, "--source", "all", "--limit", limit, "--start", start, "--output-format",
         "json"},
        path, [](std::istream& in) { return DecodeTasks(in); });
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
  return query<std::vector<std::string>>({"get", path, "--limit", "0", "--output-format", "json"},
                                         path, [](std::istream& in) { return DecodeTaskLog(in); });
}

std::expected<std::string, base::Error> CLIClient::ReadBackupConfig(const std::string& node,
                                                                    const std::string& volid) {
  std::string path = fmt::format("/nodes/{}/vzdump/extractconfig", node);
  return query<std::string>({"get", path, "--volume", volid, "--output-format", "json"}, path,
                            [](std::istream& in) { return DecodeBackupConfig(in); });
}

// Runs pvesh and decodes its answer while it arrives. A failed run wins
// over a failed decoding: the run's message carries what pvesh reported.
template <typename T, typename Decode>
std::expected<T, base::Error> CLIClient::query(const std::vector<std::string>& arguments,
                                               std::string_view path, Decode decode) {
  std::expected<T, base::Error> decoded = std::unexpected(base::Error("keine Antwort"));
  auto run = runPvesh(arguments, [&](std::istream& answer) { decoded = decode(answer); });
  if (!run) return std::unexpected(run.error());
  return withPath(std::move(decoded), path);
}

std::expected<void, base::Error> CLIClient::runPvesh(const std::vector<std::string>& arguments,
                                                     const base::OutputReader& read) {
  // A hung pvesh would hold up the whole service, so every run is bounded.
  // Only standard output is the answer: pvesh (Perl) warns on standard
  // error, about an unset locale for one, and still answers well. What it
  // wrote there is kept only up to base::kKeptErrorBytes: a failing pvesh
  // says why in a few lines at the end.
  base::ReadResult run = base::RunReading({pveshPath, arguments}, base::TimeLimit{timeLimit}, read);
  if (run.Failure) {
    const base::Error& cause = run.Failure->Cause;
    return std::unexpected(base::Wrapf(cause, "pvesh {} fehlgeschlagen ({}): {}",
                                       fmt::join(arguments, " "), cause, run.KeptErrors));
  }
  std::string_view warning = run.KeptErrors;
  while (!warning.empty() && (warning.back() == '\n' || warning.back() == '\r')) warning.remove_suffix(1);
  if (!warning.empty()) base::Logf("Hinweis: pvesh {} meldete: {}", fmt::join(arguments, " "), warning);
  return {};
}

}  // namespace idlewarden::pve
