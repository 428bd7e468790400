// The built service against the simulated hypervisor.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "tests/e2e_support.hpp"

namespace idlewarden::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Backups of 2024-05-01T03:00:00Z; one is named only by its volume ID. The
// vzdump run that made it shows its guest stopped; both nodes' histories
// reach back beyond it.
const char* kCluster = R"json({
  "nodes": ["@local", "pve2"],
  "guests": [
    {"vmid": 100, "name": "web", "type": "qemu", "status": "running", "uptime": 3600, "node": "@local"},
    {"vmid": 101, "name": "db", "type": "qemu", "status": "stopped", "uptime": 0, "node": "@local"},
    {"vmid": 102, "name": "dns", "type": "lxc", "status": "stopped", "uptime": 0, "node": "@local"},
    {"vmid": 103, "name": "new", "type": "qemu", "status": "stopped", "uptime": 0, "node": "@local"},
    {"vmid": 200, "name": "far", "type": "qemu", "status": "running", "uptime": 10, "node": "pve2"}
  ],
  "storages": {"backup": [
    {"volid": "backup:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst", "vmid": 100, "ctime": 1714532400, "size": 1, "format": "vma.zst"},
    {"volid": "backup:backup/vzdump-qemu-101-2024_05_01-03_00_00.vma.zst", "vmid": 101, "ctime": 1714532400, "size": 1, "format": "vma.zst"},
    {"volid": "backup:backup/vzdump-lxc-102-2024_05_01-03_00_00.tar.zst", "size": 1, "format": "tar.zst"}
  ]},
  "tasks": [
    {"node": "@local", "type": "qmstart", "id": "101", "starttime": 1714536000, "endtime": 1714536002, "status": "OK"},
    {"node": "@local", "type": "vzdump", "id": "102", "starttime": 1714536000, "endtime": 1714536060, "status": "OK"},
    {"node": "@local", "type": "vzdump", "id": "102", "starttime": 1714532399, "endtime": 1714532460,
     "status": "OK", "upid": "UPID:@local:00001234:00005678:6631B02F:vzdump:102:root@pam:",
     "log": ["INFO: starting new backup job: vzdump 102 --storage backup",
             "INFO: Starting Backup of VM 102 (lxc)", "INFO: Backup started at 2024-05-01 03:00:00",
             "INFO: status = stopped", "INFO: backup mode: stop",
             "INFO: Finished Backup of VM 102 (00:01:00)", "INFO: Backup finished at 2024-05-01 03:01:00",
             "TASK OK"]},
    {"node": "@local", "type": "aptupdate", "id": "", "starttime": 1714500000, "endtime": 1714500030, "status": "OK"},
    {"node": "pve2", "type": "vzstart", "id": "200", "starttime": 1714500000, "endtime": 1714500002, "status": "OK"}
  ]
})json";

// nightly carries the tag and is still enabled, so a pass takes it over. manual has no tag, so
// only the report shows it. Every check that the job file is unchanged compares against this exact
// text.
const char* kJobs =
    "vzdump: nightly\n"
    "\tschedule daily\n"
    "\tstorage backup\n"
    "\tall 1\n"
    "\tmode snapshot\n"
    "\tcomment nightly #idle-warden\n"
    "\tenabled 1\n"
    "\n"
    "vzdump: manual\n"
    "\tschedule 02:30\n"
    "\tstorage backup\n"
    "\tvmid 100\n"
    "\tcomment not managed\n";

// Each test starts from the cluster and the jobs above. The expected messages and pvesh calls name
// the node that the daemon detects on this machine wherever the state says @local.
class SinglePass : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    write("state.json", kCluster);
    write("jobs.cfg", kJobs);
    node = daemon::detectNodeName();
    // The container's configuration was last written by the backup's lock,
    // beside the job file as on a node.
    std::filesystem::create_directories(dir / "nodes" / node / "lxc");
    write("nodes/" + node + "/lxc/102.conf", "arch: amd64\nhostname: dns\nrootfs: local:102/vm-102-disk-0.raw\n");
    // 1714532430 lies inside guest 102's backup task, which ran from 1714532399 to 1714532460, so
    // the configuration looks as if that run wrote it, and the message reports it unchanged since
    // the task's end.
    const timespec written[2] = {{1714532430, 0}, {1714532430, 0}};
    utimensat(AT_FDCWD, path("nodes/" + node + "/lxc/102.conf").c_str(), written, 0);
  }

  std::string node;
};

TEST_F(SinglePass, DryRunDecidesPerGuestAndChangesNothing) {
  write("config.yaml", "dry_run: true\ncheck_interval: 60s\ntag: \"#idle-warden\"\n");
  auto p = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  // Guest 100 is running, 101 has a qmstart after its backup and 103 has no backup, so only 102 is
  // skipped. Its vzdump log shows it stopped, and neither node's history has an activity task for
  // it. The later vzdump task of 102 does not count as activity. 1 B is its backup's size, and
  // 1m0s is the duration its log reports, not the task's 61 seconds from 1714532399 to 1714532460.
  EXPECT_THAT(
      p->Messages(),
      ElementsAre(
          "Starte idlewarden 0.2.0 (dry-run: true, tag: '#idle-warden', mode: local_only)",
          "Starte einmaligen Durchlauf auf Node '" + node + "'...",
          // No node directory holds another node's status.
          "Hinweis: Job 'nightly': alle Nodes des Clusters fuehren idlewarden mit diesem Tag aus",
          "Hinweis: Uebernehme Job 'nightly': Deaktiviere Proxmox-Scheduler (enabled 0)",
          "[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von 1 Jobs)",
          "1 Job(s) mit Tag '#idle-warden' gefunden.",
          "Verarbeite Job 'nightly' (Storage: backup, Schedule: daily)...",
          "[BACKUP] VMID 100: Gast laeuft aktuell (Uptime: 1h0m0s)",
          "[BACKUP] VMID 101: Aktivitaet seit letztem Backup erkannt (Task qmstart um "
          "2024-05-01T04:00:00Z auf Node '" + node + "')",
          "[SKIP]   VMID 102: Gast ist gestoppt und war seit dem letzten Backup "
          "(2024-05-01T03:00:00Z) inaktiv (gestoppt gesichert laut vzdump-Log auf Node '" + node +
          "'; keine Aktivitaet in der Task-Historie von 2 Node(s); Konfiguration unveraendert seit "
          "2024-05-01T03:01:00Z)",
          "[BACKUP] VMID 103: Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)",
          "Job 'nightly': Fuehre Backup fuer 3 von 4 Gast-Systemen aus (aktive VMIDs: [100 101 "
          "103]).",
          "[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 100,101,103 --storage backup --mode "
          "snapshot --job-id nightly",
          "Job 'nightly': 3 Gast-Systeme wuerden gesichert, 1 uebersprungen (1 B nicht erneut "
          "geschrieben, 1m0s Sicherungszeit)",
          "Summe: 1 Job(s), 3 Gast-Systeme wuerden gesichert, 1 uebersprungen (1 B nicht erneut "
          "geschrieben, 1m0s Sicherungszeit)",
          "Einmaliger Durchlauf abgeschlossen."));
  // Although the takeover of nightly was announced, a dry run leaves the job file byte for byte as
  // written.
  EXPECT_EQ(read("jobs.cfg"), kJobs);
  EXPECT_EQ(p->out, "");

  const std::string get = "pvesh get /nodes/" + node;
  std::vector<std::string> calls;
  std::istringstream log(read("calls.log"));
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  // The calls come in this order: the guests, the storage's backups, the nodes, one task list per
  // cluster node (pve2's too, since every node's history counts), and the one task log needed for
  // guest 102. There is no vzdump call, because this is a dry run.
  const std::string tasks = " --source all --limit 2000 --start 0 --output-format json";
  EXPECT_THAT(calls,
              ElementsAre("pvesh get /cluster/resources --type vm --output-format json",
                          get + "/storage/backup/content --content backup --output-format json",
                          "pvesh get /cluster/resources --type node --output-format json",
                          get + "/tasks" + tasks, "pvesh get /nodes/pve2/tasks" + tasks,
                          get + "/tasks/UPID:" + node +
                              ":00001234:00005678:6631B02F:vzdump:102:root@pam:/log --limit 0 "
                              "--output-format json"));
}

// Its only guest stays idle, so even a real run never reaches vzdump; whether
// the takeover was written shows the dry-run setting that the job manager got.
const char* kIdleJob =
    "vzdump: quiet\n"
    "\tschedule daily\n"
    "\tstorage backup\n"
    "\tvmid 102\n"
    "\tcomment quiet #idle-warden\n"
    "\tenabled 1\n";

// With dry_run false the takeover is written, and the only change to the job file is enabled 1
// becoming enabled 0.
TEST_F(SinglePass, RealRunTakesTheJobOver) {
  write("config.yaml", "dry_run: false\n");
  write("jobs.cfg", kIdleJob);
  auto p = start({"-once", "-config=" + path("config.yaml"), "-jobs-file", path("jobs.cfg")});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  auto messages = p->Messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0],
            "Starte idlewarden 0.2.0 (dry-run: false, tag: '#idle-warden', mode: local_only)");
  EXPECT_EQ(messages[4], "Hinweis: jobs.cfg erfolgreich aktualisiert: 1 Job(s) von idlewarden uebernommen.");
  std::string want = kIdleJob;
  // 11 is the length of the tab, "enabled 1" and the newline, so the whole line is replaced and
  // nothing else moves.
  want.replace(want.find("\tenabled 1\n"), 11, "\tenabled 0\n");
  EXPECT_EQ(read("jobs.cfg"), want);
  EXPECT_EQ(messages.back(), "Einmaliger Durchlauf abgeschlossen.");
}

// With no configuration file, the notice is the very first message, before the start line; its
// cause ends in the system's error text.
TEST_F(SinglePass, MissingConfigRunsOnTheDefaultsAfterANotice) {
  auto p = start({"--once", "--config", path("missing.yaml"), "--jobs-file", path("jobs.cfg"),
                  "--dry-run"});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  auto messages = p->Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Hinweis: Konfiguration (" + path("missing.yaml") +
                             ") nicht geladen (konfiguration konnte nicht gelesen werden (" +
                             path("missing.yaml") +
                             "): No such file or directory) \u2014 nutze Standardkonfiguration");
  EXPECT_EQ(messages[1],
            "Starte idlewarden 0.2.0 (dry-run: true, tag: '#idle-warden', mode: local_only)");
}

TEST_F(SinglePass, EffectiveSettingsComeFromOptionsOverFileOverDefaults) {
  write("false.yaml", "dry_run: false\n");
  // Every value here differs from the defaults, so a half-used file shows.
  write("invalid.yaml", "dry_run: false\ntag: \"#custom\"\ncluster_mode: everything\n");
  write("first.yaml", "dry_run: false\ntag: \"#first\"\n");
  write("second.yaml", "cluster_mode: all\n");
  auto notice = [&](const std::string& name, const std::string& cause) {
    return "Hinweis: Konfiguration (" + path(name) + ") nicht geladen (" + cause +
           ") \u2014 nutze Standardkonfiguration";
  };
  auto startLine = [](const std::string& dryRun, const std::string& mode) {
    return "Starte idlewarden 0.2.0 (dry-run: " + dryRun + ", tag: '#idle-warden', mode: " + mode +
           ")";
  };

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> head;  // the first messages
    bool real;
  };
  // The cases, in order: an option against a missing file, an option over the file, the file alone
  // over the default, and two --config options. With two, only the last is read, so first.yaml's
  // dry_run false and tag #first are ignored, and second.yaml's cluster_mode all runs with the
  // default dry run.
  const Case cases[] = {
      {{"--config", path("missing.yaml"), "--dry-run=false"},
       {notice("missing.yaml", "konfiguration konnte nicht gelesen werden (" +
                                   path("missing.yaml") + "): No such file or directory"),
        startLine("false", "local_only")},
       true},
      {{"--config", path("false.yaml"), "--dry-run"}, {startLine("true", "local_only")}, false},
      {{"--config", path("false.yaml")}, {startLine("false", "local_only")}, true},
      {{"--config", path("first.yaml"), "--config", path("second.yaml")},
       {startLine("true", "all")},
       false},
  };
  // This is the job file that a real case leaves behind.
  std::string takenOver = kIdleJob;
  takenOver.replace(takenOver.find("\tenabled 1\n"), 11, "\tenabled 0\n");
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    // The job file is written again before each case, since a real case leaves it taken over.
    write("jobs.cfg", kIdleJob);
    auto args = c.args;
    args.insert(args.end(), {"--once", "--jobs-file", path("jobs.cfg")});
    auto p = start(args);
    ASSERT_EQ(p->Wait(), 0) << what << "\n" << p->err;
    auto messages = p->Messages();
    ASSERT_GT(messages.size(), c.head.size()) << what;
    EXPECT_EQ(std::vector(messages.begin(), messages.begin() + c.head.size()), c.head) << what;
    // real marks the cases that end with dry-run false, and only those write enabled 0.
    EXPECT_EQ(read("jobs.cfg"), c.real ? takenOver : kIdleJob) << what;
    // A real pass leaves the job it has just taken over to the next one: the
    // hypervisor may have started it in this minute.
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(
                              c.real ? "Hinweis: Job 'quiet' wurde gerade uebernommen" : "[SKIP]   VMID 102:")))
        << what;
    EXPECT_EQ(messages.back(), "Einmaliger Durchlauf abgeschlossen.") << what;
  }
}

// A configuration that is there but does not load must not turn a live
// service into a dry run with the default tag: the unit fails instead.
TEST_F(SinglePass, AConfigurationThatDoesNotLoadEndsWithStatusOne) {
  // Each file fails in its own way: an unknown log level, an interval that is not a duration, an
  // unknown cluster mode, a directory, and a named pipe that the run must reject rather than wait
  // on.
  write("typo.yaml", "dry_run: false\nlog_level: warning\n");
  write("interval.yaml", "dry_run: false\ncheck_interval: 1 minute\n");
  write("invalid.yaml", "dry_run: false\ntag: \"#custom\"\ncluster_mode: everything\n");
  std::filesystem::create_directory(dir / "directory.yaml");
  ASSERT_EQ(mkfifo(path("fifo.yaml").c_str(), 0600), 0);
  struct Case {
    const char* file;
    const char* cause;
  };
  const Case cases[] = {
      {"typo.yaml", "ungueltiges log_level 'warning'"},
      {"interval.yaml", "ungueltiges check_interval '1 minute'"},
      {"invalid.yaml", "ungueltiges cluster_mode 'everything'"},
      {"directory.yaml", "Is a directory"},
      {"fifo.yaml", "keine regulaere Datei"},
  };
  write("jobs.cfg", kIdleJob);
  for (const auto& c : cases) {
    // The service must fail at start like the single pass: if it kept running, Wait would not
    // return.
    for (bool once : {true, false}) {
      std::vector<std::string> args = {"--config", path(c.file), "--jobs-file", path("jobs.cfg")};
      if (once) args.push_back("--once");
      auto p = start(args);
      ASSERT_EQ(p->Wait(), 1) << c.file << " once=" << once << "\n" << p->err;
      auto messages = p->Messages();
      // The error is the only message, so nothing, not even the start line, comes before it.
      ASSERT_EQ(messages.size(), 1u) << p->err;
      EXPECT_THAT(messages[0], ::testing::StartsWith("Fehler: Konfiguration nicht geladen ("));
      EXPECT_THAT(messages[0], HasSubstr(path(c.file)));
      EXPECT_THAT(messages[0], HasSubstr(c.cause));
      EXPECT_EQ(read("jobs.cfg"), kIdleJob);
    }
  }
}

// The service and a single pass started by hand must never both run vzdump
// for the same guests; a dry run or the plan changes nothing and may run.
TEST_F(SinglePass, ASecondWorkingInstanceEndsWithStatusOne) {
  write("config.yaml", "dry_run: false\ncheck_interval: 1s\n");
  write("jobs.cfg", "");
  auto service = start({"--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  // The second pass starts only after the service's start line, which the test treats as proof
  // that the service holds the lock.
  ASSERT_TRUE(service->WaitForLine("Starte idlewarden Daemon auf Node")) << service->err;

  auto second = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  // The second pass still prints its start line, then fails on the lock in the run directory that
  // start() gives to both.
  ASSERT_EQ(second->Wait(), 1) << second->err;
  auto messages = second->Messages();
  ASSERT_EQ(messages.size(), 2u) << second->err;
  EXPECT_THAT(messages[0], ::testing::StartsWith("Starte idlewarden 0.2.0 (dry-run: false"));
  EXPECT_THAT(messages[1], ::testing::MatchesRegex("Fehler: eine andere idlewarden-Instanz \\(PID [1-9][0-9]*\\) "
                                                   "haelt die Sperre .*/run/idlewarden.lock .* zweite "
                                                   "Instanz beendet sich"));
  for (const char* harmless : {"--dry-run", "--plan"}) {
    auto p = start({"--once", harmless, "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
    EXPECT_EQ(p->Wait(), 0) << harmless << "\n" << p->err;
  }
  // SIGTERM ends the service with status 0 and frees the lock for the pass that follows.
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0) << service->err;
  // Once the service has ended, the lock is free again.
  auto after = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  EXPECT_EQ(after->Wait(), 0) << after->err;
}

// Under systemd every line of the log carries its priority for journald;
// anywhere else the lines stay as they are.
TEST_F(SinglePass, TheJournalGetsEachLinesPriority) {
  write("config.yaml", "dry_run: true\n");
  const std::vector<std::string> args = {"--once", "--config", path("config.yaml"), "--jobs-file",
                                         path("nope.cfg")};
  // nope.cfg does not exist, so each run fails after exactly three lines. With JOURNAL_STREAM set,
  // each line begins with its syslog priority in angle brackets: 6 for information, 3 for the
  // error. Without it, each line begins with its time stamp.
  for (bool journal : {true, false}) {
    Process p(args, env(), journal);
    ASSERT_EQ(p.Wait(), 1) << p.err;
    std::vector<std::string> lines;
    std::istringstream in(p.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << p.err;
    if (journal) {
      // The journal has each line's time: the line carries none of its own.
      EXPECT_THAT(lines[0], ::testing::StartsWith("<6>Starte idlewarden 0.2.0 (dry-run: true"));
      EXPECT_THAT(lines[1], ::testing::StartsWith("<6>Starte einmaligen Durchlauf auf Node"));
      EXPECT_THAT(lines[2], ::testing::StartsWith("<3>Fehler im Einmallauf: "));
    } else {
      for (const auto& line : lines) EXPECT_THAT(line, ::testing::StartsWith("20")) << line;
    }
  }
  // A missing configuration gives a notice, priority 5, as the first line.
  Process warned({"--once", "--config", path("missing.yaml"), "--jobs-file", path("nope.cfg")}, env(), true);
  ASSERT_EQ(warned.Wait(), 1);
  EXPECT_THAT(warned.err, ::testing::StartsWith("<5>Hinweis: Konfiguration ("));
}

TEST_F(SinglePass, UnreadableJobFileIsFatal) {
  auto p = start({"--once", "--config", path("missing.yaml"), "--jobs-file", path("nope.cfg")});
  ASSERT_EQ(p->Wait(), 1);
  // The last message nests the job loader's error inside that of the pass.
  EXPECT_EQ(p->Messages().back(), "Fehler im Einmallauf: konnte gemanagte Jobs nicht laden: "
                                  "konnte jobs-datei nicht lesen (" +
                                      path("nope.cfg") + "): No such file or directory");
}

// The report reads the cluster's history and changes nothing: every job of
// this node is in it, tagged or not, and a configuration that does not load
// leaves it on the defaults. The backups of 2024 lie within its 1,000 days.
TEST_F(SinglePass, TheReportJudgesEveryJobsBackupsAndChangesNothing) {
  // cluster_mode nowhere keeps this file from loading. The report only warns and goes on with the
  // defaults, where a pass would end with status 1.
  write("config.yaml", "dry_run: false\ncluster_mode: nowhere\n");
  auto text = start({"--report", "--days", "1000", "--config", path("config.yaml"), "--jobs-file",
                     path("jobs.cfg")});
  ASSERT_EQ(text->Wait(), 0) << text->err;
  EXPECT_THAT(text->out, ::testing::StartsWith("Bericht fuer Node '" + node + "': "));
  // nightly covers all guests, and the three backups of 100, 101 and 102 have size 1 each, which
  // gives 3 B. None of them is dispensable.
  EXPECT_THAT(text->out, HasSubstr("\nJob 'nightly' (Storage: backup, Zeitplan: daily)\n"
                                   "  Gast-Backups: 3, verzichtbar: 0 (0.0%), 0 B von 3 B, "
                                   "Sicherungszeit 0s von 0s\n"));
  EXPECT_THAT(text->out, HasSubstr("  VMID 103: keine Backups im Zeitraum\n"));
  EXPECT_THAT(text->out, HasSubstr("\nJob 'manual' (Storage: backup, Zeitplan: 02:30)\n"));
  EXPECT_THAT(text->err, HasSubstr("Warnung: Konfiguration (" + path("config.yaml") + ") nicht geladen"));
  EXPECT_EQ(read("jobs.cfg"), kJobs);
  // The report makes no lock file, so it never competes with a working instance.
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "idlewarden.lock"));

  // --job keeps only manual. Its guest 100 has one backup with none before it, so reasons counts
  // it once under no_backup.
  auto json = start({"--report", "--json", "--days=1000", "--job", "manual", "--config",
                     path("missing.yaml"), "--jobs-file", path("jobs.cfg")});
  ASSERT_EQ(json->Wait(), 0) << json->err;
  const auto doc = nlohmann::json::parse(json->out);
  EXPECT_EQ(doc["days"], 1000);
  ASSERT_EQ(doc["jobs"].size(), 1u);
  EXPECT_EQ(doc["jobs"][0]["id"], "manual");
  EXPECT_EQ(doc["jobs"][0]["backups"], 1);
  EXPECT_EQ(doc["jobs"][0]["guests"][0]["reasons"], nlohmann::json({{"no_backup", 1}}));

  auto broken = start({"--report", "--config", path("missing.yaml"), "--jobs-file", path("nope.cfg")});
  ASSERT_EQ(broken->Wait(), 1);
  EXPECT_EQ(broken->Messages().back(), "Fehler beim Bericht: konnte Jobs nicht laden: konnte "
                                       "jobs-datei nicht lesen (" +
                                           path("nope.cfg") + "): No such file or directory");
  // A report that fails writes nothing at all to standard output.
  EXPECT_EQ(broken->out, "");
}

TEST_F(SinglePass, APassWithJSONPrintsItsDecisions) {
  write("config.yaml", "dry_run: true\n");
  auto p = start({"--once", "--json", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  const auto doc = nlohmann::json::parse(p->out);
  ASSERT_EQ(doc["jobs"].size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& d : doc["jobs"][0]["decisions"]) kinds.push_back(d["kind"]);
  // The kinds follow guest order, 100 to 103, and match the dry run's text. Only idle counts as
  // skipped.
  EXPECT_THAT(kinds, ElementsAre("running", "activity", "idle", "no_backup"));
  EXPECT_EQ(doc["jobs"][0]["skipped"], 1);
}

// A failed job makes the pass end with status 1, but only once every job
// has had its turn; the pass's document names the node, the mode and when
// it began.
TEST_F(SinglePass, AFailedJobEndsThePassWithStatusOne) {
  write("config.yaml", "dry_run: false\n");
  // Both jobs are tagged and already switched off, so the pass runs them without a takeover.
  // broken comes first and fails, and quiet still runs after it.
  write("jobs.cfg",
        "vzdump: broken\n\tstorage backup\n\tvmid 100\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
        "vzdump: quiet\n\tstorage backup\n\tvmid 102\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  // The script answers a help call with a line that lists --job-id. Every other call appends its
  // arguments to a file beside it and exits 255.
  write("bin/vzdump", "#!/bin/sh\n[ \"$1\" = help ] && echo '       --job-id <string>' && exit 0\n"
                     "echo \"$@\" >> \"$0.args\"\nexit 255\n");
  std::filesystem::permissions(dir / "bin" / "vzdump", std::filesystem::perms::owner_all);
  // The quiet job's only guest is idle: its notification goes to this node's
  // notification system, which a stand-in of perl takes.
  write("bin/perl", "#!/bin/sh\ncat > \"$0.input\"\n");
  std::filesystem::permissions(dir / "bin" / "perl", std::filesystem::perms::owner_all);
  auto p = start({"--once", "--json", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg"),
                  "--vzdump", path("bin/vzdump"), "--perl", path("bin/perl")});
  ASSERT_EQ(p->Wait(), 1) << p->err;
  // Only broken's guest 100 reaches vzdump, with --job-id; quiet's guest 102 is idle and skipped.
  EXPECT_EQ(read("bin/vzdump.args"), "100 --storage backup --job-id broken\n");
  EXPECT_EQ(p->Messages().back(), "Einmaliger Durchlauf abgeschlossen.");
  const auto doc = nlohmann::json::parse(p->out);
  EXPECT_EQ(doc["node"], node);
  EXPECT_EQ(doc["dry_run"], false);
  // The time has whole seconds and ends in Z or in an offset.
  EXPECT_THAT(std::string(doc["time"]), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+(Z|[+-][0-9:]+)"));
  ASSERT_EQ(doc["jobs"].size(), 2u);
  EXPECT_THAT(std::string(doc["jobs"][0]["error"]), HasSubstr("fehlgeschlagen (exit status 255)"));
  EXPECT_EQ(doc["jobs"][1]["error"], nullptr);
  EXPECT_EQ(doc["jobs"][1]["skipped"], 1);
  // 60 is the duration from guest 102's vzdump log, as in the dry-run messages.
  EXPECT_EQ(doc["jobs"][1]["skipped_seconds"], 60);
  // The script as perl writes out its standard input: a JSON document with severity info and the
  // job's id among its fields.
  const auto sent = nlohmann::json::parse(read("bin/perl.input"));
  EXPECT_EQ(sent["fields"]["job-id"], "quiet");
  EXPECT_EQ(sent["severity"], "info");

  // Without the failing job, the same pass ends with 0, so the status 1 above came from broken
  // alone.
  write("jobs.cfg", "vzdump: quiet\n\tstorage backup\n\tvmid 102\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  auto fine = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg"), "--perl",
                     path("bin/perl")});
  EXPECT_EQ(fine->Wait(), 0) << fine->err;
}

// pvesh stand-in that holds the cluster listing until the test lets it go.
const char* kHoldingPvesh = R"(#!/bin/sh
if [ "$2" = /cluster/resources ]; then
  : > "$HOLD_DIR/held"
  while [ ! -e "$HOLD_DIR/release" ]; do sleep 0.01; done
fi
exec pvesim pvesh "$@"
)";

class StopRequest : public SinglePass {
 protected:
  void SetUp() override {
    SinglePass::SetUp();
    // Switched off already: the pass asks for the listing only in its jobs,
    // not to judge a takeover.
    write("jobs.cfg", switchedOffJobs());
    std::filesystem::remove(dir / "bin" / "pvesh");
    write("bin/pvesh", kHoldingPvesh);
    std::filesystem::permissions(dir / "bin" / "pvesh", std::filesystem::perms::owner_all);
  }

  static std::string switchedOffJobs() {
    std::string jobs = kJobs;
    // Only nightly has enabled 1, so this switches it off; manual has no enabled line.
    jobs.replace(jobs.find("enabled 1"), 9, "enabled 0");
    return jobs;
  }

  std::unique_ptr<Process> startHeld(std::vector<std::string> args) {
    auto e = env();
    // HOLD_DIR tells the pvesh script where to make its held file and where to wait for the
    // release file.
    e.push_back("HOLD_DIR=" + dir.string());
    return std::make_unique<Process>(args, e);
  }

  // Waits until pvesh holds the listing, sends SIGTERM, lets pvesh go.
  void stopWhileHeld(Process& p) {
    // A one-minute bound makes the test fail, rather than hang, if pvesh is never asked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(dir / "held")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pvesh was never asked";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p.Signal(SIGTERM);
    p.Signal(SIGINT);  // a second request changes nothing
    // The release comes only after both signals, so they arrive while the pass waits on the
    // listing.
    write("release", "");
  }
};

TEST_F(StopRequest, BeforeTheLastJobEndsTheSinglePass) {
  // A third, tagged job follows, so the stop arrives during nightly, which is not the last job:
  // the pass finishes nightly and then ends with 1.
  write("jobs.cfg", switchedOffJobs() + "\nvzdump: second\n\tschedule daily\n\tvmid 102\n\tcomment #idle-warden\n\tenabled 0\n");
  auto p = startHeld({"--once", "--config", path("none.yaml"), "--jobs-file", path("jobs.cfg")});
  stopWhileHeld(*p);
  ASSERT_EQ(p->Wait(), 1) << p->err;
  auto messages = p->Messages();
  // context canceled is how the pass reports the stop.
  EXPECT_EQ(messages.back(), "Fehler im Einmallauf: context canceled");
  // The held query was finished, not interrupted: the first job completed.
  EXPECT_THAT(p->err, HasSubstr("[dry-run] Wuerde ausfuehren: /usr/bin/vzdump 100,101,103"));
  EXPECT_THAT(p->err, ::testing::Not(HasSubstr("Verarbeite Job 'second'")));
}

TEST_F(StopRequest, DuringTheLastJobLetsThePassComplete) {
  // nightly is the only tagged job here, so the stop arrives during the last job and the pass ends
  // with 0.
  auto p = startHeld({"--once", "--config", path("none.yaml"), "--jobs-file", path("jobs.cfg")});
  stopWhileHeld(*p);
  ASSERT_EQ(p->Wait(), 0) << p->err;
  EXPECT_EQ(p->Messages().back(), "Einmaliger Durchlauf abgeschlossen.");
}

TEST_F(E2ETest, LoopEndsOnSIGTERM) {
  write("state.json", kCluster);
  write("jobs.cfg", "");
  write("config.yaml", "check_interval: 1s\n");
  // With an empty job file and a one-second interval, the service starts and finds nothing to do.
  // Its second message shows the interval and the default dry run.
  auto p = start({"--config", path("config.yaml"), "--jobs-file", path("jobs.cfg")});
  ASSERT_TRUE(p->WaitForLine("Starte idlewarden Daemon auf Node")) << p->err;
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->err;
  auto messages = p->Messages();
  EXPECT_THAT(messages[1], HasSubstr("(Intervall: 1s, dry-run: true)..."));
  EXPECT_EQ(messages.back(), "Daemon wird beendet...");
}


// A guest that ran when its newest backup began and was stopped since costs
// one more backup, made while it is stopped, and is skipped from then on.
TEST_F(E2ETest, AGuestBackedUpWhileRunningIsBackedUpOnceMoreAfterItStopped) {
  // The guest's log says running at its backup, and a qmshutdown task lies after it: the first
  // pass backs the guest up because of that task.
  write("state.json", R"json({
    "nodes": ["@local"],
    "guests": [{"vmid": 104, "name": "app", "type": "qemu", "status": "stopped", "node": "@local"}],
    "storages": {"backup": [
      {"volid": "backup:backup/vzdump-qemu-104-2024_05_01-03_00_00.vma.zst", "vmid": 104,
       "ctime": 1714532400, "size": 1, "format": "vma.zst"}]},
    "tasks": [
      {"node": "@local", "type": "vzdump", "id": "104", "starttime": 1714532399,
       "endtime": 1714532460, "status": "OK",
       "log": ["INFO: Starting Backup of VM 104 (qemu)", "INFO: status = running",
               "INFO: Finished Backup of VM 104 (00:01:00)", "TASK OK"]},
      {"node": "@local", "type": "qmshutdown", "id": "104", "starttime": 1714550000,
       "endtime": 1714550030, "status": "OK"}]
  })json");
  write("jobs.cfg", "vzdump: app\n\tstorage backup\n\tvmid 104\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  write("config.yaml", "dry_run: false\n");
  // vzdump is the simulator here, so the backup it makes lands in the shared state file, where
  // later passes find it.
  std::filesystem::create_symlink(PVESIM_BIN, dir / "bin" / "vzdump");
  // Each call runs a real pass and returns its decision line for guest 104, or "no decision".
  auto decision = [&] {
    auto p = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg"),
                    "--vzdump", path("bin/vzdump")});
    EXPECT_EQ(p->Wait(), 0) << p->err;
    for (const std::string& m : p->Messages()) {
      if (m.find("VMID 104:") != std::string::npos) return m;
    }
    return std::string("no decision");
  };
  // Its shutdown is a task that names it since that backup.
  EXPECT_EQ(decision(), "[BACKUP] VMID 104: Aktivitaet seit letztem Backup erkannt (Task qmshutdown um "
                        "2024-05-01T07:53:20Z auf Node '" + daemon::detectNodeName() + "')");
  // Runs 2 and 3 read the state with the backup the first run made while the guest was stopped.
  for (int run = 2; run <= 3; ++run) {
    EXPECT_THAT(decision(), ::testing::StartsWith("[SKIP]   VMID 104: Gast ist gestoppt und war "
                                                  "seit dem letzten Backup"))
        << "run " << run;
  }
}
// A pool job backs up the pool's members on this node, and every option of
// the job reaches vzdump in the order of the file.
TEST_F(SinglePass, APoolJobBacksUpItsMembersWithEveryOption) {
  // 300 and 301 are in pool lab on this node. 302 has no pool, and 303 is in lab but on pve2, so
  // both are left out.
  write("state.json", R"json({
    "nodes": ["@local", "pve2"],
    "guests": [
      {"vmid": 300, "type": "qemu", "status": "running", "node": "@local", "pool": "lab"},
      {"vmid": 301, "type": "lxc", "status": "running", "node": "@local", "pool": "lab"},
      {"vmid": 302, "type": "qemu", "status": "running", "node": "@local"},
      {"vmid": 303, "type": "qemu", "status": "running", "node": "pve2", "pool": "lab"}],
    "storages": {"backup": []}
  })json");
  // The job names only a pool, with no vmid and no all line. Its options, the two exclude-path
  // lines among them, keep their file order, and --job-id comes last.
  write("jobs.cfg",
        "vzdump: lab\n\tschedule sat 02:00\n\tpool lab\n\tstorage backup\n\tfleecing enabled=1\n"
        "\texclude-path /tmp\n\texclude-path /var/cache\n\tcomment #idle-warden\n\tenabled 0\n");
  write("config.yaml", "dry_run: false\n");
  std::filesystem::create_symlink(PVESIM_BIN, dir / "bin" / "vzdump");
  auto p = start({"--once", "--config", path("config.yaml"), "--jobs-file", path("jobs.cfg"),
                  "--vzdump", path("bin/vzdump")});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  EXPECT_THAT(p->Messages(),
              ::testing::Contains("Job 'lab': Fuehre Backup fuer 2 von 2 Gast-Systemen aus "
                                  "(aktive VMIDs: [300 301])."));
  // calls.log records the vzdump call as well, since vzdump here is the simulator.
  EXPECT_THAT(read("calls.log"),
              HasSubstr("vzdump 300,301 --storage backup --fleecing enabled=1 --exclude-path /tmp "
                        "--exclude-path /var/cache --job-id lab\n"));
}

}  // namespace
}  // namespace idlewarden::e2e
