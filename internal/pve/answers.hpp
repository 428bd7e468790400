// Package pve: the hypervisor's answers for one check. Each question is put
// at most once, the first time a job needs it, and its answer, or its
// failure, is shared by every job and guest that asks again. An answer is
// read once into the shape its questions need (a node's history split by
// guest, a run's log into its guests' blocks), so that each guest's
// questions cost its own part of it.
// Nothing outlives the object: the daemon makes a new one for every check
// and after every backup run, which changes backups and tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/pve/client.hpp"
#include "internal/pve/guest_index.hpp"
#include "internal/pve/task_history.hpp"
#include "internal/pve/vzdump_log.hpp"

namespace idlewarden::pve {

template <typename T>
using Answer = std::expected<T, base::Error>;

// One storage's backups with each guest's items found quickly.
struct StorageListing {
  std::vector<BackupItem> Items;
  GuestIndex Index;
};

class Answers {
 public:
  explicit Answers(Client& client) : client(client) {}

  const Answer<std::vector<GuestStatus>>& Guests();
  // The guest's entry in the cluster listing; none when it is not listed or
  // the listing failed.
  const GuestStatus* FindGuest(int64_t vmid);
  const Answer<std::vector<ClusterNode>>& Nodes();
  Answer<StorageListing>& Backups(const std::string& node, const std::string& storage);
  // A node that is not online is not asked: its history is a failure.
  const Answer<TaskHistory>& History(const ClusterNode& node);
  // A vzdump run's log, read into its guests' blocks.
  const Answer<VzdumpLog>& RunLog(const std::string& node, const std::string& upid);
  // The configuration stored in the backup `volid`, asked of `node`.
  const Answer<std::string>& BackupConfig(const std::string& node, const std::string& volid);

  // Drops every answer, so that the next question is put again. References
  // handed out before are no longer valid.
  void Forget();

 private:
  Client& client;
  std::optional<Answer<std::vector<GuestStatus>>> guests;
  std::unordered_map<int64_t, size_t> guestPositions;
  std::optional<Answer<std::vector<ClusterNode>>> nodes;
  std::map<std::pair<std::string, std::string>, Answer<StorageListing>> storages;
  std::map<std::string, Answer<TaskHistory>> histories;
  std::map<std::pair<std::string, std::string>, Answer<VzdumpLog>> logs;
  std::map<std::pair<std::string, std::string>, Answer<std::string>> configs;
};

}  // namespace idlewarden::pve
