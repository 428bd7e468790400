/*
 * Drives Evaluate and JudgeBackup against a fake cluster client and a temporary cluster directory.
 * Every case starts from one fully idle guest, the IdleGuest fixture, and changes one piece of its
 * evidence. Each case checks the decision's kind or need for a backup, its German description, the
 * LastBackup it carries and the exact list of questions the fake recorded. That list pins how far
 * the checks got before they stopped, as well as the outcome. Helpers add further vzdump runs and
 * their logs: a run waiting behind the backup's own run, a later run to another storage, and the
 * guest's next backup.
 */
#include "internal/activity/detector.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/activity/backup_state.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"
#include "internal/pve/fake_client.hpp"

namespace idlewarden::activity {
namespace {

// Every time in these tests is an offset from this second; the logs write the same instants as
// local times, which the fixture reads in UTC.
constexpr int64_t kBackupSeconds = 1714532400;  // 2024-05-01T03:00:00Z
// The backup's CreatedAt in the default cases; the loops check that each decision hands it back
// unchanged as Why.LastBackup.
const base::Instant kLastBackup = base::Instant::FromUnix(kBackupSeconds, 0, base::Zone::UTC);
// The key under which the fake keeps the backup run's log; the recorded calls name it as "log pve1
// " followed by this string.
const std::string kRun = "UPID:pve1:00001234:00005678:66317FF0:vzdump::root@pam:";
// The newest backup's volume: the archive line of the run's log names its tail, and it keys the
// configuration the backup holds in the fake.
const std::string kVolID = "pbs:backup/vm/101/2024-05-01T03:00:00Z";

// Guest 101's newest backup, begun at `created`; never verified unless a
// state is given.
pve::BackupItem newest(base::Instant created, std::string verification = "") {
  // CTime and CreatedAt come from the same instant, so a zero instant gives an item that Evaluate
  // treats as no backup at all.
  pve::BackupItem item;
  item.VolID = kVolID;
  item.VMID = 101;
  item.CTime = created.UnixSeconds();
  item.CreatedAt = created;
  item.Verification = std::move(verification);
  return item;
}

// The default newest backup: begun at kLastBackup, never verified, with size 0.
const pve::BackupItem kLatest = newest(kLastBackup);

// Builds a finished task of `type` for guest `id` on `node` with status OK, ending five seconds
// after it starts; the UPID here is only a distinct key. The five seconds matter in the history
// cases: a task started at kBackupSeconds - 5 ends in the backup's own second.
pve::TaskItem task(std::string type, int64_t start, std::string id = "101",
                   std::string node = "pve1") {
  return {"UPID:" + node + ":" + type + ":" + std::to_string(start), node, std::move(type),
          std::move(id), start, start + 5, "OK"};
}

// The second in which that backup finished, by the log of the run that made it.
constexpr int64_t kFinished = kBackupSeconds + 40;  // 2024-05-01T03:00:40Z
// A path below the cluster's directory with a leading slash; write() strips that slash for
// WriteFile and appends the whole path to the directory for utimensat.
const std::string kConfigPath = "/nodes/pve1/qemu-server/101.conf";
const std::string kConfig =
    "boot: order=scsi0\n"
    "memory: 2048\n"
    "scsi0: local-lvm:vm-101-disk-0,size=32G\n";
// The same configuration as the backup holds it.
const std::string kStoredConfig =
    "boot: order=scsi0\n"
    "memory: 2048\n"
    "scsi0: local-lvm:vm-101-disk-0,size=32G\n"
    "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:";

// Guest 101 on pve1, a stopped VM, backed up at kBackupSeconds by a vzdump
// run on pve1 whose block for it names the backup's volume and says it was
// stopped then; two nodes whose histories
// reach back beyond the backup and show nothing since; its configuration
// last written during that backup (the backup's own lock write), no
// firewall rules. The cluster's directory is a temporary one, and the logs'
// local time is UTC. Every case changes one piece of this evidence.
class IdleGuest {
 public:
  // The members are built before this body runs, so TZ is already UTC and the temporary directory
  // exists when the configuration is written below.
  IdleGuest() {
    // Guest 101 is the one judged; guest 102 runs on pve2 and only supplies tasks of another
    // guest, which must not count.
    client.clusterGuests = std::vector<pve::GuestStatus>{
        {101, "web", "qemu", "stopped", 0, "pve1", ""}, {102, "db", "qemu", "running", 7, "pve2", ""}};
    // Both nodes are online, so a history is asked of each; the offline case shows that an offline
    // node is reported without a question.
    client.clusterNodes = std::vector<pve::ClusterNode>{{"pve1", "online"}, {"pve2", "online"}};
    // The run that made the backup: no guest ID, started two seconds before the backup and, below,
    // ending a minute after it, so its times enclose the backup's start.
    pve::TaskItem run = task("vzdump", kBackupSeconds - 2, "");
    run.UPID = kRun;
    run.EndTime = kBackupSeconds + 60;
    // pve1's history: a start of guest 102 after the backup, which names another guest; the run;
    // and a start of 101 a day before the backup, too early to count, whose end lets this history
    // reach back.
    client.histories["pve1"] = std::vector{task("qmstart", kBackupSeconds + 9, "102"), run,
                                           task("qmstart", kBackupSeconds - 86400)};
    // pve2's only task ends at kBackupSeconds - 3595, before the backup, so this history reaches
    // back while showing nothing of guest 101.
    client.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds - 3600, "102", "pve2")};
    // A block of guest 100 comes first, then 101's block, which says stopped and names an archive
    // equal to the tail of kVolID. Cases index into this vector: 6 is 101's status line, 8 its
    // archive line, 9 its Finished line and 10 its finish time.
    client.logs[kRun] = std::vector<std::string>{
        "INFO: starting new backup job: vzdump 100,101 --mode snapshot",
        "INFO: Starting Backup of VM 100 (qemu)",
        "INFO: status = running",
        "INFO: Finished Backup of VM 100 (00:00:02)",
        "INFO: Starting Backup of VM 101 (qemu)",
        "INFO: Backup started at 2024-05-01 03:00:00",
        "INFO: status = stopped",
        "INFO: backup mode: stop",
        "INFO: creating Proxmox Backup Server archive 'vm/101/2024-05-01T03:00:00Z'",
        "INFO: Finished Backup of VM 101 (00:00:40)",
        "INFO: Backup finished at 2024-05-01 03:00:40",
        "TASK OK"};
    // What the backup holds for guest 101, returned for an extractconfig of kVolID; only the cases
    // with a later backup's lock write ask for it.
    client.backupConfigs[kVolID] = kStoredConfig;
    // The last write lies ten seconds before the block's finish time, inside the backup's own
    // block, so it counts as that backup's lock write and not as a change.
    write(kConfigPath, kConfig, kBackupSeconds + 30);
  }

  // Writes `content` to `path` below the cluster's directory, last modified
  // at `mtime`.
  void write(const std::string& path, std::string_view content, int64_t mtime) const {
    // The full path for utimensat; create_directories lets cases write into node and firewall
    // directories that do not exist yet.
    const std::filesystem::path file = dir.Path() + path;
    std::filesystem::create_directories(file.parent_path());
    dir.WriteFile(path.substr(1), content);
    // Access and modification time are both set to `mtime` with zero nanoseconds, so each write
    // stands exactly at a whole second.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }

  // No age limit and a zero Now, so the age check never applies; StorageNode pve1 is the node the
  // extractconfig calls name.
  SkipRules rules() const { return {base::Duration::zero(), base::Instant(), dir.Path(), "pve1"}; }

  // A fresh Answers per call, so nothing is cached between evaluations and the fake's call list
  // shows each question this one decision put.
  Decision evaluate(const SkipRules& rules, const pve::BackupItem& latest = kLatest) {
    pve::Answers answers(client);
    return Evaluate(answers, 101, &latest, rules);
  }
  Decision evaluate() { return evaluate(rules()); }

  // Declared first, so it is built before dir and client and lasts as long as the fixture: the
  // logs' local times are read in UTC.
  base::ScopedEnv zone{"TZ", "UTC"};
  base::TempDir dir;
  pve::FakeClient client;
};

// The listing's first entry is guest 101; cases change its status, lock, node or type through this
// reference.
pve::GuestStatus& guest101(pve::FakeClient& c) { return (*c.clusterGuests)[0]; }

// The default idle reason: its first time is the backup's start, the second the block's finish
// time, and it counts the 2 nodes whose histories showed nothing.
const std::string kIdle =
    "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T03:00:00Z) inaktiv (gestoppt "
    "gesichert laut vzdump-Log auf Node 'pve1'; keine Aktivitaet in der Task-Historie von 2 "
    "Node(s); Konfiguration unveraendert seit 2024-05-01T03:00:40Z)";
// The questions of a full idle evaluation, in order: listing, node list, both histories, then the
// backup run's log; reading the guest's files puts no question.
const std::vector<std::string> kEverything = {"cluster", "nodes", "tasks pve1", "tasks pve2",
                                              "log pve1 " + kRun};
// The questions when the histories alone decide, before any vzdump log is read.
const std::vector<std::string> kHistories = {"cluster", "nodes", "tasks pve1", "tasks pve2"};

TEST(Evaluate, SkipsOnlyWhenEveryPieceOfEvidenceHolds) {
  struct Case {
    const char* name;
    std::function<void(pve::FakeClient&)> change;
    bool needsBackup;
    std::string reason;
    std::vector<std::string> calls;
  };
  // One error text for every failing answer, so the expected reasons can show it verbatim.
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
      {"mounted on the host", [](pve::FakeClient& c) { guest101(c).Lock = "mounted"; }, true,
       "Gast ist gesperrt (lock: mounted)", {"cluster"}},
      {"being backed up", [](pve::FakeClient& c) { guest101(c).Lock = "backup"; }, true,
       "Gast ist gesperrt (lock: backup)", {"cluster"}},
      {"running and locked",
       [](pve::FakeClient& c) { guest101(c).Status = "running", guest101(c).Lock = "backup"; }, true,
       "Gast laeuft aktuell (Uptime: 0s)", {"cluster"}},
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
         // Its only task ends at kBackupSeconds + 6, after the backup, so the history cannot vouch
         // for the time just after the backup; that end is reported as its oldest.
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds + 1, "102", "pve2")};
       },
       true,
       "Task-Historie von Node 'pve2' reicht nur bis 2024-05-01T03:00:06Z zurueck, nicht bis zum "
       "letzten Backup (2024-05-01T03:00:00Z) — Sicherheitsbackup",
       kHistories},
      {"its oldest task ended a second before the backup",
       [](pve::FakeClient& c) {
         // Started six seconds before the backup, it ends one second before it: the history
         // reaches back and the guest stays idle.
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds - 6, "102", "pve2")};
       },
       false, kIdle, kEverything},
      {"its oldest task ended in the backup's second",
       [](pve::FakeClient& c) {
         // Ending in the backup's own second is not enough, since the oldest end must lie before
         // that second, so this is HistoryShort with the backup's second as that end.
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds - 5, "102", "pve2")};
       },
       true,
       "Task-Historie von Node 'pve2' reicht nur bis 2024-05-01T03:00:00Z zurueck, nicht bis zum "
       "letzten Backup (2024-05-01T03:00:00Z) — Sicherheitsbackup",
       kHistories},
      // The node dropped the oldest-ended half of its tasks: a night's long
      // run that began before the backup outlived the cut and still shows
      // its early start, while shorter tasks since the backup are gone.
      {"a long task that outlived the cut",
       [](pve::FakeClient& c) {
         // A long run on pve2 that started two hours before the backup and ended three hours after
         // it.
         pve::TaskItem night = task("vzdump", kBackupSeconds - 7200, "", "pve2");
         night.EndTime = kBackupSeconds + 3 * 3600;
         // The oldest end, the night run's end three hours after the backup, is what counts, not
         // its early start; the start of guest 102 ends later still, so pve2 reaches back only to
         // that end.
         c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds + 4 * 3600, "102", "pve2"), night};
       },
       true,
       "Task-Historie von Node 'pve2' reicht nur bis 2024-05-01T06:00:00Z zurueck, nicht bis zum "
       "letzten Backup (2024-05-01T03:00:00Z) — Sicherheitsbackup",
       kHistories},
      {"a running task reaches back to nothing",
       [](pve::FakeClient& c) {
         pve::TaskItem console = task("vncproxy", kBackupSeconds - 86400, "102", "pve2");
         // A task still running has no end and so gives no oldest end: the history counts as empty
         // although the task began a day before the backup.
         console.EndTime = 0;
         console.Status = "RUNNING";
         c.histories["pve2"] = std::vector{console};
       },
       true,
       "Task-Historie von Node 'pve2' ist leer und reicht nicht bis zum letzten Backup "
       "(2024-05-01T03:00:00Z) zurueck — Sicherheitsbackup",
       kHistories},
      {"a history is empty", [](pve::FakeClient& c) { c.histories["pve2"]->clear(); }, true,
       "Task-Historie von Node 'pve2' ist leer und reicht nicht bis zum letzten Backup "
       "(2024-05-01T03:00:00Z) zurueck — Sicherheitsbackup",
       kHistories},
      {"started on another node, then moved here",
       [](pve::FakeClient& c) {
         // A start of 101 on pve2 ten minutes after the backup counts although the listing places
         // the guest on pve1: every node's history is searched.
         c.histories["pve2"]->insert(c.histories["pve2"]->begin(),
                                     task("qmstart", kBackupSeconds + 600, "101", "pve2"));
       },
       true,
       "Aktivitaet seit letztem Backup erkannt (Task qmstart um 2024-05-01T03:10:00Z auf Node "
       "'pve2')",
       kHistories},
      {"activity outweighs a doubt on an earlier node",
       [&](pve::FakeClient& c) {
         // pve1's history fails first, yet the activity found on pve2 decides the kind, and the
         // calls still show both histories asked.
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
      {"kinds that leave the guest as backed up",
       [](pve::FakeClient& c) {
         // Each of the thirteen quiet kinds, five seconds after the backup on pve1 and naming
         // guest 101, leaves the guest idle.
         for (const char* kind : {"vzdump", "qmsnapshot", "vzsnapshot", "qmdelsnapshot",
                                  "vzdelsnapshot", "qmmove", "move_volume", "qmigrate", "vzmigrate",
                                  "vncproxy", "spiceproxy", "termproxy", "vncshell"}) {
           c.histories["pve1"]->insert(c.histories["pve1"]->begin(), task(kind, kBackupSeconds + 5));
         }
       },
       false, kIdle, kEverything},
      {"any kind before the backup",
       [](pve::FakeClient& c) {
         // Kinds that would count after the backup, an unknown one among them, do not count a
         // second before it.
         for (const char* kind : {"qmconfig", "resize", "qmcreate", "qmdestroy", "brand_new"}) {
           c.histories["pve1"]->push_back(task(kind, kBackupSeconds - 1));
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
      // A teardown that failed without failing the backup.
      {"an error in the guest's block that still finished",
       [](pve::FakeClient& c) {
         // Inserted after 101's archive line and before its Finished line, inside the guest's
         // block: the error there gives LogError although the block finished.
         c.logs[kRun]->insert(c.logs[kRun]->begin() + 9, "ERROR: unable to unmap rbd device /dev/rbd0");
       },
       true,
       "vzdump-Log auf Node 'pve1' zeigt einen Fehler beim letzten Backup (2024-05-01T03:00:00Z) "
       "des Gastes ('ERROR: unable to unmap rbd device /dev/rbd0') — Sicherheitsbackup",
       kEverything},
      {"an error of another guest's block",
       [](pve::FakeClient& c) {
         // Inserted into guest 100's block, between its status and Finished lines; the error is
         // not the guest's and does not count.
         c.logs[kRun]->insert(c.logs[kRun]->begin() + 3, "ERROR: unable to unmap rbd device /dev/rbd0");
       },
       false, kIdle, kEverything},
      {"an error of the run after the guest's block",
       [](pve::FakeClient& c) {
         // Replaces TASK OK with another guest's error after 101's block and ends the run in TASK
         // ERROR; neither touches 101's block, so the skip stands.
         c.logs[kRun]->back() = "ERROR: Backup of VM 104 failed - no such VM";
         c.logs[kRun]->push_back("TASK ERROR: job errors");
       },
       false, kIdle, kEverything},
  };
  // Each case starts from a new fixture, so no change leaks into the next.
  for (const auto& c : cases) {
    IdleGuest g;
    c.change(g.client);
    // A run that names only guest 100, or that ended a second before the backup began, cannot have
    // made it: BackupTaskMissing, with no log read. A run naming only 101, or one still under way
    // with end 0, can.
    Decision d = g.evaluate();
    EXPECT_EQ(d.VMID, 101) << c.name;
    EXPECT_EQ(d.NeedsBackup(), c.needsBackup) << c.name;
    EXPECT_EQ(Describe(d), c.reason) << c.name;
    // Whatever kind decides, LastBackup stays the backup compared with.
    EXPECT_EQ(d.Why.LastBackup, kLastBackup) << c.name;
    // The calls show where the checks stopped: status doubts after the listing, history doubts
    // before any log, and activity on pve1 before pve2's history is asked.
    EXPECT_EQ(g.client.calls, c.calls) << c.name;
  }
}

// A run started while another held the node's vzdump lock waits inside its
// task: it started before the backup and ended after the run that made it,
// so it is listed first, and its own block of the guest came later and made
// another volume. Inserted at `position` of pve1's history.
const std::string kWaitingRun = "UPID:pve1:00001240:00005690:66317FEF:vzdump::root@pam:";

// Starts one second before the backup and ends five minutes after, so its task times enclose the
// backup's start too; its own block of 101 begins a minute after the backup and names an archive
// on another storage.
void addWaitingRun(pve::FakeClient& c, size_t position) {
  pve::TaskItem run = task("vzdump", kBackupSeconds - 1, "");
  run.UPID = kWaitingRun;
  run.EndTime = kBackupSeconds + 300;
  // Inserted at `position` so that a caller can place it before or after other runs in pve1's
  // history.
  c.histories["pve1"]->insert(c.histories["pve1"]->begin() + static_cast<std::ptrdiff_t>(position), run);
  c.logs[kWaitingRun] = std::vector<std::string>{
      "INFO: starting new backup job: vzdump 100,101 --storage offsite",
      "INFO: trying to get global lock - waiting...",
      "INFO: got global lock",
      "INFO: Starting Backup of VM 101 (qemu)",
      "INFO: Backup started at 2024-05-01 03:01:00",
      "INFO: status = stopped",
      "INFO: creating vzdump archive '/mnt/pve/offsite/dump/vzdump-qemu-101-2024_05_01-03_01_00.vma.zst'",
      "INFO: Finished Backup of VM 101 (00:01:00)",
      "INFO: Backup finished at 2024-05-01 03:02:00",
      "TASK OK"};
}

// Removes every archive line, leaving the blocks to be told apart by their start and finish times
// alone.
void dropArchiveLines(std::vector<std::string>& log) {
  std::erase_if(log, [](const std::string& line) { return line.find("creating ") != std::string::npos; });
}

// The guest ran when the run that made its backup began its block, and was
// powered off from inside (no task) before the waiting run's block.
TEST(Evaluate, TheGuestsStateComesFromTheBlockThatMadeTheBackup) {
  const std::string kRan =
      "Letztes Backup (2024-05-01T03:00:00Z) sah den Gast nicht gestoppt (vzdump-Log auf Node "
      "'pve1': status = running)";
  const base::Error failed("pvesh: exit status 2");
  // Both runs' times enclose the backup, so both logs are read; the expected order lists the
  // waiting run's log first, matching its place at the front of pve1's history.
  std::vector<std::string> readsBoth = kHistories;
  readsBoth.push_back("log pve1 " + kWaitingRun);
  readsBoth.push_back("log pve1 " + kRun);
  struct Case {
    const char* name;
    std::function<void(pve::FakeClient&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"the block that names the volume", [](pve::FakeClient&) {}, kRan},
      {"nodes that name no archive: the block whose times enclose the backup",
       [](pve::FakeClient& c) {
         // Without archive lines only times remain: the backup run's block spans the backup's
         // start, while the waiting block begins a minute after it, so the first block decides.
         dropArchiveLines(*c.logs[kRun]);
         dropArchiveLines(*c.logs[kWaitingRun]);
       },
       kRan},
      {"no block names the volume",
       [](pve::FakeClient& c) {
         // Both blocks now name archives and neither names kVolID, so no block is chosen although
         // the run's block still encloses the backup's time.
         c.logs[kRun]->at(8) = "INFO: creating Proxmox Backup Server archive 'vm/101/2024-05-01T02:00:00Z'";
       },
       "Kein Block in den vzdump-Logs hat das letzte Backup (2024-05-01T03:00:00Z, "
       "pbs:backup/vm/101/2024-05-01T03:00:00Z) erstellt — Sicherheitsbackup"},
      {"two blocks enclose the backup's time",
       [](pve::FakeClient& c) {
         dropArchiveLines(*c.logs[kRun]);
         dropArchiveLines(*c.logs[kWaitingRun]);
         // The waiting block now begins one second before the backup and ends two minutes after
         // it, so two blocks enclose the backup's start and neither can be chosen.
         c.logs[kWaitingRun]->at(4) = "INFO: Backup started at 2024-05-01 02:59:59";
       },
       "Mehrere Bloecke in den vzdump-Logs koennen das letzte Backup (2024-05-01T03:00:00Z, "
       "pbs:backup/vm/101/2024-05-01T03:00:00Z) erstellt haben — Sicherheitsbackup"},
      {"a spanning run's log cannot be read",
       [&](pve::FakeClient& c) { c.logs[kWaitingRun] = std::unexpected(failed); },
       "vzdump-Log zum letzten Backup (2024-05-01T03:00:00Z) nicht lesbar (pvesh: exit status 2) "
       "— Sicherheitsbackup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleGuest g;
    // The block that made the backup now says running, while the waiting run's block still says
    // stopped.
    g.client.logs[kRun]->at(6) = "INFO: status = running";
    addWaitingRun(g.client, 0);
    c.change(g.client);
    Decision d = g.evaluate();
    EXPECT_TRUE(d.NeedsBackup());
    EXPECT_EQ(Describe(d), c.reason);
    // Every case reads both logs, the unreadable one included: a log that cannot be read is a
    // doubt, with no falling back to the other run.
    EXPECT_EQ(g.client.calls, readsBoth);
  }
  // The same evidence with the guest stopped at the block that made it.
  IdleGuest g;
  addWaitingRun(g.client, 0);
  // With 101 stopped in the backup's block, the waiting run's later block changes nothing, and the
  // reason is the plain idle one.
  Decision d = g.evaluate();
  EXPECT_FALSE(d.NeedsBackup()) << Describe(d);
  EXPECT_EQ(Describe(d), kIdle);
}

// Configuration changes, disk growth, a guest made anew or destroyed, and
// kinds the service has never heard of count as much as a start.
TEST(Evaluate, EveryTaskThatNamesTheGuestCountsUnlessItLeavesTheGuestAsBackedUp) {
  // Each kind, inserted at the front of pve1's history one second after the backup, gives
  // Activity; QMSNAPSHOT and "vzdump " with its trailing space show that quiet kinds match only
  // exactly, case and spaces included.
  for (const char* kind :
       {"qmstart", "qmreset", "qmreboot", "qmresume", "vzstart", "vzreboot", "vzresume", "qmrestore",
        "vzrestore", "qmrollback", "vzrollback", "qmconfig", "resize", "qmcreate", "vzcreate",
        "qmdestroy", "vzdestroy", "qmtemplate", "vztemplate", "qmclone", "push_file", "qmshutdown",
        "vzshutdown", "qmstop", "qmpause", "vzsuspend", "qmsuspend", "hastart", "imgcopy",
        "QMSNAPSHOT", "vzdump "}) {
    IdleGuest g;
    g.client.histories["pve1"]->insert(g.client.histories["pve1"]->begin(),
                                       task(kind, kBackupSeconds + 1));
    Decision d = g.evaluate();
    EXPECT_TRUE(d.NeedsBackup()) << kind;
    EXPECT_EQ(Describe(d), fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um "
                                    "2024-05-01T03:00:01Z auf Node 'pve1')",
                                    kind));
  }
}

TEST(Evaluate, FirstBackupAsksNothing) {
  // A backup whose time nobody can tell is no evidence of anything.
  const pve::BackupItem untimed = newest(base::Instant(), "failed");
  // A one-hour limit with Now at kLastBackup, and a failed verification on the untimed item:
  // neither is looked at once the backup has no time.
  const SkipRules limited{std::chrono::hours(1), kLastBackup};
  // Both a null pointer and an item with zero CreatedAt mean no backup.
  for (const pve::BackupItem* latest : {static_cast<const pve::BackupItem*>(nullptr), &untimed}) {
    // An empty fake, so any question put would show in its calls.
    pve::FakeClient client;
    pve::Answers answers(client);
    Decision d = Evaluate(answers, 999, latest, limited);
    EXPECT_EQ(d.VMID, 999);
    EXPECT_TRUE(d.NeedsBackup());
    EXPECT_EQ(Describe(d), "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
    EXPECT_TRUE(d.Why.LastBackup.IsZero());
    // The decision comes before any question is put.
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
  // An empty state means never verified and passes; only exactly "ok" counts as verified, and any
  // other text, OK in capitals or running included, is unclear.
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
    IdleGuest g;
    // Only the verification state differs from the default newest backup.
    Decision d = g.evaluate(g.rules(), newest(kLastBackup, c.state));
    EXPECT_EQ(d.NeedsBackup(), c.needsBackup);
    EXPECT_EQ(Describe(d), c.reason);
    EXPECT_EQ(d.Why.LastBackup, kLastBackup);
    // Empty for every doubtful state: the backup's own checks come before the listing is asked.
    EXPECT_EQ(g.client.calls, c.calls);
  }
}

TEST(Evaluate, ASkipNeedsABackupNoOlderThanTheLimit) {
  // 720 hours, so the limit is reached 2,592,000 seconds after the backup.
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
  // Now at limitReached - 1 and at exactly limitReached both skip, so an age equal to the limit is
  // allowed, while one nanosecond past it gives TooOld. A failed verification is named before the
  // age, and a zero limit lets a backup ten years old pass.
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
    IdleGuest g;
    // Each case's rules set only the limit and Now; the directory and storage node come from the
    // fixture.
    SkipRules rules = c.rules;
    rules.ClusterDir = g.dir.Path();
    rules.StorageNode = "pve1";
    Decision d = g.evaluate(rules, newest(kLastBackup, c.verification));
    EXPECT_EQ(d.NeedsBackup(), c.needsBackup);
    EXPECT_EQ(Describe(d), c.reason);
    EXPECT_EQ(d.Why.LastBackup, kLastBackup);
    // No question is put when the age or the verification decides.
    EXPECT_EQ(g.client.calls, c.calls);
  }
}

TEST(Evaluate, GuestsOfOneCheckShareEveryAnswer) {
  IdleGuest g;
  // A second stopped guest, a container on pve1.
  g.client.clusterGuests->push_back({104, "lab", "lxc", "stopped", 0, "pve1", ""});
  // 104's block goes into the same run's log just before TASK OK; it begins at kBackupSeconds + 41
  // and its finish time is kBackupSeconds + 60.
  g.client.logs[kRun]->insert(g.client.logs[kRun]->end() - 1,
                              {"INFO: Starting Backup of VM 104 (lxc)",
                               "INFO: Backup started at 2024-05-01 03:00:41", "INFO: status = stopped",
                               "INFO: creating Proxmox Backup Server archive 'ct/104/2024-05-01T03:00:41Z'",
                               "INFO: Backup finished at 2024-05-01 03:01:00"});
  // Written at kBackupSeconds + 50, inside 104's own block, so it is no change.
  g.write("/nodes/pve1/lxc/104.conf", "arch: amd64\n", kBackupSeconds + 50);
  pve::BackupItem latest104 = newest(base::Instant::FromUnix(kBackupSeconds + 41, 0, base::Zone::UTC));
  latest104.VolID = "pbs:backup/ct/104/2024-05-01T03:00:41Z";
  latest104.VMID = 104;
  // One Answers for both guests.
  pve::Answers answers(g.client);
  EXPECT_FALSE(Evaluate(answers, 101, &kLatest, g.rules()).NeedsBackup());
  EXPECT_FALSE(Evaluate(answers, 104, &latest104, g.rules()).NeedsBackup());
  // Both decisions together put only the questions of one: the listing, nodes, histories and the
  // one run's log are each asked once.
  EXPECT_EQ(g.client.calls, kEverything);
}

TEST(Evaluate, LastBackupIsReturnedUnchangedAndTaskStartsPrintInUTC) {
  IdleGuest g;
  // Overrides the fixture's UTC for this test only; the activity found on pve1 decides before any
  // log is read.
  base::ScopedEnv zone("TZ", "Europe/Berlin");
  const base::MonoTime mono = base::MonoTime{} + std::chrono::hours(5);
  // A LastBackup with 250 nanoseconds, the local zone and a monotonic reading; the activity one
  // second after the backup's second still counts.
  const base::Instant lastBackup =
      base::Instant::FromClock(kBackupSeconds, 250, base::Zone::Local, mono);
  g.client.histories["pve1"]->insert(g.client.histories["pve1"]->begin(),
                                     task("qmresume", kBackupSeconds + 1));
  Decision d = g.evaluate(g.rules(), newest(lastBackup));
  // The task's start is written in UTC although TZ is not UTC.
  EXPECT_EQ(Describe(d),
            "Aktivitaet seit letztem Backup erkannt (Task qmresume um 2024-05-01T03:00:01Z auf "
            "Node 'pve1')");
  // Besides equality, the nanoseconds, zone and monotonic reading are each checked, so the
  // decision must hand back the instant exactly as given.
  EXPECT_TRUE(d.Why.LastBackup == lastBackup && d.Why.LastBackup.Nanos() == 250 &&
              d.Why.LastBackup.GetZone() == base::Zone::Local && d.Why.LastBackup.Mono() == mono);
}

// A skip rests on the newest backup: the notification names it and its size.
TEST(Evaluate, ASkipNamesTheBackupItRestsOn) {
  IdleGuest g;
  pve::BackupItem latest = newest(kLastBackup);
  // A size other than the default 0, so the check below can only pass if the item's own size is
  // passed on.
  latest.Size = 4096;
  Decision d = g.evaluate(g.rules(), latest);
  // ASSERT ends the test when the guest is not idle, printing the reason.
  ASSERT_EQ(d.What, Kind::Idle) << Describe(d);
  // Only an Idle decision fills VolID and Size from the backup compared with.
  EXPECT_EQ(d.Why.VolID, kVolID);
  EXPECT_EQ(d.Why.Size, 4096);
  EXPECT_TRUE(d.Why.LastBackup == kLastBackup);
}

// What a stopped guest goes through without a task: its configuration or
// firewall rules edited, a container's file system mounted on the host.
// The files are read only after every answer has spoken for a skip, and
// cost no question.
TEST(Evaluate, ASkipNeedsConfigurationAndFirewallFilesUnchangedSinceTheBackupFinished) {
  struct Case {
    const char* name;
    std::function<void(IdleGuest&)> change;
    bool needsBackup;
    std::string reason;  // {0}: the cluster's directory
    // Reading the files puts no question, so every case expects the calls of a full evaluation.
    std::vector<std::string> calls = kEverything;
  };
  // The configuration may be written up to and including the block's finish second, kFinished; a
  // write at kFinished + 1 is a change. The firewall file must have been written before the
  // block's start second, so a write at kBackupSeconds already counts.
  const Case cases[] = {
      {"written in the backup's last second",
       [](IdleGuest& g) { g.write(kConfigPath, kConfig, kFinished); }, false, kIdle},
      {"edited after the backup without a task",
       [](IdleGuest& g) { g.write(kConfigPath, kConfig, kFinished + 1); }, true,
       "Konfiguration seit dem letzten Backup geaendert ({0}/nodes/pve1/qemu-server/101.conf "
       "geschrieben um 2024-05-01T03:00:41Z)"},
      {"no configuration file",
       [](IdleGuest& g) { std::filesystem::remove(g.dir.Path() + kConfigPath); }, true,
       "Konfigurationsdatei {0}/nodes/pve1/qemu-server/101.conf nicht lesbar (No such file or "
       "directory) — Sicherheitsbackup"},
      {"the file of another node",
       [](IdleGuest& g) { guest101(g.client).Node = "pve2"; }, true,
       "Konfigurationsdatei {0}/nodes/pve2/qemu-server/101.conf nicht lesbar (No such file or "
       "directory) — Sicherheitsbackup"},
      {"the file of the guest's own node",
       [](IdleGuest& g) {
         // The configuration path follows the node the listing names: with the guest on pve2, only
         // pve2's directory is read.
         guest101(g.client).Node = "pve2";
         // Written ten minutes before the backup, so unchanged.
         g.write("/nodes/pve2/qemu-server/101.conf", kConfig, kBackupSeconds - 600);
       },
       false, kIdle},
      {"firewall rules unchanged",
       [](IdleGuest& g) { g.write("/firewall/101.fw", "[OPTIONS]\nenable: 1\n", kBackupSeconds - 1); },
       false,
       kIdle.substr(0, kIdle.size() - 1) + "; Firewall-Regeln unveraendert seit "
                                           "2024-05-01T03:00:00Z)"},
      // vzdump copies the firewall file near the block's start; a write
      // after the copy is not in the backup.
      {"firewall rules edited in the backup's first second",
       [](IdleGuest& g) { g.write("/firewall/101.fw", "[OPTIONS]\nenable: 0\n", kBackupSeconds); },
       true,
       "Firewall-Regeln seit dem letzten Backup geaendert ({0}/firewall/101.fw geschrieben um "
       "2024-05-01T03:00:00Z)"},
      {"firewall rules edited while the backup ran",
       [](IdleGuest& g) { g.write("/firewall/101.fw", "[OPTIONS]\nenable: 0\n", kFinished - 1); },
       true,
       "Firewall-Regeln seit dem letzten Backup geaendert ({0}/firewall/101.fw geschrieben um "
       "2024-05-01T03:00:39Z)"},
      {"firewall rules edited",
       [](IdleGuest& g) { g.write("/firewall/101.fw", "[OPTIONS]\nenable: 0\n", kFinished + 600); },
       true,
       "Firewall-Regeln seit dem letzten Backup geaendert ({0}/firewall/101.fw geschrieben um "
       "2024-05-01T03:10:40Z)"},
      {"another guest's firewall rules edited",
       [](IdleGuest& g) { g.write("/firewall/102.fw", "[OPTIONS]\n", kFinished + 600); }, false,
       kIdle},
      {"firewall file unreadable",
       [](IdleGuest& g) { g.write("/firewall", "", kBackupSeconds); }, true,
       "Firewall-Datei {0}/firewall/101.fw nicht lesbar (Not a directory) — Sicherheitsbackup"},
      {"a type without files",
       [](IdleGuest& g) { guest101(g.client).Type = "openvz"; }, true,
       "Gasttyp 'openvz' ist unklar — Sicherheitsbackup"},
      {"no node in the listing",
       [](IdleGuest& g) { guest101(g.client).Node = ""; }, true,
       "Node des Gastes fehlt in der Cluster-Liste — Sicherheitsbackup"},
      {"log without the backup's end",
       [](IdleGuest& g) { g.client.logs[kRun]->erase(g.client.logs[kRun]->end() - 2); }, true,
       "vzdump-Log auf Node 'pve1' nennt kein Backup-Ende des Gastes beim letzten Backup "
       "(2024-05-01T03:00:00Z) — Sicherheitsbackup"},
      {"an end that does not read",
       [](IdleGuest& g) { g.client.logs[kRun]->at(10) = "INFO: Backup finished at 2024-05-01 3:00:40"; },
       true,
       "vzdump-Log auf Node 'pve1' nennt kein Backup-Ende des Gastes beim letzten Backup "
       "(2024-05-01T03:00:00Z) — Sicherheitsbackup"},
      {"a container untouched since",
       [](IdleGuest& g) {
         // A container's configuration lives under lxc/; the qemu-server file is removed so that
         // only that path can decide.
         guest101(g.client).Type = "lxc";
         std::filesystem::remove(g.dir.Path() + kConfigPath);
         // Written at kBackupSeconds + 30, inside the block, so the container stays idle.
         g.write("/nodes/pve1/lxc/101.conf", "arch: amd64\n", kBackupSeconds + 30);
       },
       false, kIdle},
      {"a container mounted on the host after the backup",
       [](IdleGuest& g) {
         guest101(g.client).Type = "lxc";
         // Written an hour after the block's finish, with no later run in the histories.
         g.write("/nodes/pve1/lxc/101.conf", "arch: amd64\n", kFinished + 3600);
       },
       true,
       "Konfiguration seit dem letzten Backup geaendert ({0}/nodes/pve1/lxc/101.conf geschrieben "
       "um 2024-05-01T04:00:40Z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has no firewall file, and that passes; a /firewall that is a plain file makes
    // reading 101.fw fail with Not a directory, which is a doubt.
    IdleGuest g;
    c.change(g);
    Decision d = g.evaluate();
    // Erasing the finish-time line leaves 101's Finished line, yet gives LogNoFinish; a finish
    // time with a one-digit hour is not read either.
    EXPECT_EQ(d.NeedsBackup(), c.needsBackup);
    // Each expected reason carries {0} for the temporary directory; fmt::runtime is needed because
    // the format string is chosen at run time.
    EXPECT_EQ(Describe(d), fmt::format(fmt::runtime(c.reason), g.dir.Path()));
    EXPECT_EQ(g.client.calls, c.calls);
  }
}

// A later run on pve2; the calls name its log as "log pve2 " followed by this string.
const std::string kLaterRun = "UPID:pve2:00004321:00008765:66330280:vzdump::root@pam:";
// One day after the backup.
constexpr int64_t kLaterStart = kBackupSeconds + 86400;  // 2024-05-02T03:00:00Z

// A day after the backup, another job backs the guest up to another
// storage, in a run on pve2: the guest's block lasts from kLaterStart to
// kLaterStart + 20.
void backUpLaterElsewhere(IdleGuest& g) {
  // Starts two seconds before 101's block and, below, ends at kLaterStart + 40, twenty seconds
  // after that block's finish time.
  pve::TaskItem run = task("vzdump", kLaterStart - 2, "", "pve2");
  run.UPID = kLaterRun;
  run.EndTime = kLaterStart + 40;
  // vzdump is a quiet kind, so this run adds no activity, and pve2's history still reaches back
  // through its older task.
  g.client.histories["pve2"]->insert(g.client.histories["pve2"]->begin(), run);
  // Guest 101's block runs from kLaterStart to kLaterStart + 20; a block of guest 103 follows.
  g.client.logs[kLaterRun] = std::vector<std::string>{
      "INFO: Starting Backup of VM 101 (qemu)",
      "INFO: Backup started at 2024-05-02 03:00:00",
      "INFO: status = stopped",
      "INFO: Finished Backup of VM 101 (00:00:20)",
      "INFO: Backup finished at 2024-05-02 03:00:20",
      "INFO: Starting Backup of VM 103 (qemu)",
      "INFO: Backup started at 2024-05-02 03:00:21",
      "INFO: status = stopped",
      "INFO: Finished Backup of VM 103 (00:00:10)",
      "INFO: Backup finished at 2024-05-02 03:00:31",
      "TASK OK"};
}

// Every backup writes the guest's configuration twice (lock set, lock
// cleared), so a later backup to another storage leaves a write after the
// newest backup of this one. For a VM such a write is no change when it
// lies within that later backup's block for the guest and the configuration
// is still the one the backup holds.
TEST(Evaluate, AVMsConfigurationWrittenOnlyByALaterBackupsLockKeepsTheSkip) {
  const std::string kByLock =
      "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T03:00:00Z) inaktiv (gestoppt "
      "gesichert laut vzdump-Log auf Node 'pve1'; keine Aktivitaet in der Task-Historie von 2 "
      "Node(s); Konfiguration nur durch Backup-Sperre geschrieben (um {1} laut vzdump-Log auf Node "
      "'pve2'))";
  const std::string kChanged =
      "Konfiguration seit dem letzten Backup geaendert ({0}/nodes/pve1/qemu-server/101.conf "
      "geschrieben um {1})";
  // A write within the later run's task times makes that run's log be read.
  std::vector<std::string> readsLog = kEverything;
  readsLog.push_back("log pve2 " + kLaterRun);
  // When the write lies inside the later block, the configuration the backup holds is asked of the
  // storage node pve1 and compared.
  std::vector<std::string> compares = readsLog;
  compares.push_back("extractconfig pve1 " + kVolID);
  const base::Error failed("pvesh: exit status 2");
  struct Case {
    const char* name;
    int64_t written;  // the configuration's mtime
    std::function<void(IdleGuest&)> change;
    bool needsBackup;
    std::string reason;  // {0}: the cluster's directory, {1}: the mtime
    std::vector<std::string> calls;
  };
  // The block's bounds are inclusive: writes at kLaterStart and kLaterStart + 20 keep the skip,
  // while kLaterStart - 1 and + 21 do not. At - 1 and + 21 the run, from kLaterStart - 2 to + 40,
  // still encloses the write, so its log is read; at + 41 it does not, and no log is read.
  const Case cases[] = {
      {"lock cleared", kLaterStart + 20, [](IdleGuest&) {}, false, kByLock, compares},
      {"lock set", kLaterStart, [](IdleGuest&) {}, false, kByLock, compares},
      {"a second before the guest's block", kLaterStart - 1, [](IdleGuest&) {}, true, kChanged,
       readsLog},
      {"a second after the guest's block", kLaterStart + 21, [](IdleGuest&) {}, true, kChanged,
       readsLog},
      {"after the whole run", kLaterStart + 41, [](IdleGuest&) {}, true, kChanged, kEverything},
      {"edited before the later backup", kLaterStart + 20,
       [](IdleGuest& g) {
         // Memory differs from the backup's copy: the write lies in the lock's window, but the
         // content gives ConfigDiffers.
         g.write(kConfigPath, "boot: order=scsi0\nmemory: 4096\nscsi0: local-lvm:vm-101-disk-0,size=32G\n",
                 kLaterStart + 20);
       },
       true,
       "Konfiguration weicht von der im letzten Backup ab ({0}/nodes/pve1/qemu-server/101.conf "
       "geschrieben um {1})",
       compares},
      {"differences that no backup holds", kLaterStart + 20,
       [](IdleGuest& g) {
         // Trailing blanks, an empty line, the parent and unused entries and a snapshot section
         // below [before-upgrade] all pass as equal to the backup's copy.
         g.write(kConfigPath,
                 "boot: order=scsi0  \nparent: before-upgrade\nmemory: 2048\n\nunused0: local-lvm:vm-101-disk-1\n"
                 "scsi0: local-lvm:vm-101-disk-0,size=32G\n[before-upgrade]\nmemory: 1024\n",
                 kLaterStart + 20);
       },
       false, kByLock, compares},
      {"a container", kLaterStart + 20,
       [](IdleGuest& g) {
         // For a container the write in the lock's window is not excused: no log is read, nothing
         // is compared, and the write is a change.
         guest101(g.client).Type = "lxc";
         g.write("/nodes/pve1/lxc/101.conf", "arch: amd64\n", kLaterStart + 20);
       },
       true,
       "Konfiguration seit dem letzten Backup geaendert ({0}/nodes/pve1/lxc/101.conf geschrieben "
       "um {1})",
       kEverything},
      {"the later run of another guest alone", kLaterStart + 20,
       [](IdleGuest& g) { g.client.histories["pve2"]->front().ID = "103"; }, true, kChanged,
       kEverything},
      {"the later run of this guest alone", kLaterStart + 20,
       [](IdleGuest& g) { g.client.histories["pve2"]->front().ID = "101"; }, false, kByLock,
       compares},
      {"the later log unreadable", kLaterStart + 20,
       [&](IdleGuest& g) { g.client.logs[kLaterRun] = std::unexpected(failed); }, true,
       "vzdump-Log zur Konfigurationsaenderung ({0}/nodes/pve1/qemu-server/101.conf geschrieben um "
       "{1}) nicht lesbar (pvesh: exit status 2) — Sicherheitsbackup",
       readsLog},
      {"the backup's copy cannot be read", kLaterStart + 20,
       [&](IdleGuest& g) { g.client.backupConfigs[kVolID] = std::unexpected(failed); }, true,
       "Konfiguration im letzten Backup (pbs:backup/vm/101/2024-05-01T03:00:00Z) nicht abrufbar "
       "(pvesh: exit status 2) — Sicherheitsbackup",
       compares},
  };
  // A later run whose ID names only guest 103 is not asked for its log and the write is a change;
  // one naming only 101 keeps the skip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleGuest g;
    backUpLaterElsewhere(g);
    // Sets the configuration's mtime before the case's change, which may write the file again with
    // the same time.
    g.write(kConfigPath, kConfig, c.written);
    c.change(g);
    Decision d = g.evaluate();
    EXPECT_EQ(d.NeedsBackup(), c.needsBackup);
    // {1} is the mtime as RFC 3339 in UTC.
    const std::string written =
        base::FormatRFC3339(base::Instant::FromUnix(c.written, 0, base::Zone::UTC));
    EXPECT_EQ(Describe(d), fmt::format(fmt::runtime(c.reason), g.dir.Path(), written));
    EXPECT_EQ(g.client.calls, c.calls);
  }
}

// The same evidence a day later: the hypervisor backed guest 101 up again
// at kNext, in a run of its own whose log says it was stopped.
constexpr int64_t kNext = kBackupSeconds + 86400;  // 2024-05-02T03:00:00Z
const std::string kNextRun = "UPID:pve1:00002234:00006678:66327FF0:vzdump:101:root@pam:";

// The guest's next backup, a day after kLastBackup, with a volume of its own.
pve::BackupItem nextBackup() {
  pve::BackupItem item = newest(base::Instant::FromUnix(kNext, 0, base::Zone::UTC));
  item.VolID = "pbs:backup/vm/101/2024-05-02T03:00:00Z";
  return item;
}

// A run of guest 101 alone, from one second before kNext to a minute after it, put at the front of
// pve1's history; its log says the guest was stopped and names the new volume.
void addNextRun(pve::FakeClient& c) {
  pve::TaskItem run = task("vzdump", kNext - 1, "101");
  run.UPID = kNextRun;
  run.EndTime = kNext + 60;
  c.histories["pve1"]->insert(c.histories["pve1"]->begin(), run);
  c.logs[kNextRun] = std::vector<std::string>{
      "INFO: Starting Backup of VM 101 (qemu)", "INFO: Backup started at 2024-05-02 03:00:00",
      "INFO: status = stopped",
      "INFO: creating Proxmox Backup Server archive 'vm/101/2024-05-02T03:00:00Z'",
      "INFO: Finished Backup of VM 101 (00:00:40)",
      "INFO: Backup finished at 2024-05-02 03:00:40", "TASK OK"};
}

// A backup of the past could have been skipped only when the guest was
// stopped at both backups and no node shows a task that may have changed it
// in between; what no longer reaches back is a doubt, never a skip.
TEST(JudgeBackup, AsksWhatEvaluateAskedAtThatBackupsStart) {
  struct Case {
    const char* name;
    std::function<void(pve::FakeClient&)> change;
    Kind what;
    std::string lastBackup;  // the backup the decision names
    std::vector<std::string> calls;
  };
  const std::string previous = "2024-05-01T03:00:00Z";
  // Both logs are read, the current backup's first and then the previous one's; the listing is
  // never asked, since the guest's state comes from the logs.
  const std::vector<std::string> both = {"nodes", "tasks pve1", "tasks pve2", "log pve1 " + kNextRun,
                                         "log pve1 " + kRun};
  // Only the current backup's log is read: the decision came before the previous one's log was
  // needed.
  const std::vector<std::string> current = {"nodes", "tasks pve1", "tasks pve2",
                                            "log pve1 " + kNextRun};
  // A start at kNext lies at the current backup's start, outside the window that ends before it,
  // so it does not count. Erasing the front of pve1's history removes the next run, and that
  // decision names the current backup, not the previous one.
  const Case cases[] = {
      {"idle", [](pve::FakeClient&) {}, Kind::Idle, previous, both},
      {"running at this backup",
       [](pve::FakeClient& c) { c.logs[kNextRun]->at(2) = "INFO: status = running"; }, Kind::Running,
       previous, current},
      {"running at the one before",
       [](pve::FakeClient& c) { c.logs[kRun]->at(6) = "INFO: status = running"; }, Kind::RanAtBackup,
       previous, both},
      {"started in between",
       [](pve::FakeClient& c) { c.histories["pve2"]->insert(c.histories["pve2"]->begin(), task("qmstart", kBackupSeconds + 600, "101", "pve2")); },
       Kind::Activity, previous, current},
      {"started after this backup began",
       [](pve::FakeClient& c) { c.histories["pve1"]->insert(c.histories["pve1"]->begin(), task("qmstart", kNext)); },
       Kind::Idle, previous, both},
      {"a history that does not reach the one before",
       [](pve::FakeClient& c) { c.histories["pve2"] = std::vector{task("vzstart", kBackupSeconds + 1, "102", "pve2")}; },
       Kind::HistoryShort, previous, current},
      {"a run waiting behind the one before saw the guest stopped later",
       [](pve::FakeClient& c) {
         // The previous block now says running.
         c.logs[kRun]->at(6) = "INFO: status = running";
         // A run waiting behind the previous one, placed after the next run, shows 101 stopped
         // later; the previous block still decides RanAtBackup.
         addWaitingRun(c, 1);
       },
       Kind::RanAtBackup, previous,
       {"nodes", "tasks pve1", "tasks pve2", "log pve1 " + kNextRun, "log pve1 " + kWaitingRun,
        "log pve1 " + kRun}},
      {"an error in the block of the one before",
       [](pve::FakeClient& c) { c.logs[kRun]->insert(c.logs[kRun]->begin() + 9, "ERROR: unable to unmap"); },
       Kind::LogError, previous, both},
      {"this backup's run is gone",
       [](pve::FakeClient& c) { c.histories["pve1"]->erase(c.histories["pve1"]->begin()); },
       Kind::BackupTaskMissing, "2024-05-02T03:00:00Z", {"nodes", "tasks pve1", "tasks pve2"}},
  };
  for (const auto& c : cases) {
    IdleGuest g;
    addNextRun(g.client);
    c.change(g.client);
    // Its configuration was written after the backup before: the files'
    // times of the past cannot be known, so they are not looked at.
    g.write(kConfigPath, kConfig, kNext + 3600);
    pve::Answers answers(g.client);
    // The previous backup is kLatest, and g.rules() sets no limit.
    Decision d = JudgeBackup(answers, 101, &kLatest, nextBackup(), g.rules());
    EXPECT_EQ(d.What, c.what) << c.name << ": " << Describe(d);
    EXPECT_EQ(base::FormatRFC3339(d.Why.LastBackup), c.lastBackup) << c.name;
    EXPECT_EQ(g.client.calls, c.calls) << c.name;
  }
}

TEST(JudgeBackup, TheBackupRulesHoldAtThatBackupsStart) {
  IdleGuest g;
  addNextRun(g.client);
  // One Answers for all four judgements.
  pve::Answers answers(g.client);
  // Without a previous backup the result is NoBackup, before any rule is applied.
  EXPECT_EQ(JudgeBackup(answers, 101, nullptr, nextBackup(), g.rules()).What, Kind::NoBackup);
  SkipRules rules = g.rules();
  // The two backups lie 24 hours apart and the age is measured to the current backup's start, so
  // 23 hours is too little.
  rules.MaxSkipAge = std::chrono::hours(23);
  EXPECT_EQ(JudgeBackup(answers, 101, &kLatest, nextBackup(), rules).What, Kind::TooOld);
  rules.MaxSkipAge = std::chrono::hours(25);
  // 25 hours passes although Now lies thirty days later: JudgeBackup ignores rules.Now.
  rules.Now = base::Instant::FromUnix(kNext + 30 * 86400, 0, base::Zone::UTC);
  EXPECT_EQ(JudgeBackup(answers, 101, &kLatest, nextBackup(), rules).What, Kind::Idle);
  // A failed verification of the previous backup is still named first.
  const pve::BackupItem failed = newest(kLastBackup, "failed");
  EXPECT_EQ(JudgeBackup(answers, 101, &failed, nextBackup(), rules).What, Kind::VerificationFailed);
}

}  // namespace
}  // namespace idlewarden::activity
