// Package pve, inside: where each guest's items lie in one storage listing.
// Picking the newest backup of every guest of a job is one call per guest,
// and with thousands of backups a walk over the whole listing per call would
// dominate a job's set-up; the index lets each call look at the guest's own
// items only, in list order, so the outcome is that of the walk.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/pve/client.hpp"

namespace idlewarden::pve {

class GuestIndex {
 public:
  // Made once the listing's VMIDs are final.
  explicit GuestIndex(const std::vector<BackupItem>& items);

  // True while `items` is the list it was made for: the same storage and
  // length. (A copy of the list is not covered and is walked in full.)
  bool Covers(const std::vector<BackupItem>& items) const;

  // Positions of the guest's items, in list order.
  std::span<const uint32_t> Positions(int64_t vmid) const;

 private:
  const BackupItem* data;
  size_t size;
  std::unordered_map<int64_t, std::vector<uint32_t>> positions;
};

}  // namespace idlewarden::pve
