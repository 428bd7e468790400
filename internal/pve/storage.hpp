// Package pve, backup volume names: the VMID and creation time that a
// volume ID names ("vzdump-qemu-100-2024_05_01-03_00_00.vma.zst" in local
// time, or "backup/ct/101/2024-05-01T01:00:00Z" in UTC), and the choice of a
// guest's newest backup. The patterns are compiled once at program start.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/pve/client.hpp"
#include "internal/pve/guest_index.hpp"

namespace idlewarden::pve {

// ctime > 0 wins; otherwise the time named by the volume ID, in UTC.
std::expected<base::Instant, base::Error> ParseBackupTimestamp(std::string_view volid,
                                                               int64_t ctime);

std::expected<int64_t, base::Error> ExtractVMIDFromVolID(std::string_view volid);

// True for a volume of a backup server ("<storage>:backup/vm/100/<UTC
// time>"), which stores each backup deduplicated: a backup skipped there
// saves reading the guest's disks, not the bytes the listing shows.
bool IsBackupServerVolume(std::string_view volid);

// Within the package: the listing's completion of one item, a VMID of 0
// from the volume ID when it names one and CreatedAt from ctime or the
// volume ID, each left alone when it cannot be worked out. Same results as
// the two functions above, with the patterns run once.
void completeBackupItem(BackupItem& item);

// The newest item of `vmid` (the first of equals), or nullptr. Fills in a
// missing CreatedAt of the items it looks at, in the caller's list.
BackupItem* GetLatestBackup(std::vector<BackupItem>& items, int64_t vmid);

// The same pick looking only at the items the index names; `index` must have
// been made from `items` as they are.
BackupItem* GetLatestBackup(std::vector<BackupItem>& items, const GuestIndex& index,
                            int64_t vmid);

}  // namespace idlewarden::pve
