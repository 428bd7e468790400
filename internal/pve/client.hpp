// Package pve: the service's whole view of the hypervisor. Client names the
// four queries; CLIClient answers them by running pvesh (JSON output) once
// per query (twice for a container's status). Every answer is decoded
// strictly: one JSON value, the expected shape, whole-number integers; a
// failure comes back as an Error and leaves no state behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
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
};

struct BackupItem {
  std::string VolID;
  int64_t VMID = 0;
  int64_t CTime = 0;
  base::Instant CreatedAt;  // worked out by the service; zero when unknown
  int64_t Size = 0;
  std::string Format;
  std::string Notes;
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
  virtual std::expected<GuestStatus, base::Error> GetGuestStatus(const std::string& node,
                                                                 int64_t vmid) = 0;
  virtual std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() = 0;
  virtual std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) = 0;
  virtual std::expected<std::vector<TaskItem>, base::Error> ListTasks(const std::string& node,
                                                                      int64_t vmid,
                                                                      base::Instant since) = 0;
};

// How long one pvesh run may take before it is stopped (SIGTERM to its
// process group, SIGKILL 10 seconds later) and counts as failed.
inline constexpr base::Duration kDefaultPveshTimeLimit = std::chrono::minutes(5);

class CLIClient : public Client {
 public:
  explicit CLIClient(std::string pveshPath, base::Duration timeLimit = kDefaultPveshTimeLimit);

  std::expected<GuestStatus, base::Error> GetGuestStatus(const std::string& node,
                                                         int64_t vmid) override;
  std::expected<std::vector<GuestStatus>, base::Error> ListClusterGuests() override;
  std::expected<std::vector<BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) override;
  std::expected<std::vector<TaskItem>, base::Error> ListTasks(const std::string& node,
                                                              int64_t vmid,
                                                              base::Instant since) override;

 private:
  // Runs pvesh and hands its answer to `read` while it arrives, so that a
  // large answer is never held whole; fails when the run fails, whatever
  // `read` made of the answer.
  std::expected<void, base::Error> runPvesh(const std::vector<std::string>& arguments,
                                            const base::OutputReader& read);

  std::string pveshPath;
  base::Duration timeLimit;
};

CLIClient NewCLIClient(std::string pveshPath, base::Duration timeLimit = kDefaultPveshTimeLimit);

}  // namespace idlewarden::pve
