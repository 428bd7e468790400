#include "internal/pve/vzdump_log.hpp"

#include <ctime>
#include <initializer_list>

#include "internal/base/integer.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::pve {

namespace {

constexpr std::string_view kStatus = "status = ";
constexpr std::string_view kStarted = "Backup started at ";
constexpr std::string_view kFinished = "Backup finished at ";
constexpr std::string_view kError = "ERROR:";

std::optional<int64_t> blockOwner(std::string_view line);
std::optional<std::string> archiveOf(std::string_view line);

// Reads the first line of one kind of a block: what follows `marker`.
class Field {
 public:
  explicit Field(std::string_view marker) : marker(marker) {}

  // The text after the marker, once: for the block's first line that has it.
  std::optional<std::string_view> Take(std::string_view line) {
    if (seen) return std::nullopt;
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    seen = true;
    return base::TrimSpace(line.substr(at + marker.size()));
  }

  void Reset() { seen = false; }

 private:
  std::string_view marker;
  bool seen = false;
};

}  // namespace

VzdumpLog::VzdumpLog(const std::vector<std::string>& lines) {
  GuestBlock* block = nullptr;  // the block being read; none before the first
  bool ended = false;           // its "Backup finished at" has come
  Field status(kStatus);
  Field started(kStarted);
  Field finished(kFinished);
  for (const std::string& line : lines) {
    if (std::optional<int64_t> owner = blockOwner(line)) {
      // The map's values stay where they are when it grows, and a guest's
      // vector grows only at its next block, after this one is read.
      block = &byGuest[*owner].emplace_back();
      ended = false;
      for (Field* field : {&status, &started, &finished}) field->Reset();
      continue;
    }
    if (block == nullptr || ended) continue;
    if (auto text = status.Take(line)) block->Status = std::string(*text);
    if (auto text = started.Take(line)) block->StartedAt = ParseLocalTime(*text);
    if (!block->Archive) block->Archive = archiveOf(line);
    if (!block->Error && line.find(kError) != std::string::npos) block->Error = std::string(base::TrimSpace(line));
    if (auto text = finished.Take(line)) {
      block->FinishedAt = ParseLocalTime(*text);
      ended = true;
    }
  }
}

std::span<const GuestBlock> VzdumpLog::Blocks(int64_t vmid) const {
  auto found = byGuest.find(vmid);
  if (found == byGuest.end()) return {};
  return found->second;
}

bool MadeVolume(std::string_view archive, std::string_view volid) {
  const size_t colon = volid.find(':');
  std::string_view name = colon == std::string_view::npos ? volid : volid.substr(colon + 1);
  constexpr std::string_view kBackupDir = "backup/";
  if (name.starts_with(kBackupDir)) name.remove_prefix(kBackupDir.size());
  if (name.empty()) return false;
  if (archive == name) return true;
  return archive.size() > name.size() && archive.ends_with(name) &&
         archive[archive.size() - name.size() - 1] == '/';
}

std::optional<int64_t> ParseLocalTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto field = [&](size_t at, size_t length) {
    return static_cast<int>(base::ParseInt64(text.substr(at, length)).value_or(-1));
  };
  std::tm fields{};
  fields.tm_year = field(0, 4) - 1900;
  fields.tm_mon = field(5, 2) - 1;
  fields.tm_mday = field(8, 2);
  fields.tm_hour = field(11, 2);
  fields.tm_min = field(14, 2);
  fields.tm_sec = field(17, 2);
  if (fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 59) {
    return std::nullopt;
  }
  std::tm asked = fields;
  const time_t wall = timegm(&asked);
  // timegm carries a day beyond the month's end over into the next month.
  if (asked.tm_mday != fields.tm_mday) return std::nullopt;

  // The clock shows `wall` at every instant `wall - offset` whose offset is
  // that offset: those in force a day before and after cover any change.
  std::optional<int64_t> earliest;
  for (time_t probe : {wall - 86400, wall, wall + 86400}) {
    std::tm around{};
    if (localtime_r(&probe, &around) == nullptr) continue;
    const time_t candidate = wall - around.tm_gmtoff;
    std::tm shown{};
    if (localtime_r(&candidate, &shown) == nullptr || shown.tm_gmtoff != around.tm_gmtoff) continue;
    if (!earliest || candidate < *earliest) earliest = candidate;
  }
  return earliest;
}

namespace {

// The VMID of a line that opens a guest's block.
std::optional<int64_t> blockOwner(std::string_view line) {
  constexpr std::string_view kStart = "Starting Backup of VM ";
  size_t at = line.find(kStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kStart.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return base::ParseInt64(rest.substr(0, digits));
}

// What "creating vzdump archive '<path>'" or "creating Proxmox Backup
// Server archive '<name>'" names.
std::optional<std::string> archiveOf(std::string_view line) {
  constexpr std::string_view kCreating = "creating ";
  constexpr std::string_view kArchive = " archive '";
  const size_t creating = line.find(kCreating);
  if (creating == std::string_view::npos) return std::nullopt;
  const size_t archive = line.find(kArchive, creating);
  if (archive == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(archive + kArchive.size());
  const size_t quote = rest.find('\'');
  if (quote == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, quote));
}

}  // namespace

}  // namespace idlewarden::pve
