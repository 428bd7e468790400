/*
 * Decides before each vzdump run whether to pass "--job-id", and reads a run's output for signs of
 * how vzdump took it. Refresh asks dpkg-query for the installed pve-manager version and, only when
 * that differs from answeredFor, clears refusedIDs and asks `vzdump help` again, which sets listed
 * (through HelpListsJobId) and takesColon (through releaseOf). Takes reads that state, and Refused
 * narrows it after a run, so Refresh comes first for each run. RunSigns is fed one output line at
 * a time and raises flags that never drop again.
 */
#include "internal/runner/job_id.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "internal/base/log.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::runner {

namespace {

// `vzdump help` loads the hypervisor's Perl modules, which takes a second
// or two; dpkg-query reads the package database.
constexpr base::TimeLimit kAskLimit{std::chrono::minutes(1)};

std::optional<std::array<int, 3>> releaseOf(std::string_view version);

}  // namespace

void JobIdOption::Refresh() {
  base::CaptureResult installed =
      base::RunCapture({dpkgQueryPath, {"-W", "-f=${Version}", "pve-manager"}}, kAskLimit);
  // A failed dpkg-query gives "" as the version, which is then kept like any other, so a second
  // failure matches it and skips `vzdump help`.
  const std::string version = installed.Failure ? "" : std::string(base::TrimSpace(installed.Output));
  if (answeredFor && *answeredFor == version) return;
  refusedIDs.clear();
  base::CaptureResult help = base::RunCapture({vzdumpPath, {"help"}}, kAskLimit);
  if (help.Failure) {
    // Clearing the answer makes the next Refresh ask again; with listed false, Takes refuses every
    // ID meanwhile.
    answeredFor.reset();
    listed = false;
    base::Logf("Warnung: '{} help' fehlgeschlagen ({}) \u2014 vzdump erhaelt kein --job-id, seine "
               "Benachrichtigung nennt den Job nicht",
               vzdumpPath, help.Failure->Cause);
    return;
  }
  answeredFor = version;
  listed = HelpListsJobId(help.Output);
  // 8.2.5 takes only IDs of the configuration-ID format, without ":".
  const auto release = releaseOf(version);
  // The arrays compare element by element: "8.2.5-1" reads as {8,2,5} < {8,2,6}, so no colons;
  // "9.0.10" passes; an unreadable version, "" included, keeps colons allowed.
  takesColon = !release || *release >= std::array{8, 2, 6};
  if (!listed) {
    base::Logf("Hinweis: vzdump{} kennt --job-id nicht (erst ab pve-manager 8.2.5) \u2014 wird nicht "
               "uebergeben, seine Benachrichtigung nennt den Job nicht",
               version.empty() ? "" : " (pve-manager " + version + ")");
  }
}

bool JobIdOption::Takes(std::string_view jobID) const {
  // Only Refresh empties refusedIDs, and only when the version changes, so a refused ID stays out
  // until then.
  if (!listed || refusedIDs.contains(jobID)) return false;
  return takesColon || jobID.find(':') == std::string_view::npos;
}

void JobIdOption::Refused(std::string_view jobID, bool unknownOption) {
  if (unknownOption) {
    listed = false;
  } else {
    refusedIDs.emplace(jobID);
  }
}

void RunSigns::See(std::string_view line) {
  if (line.starts_with("INFO: starting new backup job:") || line.starts_with("INFO: trying to get global lock")) {
    started = true;
  }
  if (line.find("Unknown option: job-id") != std::string_view::npos) unknownJobId = true;
  // A parameter check names the parameter at the start of its line.
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  if (line.starts_with("job-id:")) invalidJobId = true;
}

bool HelpListsJobId(std::string_view usage) {
  while (!usage.empty()) {
    const size_t end = std::min(usage.find('\n'), usage.size());
    std::string_view line = usage.substr(0, end);
    // For a last line without "\n", end equals the size, so this empties usage and ends the loop.
    usage.remove_prefix(std::min(end + 1, usage.size()));
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // The word ends at a blank, a tab or "\r", so lines ending in "\r\n" still match.
    const std::string_view word = line.substr(0, line.find_first_of(" \t\r"));
    if (word == "-job-id" || word == "--job-id") return true;
  }
  return false;
}

namespace {

// The first three numbers of a version such as "8.2.4" or "9.0.10";
// none when it does not begin so.
std::optional<std::array<int, 3>> releaseOf(std::string_view version) {
  std::array<int, 3> release{};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (size_t i = 0; i < release.size(); ++i) {
    if (i > 0) {
      // "8.2" runs out here at the third number and gives none.
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // from_chars stops at the first non-digit, so "8.2.5-1" reads 5 and ignores the rest.
    auto [next, ec] = std::from_chars(at, end, release[i]);
    if (ec != std::errc()) return std::nullopt;
    at = next;
  }
  return release;
}

}  // namespace

}  // namespace idlewarden::runner
