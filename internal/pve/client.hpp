// Package pve: the service's whole view of the hypervisor. Client names the
// six queries (the cluster's guests, the cluster's nodes, the backups on a
// storage, a node's task history, one task's log, the configuration stored
// in one backup); CLIClient answers them by running pvesh (JSON output),
// once per query except for a task history longer than one page. The answer is pvesh's standard output
// alone; what it writes to standard error is logged as a notice
// ("Hinweis: pvesh <arguments> meldete: ...") when the run succeeds, and is
// the failure's message when it does not. Every answer is decoded strictly:
// one JSON value, the expected shape, whole-number integers; a failure comes
// back as an Error and leaves no state behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::pve {

struct GuestStatus {
  int64_t VMID = 0;
  std::string Name;
  std::string Type;
  std::string Status;
  int64_t Uptime = 0;
  std::string Node;
  std::string Pool;  // the pool the guest belongs to directly; empty when none
  std::string Lock{};  // "backup", "mounted", "migrate", ...; empty when none
};

struct ClusterNode {
  std::string Name;
  std::string Status;  // "online" when its services answer
};

struct BackupItem {
  std::string VolID;
  int64_t VMID = 0;
  int64_t CTime = 0;
  base::Instant CreatedAt;  // worked out by the service; zero when unknown
  int64_t Size = 0;
  std::string Format;
  std::string Notes;
  // The state of the backup's last verification on a backup server ("ok",
  // "failed"); empty when it was never verified or the storage does not
  // verify.
  std::string Verification;
};

struct TaskItem {
  std::string UPID;
  std::string Node;
  std::string Type;
  std::string ID;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Status;
};

class Client {
 public:
  virtual ~Client() = default;
  // Every guest of the cluster, templates included, with its node and status.
  virtual std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() = 0;
  virtual std::expected<std::vector<ClusterNode>, base::Error> ListClusterNodes() = 0;
  virtual std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) = 0;
  // The node's whole task history as far as the node keeps it, running tasks
  // included, newest first; every guest's tasks, every kind.
  virtual std::expected<std::vector<TaskItem>, base::Error> ListNodeTasks(
      const std::string& node) = 0;
  // The lines of one task's log, all of them, in order.
  virtual std::expected<std::vector<std::string>, base::Error> ReadTaskLog(
      const std::string& node, const std::string& upid) = 0;
  // The guest configuration stored in the backup `volid`, its lines joined
  // by "\n", as the node whose storage listing named the volume reads it.
  virtual std::expected<std::string, base::Error> ReadBackupConfig(const std::string& node,
                                                                  const std::string& volid) = 0;
};

// Entries asked for per page of a task history; a shorter page is the last.
// A node keeps roughly 700 to 1,400 finished tasks, so one page usually
// holds the whole history.
inline constexpr int64_t kTaskPageSize = 2000;

// How long one pvesh run may take, reading its answer included, before it is
// stopped (SIGTERM to its process group, SIGKILL 10 seconds later) and counts
// as failed.
inline constexpr base::Duration kDefaultPveshTimeLimit = std::chrono::minutes(5);

class CLIClient : public Client {
 public:
  explicit CLIClient(std::string pveshPath, base::Duration timeLimit = kDefaultPveshTimeLimit);

  std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() override;
  std::expected<std::vector<ClusterNode>, base::Error> ListClusterNodes() override;
  std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) override;
  std::expected<std::vector<TaskItem>, base::Error> ListNodeTasks(const std::string& node) override;
  std::expected<std::vector<std::string>, base::Error> ReadTaskLog(const std::string& node,
                                                                   const std::string& upid) override;
  std::expected<std::string, base::Error> ReadBackupConfig(const std::string& node,
                                                           const std::string& volid) override;

 private:
  template <typename T, typename Decode>
  std::expected<T, base::Error> query(const std::vector<std::string>& arguments,
                                      std::string_view path, Decode decode);
  // Runs pvesh and hands its answer to `read` while it arrives, so that a
  // large answer is never held whole; fails when the run fails, whatever
  // `read` made of the answer, with what pvesh wrote to standard error.
  std::expected<void, base::Error> runPvesh(const std::vector<std::string>& arguments,
                                            const base::OutputReader& read);

  std::string pveshPath;
  base::Duration timeLimit;
};

CLIClient NewCLIClient(std::string pveshPath, base::Duration timeLimit = kDefaultPveshTimeLimit);

}  // namespace idlewarden::pve
