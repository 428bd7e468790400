// Test support: a Client whose answers the test sets and which records every
// query in order ("cluster", "nodes", "storage <node> <storage>",
// "tasks <node>", "log <node> <upid>", "extractconfig <node> <volid>"). A test that must act in the middle
// of a pass (cancel it, move the clock) does so from onCall.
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
  std::expected<std::vector<GuestStatus>, base::Error> clusterGuests = std::vector<GuestStatus>{};
  std::expected<std::vector<ClusterNode>, base::Error> clusterNodes =
      std::vector<ClusterNode>{{"pve1", "online"}};
  // Storages by name; an unknown storage lists no backups.
  std::map<std::string, std::expected<std::vector<BackupItem>, base::Error>> storages;
  // Task histories by node; an unknown node has none.
  std::map<std::string, std::expected<std::vector<TaskItem>, base::Error>> histories;
  // Task logs by UPID; an unknown UPID fails.
  std::map<std::string, std::expected<std::vector<std::string>, base::Error>> logs;
  // Configurations stored in backups, by volume ID; an unknown volume fails.
  std::map<std::string, std::expected<std::string, base::Error>> backupConfigs;
  std::vector<std::string> calls;
  // Runs with each query's record, before the query answers.
  std::function<void(const std::string& call)> onCall;

  std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() override {
    record("cluster");
    return clusterGuests;
  }

  std::expected<std::vector<ClusterNode>, base::Error> ListClusterNodes() override {
    record("nodes");
    return clusterNodes;
  }

  std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) override {
    record(fmt::format("storage {} {}", node, storage));
    auto found = storages.find(storage);
    if (found == storages.end()) return std::vector<BackupItem>{};
    return found->second;
  }

  std::expected<std::vector<TaskItem>, base::Error> ListNodeTasks(const std::string& node) override {
    record(fmt::format("tasks {}", node));
    auto found = histories.find(node);
    if (found == histories.end()) return std::vector<TaskItem>{};
    return found->second;
  }

  std::expected<std::vector<std::string>, base::Error> ReadTaskLog(const std::string& node,
                                                                   const std::string& upid) override {
    record(fmt::format("log {} {}", node, upid));
    auto found = logs.find(upid);
    if (found == logs.end()) return std::unexpected(base::Errorf("no such task '{}'", upid));
    return found->second;
  }

  std::expected<std::string, base::Error> ReadBackupConfig(const std::string& node,
                                                           const std::string& volid) override {
    record(fmt::format("extractconfig {} {}", node, volid));
    auto found = backupConfigs.find(volid);
    if (found == backupConfigs.end()) return std::unexpected(base::Errorf("no such volume '{}'", volid));
    return found->second;
  }

 private:
  void record(std::string call) {
    calls.push_back(std::move(call));
    if (onCall) onCall(calls.back());
  }
};

}  // namespace idlewarden::pve
