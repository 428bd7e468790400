#include "tools/pvesim/month_jobs.hpp"

#include <fmt/format.h>

#include <ctime>

#include "tools/pvesim/events.hpp"

namespace idlewarden::pvesim {

const std::vector<MonthJob>& MonthJobs() {
  static const std::vector<MonthJob> jobs = {
      {"nightly-all", "backup", std::nullopt},
      {"nightly-offsite", "offsite", std::set<int64_t>{110, 120, 126, 130, 230, 300}},
  };
  return jobs;
}

const MonthJob* MonthJobNamed(std::string_view id) {
  for (const MonthJob& job : MonthJobs()) {
    if (job.ID == id) return &job;
  }
  return nullptr;
}

const MonthJob& WeeklyJob() {
  static const MonthJob job{"weekly-archive", "archive", std::nullopt};
  return job;
}

const MonthJob& LabCopyJob() {
  static const MonthJob job{"lab-copy", "archive", std::set<int64_t>{110}};
  return job;
}

std::string MonthJobsFile(Side side) {
  const char* enabled = side == Side::Service ? "0" : "1";
  return fmt::format(
      "vzdump: nightly-all\n\tschedule 02:00\n\tstorage backup\n\tall 1\n\tmode snapshot\n"
      "\tcomment Every guest every night #idle-warden\n\tenabled {0}\n\n"
      "vzdump: nightly-offsite\n\tschedule 02:00\n\tstorage offsite\n\tvmid 110,120,126,130,230,300\n"
      "\tmode snapshot\n\tcomment Offsite copy #idle-warden\n\tenabled {0}\n\n"
      "vzdump: weekly-archive\n\tschedule tue 01:50\n\tstorage archive\n\tall 1\n\tmode snapshot\n"
      "\tcomment Weekly archive\n\tenabled 1\n\n"
      "vzdump: lab-copy\n\tschedule fri 02:00\n\tstorage archive\n\tvmid 110\n\tmode snapshot\n"
      "\tcomment Copy of a lab guest\n\tenabled 1\n",
      enabled);
}

std::vector<int64_t> JobGuestsHere(const MonthJob& job, const Json& doc) {
  std::vector<int64_t> vmids;
  for (const Json& g : doc["guests"]) {
    int64_t vmid = g["vmid"].get<int64_t>();
    bool selected = !job.VMIDs || job.VMIDs->contains(vmid);
    if (selected && g.value("node", "@local") == "@local") vmids.push_back(vmid);
  }
  return vmids;
}

const Json* NewestBackup(const Json& doc, const std::string& storage, int64_t vmid) {
  const Json* newest = nullptr;
  if (!doc.contains("storages") || !doc["storages"].contains(storage)) return nullptr;
  for (const Json& b : doc["storages"][storage]) {
    if (b.value("vmid", int64_t{0}) != vmid || !b.contains("ctime") || !b["ctime"].is_number_integer()) continue;
    if (newest == nullptr || b["ctime"].get<int64_t>() > (*newest)["ctime"].get<int64_t>()) newest = &b;
  }
  return newest;
}

std::optional<std::string> UnsafeBecause(Json& doc, const MonthJob& job, int64_t vmid) {
  const Json* newest = NewestBackup(doc, job.Storage, vmid);
  if (newest == nullptr) return "it has no backup on " + job.Storage;
  const int64_t backup = (*newest)["ctime"].get<int64_t>();
  if (newest->contains("error")) {
    return fmt::format("its newest backup, begun at {}, logged an error: {}", Utc(backup),
                       (*newest)["error"].get<std::string>());
  }
  Json* guest = FindGuestIn(doc, vmid);
  if (guest == nullptr || !ActiveSince(*guest, backup)) return std::nullopt;
  if ((*guest).value("lock", "") == "mounted") {
    return fmt::format("its file system is mounted on the host now; its newest backup began at {}", Utc(backup));
  }
  if ((*guest)["status"] != "stopped") {
    return fmt::format("it is {} now; its newest backup began at {}", (*guest)["status"].get<std::string>(),
                       Utc(backup));
  }
  return fmt::format("it ran or its disks changed until {}, after its newest backup began at {}",
                     Utc((*guest)["truth"]["last_active"].get<int64_t>()), Utc(backup));
}

std::string Utc(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace idlewarden::pvesim
