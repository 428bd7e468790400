/*
 * Reads the hypervisor scheduler's per-job JSON state file and extracts the start time from a task
 * ID. ReadHypervisorJobState builds the path from the directory and job ID, reads and parses it
 * without exceptions, and fills each member through helpers that leave it empty when the key is
 * absent or has another type. TaskStart is derived from the upid text, so LastRun can fall back to
 * it when `updated` is absent.
 */
#include "internal/scheduler/job_state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"

namespace idlewarden::scheduler {

namespace {

// Only integer JSON numbers count; a float or a string such as "soon" gives nullopt.
std::optional<int64_t> integerMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

std::string textMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

std::expected<HypervisorJobState, base::Error> ReadHypervisorJobState(const std::string& dir,
                                                                      std::string_view jobID) {
  // Example: dir "/x" and job "nightly" give "/x/vzdump-nightly.json".
  const std::string path = fmt::format("{}/vzdump-{}.json", dir, jobID);
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file keeps its not-found kind through the wrap, which callers can test with
    // IsNotFound.
    return std::unexpected(base::Wrapf(text.error(), "{} nicht lesbar: {}", path, text.error()));
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next line rejects it.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(base::Errorf("{} ist kein JSON-Objekt", path));
  HypervisorJobState state;
  state.State = textMember(doc, "state");
  state.UPID = textMember(doc, "upid");
  state.TaskStart = TaskStartOf(state.UPID);
  state.Updated = integerMember(doc, "updated");
  state.Time = integerMember(doc, "time");
  return state;
}

std::optional<int64_t> TaskStartOf(std::string_view upid) {
  // The fields are counted from 0: UPID, node, pid, pstart, starttime; four colons are skipped to
  // reach index 4.
  constexpr size_t kStartField = 4;
  if (!upid.starts_with("UPID:")) return std::nullopt;
  size_t begin = 0;
  for (size_t field = 0; field < kStartField; ++field) {
    begin = upid.find(':', begin);
    if (begin == std::string_view::npos) return std::nullopt;
    ++begin;
  }
  size_t end = upid.find(':', begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view hex = upid.substr(begin, end - begin);
  // Fifteen hex digits at most keeps the value within int64_t. A leading '-' is refused because
  // from_chars would accept a sign for a signed type.
  if (hex.size() < 8 || hex.size() > 15 || hex.front() == '-') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  // The whole field must be hex, so "6761E2AX" is rejected rather than read as a prefix.
  if (ec != std::errc() || ptr != hex.data() + hex.size()) return std::nullopt;
  return value;
}

}  // namespace idlewarden::scheduler
