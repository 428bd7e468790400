// Backup volume IDs: the VMID and the time they name. The listing's
// completion of an item gives the same answers as the two public readers,
// and a positive ctime always wins over the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/pve/storage.hpp"

namespace pve = idlewarden::pve;
using idlewarden::base::Instant;
using idlewarden::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view volid(reinterpret_cast<const char*>(data), size);
  auto vmid = pve::ExtractVMIDFromVolID(volid);
  auto named = pve::ParseBackupTimestamp(volid, 0);

  pve::BackupItem item;
  item.VolID = std::string(volid);
  pve::completeBackupItem(item);
  Require(item.VMID == vmid.value_or(0), "completion finds the VMID that ExtractVMIDFromVolID finds");
  Require(item.CreatedAt == named.value_or(Instant{}), "completion finds the time that ParseBackupTimestamp finds");

  constexpr int64_t kCtime = 1714532400;
  auto stamped = pve::ParseBackupTimestamp(volid, kCtime);
  Require(stamped.has_value() && stamped->UnixSeconds() == kCtime, "a positive ctime wins");
  return 0;
}
