/*
 * Builds this node's savings report and formats it as German text or JSON, and formats the
 * decisions of one pass as JSON. Report loads all jobs and works out from every node's task
 * history how far back backups can be judged. It then calls judgeJob for each job of this node, or
 * only the named one, sharing one pve::Answers between them. judgeJob sorts each guest's backups
 * on the job's storage by start time and judges those inside the window against the one just
 * before. It sums counts, bytes and seconds per guest and per job. The formatters only read the
 * resulting Savings.
 */
#include "internal/daemon/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/activity/detector.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/log.hpp"
#include "internal/pve/storage.hpp"
#include "internal/pve/answers.hpp"

namespace idlewarden::daemon {

namespace {

constexpr int64_t kDaySeconds = 86400;

// historyReach is declared ahead because Report calls it before its definition further down.
base::Instant historyReach(pve::Answers& answers, const base::Instant& from, const base::Instant& to);
bool notJudged(activity::Kind kind);

}  // namespace

std::expected<Savings, base::Error> Daemon::Report(const base::Instant& now, int days,
                                                   const std::string& jobID) {
  // Failing to load the job file is the only error Report returns. Problems with a job's guests or
  // storage go into that job's Error instead.
  auto all = mgr.LoadAllJobs();
  if (!all) {
    return std::unexpected(base::Wrapf(all.error(), "konnte Jobs nicht laden: {}", all.error()));
  }
  // From lies days whole days of 86400 seconds before now, in now's zone. For example, days 2 puts
  // From 172800 seconds earlier.
  Savings savings{
      .Node = nodeName,
      .From = base::Instant::FromUnix(now.UnixSeconds() - days * kDaySeconds, 0, now.GetZone()),
      .To = now,
      .Days = days};
  pve::Answers answers(client);
  const base::Instant judgedFrom = historyReach(answers, savings.From, now);
  // named becomes true as soon as the job file lists the requested ID, even if that job belongs to
  // another node. So the missing-job warning appears only for an ID the file does not contain.
  bool named = false;
  for (const jobs::Job& job : *all) {
    if (!jobID.empty() && job.ID != jobID) continue;
    named = true;
    // Jobs pinned to another node are skipped. The note is logged only when that job was asked for
    // by name, so a full report stays quiet about them.
    if (!job.Node.empty() && job.Node != nodeName) {
      if (!jobID.empty()) {
        base::Logf("Hinweis: Job '{}' gehoert zu Node '{}' \u2014 kein Bericht auf Node '{}'",
                   job.ID, job.Node, nodeName);
      }
      continue;
    }
    savings.Jobs.push_back(judgeJob(job, answers, savings.From, now, judgedFrom));
  }
  if (!jobID.empty() && !named) {
    base::Logf("Warnung: Job '{}' gibt es in der Job-Datei nicht", jobID);
  }
  return savings;
}

// Each backup of the job's guests from the report's days, oldest first,
// against the guest's backup before it on the same storage, which may be
// older than the days.
JobSavings Daemon::judgeJob(const jobs::Job& job, pve::Answers& answers, const base::Instant& from,
                            const base::Instant& to, const base::Instant& judgedFrom) {
  // JudgedFrom comes from the node histories rather than the job, so every job of one report gets
  // the same value.
  JobSavings result{.ID = job.ID, .Storage = job.Storage, .Schedule = job.Schedule,
                    .JudgedFrom = judgedFrom};
  auto guests = resolveJobVMIDs(job, answers);
  // A failed guest resolution or storage listing ends this job early with only its Error set, so
  // it adds nothing to any total.
  if (!guests) {
    result.Error = guests.error().Text();
    return result;
  }
  auto& listed = answers.Backups(nodeName, job.Storage);
  if (!listed) {
    result.Error = listed.error().Text();
    return result;
  }
  const activity::SkipRules rules{cfg.MaxSkipAge, to, places.ClusterDir, nodeName};
  for (int64_t vmid : *guests) {
    std::vector<const pve::BackupItem*> items;
    // Backups without a creation time are left out, since they can be neither ordered nor placed
    // in the window.
    for (size_t position : listed->Index.Positions(vmid)) {
      const pve::BackupItem& item = listed->Items[position];
      if (!item.CreatedAt.IsZero()) items.push_back(&item);
    }
    // stable_sort keeps the listing's order among backups that began at the same instant.
    std::ranges::stable_sort(items, [](const pve::BackupItem* a, const pve::BackupItem* b) {
      return a->CreatedAt < b->CreatedAt;
    });
    GuestSavings guest{.VMID = vmid};
    for (size_t i = 0; i < items.size(); ++i) {
      const pve::BackupItem& item = *items[i];
      // Backups outside from..to are not counted but stay in items. This lets the first backup
      // inside the window still be judged against the latest one before from.
      if (item.CreatedAt < from || item.CreatedAt > to) continue;
      // The guest's oldest backup has no predecessor and is judged against null.
      const pve::BackupItem* previous = i > 0 ? items[i - 1] : nullptr;
      activity::Decision judged = activity::JudgeBackup(answers, vmid, previous, item, rules);
      ++guest.Backups;
      guest.Seconds += judged.Why.Seconds;
      // A backup that still needs making is counted under its reason kind. Otherwise it is
      // skippable, and its size and seconds go to the skippable totals. Every judged backup adds
      // to Seconds and to the job's Bytes either way.
      if (judged.NeedsBackup()) {
        ++guest.Reasons[judged.What];
      } else {
        ++guest.Skippable;
        guest.SkippableBytes += item.Size;
        guest.SkippableSeconds += judged.Why.Seconds;
      }
      result.Bytes += item.Size;
      // A single backup-server volume marks the whole job as on a backup server, which changes the
      // wording of the byte figures in the text report.
      result.BackupServer = result.BackupServer || pve::IsBackupServerVolume(item.VolID);
      guest.Items.push_back({item.VolID, item.CreatedAt, item.Size, std::move(judged)});
    }
    // The guest's totals are added to the job's totals once all of that guest's backups have been
    // judged.
    result.Backups += guest.Backups;
    result.Skippable += guest.Skippable;
    result.SkippableBytes += guest.SkippableBytes;
    result.Seconds += guest.Seconds;
    result.SkippableSeconds += guest.SkippableSeconds;
    result.Guests.push_back(std::move(guest));
  }
  return result;
}

namespace {

// The latest of the oldest ends of every node's history (see pve::Reaches),
// not before `from`; `to` when a history cannot be read or lists no
// finished task, since then no backup can be judged.
base::Instant historyReach(pve::Answers& answers, const base::Instant& from, const base::Instant& to) {
  // An unreadable or empty node list means nothing can be judged, so the reach is pushed to the
  // end of the report.
  const auto& nodes = answers.Nodes();
  if (!nodes || nodes->empty()) return to;
  int64_t reach = from.UnixSeconds();
  for (const pve::ClusterNode& node : *nodes) {
    const auto& history = answers.History(node);
    if (!history || !history->OldestEnd) return to;
    // Each node's history reaches from one second after its oldest finished task's end, and the
    // latest such point over all nodes wins. For example, an oldest end at the second night's
    // start plus 120 seconds gives plus 121.
    reach = std::max(reach, *history->OldestEnd + 1);
  }
  // When no history cuts into the window, from is returned as it is. Otherwise the reach is capped
  // at to and expressed in to's zone.
  if (reach == from.UnixSeconds()) return from;
  return base::Instant::FromUnix(std::min(reach, to.UnixSeconds()), 0, to.GetZone());
}

// Doubts about evidence that does not reach back or cannot be read: such a
// backup was not judged at all.
bool notJudged(activity::Kind kind) {
  using activity::Kind;
  // These kinds are counted only through a guest's Reasons, which holds just the backups that
  // still need making. So a not-judged backup is never skippable.
  return kind == Kind::HistoryUnreadable || kind == Kind::NoNodes || kind == Kind::HistoryShort ||
         kind == Kind::BackupTaskMissing || kind == Kind::LogUnreadable ||
         kind == Kind::LogNoStatus || kind == Kind::BlockMissing;
}

// Formats a percentage with one decimal, and gives 0.0% for an empty whole instead of dividing by
// zero. For example, 1 of 4 gives 25.0%.
std::string share(int64_t part, int64_t whole) {
  if (whole == 0) return "0.0%";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Sums, over all of the job's guests, the backups whose reason kind is one of the not-judged
// kinds.
int64_t notJudgedCount(const JobSavings& job) {
  int64_t count = 0;
  for (const GuestSavings& guest : job.Guests) {
    for (const auto& [kind, n] : guest.Reasons) count += notJudged(kind) ? n : 0;
  }
  return count;
}

// Orders the kinds by count, largest first. The stable sort keeps the map's kind order among equal
// counts.
std::string reasons(const GuestSavings& guest) {
  std::vector<std::pair<activity::Kind, int64_t>> sorted(guest.Reasons.begin(), guest.Reasons.end());
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [kind, n] : sorted) {
    // Puts a comma separator before every entry except the first.
    text += fmt::format("{}{} {}", text.empty() ? "" : ", ", activity::KindLabel(kind), n);
  }
  return text;
}

// A backup server deduplicates: what a skip spares there is reading.
std::string notReadAgain(const JobSavings& job) { return job.BackupServer ? " nicht erneut gelesen" : ""; }

std::string jobText(const JobSavings& job) {
  std::string text = fmt::format("Job '{}' (Storage: {}, Zeitplan: {})\n", job.ID, job.Storage,
                                 job.Schedule);
  // A job whose guests or listing could not be had shows only its header line and the error.
  if (!job.Error.empty()) return text + fmt::format("  nicht ermittelbar: {}\n", job.Error);
  text += fmt::format("  Gast-Backups: {}, verzichtbar: {} ({}), {} von {}{}, Sicherungszeit {} von {}\n",
                      job.Backups, job.Skippable, share(job.Skippable, job.Backups),
                      formatBytes(job.SkippableBytes), formatBytes(job.Bytes), notReadAgain(job),
                      base::FormatSeconds(job.SkippableSeconds), base::FormatSeconds(job.Seconds));
  text += fmt::format("  Beurteilt ab: {}", base::FormatDateTime(job.JudgedFrom));
  const int64_t unjudged = notJudgedCount(job);
  // The not-judged note is appended to the "Beurteilt ab" line only when at least one backup went
  // unjudged.
  text += unjudged == 0 ? "\n"
                        : fmt::format("; nicht beurteilt: {} (Task-Historie oder vzdump-Log reicht "
                                      "nicht so weit zurueck)\n",
                                      unjudged);
  if (job.Guests.empty()) text += "  keine Gaeste des Jobs auf diesem Node\n";
  for (const GuestSavings& guest : job.Guests) {
    // A guest with no backups in the window gets a one-line notice instead of figures.
    if (guest.Backups == 0) {
      text += fmt::format("  VMID {}: keine Backups im Zeitraum\n", guest.VMID);
      continue;
    }
    text += fmt::format("  VMID {}: {} Backup(s), {} verzichtbar ({}{}, {})", guest.VMID, guest.Backups,
                        guest.Skippable, formatBytes(guest.SkippableBytes), notReadAgain(job),
                        base::FormatSeconds(guest.SkippableSeconds));
    text += guest.Reasons.empty() ? "\n" : fmt::format("; noetig wegen: {}\n", reasons(guest));
  }
  return text;
}

// A zero instant, such as a decision with no last backup, becomes JSON null.
nlohmann::json timeOrNull(const base::Instant& at) {
  return at.IsZero() ? nlohmann::json(nullptr) : nlohmann::json(base::FormatRFC3339(at));
}

// An empty error string becomes JSON null rather than "".
nlohmann::json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

// Writes the header and a fixed note, then each job's block, and sums the six totals over all jobs
// for the closing line. Jobs with an Error contribute zeros, because judgeJob returned before
// counting them.
std::string FormatReport(const Savings& savings) {
  std::string text = fmt::format("Bericht fuer Node '{}': {} bis {} ({} Tage)\n", savings.Node,
                                 base::FormatDateTime(savings.From), base::FormatDateTime(savings.To),
                                 savings.Days);
  text +=
      "Hinweis: Aenderungen an Konfiguration und Firewall-Regeln in der Vergangenheit sind nicht "
      "zu sehen (die Dateien zeigen nur ihren letzten Schreibzeitpunkt); der Dienst selbst sichert "
      "bei solchen Aenderungen.\n";
  int64_t backups = 0, skippable = 0, bytes = 0, skippableBytes = 0, seconds = 0, skippableSeconds = 0;
  for (const JobSavings& job : savings.Jobs) {
    text += '\n';
    text += jobText(job);
    backups += job.Backups;
    skippable += job.Skippable;
    bytes += job.Bytes;
    skippableBytes += job.SkippableBytes;
    seconds += job.Seconds;
    skippableSeconds += job.SkippableSeconds;
  }
  text += fmt::format("\nGesamt: {} Gast-Backups in {} Job(s), verzichtbar: {} ({}), {} von {}, "
                      "Sicherungszeit {} von {}\n",
                      backups, savings.Jobs.size(), skippable, share(skippable, backups),
                      formatBytes(skippableBytes), formatBytes(bytes), base::FormatSeconds(skippableSeconds),
                      base::FormatSeconds(seconds));
  return text;
}

std::string FormatReportJSON(const Savings& savings) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobSavings& job : savings.Jobs) {
    nlohmann::json guests = nlohmann::json::array();
    for (const GuestSavings& guest : job.Guests) {
      nlohmann::json reasons = nlohmann::json::object();
      // The reason keys use KindName, the stable English name, while the text report uses the
      // German KindLabel.
      for (const auto& [kind, n] : guest.Reasons) reasons[std::string(activity::KindName(kind))] = n;
      nlohmann::json items = nlohmann::json::array();
      for (const JudgedBackup& item : guest.Items) {
        items.push_back({{"volid", item.VolID},
                         {"time", base::FormatRFC3339(item.At)},
                         {"size", item.Size},
                         {"skippable", !item.Judgement.NeedsBackup()},
                         {"kind", std::string(activity::KindName(item.Judgement.What))}});
      }
      guests.push_back({{"vmid", guest.VMID},
                        {"backups", guest.Backups},
                        {"skippable", guest.Skippable},
                        {"skippable_bytes", guest.SkippableBytes},
                        {"seconds", guest.Seconds},
                        {"skippable_seconds", guest.SkippableSeconds},
                        {"reasons", std::move(reasons)},
                        {"items", std::move(items)}});
    }
    jobs.push_back({{"id", job.ID},
                    {"storage", job.Storage},
                    {"schedule", job.Schedule},
                    {"backups", job.Backups},
                    {"skippable", job.Skippable},
                    {"not_judged", notJudgedCount(job)},
                    {"bytes", job.Bytes},
                    {"skippable_bytes", job.SkippableBytes},
                    {"seconds", job.Seconds},
                    {"skippable_seconds", job.SkippableSeconds},
                    {"backup_server", job.BackupServer},
                    {"judged_from", base::FormatRFC3339(job.JudgedFrom)},
                    {"error", textOrNull(job.Error)},
                    {"guests", std::move(guests)}});
  }
  nlohmann::json doc = {{"node", savings.Node},
                        {"from", base::FormatRFC3339(savings.From)},
                        {"to", base::FormatRFC3339(savings.To)},
                        {"days", savings.Days},
                        {"jobs", std::move(jobs)}};
  // Compact output with ensure_ascii off. The replace handler substitutes invalid UTF-8 in strings
  // instead of throwing.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// own_selection only tells whether OwnSelections is above zero, not how many there were.
std::string FormatPassJSON(const std::string& node, bool dryRun, const base::Instant& at,
                           const std::vector<JobOutcome>& outcomes) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobOutcome& outcome : outcomes) {
    nlohmann::json decisions = nlohmann::json::array();
    for (const activity::Decision& d : outcome.Decisions) {
      decisions.push_back({{"vmid", d.VMID},
                           {"backup", d.NeedsBackup()},
                           {"kind", std::string(activity::KindName(d.What))},
                           {"last_backup", timeOrNull(d.Why.LastBackup)}});
    }
    jobs.push_back({{"id", outcome.ID},
                    {"storage", outcome.Storage},
                    {"backed_up", outcome.Count.BackedUp},
                    {"skipped", outcome.Count.Skipped},
                    {"skipped_bytes", outcome.Count.SkippedBytes},
                    {"skipped_server_bytes", outcome.Count.SkippedServerBytes},
                    {"skipped_seconds", outcome.Count.SkippedSeconds},
                    {"own_selection", outcome.Count.OwnSelections > 0},
                    {"error", textOrNull(outcome.Error)},
                    {"decisions", std::move(decisions)}});
  }
  nlohmann::json doc = {{"node", node},
                        {"dry_run", dryRun},
                        {"time", base::FormatRFC3339(at)},
                        {"jobs", std::move(jobs)}};
  // Dumped the same way as the report: compact, non-ASCII kept, and invalid UTF-8 replaced.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace idlewarden::daemon
