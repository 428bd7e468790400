/*
 * Tests for the daemon's single pass over tagged vzdump jobs. They check which guests a job covers
 * on this node, which guests are backed up or skipped, the vzdump command built, the summaries and
 * notifications, and which cluster queries are made. Each test writes a job file through the
 * fixture and fills the fixture's client with the guest listing, storage contents, task histories,
 * logs and backup configurations. It then calls RunOnce and compares the logged German messages
 * and the ordered list of client calls. Helpers build guests and backups, write vzdump scripts and
 * read back the notifications that were handed over as JSON.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/daemon/daemon_fixture.hpp"

namespace idlewarden::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 2024-05-01T03:00:00Z
constexpr int64_t kBackupTime = 1714532400;

// Builds a qemu guest named "vm<vmid>" with an uptime of 90 seconds, which the logs show as
// "1m30s". It defaults to node pve1, so a guest is local unless another node is given.
pve::GuestStatus guest(int64_t vmid, const std::string& status, const std::string& node = "pve1") {
  return {vmid, "vm" + std::to_string(vmid), "qemu", status, 90, node, ""};
}

// Builds a file backup of one guest, dated kBackupTime, with a size of 1536 MiB. Skip totals
// therefore grow in steps of 1.5 GiB.
pve::BackupItem backup(int64_t vmid) {
  pve::BackupItem item;
  // The volume ID has the vzdump file form. The backup-server test shows that a different form
  // changes how a skip is counted.
  item.VolID = "local:backup/vzdump-qemu-" + std::to_string(vmid) + "-2024_05_01-05_00_00.vma.zst";
  item.VMID = vmid;
  item.CTime = kBackupTime;
  item.Size = 1536LL * 1024 * 1024;
  return item;
}

// Marks one job with the '#idle-warden' tag that the daemon searches for, covering guests 101 to
// 103 on storage local in snapshot mode. Both its mode and its storage show up in the dry-run
// command.
const char* kOneJob =
    "vzdump: nightly\n"
    "\tschedule daily\n"
    "\tstorage local\n"
    "\tvmid 101,102,103\n"
    "\tmode snapshot\n"
    "\tcomment #idle-warden\n"
    "\tenabled 0\n";

// 101 is running, so it is backed up. 102 was stopped and backed up while stopped, so it is
// skipped. 103 has no backup, so it needs a first one. Only 101 and 103 reach vzdump, and the skip
// saves 1.5 GiB and 40 s.
TEST_F(DaemonTest, BacksUpOnlyTheGuestsThatNeedIt) {
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "running"), guest(102, "stopped"),
                                     guest(103, "stopped")};
  client.storages["local"] = std::vector{backup(101), backup(102)};
  // Records 102's backup as taken while stopped. The expected message shows the configuration
  // unchanged since 40 s after kBackupTime, and the same 40 s is counted as saved time.
  backedUpWhileStopped({102}, kBackupTime);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());

  EXPECT_THAT(log.Messages(),
              ElementsAre("Starte einmaligen Durchlauf auf Node 'pve1'...",
                          "1 Job(s) mit Tag '#idle-warden' gefunden.",
                          "Verarbeite Job 'nightly' (Storage: local, Schedule: daily)...",
                          "[BACKUP] VMID 101: Gast laeuft aktuell (Uptime: 1m30s)",
                          "[SKIP]   VMID 102: Gast ist gestoppt und war seit dem letzten Backup "
                          "(2024-05-01T03:00:00Z) inaktiv (gestoppt gesichert laut vzdump-Log auf "
                          "Node 'pve1'; keine Aktivitaet in der Task-Historie von 1 Node(s); "
                          "Konfiguration unveraendert seit 2024-05-01T03:00:40Z)",
                          "[BACKUP] VMID 103: Kein vorheriges Backup vorhanden (Erst-Backup "
                          "erforderlich)",
                          "Job 'nightly': Fuehre Backup fuer 2 von 3 Gast-Systemen aus (aktive "
                          "VMIDs: [101 103]).",
                          "[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 101,103 --storage local "
                          "--mode snapshot --job-id nightly",
                          "Job 'nightly': 2 Gast-Systeme wuerden gesichert, 1 uebersprungen (1.5 GiB "
                          "nicht erneut geschrieben, 40s Sicherungszeit)",
                          "Summe: 1 Job(s), 2 Gast-Systeme wuerden gesichert, 1 uebersprungen (1.5 GiB "
                          "nicht erneut geschrieben, 40s Sicherungszeit)",
                          "Einmaliger Durchlauf abgeschlossen."));
  // Guests are placed by the one cluster listing, the storage is listed
  // once, and only the stopped guest needs the nodes, their histories and
  // the log of the run that made its backup.
  EXPECT_THAT(client.calls,
              ElementsAre("cluster", "storage pve1 local", "nodes", "tasks pve1",
                          "log pve1 UPID:pve1:00001234:00005678:1714532400:vzdump::root@pam:"));
}

// The job names 105 twice, but 105 appears on no node. It must be warned about exactly once and
// left out of both the count and the command.
TEST_F(DaemonTest, ListedGuestOnNoNodeIsNamedOnceAndLeftOut) {
  writeJobs("vzdump: j\n\tvmid 101,105,105\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector{guest(101, "running")};
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  // The check needs at least six messages so that indexes 3 to 5 exist: three opening lines, one
  // warning, one decision and the summary.
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[3],
            "Warnung: Job 'j': VMID 105 gibt es auf keinem Node des Clusters \u2014 wird nicht "
            "gesichert");
  EXPECT_EQ(messages[4], "[BACKUP] VMID 101: Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
  EXPECT_EQ(messages[5],
            "Job 'j': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: [101]).");
}

// Without the listing the service cannot tell which guests the job has on
// this node, but the hypervisor would have backed them up: vzdump gets the
// job's own selection and picks this node's guests itself.
TEST_F(DaemonTest, WithoutTheGuestListingVzdumpGetsTheJobsOwnSelection) {
  // Each case pairs a job's selection lines with the command that vzdump must get when the guest
  // listing fails.
  struct Case {
    const char* lines;
    const char* wantCommand;
  };
  // The cases show that duplicates collapse (101,101 becomes 101) and that an exclude on its own
  // implies --all 1. A pool selection drops its exclude, and with no mode line no --mode is
  // passed.
  const Case cases[] = {
      {"\tvmid 101,101\n", "/usr/bin/vzdump 101 --storage s --job-id j"},
      {"\tall 1\n\texclude 102,103\n", "/usr/bin/vzdump --all 1 --exclude 102,103 --storage s --job-id j"},
      {"\texclude 102\n", "/usr/bin/vzdump --all 1 --exclude 102 --storage s --job-id j"},
      {"\tall 1\n", "/usr/bin/vzdump --all 1 --storage s --job-id j"},
      {"\tpool lab\n\texclude 101\n", "/usr/bin/vzdump --pool lab --storage s --job-id j"},
  };
  for (const auto& c : cases) {
    writeJobs(std::string("vzdump: j\n\tstorage s\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n") + c.lines);
    // A failing listing. From here on, only the job's own selection can be handed on.
    client.clusterGuests = std::unexpected(base::Error("pvesh kaputt"));
    // Clears the calls from the earlier case so that only this pass's single "cluster" call is
    // counted.
    client.calls.clear();
    // The log keeps growing across cases, so only the messages after this index belong to the
    // current case.
    size_t before = log.Messages().size();
    ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
    const std::vector<std::string> all = log.Messages();
    const std::vector<std::string> messages(all.begin() + static_cast<long>(before), all.end());
    EXPECT_THAT(messages, Contains("Warnung: Job 'j': konnte Cluster-Gaeste nicht auflisten: pvesh kaputt "
                                   "\u2014 vzdump erhaelt die Auswahl des Jobs und sichert jeden "
                                   "ausgewaehlten Gast dieses Nodes"))
        << c.lines;
    EXPECT_THAT(messages, Contains(std::string("[dry-run] Wuerde ausfuehren: ") + c.wantCommand)) << c.lines;
    // The failed listing must be reported as a warning, never as an error.
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Fehler")))) << c.lines;
    EXPECT_THAT(client.calls, ElementsAre("cluster")) << c.lines;
  }
}

// No listing is set here, so the client answers with an empty but valid one. That means no guest
// is local, and no command is built at all.
TEST_F(DaemonTest, AValidButEmptyListingStillMeansNoGuests) {
  writeJobs("vzdump: j\n\tall 1\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Contains("Job 'j': Keine zustaendigen Gaeste auf Node 'pve1'."));
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Wuerde ausfuehren"))));
}

// Three jobs cover the same guest on the same storage, so cached answers can be reused between
// them.
TEST_F(DaemonTest, AnswersAreSharedByTheJobsOfAPassUntilABackupRuns) {
  writeJobs(
      "vzdump: a\n\tstorage local\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: b\n\tstorage local\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: c\n\tstorage local\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector{guest(101, "running")};
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  // A dry run changes nothing, so the three jobs share one of each answer.
  EXPECT_THAT(client.calls, ElementsAre("cluster", "storage pve1 local"));

  client.calls.clear();
  // A script that exits 0 lets the real run succeed. The cache must then be dropped after each
  // job, so every job queries again.
  vzdumpPath = dir.WriteProgram("vzdump", "exit 0");
  cfg.DryRun = false;
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  // Each real run changes backups and tasks: the next job asks again.
  EXPECT_THAT(client.calls, ElementsAre("cluster", "storage pve1 local", "cluster",
                                        "storage pve1 local", "cluster", "storage pve1 local"));
}

// All three guests were backed up while stopped, so no vzdump runs for this job. The saved totals
// are 3 × 1.5 GiB = 4.5 GiB and 3 × 40 s = 2m0s.
TEST_F(DaemonTest, AllIdleSkipsTheWholeJob) {
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "stopped"), guest(102, "stopped"),
                                     guest(103, "stopped")};
  client.storages["local"] = std::vector{backup(101), backup(102), backup(103)};
  backedUpWhileStopped({101, 102, 103}, kBackupTime);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  // Eleven messages in all: the skip lines, the whole-job skip, the totals, the dry-run
  // notification, and the closing line at index 10.
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages[6],
            "Job 'nightly': Alle 3 Gast-Systeme waren inaktiv \u2014 Backup komplett "
            "uebersprungen.");
  // Each skipped guest's newest backup took 40 s by its block in the log.
  EXPECT_EQ(messages[7],
            "Job 'nightly': 0 Gast-Systeme wuerden gesichert, 3 uebersprungen (4.5 GiB nicht erneut "
            "geschrieben, 2m0s Sicherungszeit)");
  EXPECT_THAT(messages[8], ::testing::StartsWith("[dry-run] Wuerde Benachrichtigung fuer Job 'nightly' senden"));
  EXPECT_EQ(messages[10], "Einmaliger Durchlauf abgeschlossen.");
}

// Without the storage listing no skip can be proven. All three stopped guests are backed up,
// preceded by one warning.
TEST_F(DaemonTest, FailedStorageListingBacksUpEveryGuest) {
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "stopped"), guest(102, "stopped"),
                                     guest(103, "stopped")};
  client.storages["local"] = std::unexpected(base::Error("pvesh kaputt"));
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[3],
            "Warnung: Storage-Backups fuer 'local' konnten nicht abgefragt werden (pvesh kaputt). "
            "Fallback auf Einzelsicherungen.");
  // Messages 4 to 6 each begin with a backup decision for one of the VMIDs 101 to 103.
  for (int i = 4; i < 7; i++) EXPECT_THAT(messages[i], ::testing::StartsWith("[BACKUP] VMID 10"));
  EXPECT_EQ(messages[7],
            "Job 'nightly': Fuehre Backup fuer 3 von 3 Gast-Systemen aus (aktive VMIDs: [101 102 "
            "103]).");
}

// A job with no vmid, all, pool or exclude line is passed over before any client call, including
// the cluster listing.
TEST_F(DaemonTest, JobWithoutGuestsQueriesNothingMore) {
  // The hypervisor refuses a job that selects nothing; it is never run.
  writeJobs("vzdump: empty\n\tstorage local\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Verarbeite Job 'empty'"))));
  EXPECT_THAT(client.calls, IsEmpty());
}

// Each listed ID must be in the range 100 to 999999999. Here 99 and 1000000000 fall outside it,
// and the second 101 is a duplicate, so the command gets 101,102.
TEST_F(DaemonTest, EachValidVMIDGoesToVzdumpOnceAndTheOthersAreNamed) {
  writeJobs("vzdump: j\n\tall 1\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  // A listing caught in the middle of a change may name a guest twice; a
  // broken one may carry IDs that vzdump must never see.
  client.clusterGuests = std::vector{guest(101, "running"), guest(99, "running"), guest(101, "running"),
                                     guest(1'000'000'000, "running"), guest(102, "running")};
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  EXPECT_THAT(messages, Contains("Warnung: Job 'j': VMID 99 ist keine gueltige Gast-ID (100 bis "
                                 "999999999) \u2014 wird nicht an vzdump uebergeben"));
  EXPECT_THAT(messages, Contains(HasSubstr("VMID 1000000000 ist keine gueltige Gast-ID")));
  // Even though the listing names 101 twice, it gets exactly one decision line.
  EXPECT_EQ(std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("[BACKUP] VMID 101:"); }),
            1);
  EXPECT_THAT(messages, Contains("[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 101,102 --job-id j"));

  // A vmid list in kAll mode is taken without a listing, and the repeated 101 still reaches vzdump
  // only once.
  writeJobs("vzdump: twice\n\tvmid 101,101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  cfg.ClusterMode = config::kAll;
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Contains("[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 101 --job-id twice"));
}

// One case of how a job's selection and the cluster mode resolve to guests. It holds the first
// "Job 'j'" line expected and the client calls made before the first storage query.
struct ResolveCase {
  const char* name;
  const char* jobLines;
  config::ClusterMode mode;
  const char* wantSummary;  // the line after the decisions
  std::vector<std::string> wantCalls;
};

// Lets gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveTest : public DaemonTest, public ::testing::WithParamInterface<ResolveCase> {};

// The listing holds 100 and 102 on pve1, 101 on pve2, 103 with no node and 104 on "PVE1". Since
// 103 and 104 never count as local, node names must match exactly, case included.
TEST_P(ResolveTest, TakesTheGuestsTheJobCoversOnThisNode) {
  const ResolveCase& c = GetParam();
  writeJobs(std::string("vzdump: j\n\tstorage s\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n") +
            c.jobLines);
  cfg.ClusterMode = c.mode;
  // Pools are lab for 100 and 101 and lab-2 for 102. A pool match is exact, so pool lab never
  // takes 102.
  client.clusterGuests = std::vector{guest(100, "stopped"), guest(101, "stopped", "pve2"),
                                     guest(102, "stopped"), guest(103, "stopped", ""),
                                     guest(104, "stopped", "PVE1")};
  (*client.clusterGuests)[0].Pool = "lab";
  (*client.clusterGuests)[1].Pool = "lab";
  (*client.clusterGuests)[2].Pool = "lab-2";
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  std::string summary;
  for (const auto& m : log.Messages()) {
    // Keeps only the first line starting with "Job 'j'". That skips warnings, which start with
    // "Warnung".
    if (m.starts_with("Job 'j'") && summary.empty()) summary = m;
  }
  EXPECT_EQ(summary, c.wantSummary);
  std::vector<std::string> resolveCalls;
  for (const auto& call : client.calls) {
    // Calls up to the first storage query belong to resolving the job's guests.
    if (call.starts_with("storage")) break;
    resolveCalls.push_back(call);
  }
  EXPECT_EQ(resolveCalls, c.wantCalls);
}

// In ListLocal the exclude is ignored because of the vmid list, 101 is dropped as remote and 105
// as unlisted, giving [100 102]. AllExcluded shows that an exclude separated by spaces removes
// both IDs. PoolEverywhere lets the pool win over all 1. ListEverywhere keeps the job's order [105
// 101] and makes no call at all.
INSTANTIATE_TEST_SUITE_P(
    Modes, ResolveTest,
    ::testing::Values(
        ResolveCase{"AllLocal", "\tall 1\n\texclude 102\n", config::kLocalOnly,
                    "Job 'j': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: [100]).",
                    {"cluster"}},
        ResolveCase{"AllEverywhere", "\tall 1\n\texclude 102,999\n", config::kAll,
                    "Job 'j': Fuehre Backup fuer 4 von 4 Gast-Systemen aus (aktive VMIDs: [100 "
                    "101 103 104]).",
                    {"cluster"}},
        ResolveCase{"AllExcluded", "\tall 1\n\texclude 100 102\n", config::kLocalOnly,
                    "Job 'j': Keine zustaendigen Gaeste auf Node 'pve1'.", {"cluster"}},
        ResolveCase{"ListLocal", "\tvmid 100,101,102,105\n\texclude 100\n", config::kLocalOnly,
                    "Job 'j': Fuehre Backup fuer 2 von 2 Gast-Systemen aus (aktive VMIDs: [100 "
                    "102]).",
                    {"cluster"}},
        ResolveCase{"ExcludeAloneMeansAllOthers", "\texclude 102\n", config::kLocalOnly,
                    "Job 'j': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: [100]).",
                    {"cluster"}},
        ResolveCase{"PoolLocal", "\tpool lab\n\texclude 100\n", config::kLocalOnly,
                    "Job 'j': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: [100]).",
                    {"cluster"}},
        ResolveCase{"PoolEverywhere", "\tpool lab\n\tall 1\n", config::kAll,
                    "Job 'j': Fuehre Backup fuer 2 von 2 Gast-Systemen aus (aktive VMIDs: [100 "
                    "101]).",
                    {"cluster"}},
        ResolveCase{"ListBeforeAll", "\tall 0\n\tvmid 102\n", config::kLocalOnly,
                    "Job 'j': Fuehre Backup fuer 1 von 1 Gast-Systemen aus (aktive VMIDs: [102]).",
                    {"cluster"}},
        ResolveCase{"ListEverywhere", "\tvmid 105,101\n", config::kAll,
                    "Job 'j': Fuehre Backup fuer 2 von 2 Gast-Systemen aus (aktive VMIDs: [105 "
                    "101]).",
                    {}}),
    [](const auto& info) { return info.param.name; });

// The first job's vzdump exits 2. That is logged as an error for 'broken', and the pass still
// processes 'fine' and finishes.
TEST_F(DaemonTest, FailingJobIsLoggedAndThePassGoesOn) {
  writeJobs(
      "vzdump: broken\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: fine\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  vzdumpPath = dir.WriteProgram("vzdump", "exit 2");
  cfg.DryRun = false;
  cfg.ClusterMode = config::kAll;
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  EXPECT_THAT(messages, Contains("Fehler bei Verarbeitung von Job 'broken': vzdump fuer Job 'broken' "
                                 "fehlgeschlagen (exit status 2) nach 0s"));
  // 'fine' selects all, but the fixture's empty listing leaves no guests on pve1.
  EXPECT_THAT(messages, Contains("Job 'fine': Keine zustaendigen Gaeste auf Node 'pve1'."));
  EXPECT_EQ(messages.back(), "Einmaliger Durchlauf abgeschlossen.");
}

// A stand-in vzdump of pve-manager 8.2.5 or later, which lists --job-id in
// its usage, running `body`.
std::string vzdumpRunning(const base::TempDir& dir, const std::string& body) {
  // Answers a `help` call with a usage line that lists --job-id, and otherwise runs `body`. This
  // lets the run pass --job-id.
  return dir.WriteProgram("vzdump", "if [ \"$1\" = help ]; then echo '       --job-id <string>'; exit 0; fi\n" + body);
}

// The notifications handed to the stand-in perl, one JSON document each.
std::vector<nlohmann::json> sentToTheSystem(const base::TempDir& dir) {
  std::vector<nlohmann::json> docs;
  // A missing file reads as empty, which yields no documents.
  const std::string input = base::ReadFile(dir.Path() + "/perl.input").value_or("");
  // Documents are separated by "\n--\n". Each step parses the text before the next separator and
  // then jumps past its 4 characters. Text after the last separator is never parsed.
  for (size_t at = 0, end; (end = input.find("\n--\n", at)) != std::string::npos; at = end + 4) {
    docs.push_back(nlohmann::json::parse(input.substr(at, end - at)));
  }
  return docs;
}

// vzdump prints that its backup job started and then fails with 2. Its output is logged line by
// line with a "[vzdump]" prefix, and the failure is reported just as the runner gave it.
TEST_F(DaemonTest, RunnerFailureIsReportedUnchanged) {
  writeJobs("vzdump: real\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  vzdumpPath = vzdumpRunning(dir, "echo 'INFO: starting new backup job: vzdump 101'; echo kaputt; exit 2");
  cfg.DryRun = false;
  cfg.ClusterMode = config::kAll;
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto messages = log.Messages();
  // Twelve messages; the start line at index 5 shows the exact command, built with the script's
  // path.
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[5], "Starte Backup fuer Job 'real' (VMIDs: [101]): " + vzdumpPath + " 101 --job-id real");
  EXPECT_EQ(messages[6], "[vzdump] INFO: starting new backup job: vzdump 101");
  EXPECT_EQ(messages[7], "[vzdump] kaputt");
  // A failed run backed nothing up.
  EXPECT_EQ(messages[8],
            "Job 'real': 0 Gast-Systeme gesichert, 0 uebersprungen (0 B nicht erneut geschrieben, 0s "
            "Sicherungszeit)");
  EXPECT_EQ(messages[9],
            "Fehler bei Verarbeitung von Job 'real': vzdump fuer Job 'real' fehlgeschlagen (exit "
            "status 2) nach 0s");
  // vzdump's task began, so its own notification tells of the run.
  EXPECT_THAT(sentToTheSystem(dir), IsEmpty());
}

// A vzdump that ended before its task began its backup job sent no
// notification: the job sends its error, with what vzdump said; the job's
// failure is logged as before. One whose task began (a lock timeout
// included) sent its own.
TEST_F(DaemonTest, AVzdumpThatEndedBeforeItsTaskBeganIsReportedByTheJob) {
  // Each case gives a script body, the exit cause that is expected, and the output that the job's
  // own error notification must quote.
  struct Case {
    const char* name;
    const char* body;
    const char* cause;
    const char* said;  // in our notification; nullptr: none sent
  };
  // The unknown-storage case writes to stderr, so the quoted output must include stderr as well.
  const Case cases[] = {
      {"unknown storage", "echo \"vzdump: storage 'local' does not exist\" >&2; exit 2", "exit status 2",
       "vzdump: storage 'local' does not exist"},
      {"refused option", "echo 'Unknown option: fleecing'; echo '400 unable to parse option'; exit 255",
       "exit status 255", "Unknown option: fleecing\n400 unable to parse option"},
      {"lock timeout", "echo 'INFO: trying to get global lock - waiting...'; "
                       "echo \"ERROR: can't acquire lock '/var/run/vzdump.lock' - got timeout\"; exit 255",
       "exit status 255", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file makes sentToTheSystem see only this case's notifications.
    std::filesystem::remove(dir.Path() + "/perl.input");
    writeJobs("vzdump: real\n\tstorage local\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
    client.clusterGuests = std::vector{guest(101, "running")};
    vzdumpPath = vzdumpRunning(dir, c.body);
    cfg.DryRun = false;
    ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
    EXPECT_THAT(log.Messages(), Contains(std::string("Fehler bei Verarbeitung von Job 'real': vzdump fuer Job "
                                                     "'real' fehlgeschlagen (") +
                                         c.cause + ") nach 0s"));
    const auto sent = sentToTheSystem(dir);
    if (c.said == nullptr) {
      EXPECT_THAT(sent, IsEmpty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["severity"], "error");
    EXPECT_EQ(sent[0]["fields"]["job-id"], "real");
    // The logs field must hold the failure followed by each line vzdump printed, joined by
    // newlines.
    EXPECT_THAT(std::string(sent[0]["data"]["logs"]),
                HasSubstr(std::string("ist fehlgeschlagen, bevor vzdump laufen konnte:\nvzdump fuer Job 'real' "
                                      "fehlgeschlagen (") +
                          c.cause + ") nach 0s\n" + c.said + "\n"));
  }
}

// The hypervisor runs a job of every guest on each node, also where it has
// none of its guests, and that run notifies; a job of a list or a pool
// makes no run there.
TEST_F(DaemonTest, AJobOfEveryGuestNotifiesWhereItHasNoGuest) {
  struct Case {
    const char* selection;
    bool notifies;
  };
  const Case cases[] = {
      {"\tall 1\n", true},
      {"\texclude 100\n", true},
      {"\tall 1\n\texclude 200\n", true},
      {"\tvmid 200\n", false},
      {"\tpool lab\n", false},
  };
  // Guest 200 lives on pve2 in pool lab, so no selection has a guest on pve1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    std::filesystem::remove(dir.Path() + "/perl.input");
    writeJobs(std::string("vzdump: j\n\tstorage local\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n") +
              c.selection);
    client.clusterGuests = std::vector{guest(200, "running", "pve2")};
    (*client.clusterGuests)[0].Pool = "lab";
    // The script leaves a marker file if it is run. Its absence proves vzdump was never started.
    vzdumpPath = vzdumpRunning(dir, "touch \"$0.ran\"");
    cfg.DryRun = false;
    ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
    // No selection here covers a local guest, so vzdump is never started.
    EXPECT_FALSE(std::filesystem::exists(vzdumpPath + ".ran"));
    EXPECT_THAT(log.Messages(), Contains("Job 'j': Keine zustaendigen Gaeste auf Node 'pve1'."));
    const auto sent = sentToTheSystem(dir);
    // Selections by vmid list or by pool send nothing. The others must send exactly one info
    // notification.
    if (!c.notifies) {
      EXPECT_THAT(sent, IsEmpty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["severity"], "info");
    EXPECT_EQ(sent[0]["fields"]["job-id"], "j");
    EXPECT_THAT(std::string(sent[0]["data"]["logs"]),
                ::testing::MatchesRegex("Job 'j' auf Node 'pve1' \\([-0-9: ]+\\): kein vzdump-Lauf, der Job hat "
                                        "keinen Gast auf diesem Node.\n"));
  }
}

// The clock is fixed at 1800 s after kBackupTime, and max_skip_age is 1 h. Backup 101 is verified
// and 30 min old, so it is skipped. 102 failed verification, and 103 is 2 h 30 min old, so both
// are backed up.
TEST_F(DaemonTest, ASkipNeedsAVerifiedAndRecentEnoughBackup) {
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "stopped"), guest(102, "stopped"),
                                     guest(103, "stopped")};
  pve::BackupItem verified = backup(101);
  verified.Verification = "ok";
  pve::BackupItem failed = backup(102);
  failed.Verification = "failed";
  pve::BackupItem old = backup(103);
  old.CTime = kBackupTime - 7200;
  client.storages["local"] = std::vector{verified, failed, old};
  backedUpWhileStopped({101, 102, 103}, kBackupTime);
  cfg.MaxSkipAge = std::chrono::hours(1);
  // The destructor resets the test clock even when an ASSERT returns early, so later tests see the
  // real time.
  struct RestoreClock {
    ~RestoreClock() { base::SetClockForTesting(nullptr); }
  } restore;
  base::SetClockForTesting([] {
    return base::Instant::FromClock(kBackupTime + 1800, 0, base::Zone::Local, base::MonoTime{});
  });
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());

  auto messages = log.Messages();
  ASSERT_GE(messages.size(), 7u);
  EXPECT_THAT(messages[3], ::testing::StartsWith("[SKIP]   VMID 101: "));
  EXPECT_EQ(messages[4],
            "[BACKUP] VMID 102: Letztes Backup hat die Verifikation nicht bestanden "
            "(local:backup/vzdump-qemu-102-2024_05_01-05_00_00.vma.zst)");
  EXPECT_EQ(messages[5],
            "[BACKUP] VMID 103: Letztes Backup (2024-05-01T01:00:00Z) ist aelter als max_skip_age "
            "(1h0m0s)");
  EXPECT_EQ(messages[6],
            "Job 'nightly': Fuehre Backup fuer 2 von 3 Gast-Systemen aus (aktive VMIDs: [102 103]).");
}

// Sets a file's modification time, creating the file when it is missing.
void touch(const std::string& path, int64_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!std::filesystem::exists(path)) std::ofstream(path) << "[OPTIONS]\n";
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The guests' files lie beside the job file, and the configuration that a
// backup holds is asked of this node, whose storage listing named it.
TEST_F(DaemonTest, GuestFilesBesideTheJobFileDecideToo) {
  // All three guests would be skipped by their backups alone. The later tasks and the file times
  // decide otherwise.
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "stopped"), guest(102, "stopped"),
                                     guest(103, "stopped")};
  client.storages["local"] = std::vector{backup(101), backup(102), backup(103)};
  backedUpWhileStopped({101, 102, 103}, kBackupTime);
  // A day later another job backs 102 up to another storage: its lock
  // writes are the configuration's last.
  const int64_t later = kBackupTime + 86400;
  // Formats times in the local zone, as the task log writes them.
  auto local = [](int64_t seconds) {
    return base::FormatDateTime(base::Instant::FromUnix(seconds, 0, base::Zone::Local));
  };
  const std::string laterRun = "UPID:pve1:00002222:00003333:66330280:vzdump:102:root@pam:";
  // Puts the later task at the front of pve1's history, which the fixture set up. Its log says 102
  // was stopped and finished 20 s after `later`.
  client.histories["pve1"]->insert(client.histories["pve1"]->begin(),
                                   {laterRun, "pve1", "vzdump", "102", later - 1, later + 30, "OK"});
  client.logs[laterRun] = std::vector<std::string>{
      "INFO: Starting Backup of VM 102 (qemu)", "INFO: Backup started at " + local(later),
      "INFO: status = stopped", "INFO: Backup finished at " + local(later + 20), "TASK OK"};
  // The configuration stored in 102's backup. The test expects it to be fetched once, from pve1.
  client.backupConfigs[backup(102).VolID] = "memory: 512\n#qmdump#map:scsi0:drive-scsi0:local:raw:";
  // 102's configuration was written exactly when the later backup finished, so it counts as the
  // backup's own lock write and the skip holds.
  touch(dir.Path() + "/nodes/pve1/qemu-server/102.conf", later + 20);
  // 101's configuration and 103's firewall rules were edited without a task.
  touch(dir.Path() + "/nodes/pve1/qemu-server/101.conf", later);
  touch(dir.Path() + "/firewall/103.fw", later);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());

  auto messages = log.Messages();
  ASSERT_GE(messages.size(), 7u);
  EXPECT_EQ(messages[3], "[BACKUP] VMID 101: Konfiguration seit dem letzten Backup geaendert (" +
                             dir.Path() +
                             "/nodes/pve1/qemu-server/101.conf geschrieben um 2024-05-02T03:00:00Z)");
  EXPECT_EQ(messages[4],
            "[SKIP]   VMID 102: Gast ist gestoppt und war seit dem letzten Backup "
            "(2024-05-01T03:00:00Z) inaktiv (gestoppt gesichert laut vzdump-Log auf Node 'pve1'; "
            "keine Aktivitaet in der Task-Historie von 1 Node(s); Konfiguration nur durch "
            "Backup-Sperre geschrieben (um 2024-05-02T03:00:20Z laut vzdump-Log auf Node 'pve1'))");
  EXPECT_EQ(messages[5], "[BACKUP] VMID 103: Firewall-Regeln seit dem letzten Backup geaendert (" +
                             dir.Path() + "/firewall/103.fw geschrieben um 2024-05-02T03:00:00Z)");
  EXPECT_EQ(messages[6],
            "Job 'nightly': Fuehre Backup fuer 2 von 3 Gast-Systemen aus (aktive VMIDs: [101 103]).");
  // Only 102 got as far as comparing its stored configuration, and exactly one extractconfig call
  // was made.
  EXPECT_EQ(std::ranges::count_if(client.calls,
                                  [](const std::string& call) { return call.starts_with("extractconfig"); }),
            1);
  EXPECT_THAT(client.calls, Contains("extractconfig pve1 " + backup(102).VolID));
}

}  // namespace
}  // namespace idlewarden::daemon

namespace idlewarden::daemon {
namespace {

// A job without guests here and one run on its own selection count like
// any other; a dry run only says what would have been backed up.
TEST_F(DaemonTest, EveryJobProcessedHasItsSummaryAndCountsInTheSum) {
  // Runs once as a dry run and once for real; only the wording of the backed-up count differs.
  struct Case {
    bool dryRun;
    const char* backedUp;
  };
  for (const Case& c : {Case{true, "wuerden gesichert"}, Case{false, "gesichert"}}) {
    SCOPED_TRACE(c.backedUp);
    // 'empty' selects nothing, 'everyone' selects all and 'listed' names two guests. The listing
    // fails, so the last two run on their own selections.
    writeJobs("vzdump: empty\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
              "vzdump: everyone\n\tall 1\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
              "vzdump: listed\n\tvmid 101,102\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
    client.clusterGuests = std::unexpected(base::Error("weg"));
    cfg.DryRun = c.dryRun;
    cfg.ClusterMode = config::kAll;
    vzdumpPath = dir.WriteProgram("vzdump", "exit 0");
    // Messages before this index belong to the previous case.
    const size_t before = log.Messages().size();
    ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
    const std::vector<std::string> all = log.Messages();
    const std::vector<std::string> messages(all.begin() + static_cast<long>(before), all.end());
    const std::string none = "0 uebersprungen (0 B nicht erneut geschrieben, 0s Sicherungszeit)";
    const std::string backedUp = c.backedUp;
    // A job without selection is the hypervisor's, which refuses it.
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Job 'empty': 0 Gast-Systeme"))));
    // With no listing, an all-job counts 0 guests plus one job left to vzdump's own selection.
    EXPECT_THAT(messages, Contains("Job 'everyone': 0 Gast-Systeme " + backedUp +
                                   ", dazu die eigene Auswahl von 1 Job(s), " + none));
    // A listed job counts its two IDs, even without the cluster listing.
    EXPECT_THAT(messages, Contains("Job 'listed': 2 Gast-Systeme " + backedUp + ", " + none));
    EXPECT_THAT(messages, Contains("Summe: 2 Job(s), 2 Gast-Systeme " + backedUp +
                                   ", dazu die eigene Auswahl von 1 Job(s), " + none));
    // Only the two jobs that were processed have outcomes; the empty one does not.
    EXPECT_EQ(service->Outcomes().size(), 2u);
  }
}

// A backup server deduplicates: a skip there saves reading the guest's
// disks, and the time, not the bytes of the listing.
TEST_F(DaemonTest, SkipsOnABackupServerSaveReadingAndTime) {
  // 101's skip saves bytes that would have been written again. 102's backup has a volume ID in the
  // non-vzdump-file form, so its skip counts as 1.5 GiB not read again. 103 is running, so it is
  // backed up.
  writeJobs(kOneJob);
  client.clusterGuests = std::vector{guest(101, "stopped"), guest(102, "stopped"), guest(103, "running")};
  pve::BackupItem onServer = backup(102);
  onServer.VolID = "local:backup/vm/102/2024-05-01T03:00:00Z";
  client.storages["local"] = std::vector{backup(101), onServer};
  backedUpWhileStopped({101, 102}, kBackupTime);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(),
              Contains("Job 'nightly': 1 Gast-Systeme wuerden gesichert, 2 uebersprungen (1.5 GiB nicht "
                       "erneut geschrieben, 1.5 GiB nicht erneut gelesen, 1m20s Sicherungszeit)"));
  ASSERT_EQ(service->Outcomes().size(), 1u);
  // Two skips at 40 s each give 80 s, shown as 1m20s.
  EXPECT_EQ(service->Outcomes()[0].Count.SkippedSeconds, 80);
  // Only the server skip adds to the bytes not read again: 1536 MiB.
  EXPECT_EQ(service->Outcomes()[0].Count.SkippedServerBytes, 1536LL * 1024 * 1024);
}

}  // namespace
}  // namespace idlewarden::daemon
