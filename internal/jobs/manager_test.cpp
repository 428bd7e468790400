#include "internal/jobs/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"

namespace idlewarden::jobs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTag = "#idle-warden";

class JobFile : public ::testing::Test {
 protected:

  static void Write(const std::string& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static timespec MTime(const std::string& p) {
    struct stat st {};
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

  base::TempDir temp;
  std::string dir = temp.Path();
  std::string path = dir + "/jobs.cfg";
  std::string tmpPath = dir + "/.jobs.cfg.tmp." + std::to_string(getpid());
};

std::vector<std::string> idsOf(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

// A job file as the hypervisor's tools leave it, with other kinds of jobs,
// comments, CRLF lines, odd values, repeated keys and a repeated ID.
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
    "\tvmid 100,abc,101;x\r\n"
    "\tbwlimit 10M\r\n"
    "\tcomment Nacht #IDLE-warden\r\n"
    "\tenabled 1\r\n"
    "\tfoo bar baz\r\n"
    "\tfoo noch einmal\r\n"
    "\r\n"
    "vzdump: backup-weekly\n"
    "\t# kein enabled-Eintrag\n"
    "\tschedule sun 02:00\n"
    "\tall 1\n"
    "\texclude 100, 200 ,x\n"
    "\tcomment idle-warden woechentlich\n"
    "\n"
    "sync: pull-remote\n"
    "\tschedule hourly\n"
    "\tenabled 1\n"
    "\tremote other\n"
    "\n"
    "vzdump: backup-done\n"
    "\tschedule daily\n"
    "\tenabled 0\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-plain\n"
    "\tschedule daily\n"
    "\tenabled 1\n"
    "\tcomment nicht verwaltet\n"
    "\n"
    "vzdump: backup-nightly\n"
    "  enabled yes  \n"
    "\tenabled\t1\n"
    "\tcomment #idle-warden zweite\n"
    "\tenabled true\n"
    "\tvmid 300\n";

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
    "\tvmid 100,abc,101;x\r\n"
    "\tbwlimit 10M\r\n"
    "\tcomment Nacht #IDLE-warden\r\n"
    "\tenabled 0\r\n"
    "\tfoo bar baz\r\n"
    "\tfoo noch einmal\r\n"
    "\r\n"
    "vzdump: backup-weekly\n"
    "\tenabled 0\n"
    "\t# kein enabled-Eintrag\n"
    "\tschedule sun 02:00\n"
    "\tall 1\n"
    "\texclude 100, 200 ,x\n"
    "\tcomment idle-warden woechentlich\n"
    "\n"
    "sync: pull-remote\n"
    "\tschedule hourly\n"
    "\tenabled 1\n"
    "\tremote other\n"
    "\n"
    "vzdump: backup-done\n"
    "\tschedule daily\n"
    "\tenabled 0\n"
    "\tcomment #idle-warden\n"
    "\n"
    "vzdump: backup-plain\n"
    "\tschedule daily\n"
    "\tenabled 1\n"
    "\tcomment nicht verwaltet\n"
    "\n"
    "vzdump: backup-nightly\n"
    "  enabled 0\n"
    "\tenabled\t1\n"
    "\tcomment #idle-warden zweite\n"
    "\tenabled 0\n"
    "\tvmid 300\n";

TEST_F(JobFile, TakeoverChangesOnlyTheEnabledLines) {
  Write(path, kRealistic);
  base::LogCapture log;
  auto jobs = NewManager(path, kTag, false).LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();

  EXPECT_EQ(Read(path), kRealisticTakenOver);
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Uebernehme Job 'backup-nightly': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Uebernehme Job 'backup-weekly': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "Uebernehme Job 'backup-nightly': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                "jobs.cfg erfolgreich aktualisiert: 3 Job(s) von idlewarden uebernommen.",
                            }));
  // The records come back as read, before the switch-off.
  ASSERT_EQ(idsOf(*jobs),
            (std::vector<std::string>{"backup-nightly", "backup-weekly", "backup-done", "backup-nightly"}));
  EXPECT_TRUE((*jobs)[0].Enabled);
  EXPECT_TRUE((*jobs)[1].Enabled);
  EXPECT_FALSE((*jobs)[2].Enabled);
  EXPECT_TRUE((*jobs)[3].Enabled);
  EXPECT_EQ((*jobs)[0].VMIDs, (std::vector<int64_t>{100}));
}

TEST_F(JobFile, LeavesAFileAloneWhoseJobsAreTakenOverAlready) {
  Write(path, kRealisticTakenOver);
  const timespec before = MTime(path);
  base::LogCapture log;
  auto jobs = NewManager(path, kTag, false).LoadManagedJobs();
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_EQ(jobs->size(), 4u);
  for (const Job& j : *jobs) EXPECT_FALSE(j.Enabled) << j.ID;
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(Read(path), kRealisticTakenOver);
  const timespec after = MTime(path);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST_F(JobFile, SwitchesOffOnlyWhatIsStillEnabled) {
  // Three managed jobs and two enabled ones, but only b is both: the count
  // in the closing line is of b alone, with or without dry-run.
  const std::string text =
      "vzdump: a\n\tenabled 0\n\tcomment #idle-warden\n\n"
      "vzdump: b\n\tcomment #idle-warden\n\tenabled 1\n\n"
      "vzdump: c\n\tcomment #idle-warden\n\tenabled false\n\n"
      "vzdump: d\n\tenabled 1\n";
  const std::string takenOver =
      "vzdump: a\n\tenabled 0\n\tcomment #idle-warden\n\n"
      "vzdump: b\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: c\n\tcomment #idle-warden\n\tenabled false\n\n"
      "vzdump: d\n\tenabled 1\n";
  struct Case {
    bool dryRun;
    std::string_view closingLine;
    const std::string& file;
  };
  const Case cases[] = {
      {false, "jobs.cfg erfolgreich aktualisiert: 1 Job(s) von idlewarden uebernommen.", takenOver},
      {true, "[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von 1 Jobs)", text},
  };
  for (const auto& c : cases) {
    Write(path, text);
    base::LogCapture log;
    auto jobs = NewManager(path, kTag, c.dryRun).LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "Uebernehme Job 'b': Deaktiviere Proxmox-Scheduler (enabled 0)",
                                  std::string(c.closingLine),
                              }))
        << "dry-run " << c.dryRun;
    EXPECT_EQ(Read(path), c.file) << "dry-run " << c.dryRun;
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg"})) << "dry-run " << c.dryRun;
  }
}

TEST_F(JobFile, EditsLinesKeepingIndentationAndLineBreaks) {
  struct Case {
    std::string_view tag;
    std::string_view before;
    std::string_view after;
  };
  const Case cases[] = {
      // A header without an enabled line gets one in its own line-break style.
      {kTag, "vzdump: a\r\n\tcomment #idle-warden\r\n", "vzdump: a\r\n\tenabled 0\r\n\tcomment #idle-warden\r\n"},
      {"#", "sync: s\n\tenabled 1\nvzdump: last", "sync: s\n\tenabled 1\nvzdump: last\n\tenabled 0\n"},
      {"#", "vzdump: last\r", "vzdump: last\r\n\tenabled 0\r\n"},
      // The last line may lack its line feed.
      {kTag, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1", "vzdump: a\n\tcomment #idle-warden\n\tenabled 0"},
      {kTag, "vzdump: a\n\tcomment #idle-warden\n \t\u00a0enabled   1 \t\r\n",
       "vzdump: a\n\tcomment #idle-warden\n \t\u00a0enabled 0\r\n"},
      // A lone carriage return inside the line is no line break.
      {kTag, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\r\r\n",
       "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\r\n"},
      // Matched by position, not by ID: only the tagged one of two "a".
      {kTag, "vzdump: a\n\tenabled 1\nvzdump: a\n\tenabled 1\n\tcomment #idle-warden\n",
       "vzdump: a\n\tenabled 1\nvzdump: a\n\tenabled 0\n\tcomment #idle-warden\n"},
  };
  for (const auto& c : cases) {
    Write(path, c.before);
    auto jobs = NewManager(path, std::string(c.tag), false).LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(Read(path), c.after) << c.before;
  }
}

TEST_F(JobFile, DryRunNeverWrites) {
  const std::string text = "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n";
  Write(path, text);
  const timespec before = MTime(path);
  Manager m = NewManager(path, kTag, true);
  base::LogCapture log;
  for (int pass = 0; pass < 2; ++pass) {
    auto jobs = m.LoadManagedJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(idsOf(*jobs), (std::vector<std::string>{"a"}));
  }
  const std::vector<std::string> onePass = {
      "Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
      "[dry-run] jobs.cfg waere aktualisiert worden (Deaktivierung von 1 Jobs)",
  };
  std::vector<std::string> twoPasses = onePass;
  twoPasses.insert(twoPasses.end(), onePass.begin(), onePass.end());
  EXPECT_EQ(log.Messages(), twoPasses);
  EXPECT_EQ(Read(path), text);
  const timespec after = MTime(path);
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  EXPECT_FALSE(fs::exists(tmpPath));
}

TEST_F(JobFile, DoesNotOverwriteAChangeByAnotherWriter) {
  Write(path, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n");
  const std::string theirs = "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n\nvzdump: b\n\tenabled 1\n";
  Manager m = NewManager(path, kTag, false);
  m.SetBeforeReplaceHookForTesting([&] { Write(path, theirs); });
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().Text(),
            "konnte jobs.cfg nach Uebernahme nicht aktualisieren: jobs.cfg wurde waehrend der Uebernahme geaendert");
  EXPECT_EQ(Read(path), theirs);
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                            }));

  // The next pass starts afresh from the other writer's text.
  m.SetBeforeReplaceHookForTesting(nullptr);
  ASSERT_TRUE(m.LoadManagedJobs().has_value());
  EXPECT_EQ(Read(path), "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\n\nvzdump: b\n\tenabled 1\n");
}

TEST_F(JobFile, DoesNotReplaceAJobFileThatCannotBeReadAgain) {
  Write(path, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n");
  Manager m = NewManager(path, kTag, false);
  // Another tool removed the file meanwhile; the rename must not bring back
  // a job file that nobody asked for.
  m.SetBeforeReplaceHookForTesting([&] { fs::remove(path); });
  base::LogCapture log;
  auto jobs = m.LoadManagedJobs();
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().Text(),
            "konnte jobs.cfg nach Uebernahme nicht aktualisieren: konnte jobs-datei nicht lesen (" + path +
                "): No such file or directory");
  EXPECT_TRUE(DirectoryEntries().empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Uebernehme Job 'a': Deaktiviere Proxmox-Scheduler (enabled 0)",
                            }));
}

TEST_F(JobFile, DoesNotFollowALinkPlantedAtTheTemporaryName) {
  const std::string text = "vzdump: a\n\tcomment #idle-warden\n";
  const std::string victim = dir + "/opfer";
  Write(path, text);
  Write(victim, "unberuehrt\n");
  fs::create_symlink(victim, tmpPath);
  auto jobs = NewManager(path, kTag, false).LoadManagedJobs();
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().Text(),
            "konnte jobs.cfg nach Uebernahme nicht aktualisieren: konnte temporaere Datei nicht schreiben: " +
                tmpPath + ": Too many levels of symbolic links");
  EXPECT_EQ(Read(victim), "unberuehrt\n");
  EXPECT_EQ(Read(path), text);
}

TEST_F(JobFile, AFailedRenameLeavesNoTemporaryFile) {
  const std::string text = "vzdump: a\n\tcomment #idle-warden\n";
  Write(path, text);
  Manager m = NewManager(path, kTag, false);
  // A directory cannot be renamed over a file.
  m.SetBeforeReplaceHookForTesting([&] {
    fs::remove(tmpPath);
    fs::create_directory(tmpPath);
  });
  auto jobs = m.LoadManagedJobs();
  ASSERT_FALSE(jobs.has_value());
  EXPECT_TRUE(jobs.error().Text().starts_with("konnte jobs.cfg nach Uebernahme nicht aktualisieren: atomares Ersetzen von " +
                                              path + " fehlgeschlagen: "))
      << jobs.error().Text();
  EXPECT_FALSE(fs::exists(tmpPath));
  EXPECT_EQ(Read(path), text);
}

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
    Write(path, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n");
    fs::permissions(path, fs::perms::all);
    mode_t old = umask(c.umask);
    auto jobs = NewManager(path, kTag, false).LoadManagedJobs();
    umask(old);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
    EXPECT_EQ(Read(path), "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\n");
    EXPECT_EQ(fs::status(path).permissions(), c.want);
  }

  Write(tmpPath, std::string(1000, 'x'));
  Write(path, "vzdump: a\n\tcomment #idle-warden\n\tenabled 1\n");
  ASSERT_TRUE(NewManager(path, kTag, false).LoadManagedJobs().has_value());
  EXPECT_EQ(Read(path), "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\n");
  EXPECT_FALSE(fs::exists(tmpPath));
}

TEST_F(JobFile, PutsTheTemporaryFileInTheWorkingDirectoryForABareName) {
  Write(path, "vzdump: a\n\tcomment #idle-warden\n");
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir);
  Manager m = NewManager("jobs.cfg", kTag, false);
  bool tmpSeen = false;
  m.SetBeforeReplaceHookForTesting([&] { tmpSeen = fs::is_regular_file(fs::path(tmpPath).filename()); });
  auto jobs = m.LoadManagedJobs();
  fs::current_path(oldCwd);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Text();
  EXPECT_TRUE(tmpSeen);
  EXPECT_EQ(Read(path), "vzdump: a\n\tenabled 0\n\tcomment #idle-warden\n");
}

TEST_F(JobFile, ReportsReadAndParseFailures) {
  Manager missing = NewManager(dir + "/fehlt.cfg", kTag, false);
  for (int pass = 0; pass < 2; ++pass) {
    auto jobs = missing.LoadManagedJobs();
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error().Text(),
              "konnte jobs-datei nicht lesen (" + dir + "/fehlt.cfg): No such file or directory");
  }

  struct ParseCase {
    std::string text;
    std::string_view error;
  };
  const ParseCase parseCases[] = {
      {"vzdump: a\n\tcomment #idle-warden " + std::string(65536, 'x') + "\n",
       "konnte jobs.cfg nicht parsen: fehler beim Lesen der jobs.cfg (Zeile 1): Zeile laenger als 65535 Bytes"},
      // Section a is complete, tagged and enabled before the reading fails:
      // a failed parse takes over nothing, not even what was read in full.
      {"vzdump: a\n\tcomment #idle-warden\n\tenabled 1\nvzdump: b\n\tcomment " + std::string(70000, 'x') + "\n",
       "konnte jobs.cfg nicht parsen: fehler beim Lesen der jobs.cfg (Zeile 4): Zeile laenger als 65535 Bytes"},
  };
  for (const auto& c : parseCases) {
    Write(path, c.text);
    base::LogCapture log;
    auto jobs = NewManager(path, kTag, false).LoadManagedJobs();
    ASSERT_FALSE(jobs.has_value()) << c.error;
    EXPECT_EQ(jobs.error().Text(), c.error);
    EXPECT_TRUE(log.Messages().empty()) << c.error;
    EXPECT_EQ(Read(path), c.text) << c.error;
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"jobs.cfg"})) << c.error;
  }
}

}  // namespace
}  // namespace idlewarden::jobs
