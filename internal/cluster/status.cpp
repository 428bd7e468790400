/*
 * Writes this node's status as JSON under nodes/<node>/ in the cluster directory and reads every
 * node's status back for coverage. WriteStatus encodes the status and replaces the file under a
 * process-wide mutex. RemoveLeftovers deletes temporary status files whose owning process is gone.
 * ReadStatuses walks the node directories and turns each file into a Status or an error, sorted by
 * node. Freshness and IsFresh use a status's time and check interval to decide whether its service
 * still counts as running.
 */
#include "internal/cluster/status.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/integer.hpp"
#include "internal/jobs/cluster_fs.hpp"

namespace idlewarden::cluster {

namespace {

nlohmann::json encode(const Status& s) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobRun& run : s.Jobs) {
    // result is written as a word. error appears only for failed runs, and decode reads result
    // back by comparing it with "failed".
    nlohmann::json j = {{"id", run.ID}, {"last_start", run.LastStart}, {"result", run.Failed ? "failed" : "ok"}};
    if (run.Failed) j["error"] = run.Error;
    jobs.push_back(std::move(j));
  }
  return {{"node", s.Node},   {"version", s.Version},           {"time", s.Time},
          {"dry_run", s.DryRun}, {"tag", s.Tag}, {"check_interval", s.CheckInterval},
          {"jobs", std::move(jobs)}};
}

// The members that decide coverage must be there and of their type; the
// rest is for people and is read as far as it is readable.
std::expected<Status, base::Error> decode(const std::string& text) {
  // The cluster file system holds bytes; a broken byte must not make the
  // whole document unreadable.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                             /*ignore_comments=*/false);
  // With exceptions off, a parse failure yields a discarded value, which is not an object, so it
  // ends up here as well.
  if (!doc.is_object()) return std::unexpected(base::Error("kein JSON-Objekt"));
  // Returns the member only when it is present and passes the given type test, so a member of the
  // wrong type counts as missing.
  auto member = [&](const char* name, auto isType) -> const nlohmann::json* {
    auto found = doc.find(name);
    return found != doc.end() && ((*found).*isType)() ? &*found : nullptr;
  };
  const auto* node = member("node", &nlohmann::json::is_string);
  const auto* time = member("time", &nlohmann::json::is_number_integer);
  const auto* dryRun = member("dry_run", &nlohmann::json::is_boolean);
  const auto* tag = member("tag", &nlohmann::json::is_string);
  const auto* interval = member("check_interval", &nlohmann::json::is_number_integer);
  if (!node || !time || !dryRun || !tag || !interval) {
    return std::unexpected(base::Error("node, time, dry_run, tag oder check_interval fehlt"));
  }
  // Version and Jobs start empty and are filled below only where they are readable.
  Status s{node->get<std::string>(), "", time->get<int64_t>(), dryRun->get<bool>(), tag->get<std::string>(),
           interval->get<int64_t>()};
  if (const auto* version = member("version", &nlohmann::json::is_string)) s.Version = version->get<std::string>();
  if (const auto* jobs = member("jobs", &nlohmann::json::is_array)) {
    for (const auto& j : *jobs) {
      // A job entry without a string id is skipped. Its other fields fall back to their defaults
      // when they are absent or mistyped.
      if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) continue;
      JobRun run{j["id"].get<std::string>()};
      if (j.contains("last_start") && j["last_start"].is_number_integer()) run.LastStart = j["last_start"].get<int64_t>();
      // Anything other than "failed" reads as a success.
      run.Failed = j.value("result", "") == "failed";
      if (j.contains("error") && j["error"].is_string()) run.Error = j["error"].get<std::string>();
      s.Jobs.push_back(std::move(run));
    }
  }
  return s;
}

}  // namespace

std::string StatusPath(const std::string& clusterDir, const std::string& node) {
  // E.g. "dir" and "pve1" give dir/nodes/pve1/ followed by kStatusFileName.
  return clusterDir + "/nodes/" + node + "/" + kStatusFileName;
}

std::expected<void, base::Error> WriteStatus(const std::string& clusterDir, const Status& status) {
  // The heartbeat of a running backup and the check beside it write from
  // two threads, and the temporary file's name is the process's own.
  static std::mutex writing;
  std::lock_guard<std::mutex> turn(writing);
  const std::string path = StatusPath(clusterDir, status.Node);
  std::error_code ignored;
  // Errors are ignored here; a directory that could not be made surfaces as a ReplaceFile failure.
  std::filesystem::create_directories(clusterDir + "/nodes/" + status.Node, ignored);
  // Replaced invalid bytes keep a node name or tag of odd bytes writable.
  const std::string text = encode(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto written = base::ReplaceFile(path, text); !written) {
    // System errors are mapped by jobs::clusterFsError, and other errors pass through; either way
    // the path is put in front.
    const base::Error why = written.error().SystemCode() != 0 ? jobs::clusterFsError(written.error().SystemCode())
                                                               : written.error();
    return std::unexpected(base::Wrapf(why, "{}: {}", path, why));
  }
  return {};
}

void RemoveLeftovers(const std::string& clusterDir, const std::string& node) {
  namespace fs = std::filesystem;
  // Temporary files carry the writing process's id after this prefix.
  const std::string prefix = std::string(".") + kStatusFileName + ".tmp.";
  std::error_code ec;
  // Iteration stops at the first error, so a missing directory removes nothing.
  for (fs::directory_iterator it(clusterDir + "/nodes/" + node, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto pid = base::ParseInt64(std::string_view(name).substr(prefix.size()));
    // kill with signal 0 only probes. Success or EPERM means a process with that pid exists, so
    // its file is kept. A suffix that is not a number, or is out of range, gets the file removed.
    if (pid && *pid > 0 && *pid <= INT32_MAX && (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::expected<std::vector<NodeEntry>, base::Error> ReadStatuses(const std::string& clusterDir) {
  namespace fs = std::filesystem;
  const fs::path nodesDir = fs::path(clusterDir) / "nodes";
  std::vector<NodeEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(nodesDir, ec);
  // A missing nodes directory is an empty cluster, not an error.
  if (ec == std::errc::no_such_file_or_directory) return entries;
  if (ec) return std::unexpected(base::Errorf("{}: {}", nodesDir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::Errorf("{}: {}", nodesDir.string(), ec.message()));
    std::error_code typeError;
    // Plain files, and entries whose type cannot be read, are skipped.
    if (!it->is_directory(typeError)) continue;
    const std::string node = it->path().filename().string();
    // Names containing a dot are not treated as nodes.
    if (node.find('.') != std::string::npos) continue;
    const std::string path = StatusPath(clusterDir, node);
    auto text = base::ReadFile(path);
    if (!text) {
      // The read error is kept as the node's entry, so JudgeNode can tell not-found from
      // unreadable.
      entries.push_back({node, std::unexpected(text.error())});
      continue;
    }
    auto status = decode(*text);
    if (!status) {
      entries.push_back({node, std::unexpected(base::Wrapf(status.error(), "{}: {}", path, status.error()))});
    } else {
      entries.push_back({node, std::move(*status)});
    }
  }
  // Sorted by node name so that the order does not depend on directory iteration.
  std::ranges::sort(entries, {}, &NodeEntry::Node);
  return entries;
}

base::Duration Freshness(const Status& status) {
  // A huge interval must not overflow the count of nanoseconds.
  const int64_t interval = std::clamp<int64_t>(status.CheckInterval, 0, int64_t{365} * 24 * 3600);
  // Three intervals or kMinFreshness, whichever is larger: an interval of 60 gives 180 s unless
  // kMinFreshness exceeds that.
  return std::max<base::Duration>(kMinFreshness, std::chrono::seconds(3 * interval));
}

bool IsFresh(const Status& status, int64_t nowUnix) {
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Freshness(status)).count();
  // A time at or after now is always fresh, so a writer whose clock runs ahead never looks stale.
  // Otherwise the age must not exceed the limit: with a limit of 180, an age of 180 is fresh and
  // 181 is not.
  return status.Time >= nowUnix || nowUnix - status.Time <= limit;
}

}  // namespace idlewarden::cluster
