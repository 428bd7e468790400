#include "internal/pve/storage.hpp"

#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "internal/base/integer.hpp"
#include "internal/pve/guest_index.hpp"
#include "internal/pve/volume_fields.hpp"

namespace idlewarden::pve {

namespace {

// Latin-1 lets "." take any byte but "\n", so that a name with stray bytes
// still matches as it would character by character.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Compiled once at program start and shared read-only from then on.
const RE2 kFileName(R"(^vzdump-(qemu|lxc)-(\d+)-(\d{4})_(\d{2})_(\d{2})-(\d{2})_(\d{2})_(\d{2})\..+$)",
                    patternOptions());
const RE2 kBackupPath(R"(backup/(vm|ct)/(\d+)/(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)$)",
                      patternOptions());

// The last element of the ID read as a path; a storage's colon is no separator.
std::string_view baseName(std::string_view volid) {
  while (volid.ends_with('/')) volid.remove_suffix(1);
  size_t slash = volid.rfind('/');
  return slash == std::string_view::npos ? volid : volid.substr(slash + 1);
}

// The third of the "-"-separated parts of a base name that starts "vzdump-".
std::optional<std::string_view> thirdDashPart(std::string_view name) {
  size_t first = name.find('-');
  if (first == std::string_view::npos || name.substr(0, first) != "vzdump") return std::nullopt;
  size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = name.find('-', second + 1);
  return name.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
}

// What a volume ID names. The patterns run once, and only when a fact that
// needs them is asked for.
class VolumeName {
 public:
  explicit VolumeName(std::string_view volid) : volid(volid) {}

  std::expected<int64_t, base::Error> VMID() {
    match();
    if (form != Form::None) {
      if (auto vmid = base::ParseInt64(group(2))) return *vmid;
      return std::unexpected(base::Errorf("VMID in VolID '{}' passt nicht in 64 Bit", volid));
    }
    if (auto part = thirdDashPart(baseName(volid))) {
      if (auto vmid = base::ParseInt64(*part)) return *vmid;
    }
    return std::unexpected(base::Errorf("keine VMID in VolID '{}' gefunden", volid));
  }

  std::expected<base::Instant, base::Error> Timestamp(int64_t ctime) {
    if (ctime > 0) return base::Instant::FromUnix(ctime, 0, base::Zone::UTC);
    match();
    std::optional<base::Instant> t;
    if (form == Form::FileName) {
      t = localNameTime(group(3), group(4), group(5), group(6), group(7), group(8));
    } else if (form == Form::BackupPath) {
      t = strictUTCTime(group(3));
    }
    if (t) return *t;
    return std::unexpected(base::Errorf("konnte Zeitstempel nicht aus VolID '{}' ermitteln", volid));
  }

  bool OnBackupServer() {
    match();
    return form == Form::BackupPath;
  }

 private:
  enum class Form { None, FileName, BackupPath };

  void match() {
    if (matched) return;
    matched = true;
    std::string_view name = baseName(volid);
    if (kFileName.Match(piece(name), 0, name.size(), RE2::ANCHOR_BOTH, groups, kGroups)) {
      form = Form::FileName;
    } else if (kBackupPath.Match(piece(volid), 0, volid.size(), RE2::UNANCHORED, groups, 4)) {
      form = Form::BackupPath;
    }
  }

  // RE2's string piece is its own type in one release and abseil's in
  // another; neither converts to or from std::string_view everywhere.
  static re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
  std::string_view group(int i) const { return {groups[i].data(), groups[i].size()}; }

  static constexpr int kGroups = 9;  // the whole match and eight groups

  std::string_view volid;
  bool matched = false;
  Form form = Form::None;
  re2::StringPiece groups[kGroups];
};

}  // namespace

std::expected<base::Instant, base::Error> ParseBackupTimestamp(std::string_view volid,
                                                               int64_t ctime) {
  return VolumeName(volid).Timestamp(ctime);
}

std::expected<int64_t, base::Error> ExtractVMIDFromVolID(std::string_view volid) {
  return VolumeName(volid).VMID();
}

bool IsBackupServerVolume(std::string_view volid) { return VolumeName(volid).OnBackupServer(); }

void completeBackupItem(BackupItem& item) {
  VolumeName name(item.VolID);
  if (item.VMID == 0) {
    if (auto vmid = name.VMID()) item.VMID = *vmid;
  }
  if (auto created = name.Timestamp(item.CTime)) item.CreatedAt = *created;
}

namespace {

// Keeps the newest of the items shown to it, the first of equals.
class NewestBackup {
 public:
  void Consider(BackupItem& item) {
    if (item.CreatedAt.IsZero() && (item.CTime > 0 || !item.VolID.empty())) {
      if (auto created = ParseBackupTimestamp(item.VolID, item.CTime)) item.CreatedAt = *created;
    }
    if (newest == nullptr || item.CreatedAt > newest->CreatedAt) newest = &item;
  }
  BackupItem* Get() const { return newest; }

 private:
  BackupItem* newest = nullptr;
};

}  // namespace

BackupItem* GetLatestBackup(std::vector<BackupItem>& items, int64_t vmid) {
  NewestBackup newest;
  for (BackupItem& item : items) {
    if (item.VMID == vmid) newest.Consider(item);
  }
  return newest.Get();
}

BackupItem* GetLatestBackup(std::vector<BackupItem>& items, const GuestIndex& index,
                            int64_t vmid) {
  NewestBackup newest;
  for (size_t i : index.Positions(vmid)) newest.Consider(items[i]);
  return newest.Get();
}

}  // namespace idlewarden::pve
