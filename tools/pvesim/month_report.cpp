/*
 * Reads what `idlewarden --report --json` prints and plays the month's nights from the
 * hypervisor's side. Each vzdump run goes through the Workspace. Every new backup is recorded by
 * volume ID in `made`, with its night, job and the truth taken from the cluster as it was before
 * the night's runs. After the last night, Report saves the cluster, runs the report and checks
 * that it reaches back to the first night. judge then matches each item called skippable against
 * `made`, and writeBackups lists every backup beside the report's view. Night and Untagged must
 * come before Report, because only backUp fills `made`.
 */
#include "tools/pvesim/month_report.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <set>

#include "tools/pvesim/month_jobs.hpp"

namespace idlewarden::pvesim {

std::expected<MonthReport, std::string> ReadMonthReport(std::string_view output) {
  // With exceptions off, text that is not one whole JSON document (including two documents in a
  // row) gives a discarded value instead of throwing.
  Json doc = Json::parse(output, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("its standard output is no JSON document");
  MonthReport report;
  std::vector<ReportItem>& items = report.Items;
  // Every required field is read with at() and get(), which throw on a missing key or a wrong
  // type. The catch turns any such throw into a single error, so a half-read report is never
  // returned.
  try {
    report.From = doc.at("from").get<std::string>();
    report.To = doc.at("to").get<std::string>();
    for (const Json& job : doc.at("jobs")) {
      const std::string id = job.at("id").get<std::string>();
      for (const Json& guest : job.at("guests")) {
        const int64_t vmid = guest.at("vmid").get<int64_t>();
        for (const Json& item : guest.at("items")) {
          // A missing kind reads as null; a kind that is present but not a string is also taken as
          // empty rather than failing.
          const Json kind = item.value("kind", Json());
          items.push_back({.Job = id,
                           .VMID = vmid,
                           .VolID = item.at("volid").get<std::string>(),
                           .Skippable = item.at("skippable").get<bool>(),
                           .Kind = kind.is_string() ? kind.get<std::string>() : ""});
        }
      }
    }
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("it cannot be read: {}", e.what()));
  }
  return report;
}

HypervisorNights::HypervisorNights(const Workspace& workspace, std::string idlewarden, std::ostream* backups)
    : workspace(workspace), idlewarden(std::move(idlewarden)), backups(backups) {}

std::expected<void, std::string> HypervisorNights::Untagged(const MonthJob& job, int index, int64_t at, Json& doc) {
  // The copy keeps backUp's `before` as the cluster ahead of this run, while the run writes into
  // doc.
  Json before = doc;
  return backUp(job, index, at, before, doc);
}

std::expected<void, std::string> HypervisorNights::Night(int index, int64_t at, Json& doc,
                                                        const Meanwhile& meanwhile) {
  // `before` is taken once for the whole night, so nightly-offsite's guests and truth are those
  // from before nightly-all ran and before meanwhile changed anything.
  Json before = doc;
  bool first = true;
  for (const MonthJob& job : MonthJobs()) {
    // meanwhile happens only between two jobs, never before the first or after the last.
    if (!first) {
      if (auto done = meanwhile(doc); !done) return std::unexpected(fmt::format("night {}: {}", index, done.error()));
    }
    first = false;
    if (auto done = backUp(job, index, at, before, doc); !done) return done;
  }
  return {};
}

std::expected<void, std::string> HypervisorNights::backUp(const MonthJob& job, int index, int64_t at, Json& before,
                                                          Json& doc) {
  // Guests and truth come from `before`, so a guest changed earlier in the night is still judged
  // as it was when the night began.
  const std::vector<int64_t> vmids = JobGuestsHere(job, before);
  std::map<int64_t, std::optional<std::string>> needed;
  // A reason means this backup could not have been skipped; no reason means skipping it would have
  // been fine.
  for (int64_t vmid : vmids) needed[vmid] = UnsafeBecause(before, job, vmid);
  if (auto run = workspace.Vzdump(vmids, job.Storage, at, job.ID, doc); !run) {
    return std::unexpected(fmt::format("night {}, job {}: {}", index, job.ID, run.error()));
  }
  for (int64_t vmid : vmids) {
    const Json* backup = NewestBackup(doc, job.Storage, vmid);
    // A newest backup older than `at` is left from an earlier night, so this run made none for the
    // guest.
    if (backup == nullptr || (*backup)["ctime"].get<int64_t>() < at) {
      return std::unexpected(
          fmt::format("night {}, job {}: vzdump left no new backup of VMID {}", index, job.ID, vmid));
    }
    // Tagged is set only for jobs MonthJobNamed knows. An untagged job's backups are still judged
    // for safety but never count toward the share.
    made[(*backup)["volid"].get<std::string>()] = {.Night = index,
                                                   .At = (*backup)["ctime"].get<int64_t>(),
                                                   .Job = job.ID,
                                                   .VMID = vmid,
                                                   .Tagged = MonthJobNamed(job.ID) != nullptr,
                                                   .Needed = needed[vmid]};
  }
  return {};
}

std::expected<int, std::string> HypervisorNights::Report(int days, int64_t firstNight, const Json& doc) {
  // This is the real clock, not the month's simulated time, because the report goes by it; it is
  // passed to the run as its clock.
  const int64_t at = std::time(nullptr);
  if (auto saved = workspace.Save(doc); !saved) return std::unexpected(saved.error());
  // Counting calls before and after the run means only this report's pvesh calls are counted.
  const int64_t runsBefore = workspace.PveshRuns();
  const auto began = std::chrono::steady_clock::now();
  auto run = workspace.Run({idlewarden, "--report", "--days", std::to_string(days), "--json", "--config",
                            workspace.Path("config.yaml"), "--jobs-file", workspace.Path("jobs.cfg")},
                           at, "report");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const int64_t runs = workspace.PveshRuns() - runsBefore;
  if (!run) return std::unexpected(run.error());
  if (run->Status != 0) {
    return std::unexpected(fmt::format("idlewarden --report ended with status {}:\n{}", run->Status, run->Log));
  }
  auto report = ReadMonthReport(run->Output);
  if (!report) return std::unexpected("idlewarden --report: " + report.error());
  // Both are RFC 3339 in UTC, which sort as text.
  std::string first = Utc(firstNight);
  first[10] = 'T';
  first += 'Z';
  // A From later than the first night would leave that night's backups unjudged; an earlier From
  // is fine.
  if (report->From > first) {
    return std::unexpected(fmt::format("idlewarden --report looked back over {} to {}, not to the month's first "
                                       "night {}",
                                       report->From, report->To, first));
  }
  const Verdict verdict = judge(report->Items);
  writeBackups(report->Items);
  // With nothing skippable, the share counts as 100%. Otherwise, for example, 250 found of 270
  // gives 92.6% and passes, while 240 of 270 gives 88.9% and returns 1.
  const double share = verdict.Skippable == 0 ? 100.0
                                              : 100.0 * static_cast<double>(verdict.Found) /
                                                    static_cast<double>(verdict.Skippable);
  fmt::print("{} days, {} guests, the hypervisor backing up every guest nightly: --report found {:.1f}% of {} "
             "skippable guest-backups, {} unsafe claim{}, {} pvesh runs, {:.1f} s\n",
             days, doc["guests"].size(), share, Grouped(verdict.Skippable), verdict.Unsafe,
             verdict.Unsafe == 1 ? "" : "s", Grouped(runs), took.count());
  return verdict.Unsafe == 0 && share >= 90.0 ? 0 : 1;
}

HypervisorNights::Verdict HypervisorNights::judge(const std::vector<ReportItem>& items) const {
  Verdict verdict;
  std::set<std::string> found;
  for (const ReportItem& item : items) {
    // Items called needed are never judged: a report calling everything needed makes no unsafe
    // claim but finds 0%.
    if (!item.Skippable) continue;
    auto backup = made.find(item.VolID);
    if (backup == made.end()) {
      ++verdict.Unsafe;
      fmt::print("UNSAFE CLAIM job {}, VMID {}, {}: the month made no such backup\n", item.Job, item.VMID,
                 item.VolID);
    } else if (const Made& m = backup->second; m.Needed) {
      ++verdict.Unsafe;
      fmt::print("UNSAFE CLAIM night {} ({}), job {}, VMID {}, {}: {}\n", m.Night, Utc(m.At), m.Job, m.VMID,
                 item.VolID, *m.Needed);
    } else if (m.Tagged) {
      // A set, so a volume ID the report lists twice is found only once.
      found.insert(item.VolID);
    }
  }
  verdict.Found = static_cast<int64_t>(found.size());
  // Skippable is counted over everything made, not over the report's items, so a skippable backup
  // the report leaves out lowers the share.
  for (const auto& [volid, m] : made) verdict.Skippable += m.Tagged && !m.Needed ? 1 : 0;
  return verdict;
}

void HypervisorNights::writeBackups(const std::vector<ReportItem>& items) const {
  if (backups == nullptr) return;
  std::map<std::string, const ReportItem*> listed;
  // emplace keeps the first item when a volume ID is listed more than once.
  for (const ReportItem& item : items) listed.emplace(item.VolID, &item);
  std::vector<std::pair<const std::string*, const Made*>> order;
  for (const auto& [volid, m] : made) order.emplace_back(&volid, &m);
  // Ordered by start time; a stable sort keeps the map's volume-ID order for equal times, so the
  // listing is the same on every run.
  std::ranges::stable_sort(order, {}, [](const auto& entry) { return entry.second->At; });
  for (const auto& [volid, m] : order) {
    auto item = listed.find(*volid);
    // Stays UNLISTED when the report has no item for this backup.
    std::string report = "UNLISTED";
    if (item != listed.end()) {
      report = item->second->Skippable ? "SKIPPABLE" : "NEEDED";
      if (!item->second->Kind.empty()) report += " " + item->second->Kind;
    }
    *backups << fmt::format("night {} {} VMID {} {} truth {} report {}\n", m->Night, m->Job, m->VMID, *volid,
                            m->Needed ? "NEEDED" : "SKIPPABLE", report);
  }
}

}  // namespace idlewarden::pvesim
