// The nights of the month seen from the service: the real idlewarden makes
// one pass (--once --json) over the tagged jobs, and its decisions are read
// from the one JSON document it prints on standard output (its log goes to
// standard error):
//
//   {"jobs":[{"id":"nightly-all","storage":"backup","backed_up":3,"skipped":30,"skipped_bytes":123456,
//             "decisions":[{"vmid":110,"backup":true,"kind":"running","last_backup":"..."},
//                          {"vmid":111,"backup":false,"kind":"idle","last_backup":"..."}]}]}
//
// "backup" false is a skip; "kind" says why, in one stable word (no_backup,
// running, activity, idle, ...). Each skip is judged by the ground truth
// (month_jobs.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvesim/json.hpp"
#include "tools/pvesim/month_jobs.hpp"
#include "tools/pvesim/month_workspace.hpp"

namespace idlewarden::pvesim {

struct Decision {
  std::string Job;
  int64_t VMID = 0;
  bool Backup = false;
  std::string Kind;
};

// The decisions of a pass's standard output, job after job. Fails when it
// is not one JSON document of the form above.
std::expected<std::vector<Decision>, std::string> ReadDecisions(std::string_view output);

class ServiceNights {
 public:
  // `decisions`, when not null, gets one line per decision:
  // "night <n> <job> VMID <vmid> BACKUP|SKIP <kind>".
  ServiceNights(const Workspace& workspace, std::string idlewarden, std::ostream* decisions);

  // The pass of night `index` at `at` against `doc`, which becomes the
  // cluster after it, and then `meanwhile`. Every unsafe skip is printed.
  // Fails when the pass did not end with status 0 or its decisions could
  // not be read.
  std::expected<void, std::string> Night(int index, int64_t at, Json& doc, const Meanwhile& meanwhile);

  // An untagged job's vzdump run at `at`, as the hypervisor runs it.
  std::expected<void, std::string> Untagged(const MonthJob& job, int index, int64_t at, Json& doc);

  // Prints the closing line (see month.cpp) and returns the exit status: 0,
  // or 1 when any skip was unsafe.
  int Close(int days, size_t guests) const;

 private:
  const Workspace& workspace;
  std::string idlewarden;
  std::ostream* decisions;
  int64_t baseline = 0;  // guest-backups of backing up every guest of each job every night
  int64_t backups = 0;
  int64_t unsafe = 0;
};

}  // namespace idlewarden::pvesim
