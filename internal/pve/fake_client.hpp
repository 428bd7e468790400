// Test support: a Client whose answers the test sets and which records every
// query in order ("status <node> <vmid>", "cluster", "storage <node> <storage>",
// "tasks <node> <vmid> <since>"). A test that must act in the middle of a pass
// (cancel it, move the clock) does so from onCall.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/pve/client.hpp"

namespace idlewarden::pve {

class FakeClient : public Client {
 public:
  // Guests that GetGuestStatus finds; any other VMID is not found.
  std::map<int64_t, GuestStatus> statuses;
  std::expected<std::vector<GuestStatus>, base::Error> clusterGuests = std::vector<GuestStatus>{};
  // Storages by name; an unknown storage lists no backups.
  std::map<std::string, std::expected<std::vector<BackupItem>, base::Error>> storages;
  // Task lists by VMID; an unknown VMID has none.
  std::map<int64_t, std::expected<std::vector<TaskItem>, base::Error>> tasks;
  std::vector<std::string> calls;
  // Runs with each query's record, before the query answers.
  std::function<void(const std::string& call)> onCall;

  std::expected<GuestStatus, base::Error> GetGuestStatus(const std::string& node,
                                                         int64_t vmid) override {
    record(fmt::format("status {} {}", node, vmid));
    auto found = statuses.find(vmid);
    if (found == statuses.end()) {
      return std::unexpected(base::Errorf("gast {} auf Node {} nicht gefunden", vmid, node));
    }
    return found->second;
  }

  std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() override {
    record("cluster");
    return clusterGuests;
  }

  std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) override {
    record(fmt::format("storage {} {}", node, storage));
    auto found = storages.find(storage);
    if (found == storages.end()) return std::vector<BackupItem>{};
    return found->second;
  }

  std::expected<std::vector<TaskItem>, base::Error> ListTasks(const std::string& node,
                                                              int64_t vmid,
                                                              base::Instant since) override {
    record(fmt::format("tasks {} {} {}", node, vmid, since.IsZero() ? 0 : since.UnixSeconds()));
    auto found = tasks.find(vmid);
    if (found == tasks.end()) return std::vector<TaskItem>{};
    return found->second;
  }

 private:
  void record(std::string call) {
    calls.push_back(std::move(call));
    if (onCall) onCall(calls.back());
  }
};

}  // namespace idlewarden::pve
