#include "internal/activity/detector.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/test_env.hpp"

namespace idlewarden::activity {
namespace {

using StatusAnswer = std::expected<pve::GuestStatus, base::Error>;
using TasksAnswer = std::expected<std::vector<pve::TaskItem>, base::Error>;

// Answers what the test scripted and records every query it is asked.
class FakeClient : public pve::Client {
 public:
  StatusAnswer status = std::unexpected(base::Error("kein Status vorgegeben"));
  TasksAnswer tasks = std::vector<pve::TaskItem>{};
  std::vector<std::string> calls;
  std::vector<base::Instant> tasksSince;

  StatusAnswer GetGuestStatus(const std::string& node, int64_t vmid) override {
    calls.push_back(fmt::format("GetGuestStatus {} {}", node, vmid));
    return status;
  }
  std::expected<std::vector<pve::GuestStatus>, base::Error> ListClusterGuests() override {
    calls.push_back("ListClusterGuests");
    return std::unexpected(base::Error("nicht vorgesehen"));
  }
  std::expected<std::vector<pve::BackupItem>, base::Error> ListStorageBackups(
      const std::string& node, const std::string& storage) override {
    calls.push_back(fmt::format("ListStorageBackups {} {}", node, storage));
    return std::unexpected(base::Error("nicht vorgesehen"));
  }
  TasksAnswer ListTasks(const std::string& node, int64_t vmid, base::Instant since) override {
    calls.push_back(fmt::format("ListTasks {} {}", node, vmid));
    tasksSince.push_back(since);
    return tasks;
  }
};

constexpr int64_t kBackupSeconds = 1714532400;  // 2024-05-01T03:00:00Z
const base::Instant kLastBackup = base::Instant::FromUnix(kBackupSeconds, 0, base::Zone::UTC);
const std::string kIdle =
    "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T03:00:00Z) inaktiv";
const std::vector<std::string> kStatusOnly = {"GetGuestStatus pve1 101"};
const std::vector<std::string> kStatusAndTasks = {"GetGuestStatus pve1 101", "ListTasks pve1 101"};

pve::GuestStatus guest(std::string status, int64_t uptime = 0) {
  return {101, "web", "qemu", std::move(status), uptime, "pve1"};
}

pve::TaskItem task(std::string type, int64_t startTime) {
  return {"UPID:pve1:" + type, "pve1", std::move(type), "101", startTime, startTime + 5, "OK"};
}

TEST(Evaluate, DecidesByStatusAndTaskHistory) {
  struct Case {
    const char* name;
    StatusAnswer status;
    TasksAnswer tasks;
    bool needsBackup;
    std::string reason;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"status fails", std::unexpected(base::Error("gast 101 auf Node pve1 nicht gefunden")), {},
       true,
       "Status konnte nicht ermittelt werden (gast 101 auf Node pve1 nicht gefunden) — "
       "Sicherheitsbackup",
       kStatusOnly},
      {"running", guest("running", 90), std::vector{task("qmstart", kBackupSeconds + 1)}, true,
       "Gast laeuft aktuell (Uptime: 1m30s)", kStatusOnly},
      {"running just now", guest("running", 0), {}, true, "Gast laeuft aktuell (Uptime: 0s)",
       kStatusOnly},
      {"running for days", guest("running", 93784), {}, true,
       "Gast laeuft aktuell (Uptime: 26h3m4s)", kStatusOnly},
      {"other letter case is not running", guest("Running"), {}, false, kIdle, kStatusAndTasks},
      {"empty status", guest(""), {}, false, kIdle, kStatusAndTasks},
      {"history fails", guest("stopped"), std::unexpected(base::Error("pvesh: exit status 2")),
       true, "Task-Historie nicht abrufbar (pvesh: exit status 2) — Sicherheitsbackup",
       kStatusAndTasks},
      {"start in the second of the backup", guest("stopped"),
       std::vector{task("qmstart", kBackupSeconds)}, false, kIdle, kStatusAndTasks},
      {"start one second later", guest("stopped"),
       std::vector{task("qmstart", kBackupSeconds + 1)}, true,
       "Aktivitaet seit letztem Backup erkannt (Task qmstart um 2024-05-01T03:00:01Z)",
       kStatusAndTasks},
      {"backup task after, start before", guest("stopped"),
       std::vector{task("vzdump", kBackupSeconds + 3600), task("qmstart", kBackupSeconds - 3600)},
       false, kIdle, kStatusAndTasks},
      {"first counting task in list order", guest("stopped"),
       std::vector{task("qmstart", kBackupSeconds - 10), task("vzdump", kBackupSeconds + 30),
                   task("qmreboot", kBackupSeconds + 120), task("qmstart", kBackupSeconds + 60)},
       true, "Aktivitaet seit letztem Backup erkannt (Task qmreboot um 2024-05-01T03:02:00Z)",
       kStatusAndTasks},
      {"kinds in other case or not counted", guest("stopped"),
       std::vector{task("QMSTART", kBackupSeconds + 1), task("qmStart", kBackupSeconds + 1),
                   task("Vzstart", kBackupSeconds + 1), task("qmstart ", kBackupSeconds + 1),
                   task("qmshutdown", kBackupSeconds + 1), task("qmsuspend", kBackupSeconds + 1),
                   task("vzdump", kBackupSeconds + 1)},
       false, kIdle, kStatusAndTasks},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.status = c.status;
    client.tasks = c.tasks;
    Decision d = NewDetector(client).Evaluate("pve1", 101, kLastBackup);
    EXPECT_EQ(d.VMID, 101) << c.name;
    EXPECT_EQ(d.NeedsBackup, c.needsBackup) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.LastBackup, kLastBackup) << c.name;
    EXPECT_EQ(client.calls, c.calls) << c.name;
    for (const base::Instant& since : client.tasksSince) EXPECT_EQ(since, kLastBackup) << c.name;
  }
}

TEST(Evaluate, EachActivityKindCounts) {
  for (const char* kind : {"qmstart", "qmreset", "qmreboot", "qmresume", "vzstart"}) {
    FakeClient client;
    client.status = guest("stopped");
    client.tasks = std::vector{task(kind, kBackupSeconds + 1)};
    Decision d = NewDetector(client).Evaluate("pve1", 101, kLastBackup);
    EXPECT_TRUE(d.NeedsBackup) << kind;
    EXPECT_EQ(d.Reason, fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um "
                                    "2024-05-01T03:00:01Z)",
                                    kind));
  }
}

TEST(Evaluate, FirstBackupAsksNothing) {
  FakeClient client;  // would fail every query
  Decision d = NewDetector(client).Evaluate("pve1", 999, base::Instant());
  EXPECT_EQ(d.VMID, 999);
  EXPECT_TRUE(d.NeedsBackup);
  EXPECT_EQ(d.Reason, "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)");
  EXPECT_TRUE(d.LastBackup.IsZero());
  EXPECT_TRUE(client.calls.empty());
}

TEST(Evaluate, TaskStartIsComparedWithTheWholeBackupInstant) {
  // The backup was made half a second into 02:59:59.
  const base::Instant lastBackup =
      base::Instant::FromUnix(kBackupSeconds - 1, 500000000, base::Zone::UTC);
  struct Case {
    int64_t startTime;
    bool needsBackup;
    std::string reason;
  };
  const Case cases[] = {
      {kBackupSeconds - 1, false,
       "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T02:59:59Z) inaktiv"},
      {kBackupSeconds, true,
       "Aktivitaet seit letztem Backup erkannt (Task qmstart um 2024-05-01T03:00:00Z)"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.status = guest("stopped");
    client.tasks = std::vector{task("qmstart", c.startTime)};
    Decision d = NewDetector(client).Evaluate("pve1", 101, lastBackup);
    EXPECT_EQ(d.NeedsBackup, c.needsBackup) << c.startTime;
    EXPECT_EQ(d.Reason, c.reason) << c.startTime;
  }
}

TEST(Evaluate, LastBackupIsPassedOnAndReturnedUnchanged) {
  base::ScopedEnv zone("TZ", "Europe/Berlin");
  const base::MonoTime mono = base::MonoTime{} + std::chrono::hours(5);
  const base::Instant lastBackup =
      base::Instant::FromClock(kBackupSeconds, 250, base::Zone::Local, mono);
  auto sameInstant = [&](const base::Instant& t) {
    return t == lastBackup && t.Nanos() == 250 && t.GetZone() == base::Zone::Local &&
           t.Mono() == mono;
  };

  FakeClient client;
  client.status = guest("stopped");
  Decision idle = NewDetector(client).Evaluate("pve1", 101, lastBackup);
  EXPECT_EQ(idle.Reason,
            "Gast ist gestoppt und war seit dem letzten Backup (2024-05-01T05:00:00+02:00) inaktiv");
  EXPECT_TRUE(sameInstant(idle.LastBackup));
  ASSERT_EQ(client.tasksSince.size(), 1u);
  EXPECT_TRUE(sameInstant(client.tasksSince[0]));

  // Task starts print in UTC whatever zone the backup instant carries.
  client.tasks = std::vector{task("qmresume", kBackupSeconds + 1)};
  Decision active = NewDetector(client).Evaluate("pve1", 101, lastBackup);
  EXPECT_EQ(active.Reason,
            "Aktivitaet seit letztem Backup erkannt (Task qmresume um 2024-05-01T03:00:01Z)");
  EXPECT_TRUE(sameInstant(active.LastBackup));
}

}  // namespace
}  // namespace idlewarden::activity
