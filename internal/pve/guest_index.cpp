#include "internal/pve/guest_index.hpp"

namespace idlewarden::pve {

GuestIndex::GuestIndex(const std::vector<BackupItem>& items) : data(items.data()), size(items.size()) {
  for (uint32_t i = 0; i < items.size(); ++i) positions[items[i].VMID].push_back(i);
}

bool GuestIndex::Covers(const std::vector<BackupItem>& items) const {
  return items.data() == data && items.size() == size;
}

std::span<const uint32_t> GuestIndex::Positions(int64_t vmid) const {
  auto found = positions.find(vmid);
  if (found == positions.end()) return {};
  return found->second;
}

}  // namespace idlewarden::pve
