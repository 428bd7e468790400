// The nights of the month seen from the hypervisor: no service runs, the
// hypervisor's own scheduler runs both tagged jobs every night with vzdump,
// and after the last night `idlewarden --report --json` looks back over the
// month and says which of those guest-backups could have been skipped. Its
// standard output is one JSON document:
//
//   {"from":"...","to":"...","days":30,
//    "jobs":[{"id":"nightly-all","storage":"backup","schedule":"02:00","backups":1000,"skippable":250,
//             "bytes":...,"skippable_bytes":...,"judged_from":"...",
//             "guests":[{"vmid":110,"backups":30,"skippable":20,"skippable_bytes":...,
//                        "reasons":{"no_backup":1,"running":9},
//                        "items":[{"volid":"backup:backup/vzdump-qemu-110-....vma.zst",
//                                  "time":"...","skippable":true,"kind":"idle"}]}]}]}
//
// Each item is matched by its volume ID to the backup the month made, whose
// truth was taken just before that night's runs (month_jobs.hpp): an item
// called skippable whose backup was not skippable by the truth, or that the
// month never made, is an unsafe claim. The share found is that of the
// tagged jobs' skippable guest-backups that the report calls skippable;
// items of the weekly job are judged for safety alone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvesim/json.hpp"
#include "tools/pvesim/month_jobs.hpp"
#include "tools/pvesim/month_workspace.hpp"

namespace idlewarden::pvesim {

struct ReportItem {
  std::string Job;
  int64_t VMID = 0;
  std::string VolID;
  bool Skippable = false;
  std::string Kind;  // empty when the report gives none
};

struct MonthReport {
  std::string From, To;  // the days it looked back over, as it gives them
  std::vector<ReportItem> Items;  // job after job
};

// The report's standard output. Fails when it is not one JSON document of
// the form above.
std::expected<MonthReport, std::string> ReadMonthReport(std::string_view output);

class HypervisorNights {
 public:
  // `backups`, when not null, gets one line per guest-backup of the month
  // once the report is in: "night <n> <job> VMID <vmid> <volid> truth
  // SKIPPABLE|NEEDED report SKIPPABLE|NEEDED|UNLISTED [<kind>]".
  HypervisorNights(const Workspace& workspace, std::string idlewarden, std::ostream* backups);

  // Night `index` at `at`: the truth of each guest-backup about to be made,
  // then each tagged job's vzdump run over the guests of this node it
  // selects, both due at `at`: "nightly-all" runs, then `meanwhile`
  // happens, then "nightly-offsite", whose run waited for the node's vzdump
  // lock. `doc` becomes the cluster after them. Fails when a run failed or
  // did not leave a new backup of each of its guests.
  std::expected<void, std::string> Night(int index, int64_t at, Json& doc, const Meanwhile& meanwhile);

  // An untagged job's run on night `index`, at `at`, its truth kept the
  // same way: the report may judge that job too. Its backups count for no
  // share found.
  std::expected<void, std::string> Untagged(const MonthJob& job, int index, int64_t at, Json& doc);

  // Runs the report over `days` now (the real clock, which the report goes
  // by) against `doc`, the cluster after the last night, prints each unsafe
  // claim and the closing line (see month.cpp), and returns the exit
  // status: 0, or 1 when any claim was unsafe or the report found less than
  // 90% of the skippable guest-backups. Fails when the report did not end
  // with status 0, could not be read, or its days do not reach back to
  // `firstNight`.
  std::expected<int, std::string> Report(int days, int64_t firstNight, const Json& doc);

 private:
  struct Made {
    int Night = 0;
    int64_t At = 0;  // when its backup began
    std::string Job;
    int64_t VMID = 0;
    bool Tagged = false;  // made by a tagged job: counts for the share found
    std::optional<std::string> Needed;  // why it could not have been skipped; none: skippable
  };

  struct Verdict {
    int64_t Unsafe = 0;     // claims of skippable backups that were not
    int64_t Skippable = 0;  // the tagged jobs' skippable guest-backups
    int64_t Found = 0;      // how many of them the report calls skippable
  };

  // Judges each item called skippable and prints each unsafe claim.
  Verdict judge(const std::vector<ReportItem>& items) const;

  // The job's vzdump run at `at` over the guests of this node it selects in
  // `before`, each new backup kept with its truth in `before`.
  std::expected<void, std::string> backUp(const MonthJob& job, int index, int64_t at, Json& before, Json& doc);
  void writeBackups(const std::vector<ReportItem>& items) const;

  const Workspace& workspace;
  std::string idlewarden;
  std::ostream* backups;
  std::map<std::string, Made> made;  // by volume ID
};

}  // namespace idlewarden::pvesim
