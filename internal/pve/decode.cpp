#include "internal/pve/decode.hpp"

#include <memory>
#include <spanstream>
#include <utility>

#include "internal/pve/json_reader.hpp"
#include "internal/pve/storage.hpp"

namespace idlewarden::pve {

namespace {

// A status answer names its own vmid, type and node too, but those come
// from the question.
constexpr Member<GuestStatus> kStatusMembers[] = {
    {"name", &GuestStatus::Name},
    {"status", &GuestStatus::Status},
    {"uptime", &GuestStatus::Uptime},
};

constexpr Member<GuestStatus> kGuestMembers[] = {
    {"vmid", &GuestStatus::VMID},     {"name", &GuestStatus::Name},
    {"type", &GuestStatus::Type},     {"status", &GuestStatus::Status},
    {"uptime", &GuestStatus::Uptime}, {"node", &GuestStatus::Node},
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

std::expected<GuestStatus, base::Error> DecodeGuestStatus(std::istream& json) {
  auto records = readRecords<GuestStatus>(json, kStatusMembers, Shape::Single);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return GuestStatus{};
  return std::move(records->front());
}

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::istream& json) {
  return readRecords<GuestStatus>(json, kGuestMembers, Shape::List);
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::istream& json) {
  auto items = readRecords<BackupItem>(json, kBackupMembers, Shape::List);
  if (!items || items->empty()) return items;
  for (BackupItem& item : *items) completeBackupItem(item);
  return items;
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::istream& json) {
  return readRecords<TaskItem>(json, kTaskMembers, Shape::List);
}

std::expected<GuestStatus, base::Error> DecodeGuestStatus(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeGuestStatus(in); });
}

std::expected<std::vector<GuestStatus>, base::Error> DecodeClusterGuests(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeClusterGuests(in); });
}

std::expected<std::vector<BackupItem>, base::Error> DecodeStorageBackups(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeStorageBackups(in); });
}

std::expected<std::vector<TaskItem>, base::Error> DecodeTasks(std::string_view json) {
  return fromText(json, [](std::istream& in) { return DecodeTasks(in); });
}

}  // namespace idlewarden::pve
