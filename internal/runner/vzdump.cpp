#include "internal/runner/vzdump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/base/process.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::runner {

namespace {

// Not vzdump options: the keys only the scheduler reads and the guest
// selection, which is resolved into the VMID list before a run. The eight
// options passed from their typed fields are not passed a second time.
constexpr std::string_view kNotPassedOn[] = {
    "schedule", "enabled",  "comment",  "repeat-missed",  "vmid",          "all",
    "exclude",  "pool",     "node",     "storage",        "mode",          "bwlimit",
    "compress", "notes-template", "prune-backups", "mailnotification", "mailto",
};

bool passedOn(std::string_view key) { return std::ranges::find(kNotPassedOn, key) == std::end(kNotPassedOn); }

// Whole seconds; half a second rounds away from zero.
int64_t roundedSeconds(base::Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t whole = d.count() / kSecond;
  int64_t rest = d.count() % kSecond;
  if (rest >= kSecond / 2) ++whole;
  if (rest <= -kSecond / 2) --whole;
  return whole;
}

}  // namespace

Runner NewRunner(std::string vzdumpPath, bool dryRun) { return Runner(std::move(vzdumpPath), dryRun); }

std::vector<std::string> BuildArgs(const jobs::Job& job, const std::vector<int64_t>& vmids) {
  std::vector<std::string> args = {fmt::format("{}", fmt::join(vmids, ","))};
  auto option = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(name);
    args.push_back(value);
  };
  option("--storage", job.Storage);
  option("--mode", job.Mode);
  option("--bwlimit", job.BWLimit > 0 ? std::to_string(job.BWLimit) : "");
  option("--compress", job.Compress);
  option("--notes-template", job.NotesTemplate);
  option("--prune-backups", job.PruneBackups);
  option("--mailnotification", job.MailNotification);
  option("--mailto", job.MailTo);
  // Every other option as the file has it, repeated lines repeated; a line
  // without a value gives vzdump nothing to read, so it is left out, as the
  // eight above are when empty.
  for (const auto& [key, value] : job.Properties) {
    if (passedOn(key)) option("--" + key, value);
  }
  return args;
}

std::expected<void, base::Error> Runner::Execute(const jobs::Job& job,
                                                 const std::vector<int64_t>& vmids) {
  std::vector<std::string> args = BuildArgs(job, vmids);
  std::string command = fmt::format("{} {}", vzdumpPath, fmt::join(args, " "));
  if (dryRun) {
    base::Logf("[dry-run] Wuerde ausfuehren: {}", command);
    return {};
  }
  base::Logf("Starte Backup fuer Job '{}' (VMIDs: [{}]): {}", job.ID, fmt::join(vmids, " "), command);
  base::Instant start = base::Now();
  auto run = base::RunStream({vzdumpPath, args},
                             [](std::string_view line) { base::Logf("[vzdump] {}", line); });
  if (!run) {
    const base::Error& cause = run.error().Cause;
    switch (run.error().Stage) {
      case base::RunStage::Pipe:
        return std::unexpected(base::Wrapf(cause, "konnte stdout nicht oeffnen: {}", cause));
      case base::RunStage::Start:
        return std::unexpected(base::Wrapf(cause, "vzdump konnte nicht gestartet werden: {}", cause));
      case base::RunStage::Run:
        break;
    }
  }
  std::string elapsed = base::FormatSeconds(roundedSeconds(base::Sub(base::Now(), start)));
  if (!run) {
    const base::Error& cause = run.error().Cause;
    return std::unexpected(base::Wrapf(cause, "vzdump fuer Job '{}' fehlgeschlagen ({}) nach {}",
                                       job.ID, cause, elapsed));
  }
  base::Logf("Backup fuer Job '{}' erfolgreich beendet nach {}", job.ID, elapsed);
  return {};
}

}  // namespace idlewarden::runner
