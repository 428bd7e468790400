/*
 * Exercises Manager against a real job file in a temporary directory: each test writes the file's
 * bytes, runs LoadManagedJobs or ReleaseJobs, then checks the bytes afterwards, the log lines, the
 * owner of each returned job and the entries the directory holds. The JobFile fixture gives every
 * test its own directory, with the lock directory at priv/lock/file-jobs_cfg beside jobs.cfg. Each
 * Manager it makes waits for the lock through a FakeLockTime, so a wait records its sleeps instead
 * of taking time, and a test can move that clock on. The before-replace hook lets a test act
 * between the temporary file's write and the rename, as another writer, a remover or a failing
 * rename.
 */
#include "internal/jobs/manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/jobs/fake_lock_time.hpp"

namespace idlewarden::jobs {
namespace {

namespace fs = std::filesystem;

// Every managed job in these tests carries this tag in its comment unless a case passes another.
constexpr const char* kTag = "#idle-warden";

class JobFile : public ::testing::Test {
 protected:

  // Binary mode and truncation keep the bytes exactly as given, so CRLF endings and a missing
  // final line feed reach the Manager unchanged.
  static void Write(const std::string& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The modification time, to the nanosecond, proves that a pass did not rewrite a file even with
  // the same content.
  static timespec MTime(const std::string& p) {
    struct stat st {};
    // A failed stat is reported here rather than returning a zeroed time that two calls would
    // compare as equal.
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mtim;
  }
  // The names in the directory, sorted, so that a left-over temporary file
  // under any name shows.
  std::vector<std::string> DirectoryEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A Manager for the job file that waits for the lock on the fake clock.
  Manager Make(std::string_view tag = kTag, bool dryRun = false) { return MakeFor(path, tag, dryRun); }
  // Every Manager gets the fixture's fake sleeper, so a test that holds the lock sees the sleeps
  // in time.sleeps and never waits in real time.
  Manager MakeFor(const std::string& jobsFile, std::string_view tag, bool dryRun) {
    Manager m = NewManager(jobsFile, std::string(tag), dryRun);
    m.SetLockSleepForTesting(time.Sleeper());
    return m;
  }

  base::TempDir temp;
  // Each TempDir is its own directory, so the job file, its lock and any temporary file belong to
  // this test alone.
  std::string dir = temp.Path();
  std::string path = dir + "/jobs.cfg";
  // The name the tests expect the Manager's temporary file to have: a hidden name in the job
  // file's directory ending in this process's ID.
  std::string tmpPath = dir + "/.jobs.cfg.tmp." + std::to_string(getpid());
  // Beside the job file, as /etc/pve/priv/lock is beside /etc/pve/jobs.cfg.
  std::string lockParent = dir + "/priv/lock";
  // A test holds the lock by making this directory and releases it by removing it.
  std::string lockDir = lockParent + "/file-jobs_cfg";
  // Somewhere else than the job file's directory.
  base::TempDir elsewhere;
  // The fake clock behind the lock waits: sleeps lists each requested sleep, duringSleep runs
  // during a sleep, and Advance moves the time the lock's hold is measured against.
  FakeLockTime time;
};

// The IDs of the returned jobs in the order the Manager returns them, which is file order.
std::vector<std::string> idsOf(const std::vector<ManagedJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.Definition.ID);
  return out;
}

// The owners in the same order as idsOf, so one vector comparison checks every job.
std::vector<Control> ownersOf(const std::vector<ManagedJob>& jobs) {
  std::vector<Control> out;
  for (const auto& j : jobs) out.push_back(j.Owner);
  return out;
}

// The error line takeOverLocked logs when a rewrite with switch-offs fails: the cause, then the
// quoted IDs, e.g. "'a', 'b'".
std::string failedRewrite(std::string_view cause, std::string_view ids) {
  return "Fehler: konnte jobs.cfg nach Uebernahme nicht aktualisieren: " + std::string(cause) +
         " \u2014 Job(s) " + std::string(ids) + " bleiben beim Proxmox-Scheduler bis zur naechsten Pruefung";
}

// A job file as the hypervisor's tools leave it, with other kinds of jobs,
// comments, a CRLF section, list values, a repeated ID and a job the
// hypervisor reads otherwise than its lines say.
constexpr std::string_view kRealistic =
    "# von Hand gepflegt\n"
    "\n"
    "realm-sync: ldap-sync\n"
    "\tschedule daily\n"
    "\trealm ldap\n"
    "\tenabled 1\n"
    "\tscope both\n"
    "\n"
    "vzdump: backup-nightly\r\n"
    "\tschedule 21:00\r\n"
    "\tstorage pbs\r\n"
    "\tvmid 100,101;102\r\n"
    "\tbwlimit 10000\r\n"
    "\tcomment Nacht #IDLE-warden\r\n"
    "\tenabled 1\r\n"
    "\n"
    "vzdump: backup-weekly\n"
    "\t# kein enabled-Eintrag\n"
    "\tschedule sun 02:00\n"
    "\tall 1\n"
    "\texclude 100, 200\n"
    "\tcomment idle-warden woechentlich\n"
    "\n"
    "sync: pull-remote\n"
    "\tschedule hourly\n"
    "\tenabled 1\n"
    "\tremote other\n"
    "\n"
    "vzdump: backup-done\n"
    "\tschedule daily\n"
    "\tall 1\n"
    "\tenabled 0\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-plain\n"
    "\tschedule daily\n"
    "\tenabled 1\n"
    "\tcomment nicht verwaltet\n"
    "\n"
    "vzdump: backup-odd\n"
    "\tschedule daily\n"
    "\tall 1\n"
    "\tenabled yes\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-twice\n"
    "\tschedule daily\n"
    "\tvmid 300\n"
    "\tenabled 1\n"
    "\tcomment #idle-warden erste\n"
    "\n"
    "vzdump: backup-twice\n"
    "  enabled\t1  \n"
    "\tschedule daily\n"
    "\tcomment #idle-warden zweite\n"
    "\tvmid 300\n";

// Compared with kRealistic, only four lines differ. backup-nightly's enabled becomes 0 and keeps
// its CRLF. backup-weekly gets "\tenabled 0\n" right under its header. The second backup-twice
// section's "  enabled\t1  " becomes "  enabled 0  ", keeping indentation and trailing blanks. The
// first backup-twice section, backup-odd's "enabled yes", the untagged backup-plain and the
// realm-sync and sync sections are untouched, even where they say "enabled 1".
constexpr std::string_view kRealisticTakenOver =
    "# von Hand gepflegt\n"
    "\n"
    "realm-sync: ldap-sync\n"
    "\tschedule daily\n"
    "\trealm ldap\n"
    "\tenabled 1\n"
    "\tscope both\n"
    "\n"
    "vzdump: backup-nightly\r\n"
    "\tschedule 21:00\r\n"
    "\tstorage pbs\r\n"
    "\tvmid 100,101;102\r\n"
    "\tbwlimit 10000\r\n"
    "\tcomment Nacht #IDLE-warden\r\n"
    "\tenabled 0\r\n"
    "\n"
    "vzdump: backup-weekly\n"
    "\tenabled 0\n"
    "\t# kein enabled-Eintrag\n"
    "\tschedule sun 02:00\n"
    "\tall 1\n"
    "\texclude 100, 200\n"
    "\tcomment idle-warden woechentlich\n"
    "\n"
    "sync: pull-remote\n"
    "\tschedule hourly\n"
    "\tenabled 1\n"
    "\tremote other\n"
    "\n"
    "vzdump: backup-done\n"
    "\tschedule daily\n"
    "\tall 1\n"
    "\tenabled 0\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-plain\n"
    "\tschedule daily\n"
    "\tenabled 1\n"
    "\tcomment nicht verwaltet\n"
    "\n"
    "vzdump: backup-odd\n"
    "\tschedule daily\n"
    "\tall 1\n"
    "\tenabled yes\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-twice\n"
    "\tschedule daily\n"
    "\tvmid 300\n"
    "\tenabled 1\n"
    "\tcomment #idle-warden erste\n"
    "\n"
    "vzdump: backup-twice\n"
    "  enabled 0  \n"
    "\tschedule daily\n"
    "\tcomment #idle-warden zweite\n"
    "\tvmid 300\n";

// The whole takeover on a file as the hypervisor's tools write it: the exact bytes afterwards, one
// notice per job switched off in file order, and one closing line with the count, 3.
TEST_F(JobFile, TakeoverChangesOnlyTheEnabledLines) {
  Write(path, kRealistic);
  base::LogCapture log;
  auto jobs = Make().LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();

  EXPECT_EQ(Read(path), kRealisticTakenOver);
  // The temporary file is gone once it has been renamed over the job file.
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Hinweis: Uebernehme Job 'backup-nightly': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Hinweis: Uebernehme Job 'backup-weekly': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Hinweis: Uebernehme Job 'backup-twice': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Hinweis: jobs.cfg erfolgreich aktualisiert: 3 Job(s) von idlewarden uebernommen.",
                            }));
  // The records come back as read, before the switch-off.
  ASSERT_EQ(idsOf(*jobs),
            (std::vector<std::string>{"backup-nightly", "backup-weekly", "backup-done", "backup-odd", "backup-twice"}));
  // Definition.Enabled keeps the value read from the file even though this pass switched the job
  // off; the owner tells who runs it now.
  EXPECT_TRUE((*jobs)[0].Definition.Enabled);
  EXPECT_TRUE((*jobs)[1].Definition.Enabled);
  EXPECT_FALSE((*jobs)[2].Definition.Enabled);
  // "enabled yes" is dropped, so the job is enabled and stays so.
  EXPECT_TRUE((*jobs)[3].Definition.Enabled);
  // The value yes fails the enabled check and is recorded as a flaw; a flawed job is not switched
  // off, so it stays the hypervisor's.
  EXPECT_EQ((*jobs)[3].Definition.Flaws, (std::vector<Flaw>{{FlawKind::BadValue, "enabled", "yes"}}));
  // Of the two backup-twice sections, the second counts, so its comment is the one returned.
  EXPECT_EQ((*jobs)[4].Definition.Comment, "#idle-warden zweite");
  // Both the comma and the semicolon in "100,101;102" separate IDs, giving three.
  EXPECT_EQ((*jobs)[0].Definition.VMIDs, (std::vector<int64_t>{100, 101, 102}));
  // backup-plain is absent: it is not tagged, so it is not a managed job.
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow, Control::SwitchedOffNow,
                                                   Control::Service, Control::Hypervisor, Control::SwitchedOffNow}));
}

// A file in which every tagged job is already switched off, or cannot be switched off because of a
// flaw, passes without a write.
TEST_F(JobFile, LeavesAFileAloneWhoseJobsAreTakenOverAlready) {
  Write(path, kRealisticTakenOver);
  const timespec before = MTime(path);
  base::LogCapture log;
  auto jobs = Make().LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(jobs->size(), 5u);
  for (const ManagedJob& j : *jobs) {
    const bool odd = j.Definition.ID == "backup-odd";
    // Only backup-odd is still enabled, because its "enabled yes" is dropped; it is the only job
    // the hypervisor keeps.
    EXPECT_EQ(j.Definition.Enabled, odd) << j.Definition.ID;
    EXPECT_EQ(j.Owner, odd ? Control::Hypervisor : Control::Service) << j.Definition.ID;
  }
  // With nothing switched off, no notice and no closing line are logged.
  EXPECT_TRUE(log.Messages().empty());
  // Nothing to write, so nothing to lock either.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg"}));
  EXPECT_EQ(Read(path), kRealisticTakenOver);
  const timespec after = MTime(path);
  // An unchanged modification time shows the file was not rewritten, not even with the same bytes.
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

// Only a tagged job that is still enabled is counted. a and c are already switched off, and d is
// enabled but untagged, so the closing line says 1 in both modes.
TEST_F(JobFile, SwitchesOffOnlyWhatIsStillEnabled) {
  // Three managed jobs and two enabled ones, but only b is both: the count
  // in the closing line is of b alone, with or without dry-run.
  const std::string text =
      "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\n"
      "vzdump: b\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n\n"
      "vzdump: c\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: d\n\tenabled 1\n";
  const std::string takenOver =
      "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\n"
      "vzdump: b\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: c\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: d\n\tenabled 1\n";
  // file names the text expected afterwards: unchanged in dry-run mode, taken over otherwise.
  struct Case {
    bool dryRun;
    std::string_view closingLine;
    const std::string& file;
    // A real run leaves priv behind, the parent of the released lock; a dry run never takes the
    // lock, so only jobs.cfg remains.
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {true, "[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von 1 Jobs)", text, {"jobs.cfg"}},
      {false, "Hinweis: jobs.cfg erfolgreich aktualisiert: 1 Job(s) von idlewarden uebernommen.", takenOver,
       {"jobs.cfg", "priv"}},
  };
  for (const auto& c : cases) {
    Write(path, text);
    base::LogCapture log;
    auto jobs = Make(kTag, c.dryRun).LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a", "b", "c"}));
    // In dry-run mode too: the caller acts as if the file had been written.
    EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Service, Control::SwitchedOffNow, Control::Service}))
        << "dry-run " << c.dryRun;
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "Hinweis: Uebernehme Job 'b': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                  std::string(c.closingLine),
                              }))
        << "dry-run " << c.dryRun;
    EXPECT_EQ(Read(path), c.file) << "dry-run " << c.dryRun;
    // The lock directory itself is gone after a real run; only its parents remain.
    EXPECT_EQ(DirectoryEntries(), c.entries) << "dry-run " << c.dryRun;
  }
}

// Line edits keep each line's indentation, trailing white space and line-break style. A header
// without an enabled line gets the new line directly under it, ending the way the header ends.
TEST_F(JobFile, EditsLinesKeepingIndentationAndLineBreaks) {
  struct Case {
    std::string_view tag;
    std::string_view before;
    std::string_view after;
  };
  // The cases with the tag "#" show that the sync section before the vzdump job is never edited. A
  // final line with no line feed, or one ending in a lone CR, is kept as it is. In a line such as
  // " \t\fenabled   1 \t" only the blanks between key and value become one space.
  const Case cases[] = {
      // A header without an enabled line gets one in its own line-break style.
      {kTag, "vzdump: a\r\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\r\n", "vzdump: a\r\n\tenabled 0\r\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\r\n"},
      {"#", "sync: s\n\tenabled 1\n\nvzdump: last\n\tschedule daily\n\tall 1",
       "sync: s\n\tenabled 1\n\nvzdump: last\n\tenabled 0\n\tschedule daily\n\tall 1"},
      {"#", "vzdump: last\r\n\tschedule daily\r\n\tall 1\r", "vzdump: last\r\n\tenabled 0\r\n\tschedule daily\r\n\tall 1\r"},
      // The last line may lack its line feed.
      {kTag, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0"},
      {kTag, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n \t\fenabled   1 \t\r\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n \t\fenabled 0 \t\r\n"},
      // Trailing white space, carriage returns included, stays.
      {kTag, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\r\r\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\r\r\n"},
      // Of two sections with one ID the last counts, and only it is edited.
      {kTag, "vzdump: a\n\tenabled 1\n\nvzdump: a\n\tenabled 1\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n",
       "vzdump: a\n\tenabled 1\n\nvzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n"},
  };
  // The same fixture path serves every case; Write truncates the previous case's file first.
  for (const auto& c : cases) {
    Write(path, c.before);
    auto jobs = Make(c.tag).LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(Read(path), c.after) << c.before;
  }
}

// The edit follows how the hypervisor reads the section, not how the lines look. want is the owner
// expected for the only returned job, or nothing when the job is not managed at all.
TEST_F(JobFile, SwitchesOffWhatTheHypervisorReadsAsEnabled) {
  struct Case {
    std::string_view what;
    std::string_view before;
    std::string_view after;
    std::optional<Control> want;  // nothing: not a managed job
  };
  // The repeated-key cases leave the file as it is: with "enabled 0, then 1" the first line
  // counts, so the job is the service's already, and with "enabled 1, then 0" the job stays the
  // hypervisor's. A value that fails the check, such as maybe, Off, no or TRUE, also keeps the job
  // with the hypervisor. In the last case the first comment line, which lacks the tag, is the one
  // that counts.
  const Case cases[] = {
      // The empty line ends the section: the hypervisor never reads the
      // "enabled 0" after it, and the line added after the header is the one
      // it counts. What comes after the empty line is never edited.
      {"enabled 0 after an empty line", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\n\tenabled 0\n",
       "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\n\tenabled 0\n", Control::SwitchedOffNow},
      // A line of blanks ends nothing: the "enabled" line under it counts.
      {"enabled 1 after a blank line", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n \t\n\tenabled 1\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n \t\n\tenabled 0\n", Control::SwitchedOffNow},
      {"comment lines inside", "vzdump: a\n# Kommentar\n\t# eingerueckt\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n",
       "vzdump: a\n# Kommentar\n\t# eingerueckt\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n", Control::Service},
      // Of a key given twice the first valid line counts; a job with a line
      // the hypervisor drops, or a value it rejects, is left as it is.
      {"enabled 0, then 1", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\tenabled 1\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\tenabled 1\n", Control::Service},
      {"enabled 1, then 0", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n\tenabled 0\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n\tenabled 0\n", Control::Hypervisor},
      {"enabled maybe", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled maybe\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled maybe\n", Control::Hypervisor},
      {"enabled maybe, then no", "vzdump: a\n\tenabled maybe\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled no\n",
       "vzdump: a\n\tenabled maybe\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled no\n", Control::Hypervisor},
      {"enabled Off", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled Off\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled Off\n", Control::Hypervisor},
      {"enabled no", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled no\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled no\n", Control::Hypervisor},
      {"enabled TRUE", "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled TRUE\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled TRUE\n", Control::Hypervisor},
      // The tag in a second comment line does not count.
      {"second comment", "vzdump: a\n\tcomment von Hand\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n",
       "vzdump: a\n\tcomment von Hand\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Write(path, c.before);
    auto jobs = Make().LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << c.what << ": " << jobs.error().Text();
    EXPECT_EQ(Read(path), c.after) << c.what;
    if (!c.want) {
      EXPECT_TRUE(jobs->empty()) << c.what;
      continue;
    }
    ASSERT_EQ(jobs->size(), 1u) << c.what;
    EXPECT_EQ(jobs->front().Owner, c.want) << c.what;
    // Every owner but Service comes from a job that was enabled as read, so Definition.Enabled is
    // true exactly when the owner is not Service.
    EXPECT_EQ(jobs->front().Definition.Enabled, c.want != Control::Service) << c.what;
  }
}

// Two passes of one dry-run Manager log the same two lines each time and return SwitchedOffNow
// each time, since the file still says enabled 1.
TEST_F(JobFile, DryRunNeverWrites) {
  const std::string text = "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n";
  Write(path, text);
  const timespec before = MTime(path);
  Manager m = Make(kTag, true);
  base::LogCapture log;
  for (int pass = 0; pass < 2; ++pass) {
    auto jobs = m.LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow}));
  }
  const std::vector<std::string> onePass = {
      "Hinweis: Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
      "[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von 1 Jobs)",
  };
  std::vector<std::string> twoPasses = onePass;
  twoPasses.insert(twoPasses.end(), onePass.begin(), onePass.end());
  EXPECT_EQ(log.Messages(), twoPasses);
  EXPECT_EQ(Read(path), text);
  const timespec after = MTime(path);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  // No priv directory appears: dry-run mode never takes the lock.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg"}));
}

// The hook writes another text between the temporary file's write and the final check, so the
// check finds content that is not the text read under the lock and gives up the rename.
TEST_F(JobFile, DoesNotOverwriteAChangeByAnotherWriter) {
  Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n");
  const std::string theirs = "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n\nvzdump: b\n\tenabled 1\n";
  Manager m = Make();
  m.SetBeforeReplaceHookForTesting([&] { Write(path, theirs); });
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  // The job stays with the hypervisor, and the other writer's text, with its added job b, is kept.
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor}));
  EXPECT_EQ(Read(path), theirs);
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Hinweis: Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                failedRewrite("jobs.cfg wurde waehrend der Uebernahme geaendert", "'a'"),
                            }));

  // The next pass starts afresh from the other writer's text.
  m.SetBeforeReplaceHookForTesting(nullptr);
  ASSERT_TRUE(m.LoadManagedJobs().has_value());
  // The next pass switches off a in the other writer's text; the untagged b keeps its enabled 1.
  EXPECT_EQ(Read(path), "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\nvzdump: b\n\tenabled 1\n");
}

// Removing the job file before the final check makes the second read fail; that read error becomes
// the cause of the logged failure.
TEST_F(JobFile, DoesNotReplaceAJobFileThatCannotBeReadAgain) {
  Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n");
  Manager m = Make();
  // Another tool removed the file meanwhile; the rename must not bring back
  // a job file that nobody asked for.
  m.SetBeforeReplaceHookForTesting([&] { fs::remove(path); });
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor}));
  // Only priv remains: the temporary file has been removed and the rename did not create a new job
  // file.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"priv"}));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Hinweis: Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                failedRewrite("konnte jobs-datei nicht lesen (" + path + "): No such file or directory", "'a'"),
            }));
}

// A symbolic or a hard link already at the temporary name must not carry the new text into the
// file it points to. The pass still replaces the job file, and no link is left behind.
TEST_F(JobFile, NeverWritesThroughAFilePlantedAtTheTemporaryName) {
  struct Case {
    std::string_view what;
    std::function<void(const std::string& victim, const std::string& at)> plant;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& victim, const std::string& at) { fs::create_symlink(victim, at); }},
      {"hard link", [](const std::string& victim, const std::string& at) { fs::create_hard_link(victim, at); }},
  };
  for (const auto& c : cases) {
    const std::string victim = elsewhere.Path() + "/opfer";
    // The job has no enabled line, so the takeover adds "\tenabled 0" under the header.
    Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
    Write(victim, "unberuehrt\n");
    c.plant(victim, tmpPath);
    auto jobs = Make().LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << c.what << ": " << jobs.error().Text();
    EXPECT_EQ(Read(victim), "unberuehrt\n") << c.what;
    EXPECT_EQ(Read(path), "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n") << c.what;
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg", "priv"})) << c.what;
    fs::remove(victim);
  }
}

// The hook puts an empty directory at the temporary name, so the rename fails with a file-system
// error.
TEST_F(JobFile, AFailedRenameLeavesTheJobsToBeSwitchedOffWithTheHypervisor) {
  // fertig is switched off already, a has no enabled line and b says enabled 1, so a and b are the
  // two jobs that the failed rewrite names.
  const std::string text =
      "vzdump: fertig\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\n"
      "vzdump: b\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n";
  Write(path, text);
  Manager m = Make();
  // A directory cannot be renamed over a file.
  m.SetBeforeReplaceHookForTesting([&] {
    fs::remove(tmpPath);
    fs::create_directory(tmpPath);
  });
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"fertig", "a", "b"}));
  // The one switched off long ago is still the service's to run.
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Service, Control::Hypervisor, Control::Hypervisor}));
  EXPECT_FALSE((*jobs)[0].Definition.Enabled);
  EXPECT_TRUE((*jobs)[1].Definition.Enabled);
  const std::vector<std::string> messages = log.Messages();
  // Two notices for a and b, then the error line; no success line follows.
  ASSERT_EQ(messages.size(), 3u);
  const std::string errorLine = messages[2];
  // Only the start and end of the line are fixed: the middle holds the system's text for the
  // rename error.
  EXPECT_TRUE(errorLine.starts_with("Fehler: konnte jobs.cfg nach Uebernahme nicht aktualisieren: atomares Ersetzen von " +
                                    path + " fehlgeschlagen: "))
      << errorLine;
  EXPECT_TRUE(errorLine.ends_with(
      " \u2014 Job(s) 'a', 'b' bleiben beim Proxmox-Scheduler bis zur naechsten Pruefung"))
      << errorLine;
  // std::remove also removes an empty directory, so nothing is left at the temporary name.
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(Read(path), text);
}

// The replaced file does not keep the old file's mode of 0777. With umask 022 it ends up 0640,
// with 077 0600.
TEST_F(JobFile, EmptiesALeftoverTemporaryFileAndAppliesTheMode) {
  struct Case {
    mode_t umask;
    fs::perms want;
  };
  const Case cases[] = {
      {022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {077, fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n");
    fs::permissions(path, fs::perms::all);
    // The umask is process-wide, so it is restored right after the pass and before any assertion.
    mode_t old = umask(c.umask);
    auto jobs = Make().LoadManagedJobs();
    umask(old);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(Read(path), "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
    EXPECT_EQ(fs::status(path).permissions(), c.want);
  }

  // A 1000-byte leftover at this process's own temporary name must neither survive the pass nor
  // leave its bytes in the new job file.
  Write(tmpPath, std::string(1000, 'x'));
  Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n");
  ASSERT_TRUE(Make().LoadManagedJobs().has_value());
  EXPECT_EQ(Read(path), "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  EXPECT_FALSE(fs::exists(tmpPath));
}

// With a bare file name the directory part is empty: the temporary file goes into the working
// directory, and the lock goes under priv/lock there.
TEST_F(JobFile, PutsTheTemporaryFileInTheWorkingDirectoryForABareName) {
  Write(path, "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir);
  Manager m = MakeFor("jobs.cfg", kTag, false);
  bool tmpSeen = false;
  // The hook runs while the working directory is still dir, so the bare name finds the temporary
  // file there.
  m.SetBeforeReplaceHookForTesting([&] { tmpSeen = fs::is_regular_file(fs::path(tmpPath).filename()); });
  auto jobs = m.LoadManagedJobs();
  // The old working directory is restored before any ASSERT could leave the test early and change
  // it for later tests.
  fs::current_path(oldCwd);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_TRUE(tmpSeen);
  EXPECT_EQ(Read(path), "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
  // priv/lock was made relative to the working directory, which is dir.
  EXPECT_TRUE(fs::is_directory(lockParent));
}

// A missing job file is an error on every pass, with the same text each time: no pass wraps the
// message of an earlier one.
TEST_F(JobFile, ReportsReadFailures) {
  Manager missing = MakeFor(dir + "/fehlt.cfg", kTag, false);
  for (int pass = 0; pass < 2; ++pass) {
    auto jobs = missing.LoadManagedJobs();
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error().Text(),
              "konnte jobs-datei nicht lesen (" + dir + "/fehlt.cfg): No such file or directory");
  }
}

// Line length does not matter: a 70,000-byte comment in the job, in an untagged job after it, or
// in a comment line inside the section.
TEST_F(JobFile, TakesOverAmongLinesOfAnyLength) {
  const std::string huge(70000, 'x');
  // "enabled" ends a line of 65,535 bytes; "enabled 0" makes it longer.
  const std::string padding(65528, ' ');
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden " + huge + "\n",
       "vzdump: a\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden " + huge + "\n"},
      {"vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n\nvzdump: b\n\tcomment " + huge + "\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n\nvzdump: b\n\tcomment " + huge + "\n"},
      {"vzdump: a\n#" + huge + "\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n",
       "vzdump: a\n#" + huge + "\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n"},
      {"vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n" + padding + "enabled\n",
       "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n" + padding + "enabled 0\n"},
  };
  for (const auto& c : cases) {
    Write(path, c.before);
    auto jobs = Make().LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow})) << c.before.substr(0, 40);
    // EXPECT_TRUE on == keeps a failure from printing both texts of over 70,000 bytes; the message
    // shows only their first 40 bytes.
    EXPECT_TRUE(Read(path) == c.after) << c.before.substr(0, 40);
  }
}

constexpr std::string_view kOneEnabled = "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 1\n";
constexpr std::string_view kOneTakenOver = "vzdump: a\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";

// While another holder keeps the lock, the pass waits ten one-second sleeps, then leaves the file
// and the lock alone and warns once.
TEST_F(JobFile, LeavesTheRewriteToTheNextPassWhileAnotherHolderKeepsTheLock) {
  const std::string text = std::string(kOneEnabled) + "\nvzdump: fertig\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";
  Write(path, text);
  fs::create_directories(lockDir);
  Manager m = Make();
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a", "fertig"}));
  // The hypervisor still runs a; the service must not run it as well.
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor, Control::Service}));
  EXPECT_EQ(Read(path), text);
  EXPECT_EQ(time.sleeps, std::vector<base::Duration>(10, std::chrono::seconds(1)));
  // The wait is reported as 10 sleeps of 1 s each, i.e. "10s gewartet".
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Warnung: Sperre fuer jobs.cfg nicht erhalten (" + lockDir +
                                    ": File exists, 10s gewartet) \u2014 Uebernahme beim naechsten Durchlauf",
                            }));
  // Not ours to give back.
  EXPECT_TRUE(fs::is_directory(lockDir));

  // Once the holder lets go, the next pass of the same Manager takes the lock on its first attempt
  // and switches a off.
  fs::remove(lockDir);
  jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow, Control::Service}));
  EXPECT_EQ(Read(path), std::string(kOneTakenOver) + "\nvzdump: fertig\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n");
  // Still ten: the second pass slept not once.
  EXPECT_EQ(time.sleeps.size(), 10u);
  EXPECT_FALSE(fs::exists(lockDir));
}

// A pass with nothing to write, or a dry run, never tries to take the lock, so an existing lock
// directory causes no sleep.
TEST_F(JobFile, PassesWithNothingToWriteDoNotWaitForTheLock) {
  struct Case {
    std::string_view file;
    bool dryRun;
  };
  const Case cases[] = {{kOneTakenOver, false}, {kOneEnabled, true}};
  fs::create_directories(lockDir);
  for (const auto& c : cases) {
    Write(path, c.file);
    auto jobs = Make(kTag, c.dryRun).LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(Read(path), c.file);
    EXPECT_TRUE(time.sleeps.empty()) << c.file;
  }
}

// The holder changes the file during the wait. Under the lock the Manager reads the file again and
// switches off b as well, which the first read did not contain.
TEST_F(JobFile, RewritesWhatTheFileSaysOnceTheLockIsOurs) {
  // The holder changes the file while the service waits, then lets go.
  Write(path, kOneEnabled);
  fs::create_directories(lockDir);
  time.duringSleep = [&](size_t n) {
    // Nothing happens during the first sleep, so the holder lets go only at the second and exactly
    // two sleeps are recorded.
    if (n < 2) return;
    Write(path, std::string(kOneEnabled) + "\nvzdump: b\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
    fs::remove(lockDir);
  };
  base::LogCapture log;
  auto jobs = Make().LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow, Control::SwitchedOffNow}));
  EXPECT_EQ(Read(path), std::string(kOneTakenOver) + "\nvzdump: b\n\tenabled 0\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n");
  EXPECT_EQ(time.sleeps, std::vector<base::Duration>(2, std::chrono::seconds(1)));
  // The notices come from the read under the lock, so they list b too and count two.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Hinweis: Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Hinweis: Uebernehme Job 'b': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Hinweis: jobs.cfg erfolgreich aktualisiert: 2 Job(s) von idlewarden uebernommen.",
                            }));
  EXPECT_FALSE(fs::exists(lockDir));
}

// On every path, success or a refused replacement, the lock is held while the hook runs and is
// gone afterwards, and no temporary file remains.
TEST_F(JobFile, HoldsTheLockUntilTheReplacementAndGivesItBackOnEveryPath) {
  const std::string theirs = "vzdump: x\n";
  struct Case {
    std::string_view what;
    std::function<void()> beforeReplace;
    // An empty wantErrorStart marks the success case; otherwise the last log line must start with
    // it.
    std::string wantErrorStart;  // empty for success
    std::string_view wantFile;
  };
  const std::string failed = "Fehler: konnte jobs.cfg nach Uebernahme nicht aktualisieren: ";
  const Case cases[] = {
      {"success", [] {}, "", kOneTakenOver},
      {"another writer", [&] { Write(path, theirs); }, failed + "jobs.cfg wurde waehrend der Uebernahme geaendert",
       theirs},
      {"failed rename",
       [&] {
         fs::remove(tmpPath);
         fs::create_directory(tmpPath);
       },
       failed + "atomares Ersetzen von " + path + " fehlgeschlagen: ", kOneEnabled},
      // The cluster drops a lock after 120 s; after 60 s it is no longer
      // safe to count on it.
      {"held too long", [&] { time.Advance(std::chrono::seconds(60)); },
       failed + "Sperre fuer jobs.cfg laenger als 1m0s gehalten, Ersetzen abgebrochen", kOneEnabled},
  };
  for (const auto& c : cases) {
    Write(path, kOneEnabled);
    Manager m = Make();
    bool heldWhileReplacing = false;
    m.SetBeforeReplaceHookForTesting([&] {
      heldWhileReplacing = fs::is_directory(lockDir);
      c.beforeReplace();
    });
    base::LogCapture log;
    auto jobs = m.LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << c.what << ": " << jobs.error().Text();
    const std::string lastLine = log.Messages().back();
    if (c.wantErrorStart.empty()) {
      EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow})) << c.what;
      EXPECT_TRUE(lastLine.starts_with("Hinweis: jobs.cfg erfolgreich aktualisiert")) << lastLine;
    } else {
      EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor})) << c.what;
      EXPECT_TRUE(lastLine.starts_with(c.wantErrorStart)) << lastLine;
    }
    EXPECT_TRUE(heldWhileReplacing) << c.what;
    EXPECT_FALSE(fs::exists(lockDir)) << c.what;
    EXPECT_EQ(Read(path), c.wantFile) << c.what;
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg", "priv"})) << c.what;
    // The lock was free on the first attempt in every case, so no case slept.
    EXPECT_TRUE(time.sleeps.empty()) << c.what;
  }
}

// Makes writes past `bytes` into any file fail with EFBIG, as a full file
// system would fail them, without a signal.
class ScopedFileSizeLimit {
 public:
  // Ignoring SIGXFSZ first makes a write past the limit fail with EFBIG instead of stopping the
  // process.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = bytes;
    previous = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  // The limit comes back before the signal's old handling, so no write past the old limit can meet
  // the restored handler while the tight limit holds.
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
  }
  // A copy would restore the limit and the handler twice.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved{};
  sighandler_t previous;
};

// An 8-byte limit lets the job file be read but fails the temporary file's write, the first write
// of the pass.
TEST_F(JobFile, AFailedWriteLeavesNoTemporaryFile) {
  Write(path, kOneEnabled);
  // jobs is declared outside the block so that the limit is lifted before any assertion writes
  // output.
  std::expected<std::vector<ManagedJob>, base::Error> jobs;
  base::LogCapture log;
  {
    ScopedFileSizeLimit limit(8);
    jobs = Make().LoadManagedJobs();
  }
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor}));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Hinweis: Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                failedRewrite("konnte temporaere Datei nicht schreiben: " + tmpPath + ": File too large", "'a'"),
            }));
  EXPECT_EQ(Read(path), kOneEnabled);
  // The failed write leaves neither a temporary file nor the lock behind.
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg", "priv"}));
  EXPECT_FALSE(fs::exists(lockDir));
}

// Temporary files of any process ID, this one's included, are removed while the lock is held,
// before the new one is written.
TEST_F(JobFile, ClearsTemporaryFilesOfKilledWritersUnderTheLock) {
  Write(path, kOneEnabled);
  for (const std::string& left : {dir + "/.jobs.cfg.tmp.0", dir + "/.jobs.cfg.tmp.1", tmpPath}) Write(left, "alt");
  bool lockHeld = false;
  Manager m = Make();
  m.SetBeforeReplaceHookForTesting([&] { lockHeld = fs::is_directory(lockDir); });
  auto jobs = m.LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_TRUE(lockHeld);
  EXPECT_EQ(Read(path), kOneTakenOver);
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg", "priv"}));
}

// Missing parents of the lock directory are made with mode 0700 and existing ones keep their mode,
// whether priv, priv/lock or neither exists beforehand.
TEST_F(JobFile, MakesTheLockDirectoryWhereMissing) {
  // Directories already there keep their mode; those made get 0700.
  const fs::perms there = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const fs::perms made = fs::perms::owner_all;
  struct Case {
    bool privThere;
    bool lockThere;
  };
  const Case cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    const std::string what = fmt::format("priv {}, priv/lock {}", c.privThere, c.lockThere);
    // Each case starts without priv, then makes with mode 0750 only the directories the case says
    // exist.
    fs::remove_all(dir + "/priv");
    for (auto [wanted, at] : {std::pair{c.privThere, dir + "/priv"}, std::pair{c.lockThere, lockParent}}) {
      if (!wanted) continue;
      fs::create_directory(at);
      fs::permissions(at, there);
    }
    Write(path, kOneEnabled);
    Manager m = Make();
    bool lockHeld = false;
    m.SetBeforeReplaceHookForTesting([&] { lockHeld = fs::is_directory(lockDir); });
    auto jobs = m.LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << what << ": " << jobs.error().Text();
    EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::SwitchedOffNow})) << what;
    EXPECT_TRUE(lockHeld) << what;
    EXPECT_EQ(Read(path), kOneTakenOver) << what;
    ASSERT_TRUE(fs::is_directory(lockParent)) << what;
    EXPECT_EQ(fs::status(dir + "/priv").permissions(), c.privThere ? there : made) << what;
    EXPECT_EQ(fs::status(lockParent).permissions(), c.lockThere ? there : made) << what;
    // The lock itself is given back.
    EXPECT_TRUE(fs::is_empty(lockParent)) << what;
  }
}

// A plain file at priv makes the lock impossible at once: the error is "Not a directory", the pass
// warns without sleeping, and the file is left as it was.
TEST_F(JobFile, NeverRewritesWithoutTheLock) {
  // A file where the lock directory belongs: no lock can be taken.
  Write(path, kOneEnabled);
  Write(dir + "/priv", "kein Verzeichnis");
  base::LogCapture log;
  auto jobs = Make().LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(ownersOf(*jobs), (std::vector<Control>{Control::Hypervisor}));
  EXPECT_EQ(Read(path), kOneEnabled);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Warnung: Sperre fuer jobs.cfg nicht erhalten (" + lockParent +
                                    ": Not a directory) \u2014 Uebernahme beim naechsten Durchlauf",
                            }));
  EXPECT_TRUE(time.sleeps.empty());
}

// The caller's policy decides per job; only the enabled lines of the jobs it
// switches off or gives back change, and untagged jobs the hypervisor runs
// are never put to it.
TEST_F(JobFile, GivesBackWhatThePolicyWantsChangingOnlyItsEnabledLines) {
  // uncovered is tagged and switched off, so giving it back sets its enabled to 1. covered is
  // switched off already, so switching it off changes nothing. untagged-mine is given back too.
  // untagged-theirs is left alone. hypervisors has no enabled line, so it is enabled and never put
  // to the policy.
  const std::string before =
      "vzdump: uncovered\n\tschedule daily\n\tcomment nightly #idle-warden\n\tenabled 0\n\tall 1\n\n"
      "vzdump: covered\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled  0\r\n\n"
      "vzdump: untagged-mine\n\tschedule daily\n\tcomment plain\n\tenabled 0\n\n"
      "vzdump: untagged-theirs\n\tschedule daily\n\tcomment plain\n\tenabled 0\n\n"
      "vzdump: hypervisors\n\tschedule daily\n\tcomment plain\n";
  Write(path, before);
  std::vector<std::string> asked;
  // The policy records each call as "ID tagged", so the test can count how often each job was put
  // to it.
  Policy policy = [&](const Job& job, bool tagged) {
    asked.push_back(fmt::format("{} {}", job.ID, tagged));
    if (job.ID == "uncovered" || job.ID == "untagged-mine") return Wish::GiveBack;
    return tagged ? Wish::SwitchOff : Wish::Leave;
  };
  base::LogCapture log;
  Manager m = Make();
  auto managed = m.LoadManagedJobs(policy);
  ASSERT_TRUE(managed) << managed.error().Text();
  // Only the two tagged jobs are returned; untagged-mine appears in GivenBack, not among the
  // managed jobs.
  EXPECT_EQ(ownersOf(*managed), (std::vector<Control>{Control::GivenBack, Control::Service}));
  EXPECT_EQ(m.GivenBack(), (std::vector<std::string>{"uncovered", "untagged-mine"}));
  std::string want = before;
  // Replaces the 9 bytes of uncovered's "enabled 0", the first that is followed by "\tall 1".
  want.replace(want.find("enabled 0\n\tall 1"), 9, "enabled 1");
  // Replaces 24 bytes: "comment plain" (13), "\n\t" (2) and "enabled 0" (9). The first match is
  // untagged-mine's, so untagged-theirs keeps enabled 0.
  want.replace(want.find("comment plain\n\tenabled 0"), 24, "comment plain\n\tenabled 1");
  EXPECT_EQ(Read(path), want);
  // Read once without the lock and once under it; never the hypervisor's own job.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "hypervisors false"), 0);
  // Two calls for uncovered: one for the read without the lock, one for the fresh read under it.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "uncovered true"), 2);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Warnung: Gebe Job 'uncovered' an den Proxmox-Scheduler zurueck (enabled 1)",
                                      "Warnung: Gebe Job 'untagged-mine' an den Proxmox-Scheduler zurueck (enabled 1)",
                                      "Hinweis: jobs.cfg erfolgreich aktualisiert: 2 Job(s) an den Proxmox-Scheduler "
                                      "zurueckgegeben."}));

  // Nothing to give back any more: the file stays as it is.
  auto again = m.LoadManagedJobs(policy);
  ASSERT_TRUE(again);
  EXPECT_TRUE(m.GivenBack().empty());
  EXPECT_EQ(Read(path), want);
}

// When the lock is not obtained, the give-back does not happen: the job stays switched off,
// remains the service's, and GivenBack stays empty.
TEST_F(JobFile, AGiveBackWithoutTheLockLeavesTheJobSwitchedOffForTheService) {
  const std::string before = "vzdump: uncovered\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";
  Write(path, before);
  fs::create_directories(lockDir);
  base::LogCapture log;
  Manager m = Make();
  auto managed = m.LoadManagedJobs([](const Job&, bool) { return Wish::GiveBack; });
  ASSERT_TRUE(managed);
  EXPECT_EQ(ownersOf(*managed), std::vector<Control>{Control::Service});
  EXPECT_TRUE(m.GivenBack().empty());
  EXPECT_EQ(Read(path), before);
  // Removes the lock held by the test, which the Manager never removes itself.
  fs::remove(lockDir);
}

// ReleaseJobs with an empty ID releases every tagged job. It removes the tag from the comment,
// here in upper case too. A comment left empty loses its whole line, here with its CRLF, and
// enabled becomes 1 in the line's own style. The untagged other is untouched.
TEST_F(JobFile, ReleaseRemovesTheTagAndEnablesUnderTheLock) {
  const std::string before =
      "vzdump: nightly\n\tschedule daily\n\tcomment Nightly %3A db #IDLE-WARDEN\n\tenabled 0\n\n"
      "vzdump: only-tag\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\r\n\tenabled 0\r\n\n"
      "vzdump: other\n\tcomment manual\n\tenabled 0\n";
  Write(path, before);
  bool lockHeld = false;
  Manager m = Make();
  m.SetBeforeReplaceHookForTesting([&] { lockHeld = fs::is_directory(lockDir); });
  auto released = m.ReleaseJobs("");
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_TRUE(lockHeld);
  EXPECT_EQ(released->Jobs, (std::vector<ReleasedJob>{{"nightly", "Nightly %3A db #IDLE-WARDEN", "Nightly %3A db", false},
                                                      {"only-tag", "#idle-warden", "", false}}));
  EXPECT_EQ(Read(path),
            "vzdump: nightly\n\tschedule daily\n\tcomment Nightly %3A db\n\tenabled 1\n\n"
            "vzdump: only-tag\n\tschedule daily\n\tall 1\n\tenabled 1\r\n\n"
            "vzdump: other\n\tcomment manual\n\tenabled 0\n");
  // Released jobs are nobody's any more.
  auto managed = Make().LoadManagedJobs();
  ASSERT_TRUE(managed);
  EXPECT_TRUE(managed->empty());
}

// Unlike a takeover pass, a release fails outright while another holder keeps the lock, and the
// file stays as it was.
TEST_F(JobFile, ReleaseFailsWhileAnotherHolderKeepsTheLock) {
  const std::string before = "vzdump: nightly\n\tschedule daily\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n";
  Write(path, before);
  fs::create_directories(lockDir);
  auto released = Make().ReleaseJobs("nightly");
  ASSERT_FALSE(released);
  EXPECT_NE(released.error().Text().find("Sperre fuer jobs.cfg nicht erhalten"), std::string::npos);
  EXPECT_EQ(Read(path), before);
  fs::remove(lockDir);
}

}  // namespace
}  // namespace idlewarden::jobs
