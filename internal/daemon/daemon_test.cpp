/*
 * Exercises the daemon's check loop, its single pass and its plan against a fake hypervisor
 * client, a settable clock and job files written per case. LoopTest runs one check at a time: it
 * starts the loop, cancels it from the after-check hook and returns only the messages that check
 * logged. TakeoverTest turns dry-run off and leaves the job enabled for the hypervisor's
 * scheduler, so the loop must first take it over. RestartTest builds a fresh daemon before each
 * check, so only the state directories carry anything over. The clock is moved with setClock
 * between checks, and shell scripts stand in for vzdump where a run must last, record its
 * arguments or copy state while it runs.
 */
#include "internal/daemon/daemon.hpp"

#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/base/file.hpp"
#include "internal/base/process.hpp"
#include "internal/base/test_env.hpp"
#include "internal/daemon/daemon_fixture.hpp"
#include "internal/runner/run_record.hpp"

namespace idlewarden::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every case starts at kMidnight. Calling setClock before daemon() or check() picks the instant
// that the check sees.
class LoopTest : public DaemonTest {
 protected:
  // A case that never calls setClock checks at local midnight, when a daily schedule is due.
  void SetUp() override { setClock(kMidnight); }
  // One check: the loop runs its first check at once and is stopped right
  // after it; `running` is the check's context meanwhile.
  std::vector<std::string> check() {
    // Each call makes its own context, so the cancel that ends one check does not carry into the
    // next.
    base::Context ctx;
    // Exposed through running so that client callbacks can cancel the check from inside a job. It
    // points at a local and is valid only while Start runs.
    running = &ctx;
    // Set anew on every call because the hook captures this call's ctx. Cancelling after the first
    // check makes Start return instead of waiting for the next interval.
    service->SetAfterCheckHookForTesting([&ctx] { ctx.Cancel(); });
    // Remembering the count cuts off what daemon() or earlier checks logged.
    size_t before = log.Messages().size();
    service->Start(ctx);
    // Reset so that a callback firing outside a check, such as the guarded onCall in the
    // stop-and-restart case, finds null instead of a dead context.
    running = nullptr;
    auto all = log.Messages();
    // The count is cast to a signed type for the iterator arithmetic. Example: 5 messages before
    // and 8 after returns the last 3.
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  // Null outside check(). Callbacks that may run at such a time must test it first.
  base::Context* running = nullptr;

  // 2026-12-17 00:00:00 in Berlin (UTC+1).
  static constexpr int64_t kMidnight = 1797462000;
  // TZ stays set for the fixture's lifetime, so schedule matching and the times printed in
  // messages are both Berlin local time. kMidnight means midnight only under this zone.
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

// A job that is due at every midnight and covers all guests. Because it has enabled 0, the
// hypervisor's scheduler no longer runs it and no takeover happens.
const char* kDailyJob = "vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";

TEST_F(LoopTest, AnOccurrenceMissedDuringALongCheckStartsLateAtTheNextOne) {
  writeJobs(
      "vzdump: first\n\tschedule 02:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: second\n\tschedule *-*-* 02:30\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  daemon();
  // At 02:00 only first is due, because second's 02:30 occurrence still lies ahead.
  setClock(kMidnight + 2 * 3600);
  EXPECT_THAT(check(), Contains(HasSubstr("Job 'first' ist faellig")));
  // The first job's backup took until 02:41; the next check is the first
  // to see the 02:30 occurrence.
  setClock(kMidnight + 2 * 3600 + 41 * 60);
  // At 02:41 second is due and flagged late, 11 minutes after its occurrence. First's 02:00 start
  // is already on record, so first is not due.
  auto late = check();
  EXPECT_THAT(late, Contains("Job 'second' ist faellig gemaess Zeitplan '*-*-* 02:30' (zuletzt: "
                             "0001-01-01 00:00:00)"));
  EXPECT_THAT(late, Contains("Hinweis: Job 'second' startet verspaetet (Termin 2026-12-17 "
                             "02:30:00 verpasst)"));
  EXPECT_THAT(late, Not(Contains(HasSubstr("Job 'first' ist faellig"))));
  // One minute later the 02:30 start is on record, so neither job is due.
  setClock(kMidnight + 2 * 3600 + 42 * 60);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("ist faellig"))));
}

TEST_F(LoopTest, AWorkdayScheduleRunsOnFridayEveningAndNotOnSaturday) {
  writeJobs("vzdump: weekdays\n\tschedule mon..fri 21:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  daemon();
  // kMidnight is a Thursday, so one day later is Friday.
  const int64_t friday = kMidnight + 24 * 3600;  // 2026-12-18
  // Friday 21:00 matches mon..fri, and the zero time stands for no start on record.
  setClock(friday + 21 * 3600);
  EXPECT_THAT(check(), Contains("Job 'weekdays' ist faellig gemaess Zeitplan 'mon..fri 21:00' "
                                "(zuletzt: 0001-01-01 00:00:00)"));
  // Saturday 21:00, one day later, does not match.
  setClock(friday + 24 * 3600 + 21 * 3600);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("ist faellig"))));
}

TEST_F(LoopTest, AJobOfAnotherNodeIsNamedOnceAndNeverRun) {
  writeJobs("vzdump: theirs\n\tschedule daily\n\tnode pve2\n\tvmid 101\n\tcomment #idle-warden\n"
            "\tenabled 0\n");
  daemon();
  // The notice about the foreign node comes in the first check only.
  auto first = check();
  EXPECT_THAT(first, Contains("Hinweis: Job 'theirs' gehoert zu Node 'pve2' \u2014 wird auf Node "
                              "'pve1' nicht ausgefuehrt"));
  EXPECT_THAT(first, Not(Contains(HasSubstr("ist faellig"))));
  // At the next midnight the schedule would make the job due, but it is neither named again nor
  // run, and the client is never queried.
  setClock(kMidnight + 24 * 3600);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Job 'theirs'"))));
  EXPECT_THAT(client.calls, ::testing::IsEmpty());
}

TEST_F(LoopTest, PlanShowsScheduleStartsNodeAndGuestsAndChangesNothing) {
  const std::string jobs =
      "vzdump: weekdays\n\tschedule mon..fri 21:00\n\tpool lab\n\tstorage nas\n\tcomment #idle-warden\n\n"
      "vzdump: theirs\n\tschedule daily\n\tnode pve2\n\tall 1\n\tcomment #idle-warden\n\n"
      "vzdump: odd\n\tschedule someday\n\tvmid 107\n\tcomment #idle-warden\n\tenabled 0\n";
  writeJobs(jobs);
  // With cluster mode kAll the pool job counts guests on every node, so 101 is listed for weekdays
  // although it lives on pve2.
  cfg.ClusterMode = config::kAll;
  // 720 hours is 30 days, printed as 720h0m0s.
  cfg.MaxSkipAge = std::chrono::hours(720);
  // The older of the two backups comes of age first.
  auto backup = [](int64_t vmid, int64_t ctime) {
    pve::BackupItem item;
    item.VolID = "nas:backup/vzdump-qemu-" + std::to_string(vmid) + ".vma.zst";
    item.VMID = vmid;
    item.CTime = ctime;
    return item;
  };
  // Backup 100 is 7 days old and backup 101 is 16 days old, both taken at 21:00. 101 reaches 30
  // days 14 days after kMidnight at 21:00, before 100 does, so the plan names 101.
  client.storages["nas"] = std::vector<pve::BackupItem>{backup(100, kMidnight - 7 * 86400 + 21 * 3600),
                                                        backup(101, kMidnight - 16 * 86400 + 21 * 3600)};
  // Guest 102 is in no pool, so weekdays (pool lab) leaves it out, while theirs (all 1) lists it.
  client.clusterGuests = std::vector<pve::GuestStatus>{{100, "a", "qemu", "stopped", 0, "pve1", "lab"},
                                                       {101, "b", "qemu", "stopped", 0, "pve2", "lab"},
                                                       {102, "c", "qemu", "stopped", 0, "pve1", ""}};
  std::filesystem::create_directories(stateDir);
  // The loop's own record for weekdays: a start 3 hours before kMidnight, that is 21:00 the
  // previous evening, shown as a start by idlewarden.
  std::ofstream(stateDir + "/job-weekdays.json") << R"({"last_start":)" << kMidnight - 3 * 3600 << "}";
  std::filesystem::create_directories(hypervisorStateDir);
  // The hypervisor's state for theirs gives a time one day before kMidnight. Idlewarden has no
  // record of its own for this job, so the plan shows that time as the last start.
  std::ofstream(hypervisorStateDir + "/vzdump-theirs.json") << R"({"state":"stopped","time":)" << kMidnight - 86400
                                                            << "}";
  // Thursday, 2026-12-17 00:00 in Berlin.
  auto plan = daemon().Plan(base::Now());
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(*plan,
            "Job 'weekdays'\n"
            "  Zeitplan:        'mon..fri 21:00' (verstanden)\n"
            "  Naechste Starts: 2026-12-17 21:00:00, 2026-12-18 21:00:00, 2026-12-21 21:00:00\n"
            "  Letzter Start:   2026-12-16 21:00:00 (idlewarden)\n"
            "  Node:            jeder Node\n"
            "  Gaeste hier:     [100 101]\n"
            "  Alters-Backup:   spaetestens beim ersten Start nach 2026-12-31 21:00:00 (VMID 101; max_skip_age "
            "720h0m0s)\n"
            "  Abdeckung:       Node 'pve1' deckt nicht ab (kein Status)\n"
            "Job 'theirs'\n"
            "  Zeitplan:        'daily' (verstanden)\n"
            "  Naechste Starts: nie auf Node 'pve1' (Job gehoert zu Node 'pve2')\n"
            "  Letzter Start:   2026-12-16 00:00:00 (Proxmox)\n"
            "  Node:            nur 'pve2'\n"
            "  Gaeste hier:     [100 101 102]\n"
            "  Alters-Backup:   kein Gast hier hat ein Backup (max_skip_age 720h0m0s)\n"
            "  Abdeckung:       kein Node, der online ist, haelt Gaeste des Jobs\n"
            "Job 'odd'\n"
            "  Zeitplan:        'someday' (nicht verstanden)\n"
            "  Naechste Starts: nie (Zeitplan nicht verstanden)\n"
            "  Letzter Start:   unbekannt\n"
            "  Node:            jeder Node\n"
            "  Gaeste hier:     [107]\n"
            "  Alters-Backup:   kein Gast hier hat ein Backup (max_skip_age 720h0m0s)\n"
            "  Abdeckung:       kein Node, der online ist, haelt Gaeste des Jobs\n");
  // Plan leaves the job file byte for byte as written, even though weekdays and theirs lack
  // enabled 0 and a loop check would take them over.
  EXPECT_EQ(base::ReadFile(jobsFile).value_or(""), jobs);
}

TEST_F(LoopTest, DueJobRunsInTheFirstCheckAndIsRecorded) {
  writeJobs(kDailyJob);
  daemon();
  // The whole first check, in order: start line, no-stored-state notice, due line, processing, job
  // summary, the dry-run notification and stop line.
  EXPECT_THAT(check(),
              ElementsAre("Starte idlewarden Daemon auf Node 'pve1' (Intervall: 1m0s, dry-run: "
                          "true)...",
                          HasSubstr("Hinweis: kein gespeicherter Zustand fuer Job 'nightly'"),
                          "Job 'nightly' ist faellig gemaess Zeitplan 'daily' (zuletzt: "
                          "0001-01-01 00:00:00)",
                          "Verarbeite Job 'nightly' (Storage: , Schedule: daily)...",
                          "Job 'nightly': Keine zustaendigen Gaeste auf Node 'pve1'.",
                          "Job 'nightly': 0 Gast-Systeme wuerden gesichert, 0 uebersprungen (0 B "
                          "nicht erneut geschrieben, 0s Sicherungszeit)",
                          // A job of every guest notifies also where it has none.
                          "[dry-run] Wuerde Benachrichtigung fuer Job 'nightly' senden (ueber das "
                          "Benachrichtigungssystem des Nodes, info): vzdump backup status (pve1): "
                          "idlewarden: Job 'nightly' - kein Gast auf diesem Node",
                          "Daemon wird beendet..."));
  // Later in the same minute: not due again.
  setClock(kMidnight + 30);
  // Two messages means only the start and stop lines. The start at kMidnight is on record for this
  // minute, so nothing was due.
  EXPECT_EQ(check().size(), 2u);
  // The next midnight: due, with the recorded start.
  setClock(kMidnight + 24 * 3600);
  // Message 1 follows the start line and is the due line. It now shows the recorded start instead
  // of the zero time.
  EXPECT_THAT(check()[1], HasSubstr("(zuletzt: 2026-12-17 00:00:00)"));
}

TEST_F(LoopTest, AJobRunWithoutTheGuestListingCountsAsStarted) {
  writeJobs("vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  // Listing the cluster guests fails, so the job cannot pick guests and falls back to vzdump over
  // all guests.
  client.clusterGuests = std::unexpected(base::Error("weg"));
  daemon();
  auto first = check();
  EXPECT_THAT(first, Contains(HasSubstr("Warnung: Job 'nightly': konnte Cluster-Gaeste nicht auflisten: weg")));
  EXPECT_THAT(first, Contains("[dry-run] Wuerde ausfuehren: /usr/bin/vzdump --all 1 --job-id nightly"));
  setClock(kMidnight + 60);
  // A minute later only start and stop are logged. The failed listing still recorded the start;
  // otherwise the zero last start would make the daily job due again.
  EXPECT_EQ(check().size(), 2u);
}

TEST_F(LoopTest, TheFirstCheckOfADaySumsUpWhatTheServiceDidSinceItStarted) {
  writeJobs("vzdump: nightly\n\tschedule 02:00\n\tvmid 101\n\tcomment #idle-warden\n\tenabled 0\n");
  // One guest on pve1 gives the 02:00 job one guest to back up.
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "vm101", "qemu", "running", 60, "pve1", ""}};
  daemon();
  setClock(kMidnight + 2 * 3600);
  EXPECT_THAT(check(), Contains("Job 'nightly': 1 Gast-Systeme wuerden gesichert, 0 uebersprungen (0 B nicht "
                                "erneut geschrieben, 0s Sicherungszeit)"));
  setClock(kMidnight + 3 * 3600);
  // 03:00 is still the day the service started, so no summary is logged yet.
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Summe"))));
  setClock(kMidnight + 24 * 3600);
  // The first check of the next day logs the totals since the start: one job and one guest.
  EXPECT_THAT(check(), Contains("Summe seit dem Start: 1 Job(s), 1 Gast-Systeme wuerden gesichert, 0 "
                                "uebersprungen (0 B nicht erneut geschrieben, 0s Sicherungszeit)"));
  setClock(kMidnight + 24 * 3600 + 60);
  // The summary comes once per day, so one minute later it is gone.
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Summe"))));
}

// Below 1024 bytes the value stays in B. Above that it is divided by 1024 per unit with one
// decimal: 1536/1024 = 1.5 KiB, and 5<<40 bytes = 5.0 TiB.
TEST(FormatBytes, UsesBinaryUnitsWithOneDecimal) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(formatBytes(5LL << 40), "5.0 TiB");
}

// A stop waits for the job under way, not for every job due after it.
TEST_F(LoopTest, AStopDuringAJobLeavesTheRestOfTheCheckUnstarted) {
  writeJobs(
      "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: b\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  // The first client query, made while job a is processed, cancels the running check. Job a still
  // completes, but b is not started and stays queued for the next start.
  client.onCall = [this](const std::string&) { running->Cancel(); };
  daemon();
  auto lines = check();
  EXPECT_THAT(lines, Contains("Verarbeite Job 'a' (Storage: , Schedule: daily)..."));
  EXPECT_THAT(lines, Contains("Warnung: Stopp angefordert \u2014 Job 'b': Termin 2026-12-17 00:00:00 wird nicht "
                              "mehr gestartet und bleibt fuer den naechsten Start vorgemerkt"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Verarbeite Job 'b'"))));
}

TEST_F(LoopTest, OfSectionsSharingAnIDOnlyTheLastIsAJob) {
  // Two sections named same with different schedules. Only the second one, '0 * * * *', is used,
  // and the job is processed once.
  writeJobs(
      "vzdump: same\n\tschedule hourly\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: same\n\tschedule 0 * * * *\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  daemon();
  auto lines = check();
  EXPECT_THAT(lines, Contains("Job 'same' ist faellig gemaess Zeitplan '0 * * * *' (zuletzt: 0001-01-01 00:00:00)"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Zeitplan 'hourly'"))));
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Verarbeite Job 'same'"); }),
            1);
}

TEST_F(LoopTest, WarnsOnceAboutASchedulesThatIsNeverDue) {
  // 25:00 is no valid hour, so weekdays can never fall due. Job fine at 03:00 is not due at
  // midnight.
  writeJobs(
      "vzdump: weekdays\n\tschedule mon..fri 25:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: fine\n\tschedule 03:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  daemon();
  EXPECT_THAT(check(),
              ElementsAre(HasSubstr("Starte idlewarden Daemon"),
                          "Warnung: Zeitplan 'mon..fri 25:00' von Job 'weekdays' wird nicht "
                          "unterstuetzt \u2014 Job wird nie automatisch gestartet",
                          HasSubstr("Hinweis: kein gespeicherter Zustand fuer Job 'fine'"),
                          "Daemon wird beendet..."));
  // A second check with the same file logs only start and stop, because the warning is not
  // repeated.
  EXPECT_EQ(check().size(), 2u);
  // A changed schedule that is still not understood is worth a new warning.
  writeJobs("vzdump: weekdays\n\tschedule every sat\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  EXPECT_THAT(check()[1], HasSubstr("Zeitplan 'every sat' von Job 'weekdays'"));
}

TEST_F(LoopTest, OneCheckJudgesAndRecordsEveryJobAtTheSameInstant) {
  writeJobs(
      "vzdump: first\n\tschedule daily\n\tstorage slow\n\tvmid 101\n\tcomment #idle-warden\n"
      "\tenabled 0\n\n"
      "vzdump: second\n\tschedule daily\n\texclude 101\n\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "vm101", "qemu", "stopped", 0, "pve1", ""}};
  // The first job's backup outlasts the minute in which the check began;
  // a clock read per job would find the second one past 00:00 and not due,
  // or record the first one as started at 00:05.
  client.onCall = [this](const std::string&) { setClock(kMidnight + 5 * 60); };
  daemon();
  // The return value is unused here. The timestamped full log lines are checked below.
  check();
  // Cleared so that later checks do not move the clock again.
  client.onCall = nullptr;
  // The time stamp shows that the clock had moved on when the second job
  // started.
  EXPECT_THAT(log.Lines(), Contains("2026/12/17 00:05:00 Verarbeite Job 'second' (Storage: , Schedule: "
                                    "daily)...\n"));
  EXPECT_THAT(log.Messages(), Contains("Job 'second': Keine zustaendigen Gaeste auf Node 'pve1'."));

  // Both jobs show 00:00, the instant the check began, as their last start, not 00:05.
  setClock(kMidnight + 24 * 3600);
  auto next = check();
  EXPECT_THAT(next, Contains("Job 'first' ist faellig gemaess Zeitplan 'daily' (zuletzt: "
                             "2026-12-17 00:00:00)"));
  EXPECT_THAT(next, Contains("Job 'second' ist faellig gemaess Zeitplan 'daily' (zuletzt: "
                             "2026-12-17 00:00:00)"));
}

TEST_F(LoopTest, SinglePassNeitherWarnsAboutSchedulesNorRecordsStarts) {
  writeJobs(
      "vzdump: moon\n\tschedule every full moon\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n" +
      std::string(kDailyJob));
  daemon();
  // RunOnce processes every tagged job whatever its schedule. So moon is processed once per pass,
  // and no schedule warning is logged.
  for (int pass = 1; pass <= 2; ++pass) {
    ASSERT_TRUE(service->RunOnce(base::Context()).has_value());
    EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Warnung: Zeitplan"))));
    auto processed = std::ranges::count(
        log.Messages(), "Verarbeite Job 'moon' (Storage: , Schedule: every full moon)...");
    // The count over the whole log grows by one per pass, so it equals the pass number.
    EXPECT_EQ(processed, pass);
  }
  // The loop on the same daemon still meets both jobs afresh: it warns about
  // the schedule, and the daily job has no start on record.
  auto lines = check();
  // The loop warns even though RunOnce already met this schedule twice.
  EXPECT_THAT(lines, Contains(HasSubstr("Warnung: Zeitplan 'every full moon' von Job 'moon'")));
  EXPECT_THAT(lines, Contains("Job 'nightly' ist faellig gemaess Zeitplan 'daily' (zuletzt: "
                              "0001-01-01 00:00:00)"));
}

TEST_F(LoopTest, WarnsAboutIntervalsAboveOneMinute) {
  writeJobs("");
  // With checks 5 minutes apart a due minute can slip by. The notice names the interval as the
  // longest delay.
  cfg.CheckInterval = std::chrono::minutes(5);
  daemon();
  EXPECT_THAT(check(),
              ElementsAre("Starte idlewarden Daemon auf Node 'pve1' (Intervall: 5m0s, dry-run: "
                          "true)...",
                          "Hinweis: check_interval 5m0s ist laenger als eine Minute \u2014 "
                          "faellige Jobs starten bis zu 5m0s verspaetet",
                          "Daemon wird beendet..."));
}

TEST_F(LoopTest, UnreadableJobFileIsLoggedAndTheLoopGoesOn) {
  // No writeJobs here, so the jobs file does not exist.
  daemon();
  auto lines = check();
  // Three messages: start line, load error and stop line. The loop keeps running despite the
  // error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("Fehler beim Laden der gemanagten Jobs: konnte jobs-datei nicht "
                                  "lesen (" + jobsFile + "): "));
}

// A real run over a job that the hypervisor's scheduler still runs.
class TakeoverTest : public LoopTest {
 protected:
  // Dry-run is off, so the takeover really rewrites the job file. The job lacks enabled 0, so the
  // hypervisor's scheduler still owns it.
  void SetUp() override {
    LoopTest::SetUp();
    cfg.DryRun = false;
    // The job selects a guest, which lives on a node that is gone.
    client.clusterGuests = std::vector<pve::GuestStatus>{{201, "vm201", "qemu", "stopped", 0, "pve2", ""}};
    writeJobs("vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
  }

  // Writes the hypervisor's state for job nightly. The directory is created first because cases
  // remove it beforehand.
  void hypervisorState(const std::string& json) {
    std::filesystem::create_directories(hypervisorStateDir);
    std::ofstream(hypervisorStateDir + "/vzdump-nightly.json") << json;
  }

  // Builds a task ID whose fifth colon-separated field is the start time as eight upper-case hex
  // digits. For example, kMidnight, 1797462000, becomes 6B2317F0.
  static std::string upidStartingAt(int64_t unixSeconds) {
    return fmt::format("UPID:pve1:00001234:00005678:{:08X}:vzdump::root@pam:", unixSeconds);
  }
};

TEST_F(TakeoverTest, AJobStillEnabledForTheHypervisorIsNeverStarted) {
  // Another writer holds the cluster's lock on the job file for longer
  // than the takeover waits.
  std::filesystem::create_directories(dir.Path() + "/priv/lock/file-jobs_cfg");
  daemon();
  // The lock wait sleeps through this hook, which advances the fake clock by the requested
  // duration instead. Waiting past the limit thus takes no real time.
  manager->SetLockSleepForTesting([this](base::Duration d) {
    setClock(clockNow + std::chrono::duration_cast<std::chrono::seconds>(d).count());
  });
  auto lines = check();
  // Without the lock the job file stays unchanged, so the job is still enabled for the hypervisor
  // and idlewarden starts nothing.
  EXPECT_THAT(lines, Contains(HasSubstr("Warnung: Sperre fuer jobs.cfg nicht erhalten")));
  EXPECT_THAT(lines, Contains("Hinweis: Job 'nightly' ist fuer den Proxmox-Scheduler noch aktiv \u2014 "
                              "idlewarden startet ihn nicht"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Verarbeite Job"))));
}

TEST_F(TakeoverTest, TheMinuteOfTheTakeoverIsLeftToTheHypervisorsOwnRecord) {
  struct Case {
    const char* name;
    std::string state;  // empty: no state file
    bool startsLate;
    const char* why;
  };
  // No state, unreadable state, a start on the previous day or a mere update after the occurrence
  // all leave the occurrence unserved, so it starts late. A start one second after the occurrence
  // counts as the hypervisor's run.
  const Case cases[] = {
      {"no state", "", true, "Hinweis: Zustand des Proxmox-Schedulers fuer Job 'nightly' nicht lesbar"},
      {"garbled state", "{\"state\":", true, "Hinweis: Zustand des Proxmox-Schedulers fuer Job 'nightly' nicht lesbar"},
      {"last started yesterday", R"({"state":"stopped","upid":")" + upidStartingAt(kMidnight - 86400) + R"("})",
       true, nullptr},
      {"only just updated", R"({"state":"stopped","updated":)" + std::to_string(kMidnight + 60) + "}", true, nullptr},
      {"started at the occurrence", R"({"state":"started","upid":")" + upidStartingAt(kMidnight + 1) + R"("})",
       false, "Hinweis: Proxmox hat Job 'nightly' fuer den Termin 2026-12-17 00:00:00 bereits gestartet "
              "(2026-12-17 00:00:01) \u2014 kein zweiter Start"},
  };
  for (const auto& c : cases) {
    // Rewritten for each case because the previous case's takeover added enabled 0 to the file.
    writeJobs("vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
    // Both state directories are cleared so that nothing from the previous case counts.
    std::filesystem::remove_all(hypervisorStateDir);
    std::filesystem::remove_all(stateDir);
    if (!c.state.empty()) hypervisorState(c.state);
    setClock(kMidnight);
    // A new daemon per case, so no in-memory state carries over.
    daemon();
    auto takeover = check();
    // The takeover check switches the hypervisor's scheduler off but starts nothing in that
    // minute.
    EXPECT_THAT(takeover, Contains("Hinweis: Uebernehme Job 'nightly': Deaktiviere Proxmox-Scheduler (enabled 0)")) << c.name;
    EXPECT_THAT(takeover, Contains(HasSubstr("Hinweis: Job 'nightly' wurde gerade uebernommen"))) << c.name;
    EXPECT_THAT(takeover, Not(Contains(HasSubstr("Verarbeite Job")))) << c.name;

    // One minute later the hypervisor's own state decides whether the occurrence still needs a
    // start.
    setClock(kMidnight + 60);
    auto next = check();
    if (c.why != nullptr) {
      EXPECT_THAT(next, Contains(HasSubstr(c.why))) << c.name;
    }
    if (c.startsLate) {
      EXPECT_THAT(next, Contains("Hinweis: Job 'nightly' startet verspaetet (Termin 2026-12-17 00:00:00 "
                                 "verpasst)"))
          << c.name;
      EXPECT_THAT(next, Contains("Verarbeite Job 'nightly' (Storage: , Schedule: daily)...")) << c.name;
    } else {
      EXPECT_THAT(next, Not(Contains(HasSubstr("Verarbeite Job")))) << c.name;
    }
    // Either way the minute is dealt with once.
    setClock(kMidnight + 120);
    EXPECT_THAT(check(), Not(Contains(HasSubstr("Verarbeite Job")))) << c.name;
  }
}

TEST_F(TakeoverTest, ATakeoverOutsideTheJobsMinuteStartsNothingLate) {
  // At 01:00 the daily occurrence is an hour past. The next check neither starts it late nor
  // consults the hypervisor's state.
  setClock(kMidnight + 3600);
  daemon();
  check();
  setClock(kMidnight + 3660);
  auto next = check();
  EXPECT_THAT(next, Not(Contains(HasSubstr("Verarbeite Job"))));
  EXPECT_THAT(next, Not(Contains(HasSubstr("Proxmox"))));
}

// The hypervisor's scheduler may start a job in the minute in which the job
// file switches it off, on this node or on any other; each node's own job
// state tells, at every check.
TEST_F(TakeoverTest, TheHypervisorsOwnStartHoldsAtEveryCheckAndOnEveryNode) {
  struct Case {
    const char* name;
    bool takenOverHere;  // else another node switched the job off
    std::string state;
    std::string why;
  };
  // The hypervisor is starting the job at kMidnight.
  const std::string starting = R"({"state":"starting","time":)" + std::to_string(kMidnight) + "}";
  // A start whose task began one second after the occurrence.
  const std::string started = R"({"state":"started","upid":")" + upidStartingAt(kMidnight + 1) + R"("})";
  const std::string startingWhy =
      "Hinweis: Proxmox startet Job 'nightly' gerade selbst (Zustand 'starting') \u2014 kein zweiter Start "
      "fuer den Termin 2026-12-17 00:00:00";
  const std::string startedWhy =
      "Hinweis: Proxmox hat Job 'nightly' fuer den Termin 2026-12-17 00:00:00 bereits gestartet (2026-12-17 "
      "00:00:01) \u2014 kein zweiter Start (Task " + upidStartingAt(kMidnight + 1) + ")";
  const Case cases[] = {
      {"second check in the takeover minute, the hypervisor starting", true, starting, startingWhy},
      {"second check in the takeover minute, its task started", true, started, startedWhy},
      {"switched off by another node, the hypervisor starting", false, starting, startingWhy},
      {"switched off by another node, its task started", false, started, startedWhy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(hypervisorStateDir);
    std::filesystem::remove_all(stateDir);
    writeJobs(std::string("vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n") +
              (c.takenOverHere ? "" : "\tenabled 0\n"));
    setClock(kMidnight);
    daemon();
    if (c.takenOverHere) {
      EXPECT_THAT(check(), Contains(HasSubstr("Hinweis: Job 'nightly' wurde gerade uebernommen")));
    }
    // The state appears only after the first check, so later checks must read it afresh.
    hypervisorState(c.state);
    // At +30 the occurrence minute is still open, and at +60 it is past. The job must not start at
    // either check.
    setClock(kMidnight + 30);
    auto lines = check();
    EXPECT_THAT(lines, Contains(c.why));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Verarbeite Job"))));
    setClock(kMidnight + 60);
    EXPECT_THAT(check(), Not(Contains(HasSubstr("Verarbeite Job"))));
  }
}

// A backup run of hours: the checks go on at every tick. The fake vzdump
// of the long run ends only once the checks have reached 03:20.
TEST_F(TakeoverTest, OccurrencesFallingDueDuringARunWaitForItOrTheirLockwait) {
  // long at 00:00 and dropped at 00:10 use the default lockwait. first at 00:30 and second at
  // 01:00 allow 600 minutes. Each job backs up one guest.
  writeJobs(
      "vzdump: long\n\tschedule 00:00\n\tvmid 101\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: second\n\tschedule 01:00\n\tvmid 102\n\tlockwait 600\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: first\n\tschedule 00:30\n\tvmid 103\n\tlockwait 600\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: dropped\n\tschedule 00:10\n\tvmid 104\n\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "a", "qemu", "running", 60, "pve1", ""},
                                                       {102, "b", "qemu", "running", 60, "pve1", ""},
                                                       {103, "c", "qemu", "running", 60, "pve1", ""},
                                                       {104, "d", "qemu", "running", 60, "pve1", ""}};
  const std::string go = dir.Path() + "/go";
  const std::string runs = dir.Path() + "/runs";
  // The fake vzdump answers a help call without recording it. Otherwise it appends its first
  // argument, the VMID, to runs, and for 101 it blocks until the go file appears.
  vzdumpPath = dir.WriteProgram("vzdump", "[ \"$1\" = help ] && exit 0; echo \"$1\" >> '" + runs + "'; if [ \"$1\" = 101 ]; then "
                                          "while [ ! -e '" + go + "' ]; do sleep 0.01; done; fi");
  // A 1 ms interval makes the loop check again almost at once, while the hook supplies the passage
  // of time.
  cfg.CheckInterval = std::chrono::milliseconds(1);
  daemon();
  base::Context ctx;
  // 200 minutes after midnight is 03:20. By then dropped has waited 190 minutes, beyond its
  // 180-minute lockwait, while first and second are still within 600.
  const int64_t lastCheck = kMidnight + 200 * 60;  // 03:20
  service->SetAfterCheckHookForTesting([&] {
    // Runs are complete once the file is as long as 101, 103 and 102 with newlines, 12 bytes. Only
    // the length is compared.
    if (base::ReadFile(runs).value_or("").size() == std::string("101\n103\n102\n").size()) {
      ctx.Cancel();
    } else if (clockNow < lastCheck) {
      // Each check advances the fake clock by 10 minutes, stepping past 00:10, 00:30 and 01:00.
      setClock(clockNow + 10 * 60);
    } else if (!std::filesystem::exists(go)) {
      // At 03:20 the blocked run of long is released.
      dir.WriteFile("go", "");
    }
  });
  service->Start(ctx);

  // The runs come in the order long, first, second, and dropped never runs.
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "101\n103\n102\n");
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("2026/12/17 00:30:00 Job 'first' ist faellig gemaess Zeitplan '00:30' (zuletzt: "
                              "0001-01-01 00:00:00)\n"));
  EXPECT_THAT(lines, Contains("2026/12/17 00:30:00 Hinweis: Job 'first': Termin 2026-12-17 00:30:00 wartet auf den "
                              "Backup-Lauf von Job 'long' (gestartet 2026-12-17 00:00:00) \u2014 startet danach, "
                              "verworfen nach lockwait 600 Minuten\n"));
  EXPECT_THAT(lines, Contains("2026/12/17 03:20:00 Fehler: Job 'dropped': Termin 2026-12-17 00:10:00 verworfen "
                              "\u2014 wartete seit 2026-12-17 00:10:00 laenger als lockwait 180 Minuten auf den "
                              "Backup-Lauf von Job 'long' (gestartet 2026-12-17 00:00:00)\n"));
  const auto messages = log.Messages();
  EXPECT_THAT(messages, Not(Contains(HasSubstr("Verarbeite Job 'dropped'"))));
  auto at = [&](const std::string& message) { return std::ranges::find(messages, message) - messages.begin(); };
  // long ends after 3h20m, and first starts only after that, followed by second.
  EXPECT_LT(at("Backup fuer Job 'long' erfolgreich beendet nach 3h20m0s"),
            at("Verarbeite Job 'first' (Storage: , Schedule: 00:30)..."));
  EXPECT_LT(at("Verarbeite Job 'first' (Storage: , Schedule: 00:30)..."),
            at("Verarbeite Job 'second' (Storage: , Schedule: 01:00)..."));

  // Each started occurrence is on record as started when it fell due; the
  // dropped one counts as started too, as the hypervisor's failed task would.
  daemon();
  setClock(kMidnight + 24 * 3600);
  auto nextNight = check();
  EXPECT_THAT(nextNight, Contains("Job 'long' ist faellig gemaess Zeitplan '00:00' (zuletzt: 2026-12-17 00:00:00)"));
  setClock(kMidnight + 24 * 3600 + 30 * 60);
  EXPECT_THAT(check(), Contains("Job 'first' ist faellig gemaess Zeitplan '00:30' (zuletzt: 2026-12-17 00:30:00)"));
}

// A restarted service finds the vzdump that its earlier instance started
// still running: the checks go on meanwhile, and what falls due starts once
// that run has ended.
TEST_F(TakeoverTest, ChecksGoOnWhileAnEarlierInstancesRunEnds) {
  writeJobs("vzdump: half\n\tschedule 00:30\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  const std::string go = dir.Path() + "/go";
  std::filesystem::create_directories(dir.Path() + "/run");
  // The earlier process writes to run/vzdump.log, and its record goes to run/vzdump.pid. The new
  // daemon thus finds a vzdump run that it did not start.
  int fd = ::open((dir.Path() + "/run/vzdump.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // This program ends only once go exists.
  const std::string program = dir.WriteProgram("earlier", "while [ ! -e '" + go + "' ]; do sleep 0.01; done");
  auto earlier = base::StartWithOutputOn({program, {}}, fd);
  ::close(fd);
  ASSERT_TRUE(earlier) << earlier.error().Text();
  auto record = runner::recordOfLiveProcess(earlier->Pid());
  ASSERT_TRUE(record);
  ASSERT_TRUE(runner::writeRunRecord(dir.Path() + "/run/vzdump.pid", *record));
  cfg.CheckInterval = std::chrono::milliseconds(1);
  daemon();
  base::Context ctx;
  const std::string started = "Verarbeite Job 'half' (Storage: , Schedule: 00:30)...";
  // The hook cancels once half has been processed. Before that it steps the clock by 10 minutes up
  // to 00:40, and then it releases the earlier process.
  service->SetAfterCheckHookForTesting([&] {
    if (std::ranges::count(log.Messages(), started) > 0) {
      ctx.Cancel();
    } else if (clockNow < kMidnight + 40 * 60) {
      setClock(clockNow + 10 * 60);
    } else if (!std::filesystem::exists(go)) {
      dir.WriteFile("go", "");
    }
  });
  service->Start(ctx);
  EXPECT_FALSE(earlier->Wait());

  // The notice names 180 minutes, the default lockwait, since half sets none.
  EXPECT_THAT(log.Lines(), Contains("2026/12/17 00:30:00 Hinweis: Job 'half': Termin 2026-12-17 00:30:00 wartet auf "
                                    "den vzdump-Lauf von vor dem Neustart (laeuft seit mindestens 2026-12-17 "
                                    "00:00:00) \u2014 startet danach, verworfen nach lockwait 180 Minuten\n"));
  const auto messages = log.Messages();
  auto at = [&](const std::string& message) { return std::ranges::find(messages, message) - messages.begin(); };
  // The end of the earlier run is seen before half starts, and half starts exactly once.
  EXPECT_LT(at(fmt::format("Hinweis: vzdump (PID {}) eines frueheren Laufs ist beendet", earlier->Pid())),
            at(started));
  EXPECT_EQ(std::ranges::count(messages, started), 1);
}

// A restart: the loop's state lives on in the state directory.
class RestartTest : public TakeoverTest {
 protected:
  // Two jobs at 02:00 that differ only in repeat-missed. They replace TakeoverTest's job file.
  void SetUp() override {
    TakeoverTest::SetUp();
    writeJobs(
        "vzdump: catchup\n\tschedule 02:00\n\trepeat-missed 1\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
        "vzdump: plain\n\tschedule 02:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  }

  // A new process: nothing in memory, everything on disk.
  std::vector<std::string> checkAfterRestartAt(int64_t unixSeconds) {
    // The clock is set first, so the new daemon and its first check both act at this instant.
    setClock(unixSeconds);
    daemon();
    return check();
  }

  static constexpr int64_t kDay = 86400;
  // 02:00 on the first day, 7200 seconds after kMidnight.
  static constexpr int64_t kTwoOClock = kMidnight + 2 * 3600;
};

TEST_F(RestartTest, AMissedOccurrenceRunsOnceForARepeatMissedJobOnly) {
  // Both jobs run at their first 02:00.
  auto first = checkAfterRestartAt(kTwoOClock);
  EXPECT_THAT(first, Contains("Verarbeite Job 'catchup' (Storage: , Schedule: 02:00)..."));
  EXPECT_THAT(first, Contains("Verarbeite Job 'plain' (Storage: , Schedule: 02:00)..."));

  // Down over the next night's 02:00.
  auto restarted = checkAfterRestartAt(kTwoOClock + kDay + 3 * 3600);
  // At 05:00 on the next day, the 02:00 occurrence was missed. catchup runs it once, while plain
  // waits for the following night.
  EXPECT_THAT(restarted, Contains("Hinweis: Job 'catchup' hat den Termin 2026-12-18 02:00:00 verpasst (letzter "
                                  "Start 2026-12-17 02:00:00 durch idlewarden) \u2014 wird wegen repeat-missed "
                                  "einmal nachgeholt"));
  EXPECT_THAT(restarted, Contains("Job 'catchup' ist faellig gemaess Zeitplan '02:00' (zuletzt: 2026-12-17 "
                                  "02:00:00)"));
  EXPECT_THAT(restarted, Contains("Verarbeite Job 'catchup' (Storage: , Schedule: 02:00)..."));
  EXPECT_THAT(restarted, Not(Contains(HasSubstr("Job 'plain'"))));

  // One minute later the catch-up is on record, so nothing runs.
  setClock(kTwoOClock + kDay + 3 * 3600 + 60);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Verarbeite Job"))));
  // And once more after another restart: the catch-up itself is on record.
  EXPECT_THAT(checkAfterRestartAt(kTwoOClock + kDay + 4 * 3600), Not(Contains(HasSubstr("Verarbeite Job"))));
}

TEST_F(RestartTest, TheHypervisorsLastRunCountsForAJobTheServiceNeverStarted) {
  struct Case {
    const char* name;
    std::string state;  // empty: none
    bool catchesUp;
  };
  // 02:00 on the second day.
  const int64_t today = kTwoOClock + kDay;  // 2026-12-18 02:00
  // A start 2 seconds after today's occurrence or an update 10 minutes after it both count as
  // served. Only a last start one day earlier leaves today's occurrence missed. With no state at
  // all, nothing is caught up.
  const Case cases[] = {
      {"ran at today's occurrence", R"({"state":"stopped","upid":")" + upidStartingAt(today + 2) + R"("})", false},
      {"switched off after it", R"({"state":"stopped","updated":)" + std::to_string(today + 600) + "}", false},
      {"last ran yesterday", R"({"state":"stopped","upid":")" + upidStartingAt(today - kDay) + R"("})", true},
      {"nobody knows", "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stateDir);
    std::filesystem::remove_all(hypervisorStateDir);
    if (!c.state.empty()) {
      std::filesystem::create_directories(hypervisorStateDir);
      std::ofstream(hypervisorStateDir + "/vzdump-catchup.json") << c.state;
    }
    // Restarted three hours after today's occurrence, with no record of the loop's own.
    auto lines = checkAfterRestartAt(today + 3 * 3600);
    EXPECT_EQ(std::ranges::count(lines, "Verarbeite Job 'catchup' (Storage: , Schedule: 02:00)..."),
              c.catchesUp ? 1 : 0)
        << c.name;
    if (c.catchesUp) {
      EXPECT_THAT(lines, Contains(HasSubstr("durch Proxmox) \u2014 wird wegen repeat-missed einmal nachgeholt")))
          << c.name;
    }
  }
}

TEST_F(RestartTest, ARecordThatCannotBeReadIsAFreshStartWithANotice) {
  std::filesystem::create_directories(stateDir);
  // A truncated JSON record.
  std::ofstream(stateDir + "/job-catchup.json") << "{\"last_start\":";
  // At 05:00 the 02:00 occurrence is past, but with no readable record it is not caught up,
  // despite repeat-missed.
  auto lines = checkAfterRestartAt(kTwoOClock + 3 * 3600);
  EXPECT_THAT(lines, Contains(HasSubstr("Hinweis: kein gespeicherter Zustand fuer Job 'catchup' (" + stateDir +
                                        "/job-catchup.json: kein gueltiger Zustand)")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Verarbeite Job"))));
  // The next start is on record again.
  setClock(kTwoOClock + kDay);
  EXPECT_THAT(check(), Contains("Verarbeite Job 'catchup' (Storage: , Schedule: 02:00)..."));
  EXPECT_THAT(checkAfterRestartAt(kTwoOClock + kDay + 60),
              Not(Contains(HasSubstr("kein gespeicherter Zustand fuer Job 'catchup'"))));
}

TEST_F(RestartTest, ATakeoverWhoseMinuteNoCheckSawIsLookedAtAfterARestart) {
  // Without enabled 0, the start at kMidnight takes the job over.
  writeJobs("vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
  checkAfterRestartAt(kMidnight);
  // Restarted before the next check: the record still holds the takeover.
  auto lines = checkAfterRestartAt(kMidnight + 120);
  // No hypervisor state file exists, so the occurrence counts as not run and starts late.
  EXPECT_THAT(lines, Contains(HasSubstr("Hinweis: Zustand des Proxmox-Schedulers fuer Job 'nightly' nicht lesbar")));
  EXPECT_THAT(lines, Contains("Verarbeite Job 'nightly' (Storage: , Schedule: daily)..."));
}

// A service killed while its vzdump runs: the fake vzdump copies the state
// directory as it finds it during the run, and the restarted service sees
// that copy.
TEST_F(RestartTest, AnOccurrenceStartedBeforeAKillIsNeverStartedAgain) {
  struct Case {
    const char* name;
    bool repeatMissed;
    int64_t restartAt;
  };
  // One case restarts an hour after a repeat-missed job ran, the other within the occurrence's own
  // minute. The job must not run again in either case.
  const Case cases[] = {
      {"repeat-missed, restarted after the run", true, kTwoOClock + 3600},
      {"restarted within the occurrence's minute", false, kTwoOClock + 40},
  };
  const std::string runs = dir.Path() + "/runs";
  const std::string atKill = dir.Path() + "/state-at-kill";
  // The fake vzdump records its VMID and copies the state directory while it runs. The copy holds
  // whatever was on disk at that moment.
  vzdumpPath = dir.WriteProgram("vzdump", "[ \"$1\" = help ] && exit 0; echo \"$1\" >> '" + runs + "'; cp -R '" + stateDir + "' '" + atKill + "'");
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "vm101", "qemu", "running", 60, "pve1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir);
    std::filesystem::remove_all(atKill);
    std::filesystem::remove(runs);
    writeJobs(std::string("vzdump: nightly\n\tschedule 02:00\n\tvmid 101\n") +
              (c.repeatMissed ? "\trepeat-missed 1\n" : "") + "\tcomment #idle-warden\n\tenabled 0\n");
    // Last night's start is on record.
    std::filesystem::create_directories(stateDir);
    // A last start one day earlier makes the 02:00 occurrence due.
    std::ofstream(stateDir + "/job-nightly.json") << R"({"last_start":)" << kTwoOClock - kDay << "}";
    EXPECT_THAT(checkAfterRestartAt(kTwoOClock), Contains("Verarbeite Job 'nightly' (Storage: , Schedule: 02:00)..."));
    std::filesystem::remove_all(stateDir);
    // The state seen during the run replaces the final state, standing for a service killed
    // mid-run.
    std::filesystem::rename(atKill, stateDir);

    EXPECT_THAT(checkAfterRestartAt(c.restartAt), Not(Contains(HasSubstr("Verarbeite Job"))));
    // runs holds a single 101, so vzdump ran only in the first start.
    EXPECT_EQ(base::ReadFile(runs).value_or(""), "101\n");
  }
}

// A stop during the first of two jobs due together: the second runs once,
// late, after the restart, though it has no repeat-missed.
TEST_F(RestartTest, WhatAStopLeftQueuedRunsOnceLateAfterTheRestart) {
  writeJobs(
      "vzdump: a\n\tschedule 02:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: b\n\tschedule 02:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  // Guarded because this callback may fire outside check(), where running is null.
  client.onCall = [this](const std::string&) {
    if (running != nullptr) running->Cancel();
  };
  auto stopped = checkAfterRestartAt(kTwoOClock);
  EXPECT_THAT(stopped, Contains("Verarbeite Job 'a' (Storage: , Schedule: 02:00)..."));
  EXPECT_THAT(stopped, Contains("Warnung: Stopp angefordert \u2014 Job 'b': Termin 2026-12-17 02:00:00 wird nicht "
                                "mehr gestartet und bleibt fuer den naechsten Start vorgemerkt"));
  client.onCall = nullptr;

  // Five hours later a new daemon starts b once, late, from what the stop left queued. a is done
  // and is not mentioned.
  auto restarted = checkAfterRestartAt(kTwoOClock + 5 * 3600);
  EXPECT_THAT(restarted, Contains("Warnung: Job 'b': Termin 2026-12-17 02:00:00 (faellig seit 2026-12-17 02:00:00) "
                                  "wurde vor dem letzten Stopp nicht mehr gestartet \u2014 startet jetzt einmal "
                                  "verspaetet"));
  EXPECT_THAT(restarted, Contains("Verarbeite Job 'b' (Storage: , Schedule: 02:00)..."));
  EXPECT_THAT(restarted, Not(Contains(HasSubstr("Job 'a'"))));

  setClock(kTwoOClock + 5 * 3600 + 60);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Verarbeite Job"))));
  // After one more restart the late start of b is on record, so it does not repeat.
  EXPECT_THAT(checkAfterRestartAt(kTwoOClock + 5 * 3600 + 120), Not(Contains(HasSubstr("Verarbeite Job"))));
}

// The clock was set back: the saved start lies ahead.
TEST_F(RestartTest, ALastStartInTheFutureCountsAsNowWithOneWarning) {
  writeJobs("vzdump: nightly\n\tschedule *-*-* 02:00\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  std::filesystem::create_directories(stateDir);
  // The saved start lies two days after kTwoOClock, while the restart happens at 01:00 on the
  // first day.
  std::ofstream(stateDir + "/job-nightly.json") << R"({"last_start":)" << kTwoOClock + 2 * kDay << "}";
  auto first = checkAfterRestartAt(kTwoOClock - 3600);
  EXPECT_THAT(first, Contains("Warnung: letzter Start von Job 'nightly' (2026-12-19 02:00:00) liegt in der Zukunft "
                              "\u2014 die Uhr wurde zurueckgestellt; er gilt als jetzt (2026-12-17 01:00:00)"));
  // At 02:00 the job is due with 01:00 as its last start, the instant that start was taken to be.
  // The warning does not repeat.
  setClock(kTwoOClock);
  auto due = check();
  EXPECT_THAT(due, Contains("Job 'nightly' ist faellig gemaess Zeitplan '*-*-* 02:00' (zuletzt: 2026-12-17 "
                            "01:00:00)"));
  EXPECT_THAT(due, Not(Contains(HasSubstr("in der Zukunft"))));
  // A restart a day later finds no future start, because the 02:00 start replaced the record.
  EXPECT_THAT(checkAfterRestartAt(kTwoOClock + kDay), Not(Contains(HasSubstr("in der Zukunft"))));
}

TEST_F(DaemonTest, SinglePassFailsWhenJobsCannotBeLoaded) {
  // No jobs file: unlike the loop, which logs and goes on, RunOnce returns an error.
  auto result = daemon().RunOnce(base::Context());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(),
              HasSubstr("konnte gemanagte Jobs nicht laden: konnte jobs-datei nicht lesen"));
}

TEST_F(DaemonTest, SinglePassWithoutManagedJobs) {
  // A section without the tag is no managed job.
  writeJobs("vzdump: other\n\tcomment nothing to see\n");
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), ElementsAre("Starte einmaligen Durchlauf auf Node 'pve1'...",
                                          "Keine Jobs mit Tag '#idle-warden' gefunden."));
}

TEST_F(DaemonTest, SinglePassStopsBeforeTheNextJobOnceCancelled) {
  writeJobs("vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  base::Context ctx;
  // Cancelled up front: the jobs are loaded and counted, and then RunOnce stops before processing
  // a, returning a cancel error.
  ctx.Cancel();
  auto result = daemon().RunOnce(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  EXPECT_TRUE(result.error().IsCanceled());
  EXPECT_THAT(log.Messages(), ElementsAre("Starte einmaligen Durchlauf auf Node 'pve1'...",
                                          "1 Job(s) mit Tag '#idle-warden' gefunden."));
}

TEST_F(DaemonTest, SinglePassCancelledDuringAJobFinishesItAndStopsBeforeTheNext) {
  writeJobs(
      "vzdump: a\n\tstorage sa\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: b\n\tstorage sb\n\tvmid 202\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "vm101", "qemu", "stopped", 0, "pve1", ""},
                                                       {202, "vm202", "qemu", "stopped", 0, "pve1", ""}};
  base::Context ctx;
  // The first client call cancels. Job a's cluster and storage queries still run, and b's never
  // do.
  client.onCall = [&ctx](const std::string&) { ctx.Cancel(); };
  auto result = daemon().RunOnce(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  EXPECT_TRUE(result.error().IsCanceled());
  // The stop request came with job a's first query; job a still runs to its end.
  EXPECT_THAT(log.Messages(),
              ElementsAre("Starte einmaligen Durchlauf auf Node 'pve1'...",
                          "2 Job(s) mit Tag '#idle-warden' gefunden.",
                          "Verarbeite Job 'a' (Storage: sa, Schedule: daily)...",
                          "[BACKUP] VMID 101: Kein vorheriges Backup vorhanden (Erst-Backup "
                          "erforderlich)",
                          "Job 'a': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: "
                          "[101]).",
                          "[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 101 --storage sa --job-id a",
                          "Job 'a': 1 Gast-Systeme wuerden gesichert, 0 uebersprungen (0 B nicht "
                          "erneut geschrieben, 0s Sicherungszeit)"));
  EXPECT_THAT(client.calls, ElementsAre("cluster", "storage pve1 sa"));
}

TEST(DetectNodeName, PrefersTheNodeNameFile) {
  base::TempDir dir;
  const std::string file = dir.Path() + "/nodename";
  // A zeroed buffer and a size one short keep the host name null-terminated even when it is cut.
  char hostName[256] = {};
  gethostname(hostName, sizeof hostName - 1);
  const std::string host = NodeNameOfHost(hostName);
  struct Case {
    const char* content;
    std::string want;
  };
  // Surrounding spaces, tabs, CR and LF are trimmed. An empty or blank file falls back to the host
  // name.
  for (const Case& c : {Case{"pve1\n", "pve1"}, Case{" \tpve2 \r\n", "pve2"}, Case{"", host},
                        Case{" \n", host}}) {
    dir.WriteFile("nodename", c.content);
    EXPECT_EQ(detectNodeName(file), c.want) << c.content;
  }
  // An absent file also falls back to the host name.
  std::filesystem::remove(file);
  EXPECT_EQ(detectNodeName(file), host);
}

// A fully qualified host name is not the node's name: the node directory,
// the job's node and the other nodes' view all use the part before the dot.
TEST(DetectNodeName, TheHostNameUpToItsFirstDot) {
  struct Case {
    std::string_view host;
    std::string want;
  };
  // The part before the first dot is used. An empty host, or one starting with a dot, has no such
  // part and yields localhost.
  for (const Case& c : {Case{"pve1.example.com", "pve1"}, Case{"pve1", "pve1"}, Case{"pve-2.a.b", "pve-2"},
                        Case{"", "localhost"}, Case{".example.com", "localhost"}}) {
    EXPECT_EQ(NodeNameOfHost(c.host), c.want) << c.host;
  }
}

}  // namespace
}  // namespace idlewarden::daemon
