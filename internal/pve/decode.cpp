#include "internal/pve/decode.hpp"

#include <memory>
#include <spanstream>
#include <utility>

#include "internal/pve/json_reader.hpp"
#include "internal/pve/storage.hpp"

namespace idlewarden::pve {

namespace {

constexpr Member<GuestStatus> kGuestMembers[] = {
    {"vmid", &GuestStatus::VMID},     {"name", &GuestStatus::Name},
    {"type", &GuestStatus::Type},     {"status", &GuestStatus::Status},
    {"uptime", &GuestStatus::Uptime}, {"node", &GuestStatus::Node},
    {"pool", &GuestStatus::Pool},
};

constexpr Member<ClusterNode> kNodeMembers[] = {
    {"node", &ClusterNode::Name},
    {"status", &ClusterNode::Status},
};

// One line of a task log: its number and its text.
struct LogLine {
  int64_t N = 0;
  std::string T;
};

constexpr Member<LogLine> kLogMembers[] = {
    {"n", &LogLine::N},
    {"t", &LogLine::T},
};

constexpr Member<BackupItem> kBackupMembers[] = {
    {"volid", &BackupItem::VolID}, {"vmid", &BackupItem::VMID},     {"ctime", &BackupItem::CTime},
    {"size", &BackupItem::Size},   {"format", &BackupItem::Format}, {"notes", &BackupItem::Notes},
};

constexpr Member<TaskItem> kTaskMembers[] = {
    {"upid", &TaskItem::UPID},           {"node", &TaskItem::Node},
    {"type", &TaskItem::Type},           {"id", &TaskItem::ID},
    {"starttime", &TaskItem::StartTime}, {"endtime", &TaskItem::EndTime},
    {"status", &TaskItem::Status},
};

// Runs a stream decoder over a text held whole.
template <typename Decode>
auto fromText(std::string_view json, Decode decode) {
  std::ispanstream in(json);
  return decode(in);
}

}  // namespace

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::istream& json) {
  return readRecords<GuestStatus>(json, kGuestMembers);
}

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::istream& json) {
  return readRecords<ClusterNode>(json, kNodeMembers);
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::istream& json) {
  auto items = readRecords<BackupItem>(json, kBackupMembers);
  if (!items || items->empty()) return items;
  for (BackupItem& item : *items) completeBackupItem(item);
  return items;
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::istream& json) {
  return readRecords<TaskItem>(json, kTaskMembers);
}

// The lines in the order given; an empty log is one line "no content",
// which is kept as it comes.
std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::istream& json) {
  auto lines = readRecords<LogLine>(json, kLogMembers);
  if (!lines) return std::unexpected(lines.error());
  std::vector<std::string> texts;
  texts.reserve(lines->size());
  for (LogLine& line : *lines) texts.push_back(std::move(line.T));
  return texts;
}

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeClusterGuests(in); });
}

std::expected<std::vector<ClusterNode>, base::Error> DecodeClusterNodes(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeClusterNodes(in); });
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeStorageBackups(in); });
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeTasks(in); });
}

std::expected<std::vector<std::string>, base::Error> DecodeTaskLog(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeTaskLog(in); });
}

}  // namespace idlewarden::pve
