/*
 * Keeps the occurrences that wait for their start in a vector sorted by when they were found due,
 * then by the occurrence itself, and reads a job's lockwait option as minutes. Add allows at most
 * one entry per job and inserts after equal entries. Take removes the front, and TakeOverdue
 * removes every entry that has waited longer than its lockwait, leaving the rest in order. The
 * Describe functions build the German log lines from an occurrence and the run it waits for, with
 * times shown in the local zone.
 */
#include "internal/daemon/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace idlewarden::daemon {

namespace {

std::string at(const base::Instant& t) { return base::FormatDateTime(t.In(base::Zone::Local)); }

// Queue order: the earlier DueSince comes first, and on a tie the earlier At. Entries equal in
// both compare false both ways, so upper_bound in Add keeps them in arrival order.
bool before(const Occurrence& a, const Occurrence& b) {
  if (a.DueSince != b.DueSince) return a.DueSince < b.DueSince;
  return a.At < b.At;
}

std::string describe(const RunUnderWay& run) {
  // An empty JobID marks a run left by an earlier instance, whose Started is only when this
  // instance found it, hence the "at least since" wording.
  if (run.JobID.empty()) {
    return fmt::format("den vzdump-Lauf von vor dem Neustart (laeuft seit mindestens {})", at(run.Started));
  }
  return fmt::format("den Backup-Lauf von Job '{}' (gestartet {})", run.JobID, at(run.Started));
}

}  // namespace

int64_t LockwaitMinutesOf(const jobs::Job& job) {
  auto found = job.RawProperties.find("lockwait");
  if (found == job.RawProperties.end()) return kDefaultLockwaitMinutes;
  const std::string& text = found->second;
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // Falls back to the default on a parse error, on trailing text, on an empty value and on a
  // negative number. For example, "30" gives 30, while "1.5" stops parsing at the dot and "-5" is
  // negative, so both give 180.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || minutes < 0) {
    return kDefaultLockwaitMinutes;
  }
  return minutes;
}

bool OccurrenceQueue::Add(Occurrence occurrence) {
  // Find is a linear scan, so Add takes time linear in the queue's length. Refusing a second
  // occurrence of the same job keeps one entry per job.
  if (Find(occurrence.JobID) != nullptr) return false;
  // After every equal one: those that came first go first.
  auto place = std::upper_bound(entries.begin(), entries.end(), occurrence, before);
  entries.insert(place, std::move(occurrence));
  return true;
}

const Occurrence* OccurrenceQueue::Find(std::string_view jobID) const {
  auto found = std::ranges::find(entries, jobID, &Occurrence::JobID);
  return found == entries.end() ? nullptr : &*found;
}

std::optional<Occurrence> OccurrenceQueue::Take() {
  if (entries.empty()) return std::nullopt;
  // The front entry is moved out before the erase, and the erase shifts every remaining entry down
  // by one.
  Occurrence first = std::move(entries.front());
  entries.erase(entries.begin());
  return first;
}

std::vector<Occurrence> OccurrenceQueue::TakeOverdue(const base::Instant& now) {
  auto overdue = [&now](const Occurrence& o) {
    // The test is strictly longer than the lockwait. With lockwait 0, an entry becomes overdue
    // once any time has passed since WaitsSince, but not at zero elapsed time.
    return base::Sub(now, o.WaitsSince) > std::chrono::minutes(o.LockwaitMinutes);
  };
  std::vector<Occurrence> taken;
  // The copy and the erase use the same predicate at the same now, so taken holds exactly the
  // removed entries, in queue order.
  std::ranges::copy_if(entries, std::back_inserter(taken), overdue);
  std::erase_if(entries, overdue);
  return taken;
}

std::string DescribeWaiting(const Occurrence& occurrence, const RunUnderWay& run) {
  return fmt::format(
      "Hinweis: Job '{}': Termin {} wartet auf {} \u2014 startet danach, verworfen nach lockwait {} Minuten",
      occurrence.JobID, at(occurrence.At), describe(run), occurrence.LockwaitMinutes);
}

std::string DescribeDropped(const Occurrence& occurrence, const RunUnderWay& run) {
  return fmt::format("Fehler: Job '{}': Termin {} verworfen \u2014 wartete seit {} laenger als lockwait {} "
                     "Minuten auf {}",
                     occurrence.JobID, at(occurrence.At), at(occurrence.WaitsSince), occurrence.LockwaitMinutes,
                     describe(run));
}

std::string DescribeKept(const Occurrence& occurrence) {
  return fmt::format(
      "Warnung: Job '{}': Termin {} (faellig seit {}) wurde vor dem letzten Stopp nicht mehr gestartet "
      "\u2014 startet jetzt einmal verspaetet",
      occurrence.JobID, at(occurrence.At), at(occurrence.DueSince));
}

std::string DescribeStopped(const Occurrence& occurrence) {
  return fmt::format(
      "Warnung: Stopp angefordert \u2014 Job '{}': Termin {} wird nicht mehr gestartet und bleibt fuer "
      "den naechsten Start vorgemerkt",
      occurrence.JobID, at(occurrence.At));
}

}  // namespace idlewarden::daemon
