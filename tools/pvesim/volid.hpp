// Backup volume IDs in the form vzdump gives them:
// "<storage>:backup/vzdump-<qemu|lxc>-<vmid>-<YYYY_MM_DD-HH_MM_SS>.<format>",
// where the time is the start of the backup in local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace idlewarden::pvesim {

// The placeholder that a volume ID in the state may hold for its time.
inline constexpr std::string_view kTimePlaceholder = "{time}";

// A Unix time as vzdump writes it into file names: YYYY_MM_DD-HH_MM_SS, local.
std::string VzdumpTimeText(int64_t unixSeconds);

// A Unix time as vzdump's log writes it: YYYY-MM-DD HH:MM:SS, local.
std::string LogTimeText(int64_t unixSeconds);

// Replaces every kTimePlaceholder in `volid` with VzdumpTimeText(unixSeconds).
std::string FillTimePlaceholder(std::string_view volid, int64_t unixSeconds);

// The archive format vzdump writes for a guest type: "vma.zst" for a virtual
// machine, "tar.zst" for a container.
std::string ArchiveFormat(std::string_view guestType);

// The volume ID of a new backup of the guest on the storage.
std::string BackupVolid(std::string_view storage, std::string_view guestType, int64_t vmid,
                        int64_t unixSeconds);

}  // namespace idlewarden::pvesim
