// The month's backup jobs and the ground truth about them.
//
// Two jobs carry the service's tag: "nightly-all" backs up every guest to
// the storage "backup", "nightly-offsite" six of them to "offsite"; both at
// 02:00. Who runs them is the side the month is seen from: the service
// (which takes them over, so they stand disabled in the job file) or the
// hypervisor's own scheduler (enabled). Two untagged jobs run in either
// month, by the hypervisor: one backs up every guest to "archive" once a
// week, ten minutes before the tagged ones (and overruns into them); the
// other copies a lab guest to "archive" once a week in the same minute as
// the tagged ones, so that its run waits for theirs.
//
// The truth: a guest's backup by a job could have been skipped exactly when
// the guest has a backup on the job's storage, that backup logged no error,
// and, by the ground truth ("truth" in the state), the guest did not run and
// had neither its disks, its configuration nor its firewall changed, nor
// its VMID re-used, at or after the moment its newest backup there began.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

// The side the month is seen from.
enum class Side { Service, Hypervisor };

// What happens to the cluster while a night's runs go on, once the tagged
// jobs' runs (or the first of them) are done: it changes the document and
// the guests' files.
using Meanwhile = std::function<std::expected<void, std::string>(Json&)>;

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

// The untagged job that copies guest 110 to "archive" on Fridays.
const MonthJob& LabCopyJob();

// The job file: the tagged jobs disabled for the service's month, enabled
// for the hypervisor's; the weekly job (tue 01:50) and the lab copy (fri
// 02:00) enabled in both.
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
