// The month's backup jobs and the ground truth about them.
//
// Two jobs carry the service's tag: "nightly-all" backs up every guest to
// the storage "backup", "nightly-offsite" six of them to "offsite"; both at
// 02:00. Who runs them is the side the month is seen from: the service
// (which takes them over, so they stand disabled in the job file) or the
// hypervisor's own scheduler (enabled). A third, untagged job backs up every
// guest to "archive" once a week in either month.
//
// The truth: a guest's backup by a job could have been skipped exactly when
// the guest has a backup on the job's storage and, by the ground truth
// ("truth" in the state), did not run and had neither its disks, its
// configuration nor its firewall changed, nor its VMID re-used, at or after
// the moment its newest backup there began.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

// The side the month is seen from.
enum class Side { Service, Hypervisor };

struct MonthJob {
  std::string ID;
  std::string Storage;
  std::optional<std::set<int64_t>> VMIDs;  // none: all guests
};

// The two tagged jobs, in the order of the job file.
const std::vector<MonthJob>& MonthJobs();

// The tagged job with this ID, or none.
const MonthJob* MonthJobNamed(std::string_view id);

// The untagged job that backs up every guest to "archive" on Tuesdays.
const MonthJob& WeeklyJob();

// The job file: the tagged jobs disabled for the service's month, enabled
// for the hypervisor's; the weekly job (tue 01:50) enabled in both.
std::string MonthJobsFile(Side side);

// The VMIDs of the guests of this node ("@local") that the job selects, in
// the order of the state's guests.
std::vector<int64_t> JobGuestsHere(const MonthJob& job, const Json& doc);

// The backup of the guest on the storage with the greatest ctime, or none.
const Json* NewestBackup(const Json& doc, const std::string& storage, int64_t vmid);

// Why a backup of the guest by the job, made now, could not have been
// skipped by the truth; none when it could.
std::optional<std::string> UnsafeBecause(Json& doc, const MonthJob& job, int64_t vmid);

// An instant as "YYYY-MM-DD HH:MM:SS" in UTC, and a count with thousands
// separators ("12,345"), as the month prints them.
std::string Utc(int64_t seconds);
std::string Grouped(int64_t n);

}  // namespace idlewarden::pvesim
