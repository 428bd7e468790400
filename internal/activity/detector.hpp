// Package activity: the backup-or-skip decision for one guest. A guest is
// skipped only when it has a backup, its status reads as not running, its
// task history can be read and shows no start, reset, reboot or resume after
// that backup. Every outcome, a failed query included, is a Decision.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.hpp"
#include "internal/pve/client.hpp"

namespace idlewarden::activity {

struct Decision {
  int64_t VMID = 0;
  bool NeedsBackup = false;
  std::string Reason;
  base::Instant LastBackup;
};

class Detector {
 public:
  explicit Detector(pve::Client& client) : client(client) {}

  Decision Evaluate(const std::string& node, int64_t vmid, base::Instant lastBackup);

 private:
  pve::Client& client;
};

Detector NewDetector(pve::Client& client);

}  // namespace idlewarden::activity
