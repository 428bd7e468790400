// The cluster's side of the loop: statuses, takeover only under full
// coverage, give-back, retake, untagged jobs and the cost of a check.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file.hpp"
#include "internal/base/test_env.hpp"
#include "internal/cluster/status.hpp"
#include "internal/daemon/daemon_fixture.hpp"
#include "internal/daemon/report.hpp"

namespace idlewarden::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 2026-12-17 00:00:00 in Berlin (UTC+1).
constexpr int64_t kMidnight = 1797462000;

// Fixture that fakes other nodes' status files, pins the clock and the time zone, and drives the
// daemon one loop check at a time; the fake client's node and guest listings are set in SetUp.
class ClusterTest : public DaemonTest {
 public:
  // Another node's status as its service would write it, `age` seconds ago.
  void status(const std::string& node, int64_t age = 30, bool dryRun = false, std::string tag = "#idle-warden") {
    // The status is stamped `age` seconds before the pinned clock, so the same age stays equally
    // fresh or stale after setClock moves the clock. A failed ASSERT here leaves only this helper,
    // not the test.
    ASSERT_TRUE(cluster::WriteStatus(dir.Path(), {node, "0.2.0", clockNow - age, dryRun, std::move(tag), 60}));
  }
  // Removing only the status file while keeping the node's directory lets the node show up as a
  // node without a status, which the messages call "kein Status".
  void noService(const std::string& node) {
    std::filesystem::remove(cluster::StatusPath(dir.Path(), node));
    std::filesystem::create_directories(dir.Path() + "/nodes/" + node);
  }

 protected:
  // Every test starts at kMidnight with the live service, so a daily job is due at its first check
  // unless the test moves the clock.
  void SetUp() override {
    setClock(kMidnight);
    cfg.DryRun = false;
    // pve1 is this node; pve2 and pve3 hold guests of every job below, pve4
    // is offline with a guest, pve5 holds none.
    client.clusterNodes = std::vector<pve::ClusterNode>{
        {"pve1", "online"}, {"pve2", "online"}, {"pve3", "online"}, {"pve4", "offline"}, {"pve5", "online"}};
    // Guests 201 and 301 are on the live nodes pve2 and pve3, and 401 is on the offline pve4. The
    // coverage messages expected below name only pve2 and pve3.
    client.clusterGuests = std::vector<pve::GuestStatus>{{201, "b", "qemu", "running", 1, "pve2", ""},
                                                         {301, "c", "qemu", "running", 1, "pve3", ""},
                                                         {401, "d", "qemu", "stopped", 0, "pve4", ""}};
  }
  // The hook cancels the context after the first check, so Start returns after exactly one check.
  // Clearing client.calls and remembering the log length make the results hold only what this
  // check asked and said.
  std::vector<std::string> check() {
    base::Context ctx;
    service->SetAfterCheckHookForTesting([&ctx] { ctx.Cancel(); });
    client.calls.clear();
    size_t before = log.Messages().size();
    service->Start(ctx);
    auto all = log.Messages();
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  // The jobs file as the daemon left it, compared against the job texts to see whether a takeover
  // or give-back rewrote it.
  std::string jobsText() { return *base::ReadFile(jobsFile); }

  // The expected messages contain local times formatted in this zone.
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

// The two texts differ only in the enabled line; the service writes `enabled 0` when it takes the
// job over and `enabled 1` when it gives the job back.
const char* kEnabledJob = "vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n";
const char* kSwitchedOffJob = "vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";

// Each case breaks pve3's coverage in a different way, and the expected reason in the warning
// names it.
TEST_F(ClusterTest, TakesAJobOverOnlyWhenEveryNodeHoldingItsGuestsCovers) {
  struct Case {
    std::function<void(ClusterTest&)> pve3;
    std::string why;
  } cases[] = {
      {[](ClusterTest& t) { t.noService("pve3"); }, "kein Status"},
      {[](ClusterTest& t) { t.status("pve3", 601); }, "Status veraltet seit 2026-12-16 23:49:59"},
      {[](ClusterTest& t) { t.status("pve3", 30, true); }, "Testlauf (dry-run)"},
      {[](ClusterTest& t) { t.status("pve3", 30, false, "#other"); }, "anderer Tag '#other'"},
  };
  for (const Case& c : cases) {
    // Each round rewrites the jobs file and builds a new daemon, so no record or once-only warning
    // carries over from the previous case.
    writeJobs(kEnabledJob);
    status("pve2");
    c.pve3(*this);
    daemon();
    auto withheld = check();
    // Only pve3 is blamed; pve2's fresh, live status with the default tag counts as covering.
    EXPECT_THAT(withheld, Contains("Warnung: Job 'nightly' bleibt beim Proxmox-Scheduler \u2014 Node 'pve3' "
                                   "fuehrt ihn nicht aus (" + c.why + ")")) << c.why;
    EXPECT_THAT(withheld, Not(Contains(HasSubstr("Node 'pve2'")))) << c.why;
    // The daily job is due at midnight, but no job is processed because it stays with the
    // hypervisor.
    EXPECT_THAT(withheld, Not(Contains(HasSubstr("Verarbeite Job")))) << c.why;
    EXPECT_EQ(jobsText(), kEnabledJob) << c.why;

    // Said once, not at every check of a roll-out.
    setClock(clockNow + 60);
    // A minute later the withheld job is not warned about again, unlike the flawed jobs tested
    // further down.
    EXPECT_THAT(check(), Not(Contains(HasSubstr("Warnung: Job 'nightly'")))) << c.why;

    // pve3's service goes live: the job is taken over at the next check.
    status("pve3");
    setClock(clockNow + 60);
    // With pve3 reporting, both guest-holding nodes cover, so this check switches the hypervisor's
    // scheduler off.
    auto taken = check();
    EXPECT_THAT(taken, Contains("Hinweis: Job 'nightly': alle Nodes des Clusters fuehren idlewarden mit diesem Tag "
                                "aus")) << c.why;
    EXPECT_THAT(taken, Contains("Hinweis: Uebernehme Job 'nightly': Deaktiviere Proxmox-Scheduler (enabled 0)")) << c.why;
    EXPECT_EQ(jobsText(), kSwitchedOffJob) << c.why;
    // This resets the clock for the next case, whose statuses are stamped relative to it.
    setClock(kMidnight);
  }
}

// The job starts out switched off, as if an earlier takeover had happened; pve2's status is then
// aged to 601 seconds.
TEST_F(ClusterTest, GivesASwitchedOffJobBackWhenANodeStopsCoveringAndRetakesItLater) {
  writeJobs(kSwitchedOffJob);
  status("pve2", 601);
  status("pve3");
  daemon();
  // The daily job is due at midnight, and is not started by the check that
  // gave it back.
  auto givenBack = check();
  // A switched-off job losing coverage is an error, not a warning, because until the give-back
  // nobody runs it.
  EXPECT_THAT(givenBack, Contains("Fehler: Job 'nightly' geht an den Proxmox-Scheduler zurueck \u2014 Node "
                                  "'pve2' fuehrt ihn nicht aus (Status veraltet seit 2026-12-16 23:49:59)"));
  EXPECT_THAT(givenBack, Contains("Warnung: Gebe Job 'nightly' an den Proxmox-Scheduler zurueck (enabled 1)"));
  // The give-back falls in the due minute, yet the job is not started here; the hypervisor owns it
  // again.
  EXPECT_THAT(givenBack, Not(Contains(HasSubstr("Verarbeite Job"))));
  EXPECT_EQ(jobsText(), kEnabledJob);

  // pve2's service is back; the next check takes the job over again. pve5
  // runs no service but holds no guest of the job.
  setClock(kMidnight + 60);
  status("pve2");
  status("pve3");
  // pve5 now has a node directory with no status. It holds no guest of the job, so it does not
  // block the retake, and the notice lists only pve2 and pve3.
  noService("pve5");
  auto retaken = check();
  EXPECT_THAT(retaken, Contains("Hinweis: Job 'nightly': alle Nodes mit seinen Gaesten fuehren idlewarden aus "
                                "('pve2', 'pve3')"));
  EXPECT_THAT(retaken, Contains("Hinweis: Uebernehme Job 'nightly': Deaktiviere Proxmox-Scheduler (enabled 0)"));
  EXPECT_EQ(jobsText(), kSwitchedOffJob);
}

// Neither job carries the tag. Only 'mine' has a state file with taken_over, so only it counts as
// taken over by this node.
TEST_F(ClusterTest, AnUntaggedJobThisNodeTookOverGoesBackAndOnlyOnce) {
  const std::string untagged =
      "vzdump: mine\n\tschedule daily\n\tcomment no longer managed\n\tenabled 0\n\n"
      "vzdump: someone-elses\n\tschedule daily\n\tcomment off on purpose\n\tenabled 0\n";
  writeJobs(untagged);
  std::filesystem::create_directories(stateDir);
  // The record holds a last start one day before midnight and a takeover seven days before.
  std::ofstream(stateDir + "/job-mine.json") << R"({"last_start":)" << kMidnight - 86400 << R"(,"taken_over":)"
                                             << kMidnight - 7 * 86400 << "}";
  daemon();
  EXPECT_THAT(check(), Contains("Hinweis: Job 'mine' traegt den Tag '#idle-warden' nicht mehr \u2014 geht an den "
                                "Proxmox-Scheduler zurueck (enabled 1)"));
  std::string want = untagged;
  // find hits the first `enabled 0`, which belongs to 'mine'; 'someone-elses' stays switched off
  // because this node never took it over.
  want.replace(want.find("enabled 0"), 9, "enabled 1");
  EXPECT_EQ(jobsText(), want);
  // After the give-back the record keeps last_start and drops taken_over.
  EXPECT_EQ(*base::ReadFile(stateDir + "/job-mine.json"), "{\"last_start\":" + std::to_string(kMidnight - 86400) + "}\n");

  // Switched off again by hand: that is the administrator's decision.
  writeJobs(untagged);
  setClock(kMidnight + 60);
  EXPECT_THAT(check(), Not(Contains(HasSubstr("Job 'mine'"))));
  EXPECT_EQ(jobsText(), untagged);
}

// Checks the cost of a check: which calls reach the fake client.
TEST_F(ClusterTest, AsksNothingWhileEveryNodeIsLiveAndOnlyTheListingsOtherwise) {
  writeJobs(kSwitchedOffJob);
  daemon();
  // One hour after midnight the daily job has no occurrence, so nothing but coverage could need
  // the client.
  setClock(kMidnight + 3600);  // nothing due
  status("pve2");
  status("pve3");
  check();
  // With pve2 and pve3 reporting fresh statuses, the check asks the client nothing.
  EXPECT_THAT(client.calls, IsEmpty());

  status("pve3", 601);
  setClock(kMidnight + 3660);
  check();
  // Once a status is stale, the check asks for exactly the node and cluster listings, in this
  // order.
  EXPECT_THAT(client.calls, ElementsAre("nodes", "cluster"));
}

TEST_F(ClusterTest, TheStatusComesFromTheLoopAndALivePassOnly) {
  writeJobs(kSwitchedOffJob);
  status("pve2");
  status("pve3");
  const std::string own = cluster::StatusPath(dir.Path(), "pve1");
  // `writes` says whether this way of running leaves this node's own status file behind.
  struct Case {
    const char* what;
    bool dryRun;
    std::function<void(Daemon&)> run;
    bool writes;
  } cases[] = {
      {"loop", false, [&](Daemon&) { check(); }, true},
      {"loop in dry run", true, [&](Daemon&) { check(); }, true},
      {"live pass", false, [](Daemon& d) { ASSERT_TRUE(d.RunOnce(base::Context())); }, true},
      {"dry pass", true, [](Daemon& d) { ASSERT_TRUE(d.RunOnce(base::Context())); }, false},
      {"plan", true, [&](Daemon& d) { ASSERT_TRUE(d.Plan(base::Now())); }, false},
      {"report", true, [&](Daemon& d) { ASSERT_TRUE(d.Report(base::Now(), 30, "")); }, false},
  };
  for (const Case& c : cases) {
    // Removing the file first makes each case's outcome its own.
    std::filesystem::remove(own);
    cfg.DryRun = c.dryRun;
    c.run(daemon());
    auto written = base::ReadFile(own);
    EXPECT_EQ(written.has_value(), c.writes) << c.what;
    if (!written) continue;
    auto entries = cluster::ReadStatuses(dir.Path());
    ASSERT_TRUE(entries);
    // The test expects this node's entry, pve1, to come first.
    ASSERT_TRUE(entries->front().Reported) << c.what;
    const cluster::Status& s = *entries->front().Reported;
    EXPECT_EQ(s.Node, "pve1") << c.what;
    // The clock is not moved, so the status time is the pinned midnight.
    EXPECT_EQ(s.Time, kMidnight) << c.what;
    EXPECT_EQ(s.DryRun, c.dryRun) << c.what;
    EXPECT_EQ(s.Tag, "#idle-warden") << c.what;
    EXPECT_EQ(s.CheckInterval, 60) << c.what;
  }
}

TEST_F(ClusterTest, ALivePassNamesEachJobsStartAndResult) {
  writeJobs(kSwitchedOffJob);
  status("pve2");
  status("pve3");
  ASSERT_TRUE(daemon().RunOnce(base::Context()));
  auto entries = cluster::ReadStatuses(dir.Path());
  ASSERT_TRUE(entries && entries->front().Reported);
  // A live pass records the job it ran, with its start at the pinned clock.
  EXPECT_THAT(entries->front().Reported->Jobs, ElementsAre(cluster::JobRun{"nightly", kMidnight, false, ""}));
}

TEST_F(ClusterTest, AFailedStatusWriteIsAWarningAndTheCheckGoesOn) {
  writeJobs(kSwitchedOffJob);
  status("pve2");
  status("pve3");
  // A file where the node's directory belongs.
  std::filesystem::create_directories(dir.Path() + "/nodes");
  // A plain file at the node's directory path makes writing the status fail.
  std::ofstream(dir.Path() + "/nodes/pve1") << "in the way";
  daemon();
  auto messages = check();
  EXPECT_THAT(messages, Contains(HasSubstr("Warnung: Status dieses Nodes nicht geschrieben (" +
                                           cluster::StatusPath(dir.Path(), "pve1"))));
  // The failed write does not stop the job from being processed in the same check.
  EXPECT_THAT(messages, Contains(HasSubstr("Verarbeite Job 'nightly'")));
}

TEST_F(ClusterTest, ADryRunNodeSaysAtEachOccurrenceThatNobodyBacksUpItsGuests) {
  cfg.DryRun = true;
  // A guest on pve1 puts this dry-run node among the nodes the job needs.
  client.clusterGuests->push_back({101, "a", "qemu", "running", 1, "pve1", ""});
  writeJobs(kSwitchedOffJob);
  status("pve2");
  status("pve3");
  daemon();
  const std::string nobody =
      "Fehler: Job 'nightly' ist fuer den Proxmox-Scheduler abgeschaltet, Node 'pve1' laeuft aber im Testlauf "
      "(dry-run) \u2014 seine Gaeste in diesem Job sichert niemand";
  EXPECT_THAT(check(), Contains(nobody));
  // The statuses are rewritten after each clock move so they stay 30 seconds old and pve2 and pve3
  // keep covering.
  auto at = [&](int64_t when) {
    setClock(when);
    status("pve2");
    status("pve3");
    return check();
  };
  // The error comes only with an occurrence: one hour after midnight there is none, and a day
  // later there is one.
  EXPECT_THAT(at(kMidnight + 3600), Not(Contains(nobody)));  // no occurrence
  EXPECT_THAT(at(kMidnight + 86400), Contains(nobody));

  // A job that selects no guest of this node leaves it out of the story.
  writeJobs("vzdump: nightly\n\tschedule daily\n\tvmid 201\n\tcomment #idle-warden\n\tenabled 0\n");
  // vmid 201 lives on pve2 only, so this node's dry run no longer leaves any guest unbacked.
  EXPECT_THAT(at(kMidnight + 2 * 86400), Not(Contains(nobody)));
}

TEST_F(ClusterTest, AJobTheHypervisorReadsOtherwiseStaysWithItIsWarnedAtEveryCheckAndNeverRuns) {
  // Every node is live, so coverage alone would take each job over; the
  // daily jobs are due at midnight.
  status("pve2");
  status("pve3");
  struct Case {
    std::string job;
    std::string why;
  } cases[] = {
      {"vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled no\n",
       "ungueltigen Wert 'no' fuer 'enabled' verwirft Proxmox"},
      {"vzdump: nightly\n\tschedule daily\n\tall 1\n\tVMID 201\n\tcomment #idle-warden\n",
       "unbekannte Eigenschaft 'VMID' (Wert '201') verwirft Proxmox"},
      {"vzdump: nightly\n\tschedule daily\n\tall 0\n\tcomment #idle-warden\n",
       "keine Auswahl der Gaeste (vmid, all 1, exclude oder pool), Proxmox verweigert den Start"},
      {"vzdump: nightly\n\tschedule daily\n\tpool leer\n\tcomment #idle-warden\n",
       "kein Gast des Clusters gehoert zu Pool 'leer' (einen unbekannten Pool verweigert Proxmox beim Start)"},
      {"vzdump: nightly\n\tschedule daily\n\tvmid 999\n\tcomment #idle-warden\n",
       "die Auswahl des Jobs haelt keinen Gast des Clusters"},
  };
  // Each case is a job text that the hypervisor would read differently or refuse to start; the
  // expected reason names the flaw.
  for (const Case& c : cases) {
    writeJobs(c.job);
    daemon();
    // Two checks a minute apart both warn, whereas the coverage warning in the first test is said
    // only once.
    for (int i = 0; i < 2; ++i) {
      auto seen = check();
      EXPECT_THAT(seen, Contains("Warnung: Job 'nightly' bleibt beim Proxmox-Scheduler \u2014 " + c.why)) << c.why;
      EXPECT_THAT(seen, Not(Contains(HasSubstr("Uebernehme Job")))) << c.why;
      EXPECT_THAT(seen, Not(Contains(HasSubstr("Verarbeite Job")))) << c.why;
      EXPECT_EQ(jobsText(), c.job) << c.why;
      setClock(clockNow + 60);
    }
    // This resets the clock so the next case is due at midnight again.
    setClock(kMidnight);
  }
}

TEST_F(ClusterTest, AJobSwitchedOffThatTheHypervisorReadsOtherwiseGoesBackAndNeverRuns) {
  status("pve2");
  status("pve3");
  // `mode fast` is the only flaw in this job, and the job is already switched off.
  const std::string job = "vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n"
                          "\tmode fast\n";
  writeJobs(job);
  daemon();
  auto seen = check();
  EXPECT_THAT(seen, Contains("Fehler: Job 'nightly' geht an den Proxmox-Scheduler zurueck \u2014 ungueltigen Wert "
                             "'fast' fuer 'mode' verwirft Proxmox"));
  EXPECT_THAT(seen, Not(Contains(HasSubstr("Verarbeite Job"))));
  std::string want = job;
  // The give-back rewrites only the enabled line; the flawed mode line stays as it was.
  want.replace(want.find("enabled 0"), 9, "enabled 1");
  EXPECT_EQ(jobsText(), want);
}

TEST_F(ClusterTest, ADryPassRunsOnlyTheJobsItWouldSwitchOff) {
  cfg.DryRun = true;
  status("pve2");
  // pve3 has no service, so 'uncovered', whose guest 301 is on pve3, lacks coverage. 'covered'
  // needs only pve2.
  noService("pve3");
  writeJobs("vzdump: covered\n\tschedule daily\n\tvmid 201\n\tcomment #idle-warden\n\n"
            "vzdump: uncovered\n\tschedule daily\n\tvmid 301\n\tcomment #idle-warden\n\n"
            "vzdump: broken\n\tschedule daily\n\tvmid 201\n\tbwlimit 10k\n\tcomment #idle-warden\n");
  // A dry pass runs only jobs it would take over: 'covered', but neither the uncovered job nor the
  // flawed one.
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("Verarbeite Job 'covered'")));
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Verarbeite Job 'uncovered'"))));
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Verarbeite Job 'broken'"))));
  EXPECT_THAT(log.Messages(), Contains("Warnung: Job 'broken' bleibt beim Proxmox-Scheduler \u2014 ungueltigen "
                                       "Wert '10k' fuer 'bwlimit' verwirft Proxmox"));
}

TEST_F(ClusterTest, ThePlanNamesWhyAJobStaysWithTheHypervisor) {
  cfg.DryRun = true;
  // 'twice' repeats `all 1`, which the plan reports as a duplicate line.
  writeJobs("vzdump: nightly\n\tschedule daily\n\tpool leer\n\tcomment #idle-warden\n\n"
            "vzdump: twice\n\tschedule daily\n\tall 1\n\tall 1\n\tcomment #idle-warden\n");
  auto plan = daemon().Plan(base::Now());
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_THAT(*plan, HasSubstr("Job 'nightly'\n  Uebernahme:      nein, bleibt beim Proxmox-Scheduler (kein Gast "
                               "des Clusters gehoert zu Pool 'leer' (einen unbekannten Pool verweigert Proxmox "
                               "beim Start))\n"));
  EXPECT_THAT(*plan, HasSubstr("Job 'twice'\n  Uebernahme:      nein, bleibt beim Proxmox-Scheduler ('all' steht "
                               "mehrfach im Abschnitt, Proxmox ignoriert die Zeile 'all 1')\n"));
}

TEST_F(ClusterTest, ThePlanShowsPerJobEachNodeThatMattersAndWhetherItCovers) {
  cfg.DryRun = true;  // as start-up builds the plan's manager
  // The added guest makes pve1 one of the nodes this job needs, so the plan lists it too.
  client.clusterGuests->push_back({101, "a", "qemu", "running", 1, "pve1", ""});
  writeJobs(kEnabledJob);
  status("pve2", 30, true);
  noService("pve3");
  const std::string before = jobsText();
  auto plan = daemon().Plan(base::Now());
  ASSERT_TRUE(plan) << plan.error().Text();
  // pve1 shows no status because building the plan writes none, as the last check of this test
  // confirms.
  EXPECT_THAT(*plan, HasSubstr("  Abdeckung:       Node 'pve1' deckt nicht ab (kein Status)\n"
                               "  Abdeckung:       Node 'pve2' deckt nicht ab (Testlauf (dry-run))\n"
                               "  Abdeckung:       Node 'pve3' deckt nicht ab (kein Status)\n"));
  // The plan changes nothing: the enabled job is not switched off.
  EXPECT_EQ(jobsText(), before);
  EXPECT_FALSE(std::filesystem::exists(cluster::StatusPath(dir.Path(), "pve1")));
}

}  // namespace
}  // namespace idlewarden::daemon
