#include "internal/activity/detector.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "internal/activity/backup_state.hpp"
#include "internal/base/test_env.hpp"
#include "internal/pve/fake_client.hpp"

namespace idlewarden::activity {
namespace {

constexpr int64_t kBackupSeconds = 1714532400;  // 2024-05-01T03:00:00Z
const base::Instant kLastBackup = base::Instant::FromUnix(kBackupSeconds, 0, base::Zone::UTC);
const std::string kRun = "UPID:pve1:00001234:00005678:66317FF0:vzdump::root@pam:";
const std::string kVolID = "pbs:backup/vm/101/2024-05-01T03:00:00Z";

// Guest 101's newest backup, begun at `created`; never verified unless a
// state is given.
pve::BackupItem newest(base::Instant created, std::string verification = "") {
  pve::BackupItem item;
  item.VolID = kVolID;
  item.VMID = 101;
  item.CTime = created.UnixSeconds();
  item.CreatedAt = created;
  item.Verification = std::move(verification);
  return item;
}

const pve::BackupItem kLatest = newest(kLastBackup);

pve::TaskItem task(std::string type, int64_t start, std::string id = "101",
                   std::string node = "pve1") {
  return {"UPID:" + node + ":" + type + ":" + std::to_string(start), node, std::move(type),
          std::move(id), start, start + 5, "OK"};
}

// Guest 101 on pve1, stopped, backed up at kBackupSeconds by a vzdump run on
// pve1 whose log says it was stopped then; two nodes whose histories reach
// back beyond the backup and show nothing since. Every case changes one
// piece of this evidence.
pve::FakeClient idleGuest() {
  pve::FakeClient client;
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "web", "qemu", "stopped", 0, "pve1", ""},
                                                       {102, "db", "qemu", "running", 7, "pve2", ""}};
  client.clusterNodes = std::vector<pve::ClusterNode>{{"pve1", "online"}, {"pve2", "online"}};
  pve::TaskItem run = task("vzdump", kBackupSeconds - 2, "");
  run.UPID = kRun;
  run.EndTime = kBackupSeconds + 60;
  client.histories["pve1"] = std::vector{task("qmstart", kBackupSeconds + 9, "102"), run,
                                         task("qmstart", kBackupSeconds - 86400)};
  client.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds - 3600, "102", "pve2")};
  client.logs[kRun] = std::vector<std::string>{
      "INFO: starting new backup job: vzdump 100,101 --mode snapshot",
      "INFO: Starting Backup of VM 100 (qemu)",
      "INFO: status = running",
      "INFO: Finished Backup of VM 100 (00:00:02)",
      "INFO: Starting Backup of VM 101 (qemu)",
      "INFO: Backup started at 2024-05-01 03:00:00",
      "INFO: status = stopped",
      "INFO: backup mode: stop",
      "INFO: Finished Backup of VM 101 (00:00:40)",
      "TASK OK"};
  return client;
}

pve::GuestStatus& guest101(pve::FakeClient& c) { return (*c.clusterGuests)[0]; }

const std::string kIdle =
    "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T03:00:00Z) inaktiv (gestoppt "
    "gesichert laut vzdump-Log auf Node 'pve1'; keine Aktivitaet in der Task-Historie von 2 "
    "Node(s))";
const std::vector<std::string> kEverything = {"cluster", "nodes", "tasks pve1", "tasks pve2",
                                              "log pve1 " + kRun};
const std::vector<std::string> kHistories = {"cluster", "nodes", "tasks pve1", "tasks pve2"};

TEST(Evaluate, SkipsOnlyWhenEveryPieceOfEvidenceHolds) {
  struct Case {
    const char* name;
    std::function<void(pve::FakeClient&)> change;
    bool needsBackup;
    std::string reason;
    std::vector<std::string> calls;
  };
  const base::Error failed("pvesh: exit status 2");
  const Case cases[] = {
      {"idle", [](pve::FakeClient&) {}, false, kIdle, kEverything},
      {"listing fails", [&](pve::FakeClient& c) { c.clusterGuests = std::unexpected(failed); },
       true, "Status konnte nicht ermittelt werden (pvesh: exit status 2) — Sicherheitsbackup",
       {"cluster"}},
      {"not listed", [](pve::FakeClient& c) { guest101(c).VMID = 103; }, true,
       "Status konnte nicht ermittelt werden (gast 101 nicht in der Cluster-Liste) — "
       "Sicherheitsbackup",
       {"cluster"}},
      {"running", [](pve::FakeClient& c) { guest101(c).Status = "running", guest101(c).Uptime = 90; },
       true, "Gast laeuft aktuell (Uptime: 1m30s)", {"cluster"}},
      {"paused", [](pve::FakeClient& c) { guest101(c).Status = "paused"; }, true,
       "Gast laeuft aktuell (Status: paused, Uptime: 0s)", {"cluster"}},
      {"prelaunch", [](pve::FakeClient& c) { guest101(c).Status = "prelaunch"; }, true,
       "Gast laeuft aktuell (Status: prelaunch, Uptime: 0s)", {"cluster"}},
      {"suspended", [](pve::FakeClient& c) { guest101(c).Status = "suspended"; }, true,
       "Gast laeuft aktuell (Status: suspended, Uptime: 0s)", {"cluster"}},
      {"unknown", [](pve::FakeClient& c) { guest101(c).Status = "unknown"; }, true,
       "Status 'unknown' ist unklar — Sicherheitsbackup", {"cluster"}},
      {"no status", [](pve::FakeClient& c) { guest101(c).Status = ""; }, true,
       "Status '' ist unklar — Sicherheitsbackup", {"cluster"}},
      {"other case", [](pve::FakeClient& c) { guest101(c).Status = "Stopped"; }, true,
       "Status 'Stopped' ist unklar — Sicherheitsbackup", {"cluster"}},
      {"node listing fails", [&](pve::FakeClient& c) { c.clusterNodes = std::unexpected(failed); },
       true, "Task-Historie nicht abrufbar (pvesh: exit status 2) — Sicherheitsbackup",
       {"cluster", "nodes"}},
      {"no node listed", [](pve::FakeClient& c) { c.clusterNodes->clear(); }, true,
       "Task-Historie nicht abrufbar (keine Nodes im Cluster gelistet) — Sicherheitsbackup",
       {"cluster", "nodes"}},
      {"a node is offline", [](pve::FakeClient& c) { (*c.clusterNodes)[1].Status = "offline"; },
       true,
       "Task-Historie nicht abrufbar (Node 'pve2' ist nicht online (Status: offline)) — "
       "Sicherheitsbackup",
       {"cluster", "nodes", "tasks pve1"}},
      {"a history fails", [&](pve::FakeClient& c) { c.histories["pve2"] = std::unexpected(failed); },
       true, "Task-Historie nicht abrufbar (pvesh: exit status 2) — Sicherheitsbackup", kHistories},
      {"a history starts after the backup",
       [](pve::FakeClient& c) {
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds + 1, "102", "pve2")};
       },
       true,
       "Task-Historie von Node 'pve2' reicht nur bis 2024-05-01T03:00:01Z zurueck, nicht bis zum "
       "letzten Backup (2024-05-01T03:00:00Z) — Sicherheitsbackup",
       kHistories},
      {"a history starts with the backup",
       [](pve::FakeClient& c) {
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds, "102", "pve2")};
       },
       false, kIdle, kEverything},
      {"a history is empty", [](pve::FakeClient& c) { c.histories["pve2"]->clear(); }, true,
       "Task-Historie von Node 'pve2' ist leer und reicht nicht bis zum letzten Backup "
       "(2024-05-01T03:00:00Z) zurueck — Sicherheitsbackup",
       kHistories},
      {"started on another node, then moved here",
       [](pve::FakeClient& c) {
         c.histories["pve2"]->insert(c.histories["pve2"]->begin(),
                                     task("qmstart", kBackupSeconds + 600, "101", "pve2"));
       },
       true,
       "Aktivitaet seit letztem Backup erkannt (Task qmstart um 2024-05-01T03:10:00Z auf Node "
       "'pve2')",
       kHistories},
      {"activity outweighs a doubt on an earlier node",
       [&](pve::FakeClient& c) {
         c.histories["pve1"] = std::unexpected(failed);
         c.histories["pve2"]->push_back(task("qmrestore", kBackupSeconds + 1, "101", "pve2"));
       },
       true,
       "Aktivitaet seit letztem Backup erkannt (Task qmrestore um 2024-05-01T03:00:01Z auf Node "
       "'pve2')",
       kHistories},
      {"a start in the backup's own second",
       [](pve::FakeClient& c) { c.histories["pve1"]->push_back(task("qmstart", kBackupSeconds)); },
       true,
       "Aktivitaet seit letztem Backup erkannt (Task qmstart um 2024-05-01T03:00:00Z auf Node "
       "'pve1')",
       {"cluster", "nodes", "tasks pve1"}},
      {"a start a second before the backup",
       [](pve::FakeClient& c) { c.histories["pve1"]->push_back(task("qmstart", kBackupSeconds - 1)); },
       false, kIdle, kEverything},
      {"kinds that do not count",
       [](pve::FakeClient& c) {
         for (const char* kind : {"QMSTART", "qmStart", "qmstart ", "qmshutdown", "vzshutdown",
                                  "qmstop", "qmpause", "vzsuspend", "qmsuspend", "qmigrate",
                                  "vzmigrate", "vzdump"}) {
           c.histories["pve1"]->insert(c.histories["pve1"]->begin(), task(kind, kBackupSeconds + 5));
         }
       },
       false, kIdle, kEverything},
      {"backed up while running",
       [](pve::FakeClient& c) { c.logs[kRun]->at(6) = "INFO: status = running"; }, true,
       "Letztes Backup (2024-05-01T03:00:00Z) sah den Gast nicht gestoppt (vzdump-Log auf Node "
       "'pve1': status = running)",
       kEverything},
      {"no vzdump run at the backup's time",
       [](pve::FakeClient& c) { c.histories["pve1"]->at(1).EndTime = kBackupSeconds - 1; }, true,
       "Kein vzdump-Task zum letzten Backup (2024-05-01T03:00:00Z) in der Task-Historie gefunden "
       "— Sicherheitsbackup",
       kHistories},
      {"the run of another guest",
       [](pve::FakeClient& c) { c.histories["pve1"]->at(1).ID = "100"; }, true,
       "Kein vzdump-Task zum letzten Backup (2024-05-01T03:00:00Z) in der Task-Historie gefunden "
       "— Sicherheitsbackup",
       kHistories},
      {"the run of this guest alone",
       [](pve::FakeClient& c) { c.histories["pve1"]->at(1).ID = "101"; }, false, kIdle,
       kEverything},
      {"a run still under way", [](pve::FakeClient& c) { c.histories["pve1"]->at(1).EndTime = 0; },
       false, kIdle, kEverything},
      {"log unreadable", [&](pve::FakeClient& c) { c.logs[kRun] = std::unexpected(failed); }, true,
       "vzdump-Log zum letzten Backup (2024-05-01T03:00:00Z) nicht lesbar (pvesh: exit status 2) "
       "— Sicherheitsbackup",
       kEverything},
      {"log without the guest", [](pve::FakeClient& c) { c.logs[kRun]->resize(4); }, true,
       "vzdump-Log auf Node 'pve1' nennt keinen Status des Gastes beim letzten Backup "
       "(2024-05-01T03:00:00Z) — Sicherheitsbackup",
       kEverything},
  };
  for (const auto& c : cases) {
    pve::FakeClient client = idleGuest();
    c.change(client);
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 101, &kLatest, {});
    EXPECT_EQ(d.VMID, 101) << c.name;
    EXPECT_EQ(d.NeedsBackup, c.needsBackup) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.LastBackup, kLastBackup) << c.name;
    EXPECT_EQ(client.calls, c.calls) << c.name;
  }
}

TEST(Evaluate, EveryKindThatRunsTheGuestOrChangesItsDisksCounts) {
  for (const char* kind : {"qmstart", "qmreset", "qmreboot", "qmresume", "vzstart", "vzreboot",
                           "vzresume", "qmrestore", "vzrestore", "qmrollback", "vzrollback"}) {
    pve::FakeClient client = idleGuest();
    client.histories["pve1"]->insert(client.histories["pve1"]->begin(),
                                     task(kind, kBackupSeconds + 1));
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 101, &kLatest, {});
    EXPECT_TRUE(d.NeedsBackup) << kind;
    EXPECT_EQ(d.Reason, fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um "
                                    "2024-05-01T03:00:01Z auf Node 'pve1')",
                                    kind));
  }
}

TEST(Evaluate, FirstBackupAsksNothing) {
  // A backup whose time nobody can tell is no evidence of anything.
  const pve::BackupItem untimed = newest(base::Instant(), "failed");
  const SkipRules limited{std::chrono::hours(1), kLastBackup};
  for (const pve::BackupItem* latest : {static_cast<const pve::BackupItem*>(nullptr), &untimed}) {
    pve::FakeClient client;
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 999, latest, limited);
    EXPECT_EQ(d.VMID, 999);
    EXPECT_TRUE(d.NeedsBackup);
    EXPECT_EQ(d.Reason, "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
    EXPECT_TRUE(d.LastBackup.IsZero());
    EXPECT_TRUE(client.calls.empty());
  }
}

// Both checks of the backup itself come before any question is put: a
// backup that cannot be relied on sends even a running guest to the backup
// without a query.
TEST(Evaluate, ASkipNeedsABackupThatDidNotFailItsVerification) {
  struct Case {
    const char* state;
    bool needsBackup;
    std::string reason;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", false, kIdle, kEverything},
      {"ok", false, kIdle, kEverything},
      {"failed", true,
       "Letztes Backup hat die Verifikation nicht bestanden "
       "(pbs:backup/vm/101/2024-05-01T03:00:00Z)",
       {}},
      {"OK", true,
       "Verifikationsstatus 'OK' des letzten Backups (pbs:backup/vm/101/2024-05-01T03:00:00Z) ist "
       "unklar — Sicherheitsbackup",
       {}},
      {"running", true,
       "Verifikationsstatus 'running' des letzten Backups "
       "(pbs:backup/vm/101/2024-05-01T03:00:00Z) ist unklar — Sicherheitsbackup",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    pve::FakeClient client = idleGuest();
    const pve::BackupItem latest = newest(kLastBackup, c.state);
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 101, &latest, {});
    EXPECT_EQ(d.NeedsBackup, c.needsBackup);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.LastBackup, kLastBackup);
    EXPECT_EQ(client.calls, c.calls);
  }
}

TEST(Evaluate, ASkipNeedsABackupNoOlderThanTheLimit) {
  const base::Duration kLimit = std::chrono::hours(720);
  const int64_t limitReached = kBackupSeconds + 720 * 3600;
  const std::string tooOld =
      "Letztes Backup (2024-05-01T03:00:00Z) ist aelter als max_skip_age (720h0m0s)";
  struct Case {
    const char* name;
    SkipRules rules;
    std::string verification;
    bool needsBackup;
    std::string reason;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a second under the limit",
       {kLimit, base::Instant::FromUnix(limitReached - 1, 0, base::Zone::UTC)}, "", false, kIdle,
       kEverything},
      {"exactly at the limit", {kLimit, base::Instant::FromUnix(limitReached, 0, base::Zone::UTC)},
       "", false, kIdle, kEverything},
      {"a nanosecond over the limit",
       {kLimit, base::Instant::FromUnix(limitReached, 1, base::Zone::UTC)}, "", true, tooOld, {}},
      {"over the limit by the service's own clock",
       {kLimit, base::Instant::FromClock(limitReached + 1, 0, base::Zone::Local, base::MonoTime{})},
       "", true, tooOld, {}},
      {"a verified backup grows old too",
       {kLimit, base::Instant::FromUnix(limitReached + 1, 0, base::Zone::UTC)}, "ok", true, tooOld,
       {}},
      {"a failed verification is named first",
       {kLimit, base::Instant::FromUnix(limitReached + 1, 0, base::Zone::UTC)}, "failed", true,
       "Letztes Backup hat die Verifikation nicht bestanden "
       "(pbs:backup/vm/101/2024-05-01T03:00:00Z)",
       {}},
      {"a limit of 0 sets none",
       {base::Duration::zero(),
        base::Instant::FromUnix(limitReached + 3650 * 86400, 0, base::Zone::UTC)},
       "", false, kIdle, kEverything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pve::FakeClient client = idleGuest();
    const pve::BackupItem latest = newest(kLastBackup, c.verification);
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 101, &latest, c.rules);
    EXPECT_EQ(d.NeedsBackup, c.needsBackup);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.LastBackup, kLastBackup);
    EXPECT_EQ(client.calls, c.calls);
  }
}

TEST(Evaluate, GuestsOfOneCheckShareEveryAnswer) {
  pve::FakeClient client = idleGuest();
  client.clusterGuests->push_back({104, "lab", "lxc", "stopped", 0, "pve1", ""});
  client.logs[kRun]->insert(client.logs[kRun]->end() - 1,
                            {"INFO: Starting Backup of VM 104 (lxc)", "INFO: status = stopped"});
  pve::Answers answers(client);
  EXPECT_FALSE(Evaluate(answers, 101, &kLatest, {}).NeedsBackup);
  EXPECT_FALSE(Evaluate(answers, 104, &kLatest, {}).NeedsBackup);
  EXPECT_EQ(client.calls, kEverything);
}

TEST(Evaluate, LastBackupIsReturnedUnchangedAndTaskStartsPrintInUTC) {
  base::ScopedEnv zone("TZ", "Europe/Berlin");
  const base::MonoTime mono = base::MonoTime{} + std::chrono::hours(5);
  const base::Instant lastBackup =
      base::Instant::FromClock(kBackupSeconds, 250, base::Zone::Local, mono);
  pve::FakeClient client = idleGuest();
  client.histories["pve1"]->insert(client.histories["pve1"]->begin(),
                                   task("qmresume", kBackupSeconds + 1));
  pve::Answers answers(client);
  const pve::BackupItem latest = newest(lastBackup);
  Decision d = Evaluate(answers, 101, &latest, {});
  EXPECT_EQ(d.Reason,
            "Aktivitaet seit letztem Backup erkannt (Task qmresume um 2024-05-01T03:00:01Z auf "
            "Node 'pve1')");
  EXPECT_TRUE(d.LastBackup == lastBackup && d.LastBackup.Nanos() == 250 &&
              d.LastBackup.GetZone() == base::Zone::Local && d.LastBackup.Mono() == mono);
}

TEST(StatusInLog, ReadsTheGuestsOwnBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"stopped", {"INFO: Starting Backup of VM 10 (lxc)", "INFO: status = stopped"}, "stopped"},
      {"running", {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = running"}, "running"},
      {"another guest's block",
       {"INFO: Starting Backup of VM 100 (qemu)", "INFO: status = stopped"},
       std::nullopt},
      {"status of the next guest",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: Starting Backup of VM 11 (qemu)",
        "INFO: status = stopped"},
       std::nullopt},
      {"two blocks, one running",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
        "INFO: Starting Backup of VM 10 (qemu)", "INFO: status = running"},
       "running"},
      {"failed guest", {"INFO: Starting Backup of VM 10 (qemu)", "ERROR: Backup of VM 10 failed - x"},
       std::nullopt},
      {"no content", {"no content"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusInLog(c.lines, 10), c.status) << c.name;
}

}  // namespace
}  // namespace idlewarden::activity
