/*
 * Maps each VMID to the positions of that guest's items, filled in one pass in list order;
 * Positions looks them up.
 */
#include "internal/pve/guest_index.hpp"

namespace idlewarden::pve {

GuestIndex::GuestIndex(const std::vector<BackupItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) positions[items[i].VMID].push_back(i);
}

std::span<const size_t> GuestIndex::Positions(int64_t vmid) const {
  auto found = positions.find(vmid);
  if (found == positions.end()) return {};
  return found->second;
}

}  // namespace idlewarden::pve
