// What the service remembers of each job across restarts: when it last
// started the job, when it switched the job off for the hypervisor, and the
// occurrence that fell due and has not been started yet. One
// small JSON file per job in the state directory (/var/lib/idlewarden, the
// unit's state directory), replaced in one rename after every change, so a
// crash leaves the old record or the new one, never half of one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::daemon {

inline constexpr const char* kDefaultStateDir = "/var/lib/idlewarden";

struct StartRecord {
  base::Instant LastStart;  // zero: never started by the service
  base::Instant TakenOver;  // zero: not switched off by the service
  // An occurrence due but not started: the occurrence, and the moment the
  // service found it due. Both zero: none.
  base::Instant Pending;
  base::Instant PendingSince;

  bool HasPending() const { return !Pending.IsZero(); }
  bool operator==(const StartRecord&) const = default;
};

class StartRecords {
 public:
  explicit StartRecords(std::string dir) : dir(std::move(dir)) {}

  // The job's record. Fails when there is none (IsNotFound()) or it cannot
  // be read or understood; instants come in local time.
  std::expected<StartRecord, base::Error> Read(std::string_view jobID) const;

  // Creates the directory when missing, then replaces the job's record.
  std::expected<void, base::Error> Write(std::string_view jobID, const StartRecord& record) const;

 private:
  // Job IDs are text of the job file; any byte that could leave the
  // directory or hide the file is written as %XX.
  std::string pathOf(std::string_view jobID) const;

  std::string dir;
};

}  // namespace idlewarden::daemon
