// What a job that makes no vzdump run on this node sends, through stand-ins
// of the node's perl and sendmail.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/daemon/daemon_fixture.hpp"

namespace idlewarden::daemon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// 2024-05-01T03:00:00Z
constexpr int64_t kBackupTime = 1714532400;

pve::GuestStatus stopped(int64_t vmid) { return {vmid, "vm" + std::to_string(vmid), "qemu", "stopped", 0, "pve1", ""}; }

pve::BackupItem backup(int64_t vmid) {
  pve::BackupItem item;
  item.VolID = "local:backup/vzdump-qemu-" + std::to_string(vmid) + "-2024_05_01-05_00_00.vma.zst";
  item.VMID = vmid;
  item.CTime = kBackupTime;
  item.Size = 1024;
  return item;
}

class NotifyNight : public DaemonTest {
 protected:
  // A real pass over one job "nightly" of guests 101 and 102 with `options`.
  void runJob(const std::string& options) {
    // The job is disabled and carries the #idle-warden comment, and `options` is appended as
    // further tab-indented lines, so each case passes lines such as "\tmailto root\n". Both guests
    // are stopped and each has a backup at kBackupTime, so the cases expect both guests skipped
    // and no vzdump run.
    writeJobs("vzdump: nightly\n\tschedule daily\n\tstorage local\n\tvmid 101,102\n"
              "\tcomment #idle-warden\n\tenabled 0\n" + options);
    client.clusterGuests = std::vector{stopped(101), stopped(102)};
    client.storages["local"] = std::vector{backup(101), backup(102)};
    backedUpWhileStopped({101, 102}, kBackupTime);
    // An ASSERT inside a void helper returns only from runJob, not from the test, so the caller's
    // later checks still run after a failed pass.
    ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  }

  // A missing file reads as "", so "nothing sent" compares equal to "". This is why the cases use
  // "" for "no mail" and why the output files are removed before each case.
  std::string sent(const std::string& file) { return base::ReadFile(dir.Path() + "/" + file).value_or(""); }

  // The notifications handed to the notification system, one JSON document each.
  std::vector<nlohmann::json> systemNotifications() {
    std::vector<nlohmann::json> docs;
    std::string input = sent("perl.input");
    for (size_t at = 0, end; (end = input.find("\n--\n", at)) != std::string::npos; at = end + 4) {
      docs.push_back(nlohmann::json::parse(input.substr(at, end - at)));
    }
    return docs;
  }
};

// Each case sets job options and node defaults, then checks whether the skip-only night reaches
// sendmail, the notification system, or neither.
TEST_F(NotifyNight, ASkipOnlyNightIsSentAsVzdumpWouldRouteItsRun) {
  cfg.DryRun = false;
  struct Case {
    const char* name;
    const char* options;
    const char* wantMail;  // sendmail's arguments, or "" for no mail
    bool wantSystem;
    // With no node defaults, a case writes an empty vzdump.conf, which also clears the defaults
    // left by the case before it.
    const char* vzdumpConf = "";  // the node's defaults
  };
  const Case cases[] = {
      {"no options: the notification system", "", "", true},
      {"mailto: mail", "\tmailto a@example.com, b@example.com\n", "-i -f root -- a@example.com b@example.com\n", false},
      {"mailto, legacy-sendmail", "\tmailto root\n\tnotification-mode legacy-sendmail\n", "-i -f root -- root\n",
       false},
      {"mailto, notification-system", "\tmailto root\n\tnotification-mode notification-system\n", "", true},
      {"mailnotification always", "\tmailto root\n\tmailnotification always\n", "-i -f root -- root\n", false},
      // A skip-only night is a success.
      {"mailto, mailnotification failure", "\tmailto root\n\tmailnotification failure\n", "", false},
      // mailnotification speaks of mail only; the system's matchers decide.
      {"mailnotification failure, no mailto", "\tmailnotification failure\n", "", true},
      {"legacy-sendmail without mailto", "\tnotification-mode legacy-sendmail\n", "", false},
      // vzdump lays the job's options over the node's defaults.
      {"the node's mailto", "", "-i -f root -- ops@example.com\n", false, "mailto: ops@example.com\n"},
      {"the node's mode", "\tmailto root\n", "", true, "notification-mode: notification-system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this removal, a case that sends nothing would read the previous case's output.
    // perl.script is not removed, and the checks on it only look for text that every send writes.
    for (const char* file : {"perl.args", "perl.input", "sendmail.args", "sendmail.input"}) {
      std::filesystem::remove(dir.Path() + "/" + file);
    }
    // The node defaults must be in place before runJob, because the pass reads them while
    // processing the job.
    dir.WriteFile("vzdump.conf", c.vzdumpConf);
    runJob(c.options);
    EXPECT_EQ(sent("sendmail.args"), c.wantMail);
    auto system = systemNotifications();
    // In the test body this ASSERT ends the whole test, so a wrong count skips the remaining
    // cases. It also makes indexing system[0] below valid.
    ASSERT_EQ(system.size(), c.wantSystem ? 1u : 0u);
    if (c.wantSystem) {
      EXPECT_EQ(sent("perl.args"), "-e\n");
      const nlohmann::json& n = system[0];
      EXPECT_EQ(n["severity"], "info");
      EXPECT_EQ(n["template"], "vzdump");
      // The fields must be exactly these three keys; an extra field fails the comparison.
      EXPECT_EQ(n["fields"], nlohmann::json({{"type", "vzdump"}, {"hostname", "pve1"}, {"job-id", "nightly"}}));
      const std::string text = n["data"]["logs"];
      EXPECT_THAT(text, HasSubstr("Job 'nightly' auf Node 'pve1'"));
      EXPECT_THAT(text, HasSubstr("VMID 101: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n"));
      EXPECT_THAT(text, HasSubstr("VMID 102: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n"));
      // The guest table has one row per guest of the job, here 101 and 102.
      EXPECT_EQ(n["data"]["guest-table"]["data"].size(), 2u);
      // The script is fixed: the notification reaches it as data only.
      EXPECT_THAT(sent("perl.script"), HasSubstr("PVE::Notify::notify"));
      EXPECT_THAT(sent("perl.script"), Not(HasSubstr("nightly")));
    }
    // This tests for a non-empty C string, so mail is checked only in cases that expect sendmail
    // to be called.
    if (*c.wantMail != '\0') {
      const std::string mail = sent("sendmail.input");
      EXPECT_THAT(mail, HasSubstr("\nSubject: vzdump backup status (pve1): idlewarden: Job 'nightly' - alle "
                                  "Gaeste uebersprungen\n"));
      EXPECT_THAT(mail, HasSubstr("\n\nJob 'nightly' auf Node 'pve1'"));
      EXPECT_THAT(mail, HasSubstr("VMID 102: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n"));
    }
  }
  // The log accumulates across all cases, so these lines come from two cases in the table:
  // "mailto, mailnotification failure" and "legacy-sendmail without mailto".
  EXPECT_THAT(log.Messages(), Contains("Job 'nightly': keine Benachrichtigung (mailnotification failure, Job "
                                       "ohne Fehler)"));
  EXPECT_THAT(log.Messages(), Contains("Warnung: Benachrichtigung fuer Job 'nightly' nicht gesendet: mailto "
                                       "nennt keine gueltige Adresse"));
}

// vzdump that never started sent nothing; one that ran and failed did.
TEST_F(NotifyNight, AJobThatFailedBeforeVzdumpRanSendsAnError) {
  cfg.DryRun = false;
  // vzdumpPath names a file that does not exist, so starting vzdump fails before any task begins.
  vzdumpPath = dir.Path() + "/missing-vzdump";
  writeJobs("vzdump: nightly\n\tstorage local\n\tvmid 101,102\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n"
            "\tmailto ops@example.com\n\tmailnotification failure\n");
  client.clusterGuests = std::vector{stopped(101), stopped(102)};
  // Only 102 has a backup, so 101 needs one and a vzdump run is attempted. Guest 102 still appears
  // as skipped in the mail.
  client.storages["local"] = std::vector{backup(102)};
  backedUpWhileStopped({102}, kBackupTime);
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  // mailnotification failure now mails, because the job failed; the log line records severity
  // error.
  EXPECT_EQ(sent("sendmail.args"), "-i -f root -- ops@example.com\n");
  const std::string mail = sent("sendmail.input");
  EXPECT_THAT(mail, HasSubstr("Subject: vzdump backup status (pve1): idlewarden: Job 'nightly' - fehlgeschlagen, "
                              "vzdump lief nicht\n"));
  EXPECT_THAT(mail, HasSubstr("ist fehlgeschlagen, bevor vzdump laufen konnte:\nvzdump konnte nicht gestartet werden: "));
  EXPECT_THAT(mail, HasSubstr("VMID 101: Backup noetig (kein Backup)\n"));
  EXPECT_THAT(mail, HasSubstr("VMID 102: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n"));
  EXPECT_THAT(log.Messages(), Contains("Benachrichtigung fuer Job 'nightly' gesendet (per Mail an "
                                       "ops@example.com, error)"));

  // sendmail.args is removed so the second pass's silence shows as "". sendmail.input is left in
  // place and is not checked again.
  std::filesystem::remove(dir.Path() + "/sendmail.args");
  // This vzdump prints a start line and exits 255. It counts as having run, so the job logs the
  // failure but sends no notification of its own.
  vzdumpPath = dir.WriteProgram("vzdump", "echo 'INFO: starting new backup job: vzdump'; exit 255");
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("vzdump fuer Job 'nightly' fehlgeschlagen (exit status 255)")));
  EXPECT_EQ(sent("sendmail.args"), "");
}

TEST_F(NotifyNight, JobsThatRanVzdumpOrHadNoGuestsHereSendNothing) {
  cfg.DryRun = false;
  // vzdump exits 0, so guest 101 is backed up and logged as a successful run. No backup is listed
  // for 101, so it needs one.
  vzdumpPath = dir.WriteProgram("vzdump", "exit 0");
  writeJobs("vzdump: nightly\n\tstorage local\n\tvmid 101\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n\n"
            "vzdump: elsewhere\n\tstorage local\n\tvmid 300\n\tschedule daily\n\tcomment #idle-warden\n\tenabled 0\n");
  // Guest 300 is on pve2, so the job "elsewhere" has no guest on this node. A job that lists VMIDs
  // makes no notification then.
  client.clusterGuests = std::vector{stopped(101), pve::GuestStatus{300, "far", "qemu", "stopped", 0, "pve2", ""}};
  ASSERT_TRUE(daemon().RunOnce(base::Context()).has_value());
  EXPECT_THAT(log.Messages(), Contains("Backup fuer Job 'nightly' erfolgreich beendet nach 0s"));
  EXPECT_EQ(sent("perl.input"), "");
  EXPECT_EQ(sent("sendmail.input"), "");
}

// cfg.DryRun is left as the fixture sets it, while the other tests set it to false before they
// expect sends.
TEST_F(NotifyNight, ADryRunSaysWhatItWouldSendAndSendsNothing) {
  runJob("\tmailto root\n");
  EXPECT_THAT(log.Messages(), Contains("[dry-run] Wuerde Benachrichtigung fuer Job 'nightly' senden (per Mail "
                                       "an root, info): vzdump backup status (pve1): idlewarden: Job "
                                       "'nightly' - alle Gaeste uebersprungen"));
  EXPECT_EQ(sent("sendmail.args"), "");
}

TEST_F(NotifyNight, AFailedSendIsAWarningAndTheJobSucceeds) {
  cfg.DryRun = false;
  // This perl writes to stderr and exits 2. The warning must carry both the exit status and that
  // stderr text.
  perlPath = dir.WriteProgram("perl", "echo \"Can't locate PVE/Notify.pm in @INC\" >&2; exit 2");
  runJob("");
  EXPECT_THAT(log.Messages(),
              Contains("Warnung: Benachrichtigung fuer Job 'nightly' nicht gesendet (ueber das "
                       "Benachrichtigungssystem des Nodes): exit status 2: Can't locate PVE/Notify.pm in @INC"));
  // A failed send must not turn into a processing error for the job.
  EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Fehler bei Verarbeitung"))));
  // The job's single outcome must have an empty Error.
  ASSERT_EQ(service->Outcomes().size(), 1u);
  EXPECT_EQ(service->Outcomes()[0].Error, "");
}

}  // namespace
}  // namespace idlewarden::daemon
