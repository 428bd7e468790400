/*
 * Tests the savings report and the JSON of one pass. The fixture has three nightly vzdump runs on
 * pve1 that back up VM 101 (stopped) and VM 102 (running) to local, with a start task for 101
 * between the second and third nights. The tests check the backups judged and found skippable, the
 * summed sizes and seconds, and which calls are made in which order. They also cover how a
 * shortened history moves JudgedFrom, how backup-server volumes change the wording, and that only
 * a missing job file makes Report fail.
 */
#include "internal/daemon/report.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "internal/base/test_env.hpp"
#include "internal/daemon/daemon_fixture.hpp"

namespace idlewarden::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kDay = 86400;
constexpr int64_t kFirst = 1714532400;  // 2024-05-01T03:00:00Z, the first night's backups

// Builds instants in UTC, matching the TZ set in the fixture, so the expected strings do not
// depend on the host's zone.
base::Instant at(int64_t seconds) { return base::Instant::FromUnix(seconds, 0, base::Zone::UTC); }

// Three nights of the hypervisor's own job: one vzdump run a night on pve1
// backs up VM 101 (stopped) and VM 102 (running) to "local"; 101 is started
// by a task between the second and the third night.
class ReportTest : public DaemonTest {
 protected:
  ReportTest() {
    // There are two jobs: nightly for 101 and 102 without a node, and elsewhere pinned to pve2,
    // which the report must leave out.
    writeJobs(
        "vzdump: nightly\n\tschedule 03:00\n\tstorage local\n\tvmid 101,102\n\tenabled 1\n\n"
        "vzdump: elsewhere\n\tschedule 03:00\n\tstorage local\n\tvmid 101\n\tnode pve2\n");
    client.clusterGuests = std::vector<pve::GuestStatus>{
        {101, "idle", "qemu", "stopped", 0, "pve1", ""}, {102, "web", "qemu", "running", 5, "pve1", ""}};
    std::vector<pve::TaskItem> history;
    std::vector<pve::BackupItem> backups;
    for (int night = 0; night < 3; ++night) {
      const int64_t start = kFirst + night * kDay;
      const std::string upid = fmt::format("UPID:pve1:0000{}:vzdump::root@pam:", night);
      // Inserting at the front keeps the history newest first. Each run starts 2 seconds before
      // its first backup and ends 120 seconds after it.
      history.insert(history.begin(), {upid, "pve1", "vzdump", "", start - 2, start + 120, "OK"});
      std::vector<std::string> lines;
      for (auto [vmid, status] : {std::pair{101, "stopped"}, {102, "running"}}) {
        // 101 begins at the run's start and 102 thirty seconds later. Each block's finish line
        // comes 29 seconds after its start, and these are the seconds the report sums.
        const int64_t began = start + (vmid - 101) * 30;
        const std::string file = fmt::format("vzdump-qemu-{}-night{}.vma.zst", vmid, night);
        lines.push_back(fmt::format("INFO: Starting Backup of VM {} (qemu)", vmid));
        lines.push_back(fmt::format("INFO: Backup started at {}", base::FormatDateTime(at(began))));
        lines.push_back(fmt::format("INFO: status = {}", status));
        lines.push_back(fmt::format("INFO: creating vzdump archive '/var/lib/vz/dump/{}'", file));
        lines.push_back(fmt::format("INFO: Backup finished at {}",
                                    base::FormatDateTime(at(began + 29))));
        pve::BackupItem item;
        item.VolID = "local:backup/" + file;
        item.VMID = vmid;
        item.CreatedAt = at(began);
        // The sizes differ, 1 MiB for 101 and 4096 bytes for 102, so the skippable bytes show
        // which guest was skipped.
        item.Size = vmid == 101 ? 1024 * 1024 : 4096;
        backups.push_back(item);
      }
      client.logs[upid] = lines;
    }
    // Index 1 puts 101's start task, an hour after the second night's run, between the third and
    // second nights' runs, as newest-first order needs.
    history.insert(history.begin() + 1, {"UPID:start", "pve1", "qmstart", "101", kFirst + kDay + 3600,
                                         kFirst + kDay + 3601, "OK"});
    // The old task, five days before the first night, makes the history reach back past every
    // backup. The short-history test removes it.
    history.push_back({"UPID:old", "pve1", "qmstart", "999", kFirst - 5 * kDay, kFirst - 5 * kDay, "OK"});
    client.histories["pve1"] = history;
    client.storages["local"] = backups;
  }

  base::ScopedEnv zone{"TZ", "UTC"};
  // now is one hour after the third night's start.
  const base::Instant now = at(kFirst + 2 * kDay + 3600);
};

TEST_F(ReportTest, JudgesEachBackupOfTheDaysAgainstTheOneBeforeIt) {
  cfg.ClusterMode = config::kLocalOnly;
  auto savings = daemon().Report(now, 2, "");
  ASSERT_TRUE(savings.has_value()) << savings.error().Text();
  // The job of another node is left out; the first night lies before the
  // two days and is only the backup the second is judged against.
  ASSERT_EQ(savings->Jobs.size(), 1u);
  const JobSavings& job = savings->Jobs[0];
  EXPECT_EQ(job.ID, "nightly");
  // Two days back from now puts From one hour after the first night's start. So only nights two
  // and three count: 2 guests times 2 backups gives 4.
  EXPECT_EQ(job.Backups, 4);
  // Only 101's second-night backup is skippable, judged idle against the first night's backup. Its
  // third-night backup follows the start task and is needed.
  EXPECT_EQ(job.Skippable, 1);
  EXPECT_EQ(job.SkippableBytes, 1024 * 1024);
  // The bytes are two backups of 1 MiB for 101 plus two of 4096 bytes for 102.
  EXPECT_EQ(job.Bytes, 2 * 1024 * 1024 + 2 * 4096);
  EXPECT_EQ(job.JudgedFrom, savings->From);
  // Each guest's block in each night's log took 29 seconds; the log of 101's
  // last night is not read, since a task of the history already decides.
  EXPECT_EQ(job.Seconds, 3 * 29);
  EXPECT_EQ(job.SkippableSeconds, 29);
  EXPECT_FALSE(job.BackupServer);
  ASSERT_EQ(job.Guests.size(), 2u);
  const GuestSavings& idle = job.Guests[0];
  ASSERT_EQ(idle.Items.size(), 2u);
  EXPECT_EQ(idle.Items[0].Judgement.What, activity::Kind::Idle);
  EXPECT_EQ(idle.Items[0].Judgement.Why.LastBackup, at(kFirst));
  EXPECT_EQ(idle.Items[1].Judgement.What, activity::Kind::Activity);
  EXPECT_EQ(job.Guests[1].Reasons, (std::map<activity::Kind, int64_t>{{activity::Kind::Running, 2}}));
  // Every log is read once, whichever guest and backup asks for it.
  EXPECT_THAT(client.calls, ElementsAre("nodes", "tasks pve1", "cluster", "storage pve1 local",
                                        "log pve1 UPID:pve1:00001:vzdump::root@pam:",
                                        "log pve1 UPID:pve1:00000:vzdump::root@pam:",
                                        "log pve1 UPID:pve1:00002:vzdump::root@pam:"));

  const std::string text = FormatReport(*savings);
  EXPECT_THAT(text, HasSubstr("Job 'nightly' (Storage: local, Zeitplan: 03:00)\n"
                              "  Gast-Backups: 4, verzichtbar: 1 (25.0%), 1.0 MiB von 2.0 MiB, "
                              "Sicherungszeit 29s von 1m27s\n"));
  EXPECT_THAT(text, HasSubstr("  VMID 101: 2 Backup(s), 1 verzichtbar (1.0 MiB, 29s); noetig wegen: Aktivitaet 1\n"));
  EXPECT_THAT(text, HasSubstr("  VMID 102: 2 Backup(s), 0 verzichtbar (0 B, 0s); noetig wegen: lief 2\n"));
  EXPECT_THAT(text, HasSubstr("\nGesamt: 4 Gast-Backups in 1 Job(s), verzichtbar: 1 (25.0%)"));
  EXPECT_THAT(text, HasSubstr("Konfiguration und Firewall-Regeln in der Vergangenheit"));

  const auto doc = nlohmann::json::parse(FormatReportJSON(*savings));
  EXPECT_EQ(doc["from"], "2024-05-01T04:00:00Z");
  EXPECT_EQ(doc["to"], "2024-05-03T04:00:00Z");
  EXPECT_EQ(doc["days"], 2);
  const auto& j = doc["jobs"][0];
  EXPECT_EQ(j["id"], "nightly");
  EXPECT_EQ(j["storage"], "local");
  EXPECT_EQ(j["backups"], 4);
  EXPECT_EQ(j["skippable"], 1);
  EXPECT_EQ(j["bytes"], 2 * 1024 * 1024 + 2 * 4096);
  EXPECT_EQ(j["skippable_bytes"], 1024 * 1024);
  EXPECT_EQ(j["seconds"], 3 * 29);
  EXPECT_EQ(j["skippable_seconds"], 29);
  EXPECT_EQ(j["guests"][0]["seconds"], 29);
  EXPECT_EQ(j["guests"][0]["skippable_seconds"], 29);
  EXPECT_EQ(j["guests"][1]["skippable_seconds"], 0);
  EXPECT_EQ(j["judged_from"], "2024-05-01T04:00:00Z");
  EXPECT_EQ(j["guests"][0]["vmid"], 101);
  EXPECT_EQ(j["guests"][0]["reasons"], nlohmann::json({{"activity", 1}}));
  EXPECT_EQ(j["guests"][0]["items"][0]["volid"], "local:backup/vzdump-qemu-101-night1.vma.zst");
  EXPECT_EQ(j["guests"][0]["items"][0]["skippable"], true);
  EXPECT_EQ(j["guests"][0]["items"][0]["kind"], "idle");
  EXPECT_EQ(j["guests"][1]["reasons"], nlohmann::json({{"running", 2}}));
}

// A history that does not reach back leaves the backups before it
// unjudged, never skippable, and the report says from when it judged.
TEST_F(ReportTest, WhatTheHistoryDoesNotReachIsNotJudged) {
  // Removing the old task and the first night's run leaves the second night's run as the oldest
  // finished task, ending at kFirst+kDay+120.
  client.histories["pve1"]->pop_back();
  client.histories["pve1"]->pop_back();  // the first night's run is gone too
  // Three days back puts From before the first night, so all three nights are in the window. The
  // history's reach then moves JudgedFrom to one second after that end.
  auto savings = daemon().Report(now, 3, "nightly");
  ASSERT_TRUE(savings.has_value());
  const JobSavings& job = savings->Jobs.at(0);
  // The oldest end it lists is that of the second night's run.
  EXPECT_EQ(job.JudgedFrom, at(kFirst + kDay + 121));
  EXPECT_EQ(job.Skippable, 0);
  // For 101, the first night has no earlier backup, the second night's predecessor lies before
  // JudgedFrom, and the third night saw activity. None of these is skippable.
  EXPECT_EQ(job.Guests[0].Reasons,
            (std::map<activity::Kind, int64_t>{{activity::Kind::NoBackup, 1},
                                               {activity::Kind::HistoryShort, 1},
                                               {activity::Kind::Activity, 1}}));
  // The time 03:02:01 is kFirst+kDay+121 printed in UTC, and exactly one backup is counted as not
  // judged.
  EXPECT_THAT(FormatReport(*savings), HasSubstr("  Beurteilt ab: 2024-05-02 03:02:01; nicht beurteilt: 1 "
                                                "(Task-Historie oder vzdump-Log reicht nicht so "
                                                "weit zurueck)\n"));
  EXPECT_EQ(nlohmann::json::parse(FormatReportJSON(*savings))["jobs"][0]["not_judged"], 1);
}

// A backup server deduplicates: what a skip spares there is reading.
TEST_F(ReportTest, OnABackupServerTheSizeIsWhatWasNotReadAgain) {
  // Turns each volume into a backup-server snapshot and rewrites the log line that named its
  // archive to name that snapshot, so volume and log still refer to the same backup.
  for (pve::BackupItem& item : *client.storages["local"]) {
    const std::string file = item.VolID.substr(item.VolID.find('/') + 1);
    const std::string snapshot = fmt::format("vm/{}/{}", item.VMID, base::FormatRFC3339(item.CreatedAt));
    item.VolID = "local:backup/" + snapshot;
    for (auto& [upid, lines] : client.logs) {
      for (std::string& line : *lines) {
        if (line == fmt::format("INFO: creating vzdump archive '/var/lib/vz/dump/{}'", file)) {
          line = fmt::format("INFO: creating Proxmox Backup Server archive '{}'", snapshot);
        }
      }
    }
  }
  auto savings = daemon().Report(now, 2, "nightly");
  ASSERT_TRUE(savings.has_value());
  EXPECT_TRUE(savings->Jobs.at(0).BackupServer);
  const std::string text = FormatReport(*savings);
  EXPECT_THAT(text, HasSubstr("verzichtbar: 1 (25.0%), 1.0 MiB von 2.0 MiB nicht erneut gelesen, "
                              "Sicherungszeit 29s von 1m27s\n"));
  EXPECT_THAT(text, HasSubstr("  VMID 101: 2 Backup(s), 1 verzichtbar (1.0 MiB nicht erneut gelesen, 29s)"));
  EXPECT_EQ(nlohmann::json::parse(FormatReportJSON(*savings))["jobs"][0]["backup_server"], true);
}

TEST_F(ReportTest, OnlyAnUnreadableJobFileFails) {
  cfg.ClusterMode = config::kLocalOnly;
  // A failing guest listing only fills each job's Error, and Report itself still succeeds.
  client.clusterGuests = std::unexpected(base::Error("pvesh: exit status 2"));
  auto savings = daemon().Report(now, 30, "");
  ASSERT_TRUE(savings.has_value());
  EXPECT_EQ(savings->Jobs.at(0).Error, "konnte Cluster-Gaeste nicht auflisten: pvesh: exit status 2");
  EXPECT_THAT(FormatReport(*savings), HasSubstr("  nicht ermittelbar: konnte Cluster-Gaeste"));

  // An ID the job file does not list gives an empty report and a warning in the log, not an error.
  auto unknown = daemon().Report(now, 30, "weekly");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->Jobs.empty());
  EXPECT_THAT(log.Messages(), ::testing::Contains("Warnung: Job 'weekly' gibt es in der Job-Datei nicht"));

  // Without the job file, Report returns an error.
  std::filesystem::remove(jobsFile);
  EXPECT_FALSE(daemon().Report(now, 30, "").has_value());
}

TEST_F(DaemonTest, APassGivesItsDecisionsAsJSON) {
  // The job selects three guests: 101 is running, and 102 and 103 are stopped. Only 101 and 102
  // have a backup on local.
  writeJobs("vzdump: nightly\n\tschedule daily\n\tstorage local\n\tvmid 101,102,103\n"
            "\tcomment #idle-warden\n\tenabled 0\n");
  client.clusterGuests = std::vector<pve::GuestStatus>{{101, "a", "qemu", "running", 9, "pve1", ""},
                                                       {102, "b", "qemu", "stopped", 0, "pve1", ""},
                                                       {103, "c", "qemu", "stopped", 0, "pve1", ""}};
  base::ScopedEnv zone{"TZ", "UTC"};
  std::vector<pve::BackupItem> backups;
  for (int64_t vmid : {101, 102}) {
    pve::BackupItem item;
    item.VolID = fmt::format("local:backup/vzdump-qemu-{}.vma.zst", vmid);
    item.VMID = vmid;
    item.CreatedAt = at(kFirst);
    item.Size = 2048;
    backups.push_back(item);
  }
  client.storages["local"] = backups;
  backedUpWhileStopped({102}, kFirst);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  auto doc = nlohmann::json::parse(FormatPassJSON("pve1", true, service->PassTime(), service->Outcomes()));
  // The pass time differs on each run, so it is checked on its own and then erased before the
  // whole document is compared.
  EXPECT_FALSE(service->PassTime().IsZero());
  EXPECT_EQ(doc["time"], base::FormatRFC3339(service->PassTime()));
  doc.erase("time");
  // Expected result: 101 backed up because it ran, 102 skipped as idle with its 2048 bytes, and
  // 103 backed up for lack of any backup, with a null last_backup.
  const nlohmann::json expected = {
      {"node", "pve1"},
      {"dry_run", true},
      {"jobs",
       {{{"id", "nightly"},
         {"storage", "local"},
         {"backed_up", 2},
         {"skipped", 1},
         {"skipped_bytes", 2048},
         {"skipped_server_bytes", 0},
         {"skipped_seconds", 40},
         {"own_selection", false},
         {"error", nullptr},
         {"decisions",
          {{{"vmid", 101}, {"backup", true}, {"kind", "running"}, {"last_backup", "2024-05-01T03:00:00Z"}},
           {{"vmid", 102}, {"backup", false}, {"kind", "idle"}, {"last_backup", "2024-05-01T03:00:00Z"}},
           {{"vmid", 103}, {"backup", true}, {"kind", "no_backup"}, {"last_backup", nullptr}}}}}}}};
  EXPECT_EQ(doc, expected);
}

}  // namespace
}  // namespace idlewarden::daemon
