// Package pve: the hypervisor's answers for one check. Each question is put
// at most once, the first time a job needs it, and its answer, or its
// failure, is shared by every job and guest that asks again.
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

namespace idlewarden::pve {

template <typename T>
using Answer = std::expected<T, base::Error>;

// One storage's backups with each guest's items found quickly.
struct StorageListing {
  std::vector<BackupItem> Items;
  GuestIndex Index;
};

// A node's task history split for the questions asked of it.
struct TaskHistory {
  std::string Node;
  std::vector<TaskItem> Tasks;  // as listed, newest first
  // Positions in Tasks of the tasks of each object (a guest's VMID as text).
  std::unordered_map<std::string, std::vector<size_t>> ByID;
  std::vector<size_t> Backups;  // positions of the vzdump tasks
  // The earliest end among the finished tasks listed; none when it lists
  // none. A node keeps its finished tasks in the order they ended and drops
  // the oldest-ended ones, so a long task can outlive shorter ones that
  // started after it: how far back a history reaches is told by the ends,
  // never by the starts, and running tasks tell nothing.
  std::optional<int64_t> OldestEnd;
};

TaskHistory SplitHistory(std::string node, std::vector<TaskItem> tasks);

// Whether the history holds every task of its node that started at or after
// `since` (Unix seconds): every task that ended after its oldest end is
// listed, and one that started at `since` ended no earlier. A dropped task
// may have ended in the very second of the oldest end, so that second
// itself does not count.
bool Reaches(const TaskHistory& history, int64_t since);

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
  const Answer<std::vector<std::string>>& TaskLog(const std::string& node, const std::string& upid);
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
  std::map<std::pair<std::string, std::string>, Answer<std::vector<std::string>>> logs;
  std::map<std::pair<std::string, std::string>, Answer<std::string>> configs;
};

}  // namespace idlewarden::pve
