#include "internal/activity/guest_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <utility>

#include "internal/activity/backup_state.hpp"
#include "internal/base/error.hpp"
#include "internal/base/file.hpp"

namespace idlewarden::activity {

namespace {

FilesState backUp(Kind what, std::string path, std::string detail, int64_t at = 0) {
  return {what, {.Detail = std::move(detail), .At = at, .Path = std::move(path)}};
}

std::optional<std::string_view> configDir(std::string_view type);
FilesState firewallState(const std::string& path, int64_t startedAt);
FilesState lockWriteState(pve::Answers& answers,
                          const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                          const pve::BackupItem& latest, const std::string& config, int64_t written,
                          const std::string& storageNode);
std::expected<int64_t, base::Error> fileTime(const std::string& path);
bool leftOutOfBackup(std::string_view line);

}  // namespace

FilesState CheckGuestFiles(pve::Answers& answers,
                           const std::vector<const pve::TaskHistory*>& histories,
                           const pve::GuestStatus& guest, const pve::BackupItem& latest,
                           BlockTimes block, const SkipRules& rules) {
  const int64_t finishedAt = block.FinishedAt;
  const std::optional<std::string_view> dir = configDir(guest.Type);
  if (!dir) return backUp(Kind::TypeUnclear, "", guest.Type);
  if (guest.Node.empty()) return backUp(Kind::NodeMissing, "", "");
  FilesState result = firewallState(
      fmt::format("{}/firewall/{}.fw", rules.ClusterDir, guest.VMID), block.StartedAt);
  if (result.What != Kind::Idle) return result;

  const std::string config =
      fmt::format("{}/nodes/{}/{}/{}.conf", rules.ClusterDir, guest.Node, *dir, guest.VMID);
  auto configTime = fileTime(config);
  if (!configTime) return backUp(Kind::ConfigUnreadable, config, configTime.error().Text());
  if (*configTime > finishedAt) {
    // A container's file is also written when its file system is mounted on
    // the host for editing, and a later backup's lock writes hide that, so
    // for a container every later write counts.
    if (guest.Type != "qemu") return backUp(Kind::ConfigChanged, config, "", *configTime);
    FilesState written = lockWriteState(answers, histories, guest.VMID, latest, config,
                                        *configTime, rules.StorageNode);
    if (written.What != Kind::Idle) return written;
    result.Why.At = written.Why.At;
    result.Why.LockNode = written.Why.LockNode;
  }
  result.Why.StartedAt = block.StartedAt;
  result.Why.FinishedAt = finishedAt;
  return result;
}

std::vector<std::string> CutVMConfig(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) break;
    if (leftOutOfBackup(line)) continue;
    const size_t last = line.find_last_not_of(" \t\r\v\f");
    if (last == std::string_view::npos) continue;
    lines.emplace_back(line.substr(0, last + 1));
  }
  return lines;
}

namespace {

std::optional<std::string_view> configDir(std::string_view type) {
  if (type == "qemu") return "qemu-server";
  if (type == "lxc") return "lxc";
  return std::nullopt;
}

// No firewall file is no change: the guest has no rules. A write in the
// block's first second may have come after the copy.
FilesState firewallState(const std::string& path, int64_t startedAt) {
  auto written = fileTime(path);
  if (!written && written.error().IsNotFound()) return {};
  if (!written) return backUp(Kind::FirewallUnreadable, path, written.error().Text());
  if (*written >= startedAt) return backUp(Kind::FirewallChanged, path, "", *written);
  return {Kind::Idle, {.FirewallUnchanged = true}};
}

// A VM's configuration written at `written`, after its backup finished: no
// change only when a later backup's lock wrote it last and the content is
// still the one the backup holds, since the lock write hides any edit
// before it. The run's log is usually read already; the backup's copy is
// asked for only then.
FilesState lockWriteState(pve::Answers& answers,
                          const std::vector<const pve::TaskHistory*>& histories, int64_t vmid,
                          const pve::BackupItem& latest, const std::string& config, int64_t written,
                          const std::string& storageNode) {
  const LockWrite lock = FindLockWrite(answers, histories, vmid, written);
  if (!lock.ByBackup && !lock.Unreadable.empty()) {
    return backUp(Kind::LockLogUnreadable, config, lock.Unreadable, written);
  }
  if (!lock.ByBackup) return backUp(Kind::ConfigChanged, config, "", written);
  const auto& stored = answers.BackupConfig(storageNode, latest.VolID);
  if (!stored) {
    FilesState doubt = backUp(Kind::BackupConfigUnreadable, "", stored.error().Text());
    doubt.Why.VolID = latest.VolID;
    return doubt;
  }
  auto current = base::ReadFile(config);
  if (!current) return backUp(Kind::ConfigUnreadable, config, current.error().Text());
  if (CutVMConfig(*current) != CutVMConfig(*stored)) {
    return backUp(Kind::ConfigDiffers, config, "", written);
  }
  return {Kind::Idle, {.At = written, .LockNode = lock.Node}};
}

// The cluster file system keeps whole seconds, so nothing finer counts.
std::expected<int64_t, base::Error> fileTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::SystemError(errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Lines that vzdump does not take into the copy, or adds to it itself.
bool leftOutOfBackup(std::string_view line) {
  for (std::string_view prefix : {"lock:", "parent:", "#vzdump#", "#qmdump#"}) {
    if (line.starts_with(prefix)) return true;
  }
  constexpr std::string_view kUnused = "unused";
  if (!line.starts_with(kUnused)) return false;
  size_t at = kUnused.size();
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  return at > kUnused.size() && at < line.size() && line[at] == ':';
}

}  // namespace

}  // namespace idlewarden::activity
