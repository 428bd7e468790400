/*
 * Keeps the client's cluster queries for reuse. Each accessor asks the client on the first call
 * for its key and returns the stored answer afterwards, failures included. Forget drops
 * everything, so references and pointers taken before it must not be used after it, and the next
 * call asks the client again.
 */
#include "internal/pve/answers.hpp"

#include <algorithm>

namespace idlewarden::pve {

const Answer<std::vector<GuestStatus>>& Answers::Guests() {
  if (!guests) {
    // A failed listing is stored too and leaves guestPositions empty.
    guests = client.ListClusterGuests();
    if (*guests) {
      const std::vector<GuestStatus>& list = **guests;
      // A VMID is listed once; should it come twice, the first entry counts.
      for (size_t i = 0; i < list.size(); ++i) guestPositions.try_emplace(list[i].VMID, i);
    }
  }
  return *guests;
}

const GuestStatus* Answers::FindGuest(int64_t vmid) {
  const auto& list = Guests();
  if (!list) return nullptr;
  auto found = guestPositions.find(vmid);
  // Points into the cached guest list; null when the listing failed or the VMID is not in it.
  return found == guestPositions.end() ? nullptr : &(*list)[found->second];
}

const Answer<std::vector<ClusterNode>>& Answers::Nodes() {
  if (!nodes) nodes = client.ListClusterNodes();
  return *nodes;
}

Answer<StorageListing>& Answers::Backups(const std::string& node, const std::string& storage) {
  auto key = std::make_pair(node, storage);
  auto found = storages.find(key);
  if (found != storages.end()) return found->second;
  auto items = client.ListStorageBackups(node, storage);
  // Replaced in both branches below.
  Answer<StorageListing> listing = std::unexpected(base::Error(""));
  if (items) {
    // The index is built from the items before they are moved into the listing.
    GuestIndex index(*items);
    listing = StorageListing{std::move(*items), std::move(index)};
  } else {
    listing = std::unexpected(std::move(items.error()));
  }
  return storages.emplace(std::move(key), std::move(listing)).first->second;
}

const Answer<TaskHistory>& Answers::History(const ClusterNode& node) {
  auto found = histories.find(node.Name);
  if (found != histories.end()) return found->second;
  // Stored under the node's name alone. The first answer for a name, this error included, stays
  // until Forget, whatever status a later call passes.
  Answer<TaskHistory> history = std::unexpected(base::Errorf(
      "Node '{}' ist nicht online (Status: {})", node.Name, node.Status.empty() ? "unbekannt" : node.Status));
  // Only an online node is asked for its tasks.
  if (node.Status == "online") {
    auto tasks = client.ListNodeTasks(node.Name);
    if (tasks) {
      history = SplitHistory(node.Name, std::move(*tasks));
    } else {
      history = std::unexpected(std::move(tasks.error()));
    }
  }
  return histories.emplace(node.Name, std::move(history)).first->second;
}

const Answer<VzdumpLog>& Answers::RunLog(const std::string& node, const std::string& upid) {
  auto key = std::make_pair(node, upid);
  auto found = logs.find(key);
  if (found != logs.end()) return found->second;
  // A failed read is stored like a parsed log.
  auto lines = client.ReadTaskLog(node, upid);
  Answer<VzdumpLog> log = std::unexpected(base::Error(""));
  if (lines) {
    log = VzdumpLog(*lines);
  } else {
    log = std::unexpected(std::move(lines.error()));
  }
  return logs.emplace(std::move(key), std::move(log)).first->second;
}

const Answer<std::string>& Answers::BackupConfig(const std::string& node,
                                                 const std::string& volid) {
  auto key = std::make_pair(node, volid);
  auto found = configs.find(key);
  if (found != configs.end()) return found->second;
  return configs.emplace(std::move(key), client.ReadBackupConfig(node, volid)).first->second;
}

void Answers::Forget() {
  guests.reset();
  guestPositions.clear();
  nodes.reset();
  storages.clear();
  histories.clear();
  logs.clear();
  configs.clear();
}

}  // namespace idlewarden::pve
