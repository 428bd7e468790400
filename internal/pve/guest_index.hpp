// Package pve: where each guest's items lie in one storage listing.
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
  // Holds for `items` as long as their order and VMIDs stay as they are now.
  explicit GuestIndex(const std::vector<BackupItem>& items);

  // Positions of the guest's items, in list order.
  std::span<const size_t> Positions(int64_t vmid) const;

 private:
  std::unordered_map<int64_t, std::vector<size_t>> positions;
};

}  // namespace idlewarden::pve
