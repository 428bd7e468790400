/*
 * Tests vzdump argument building and the Runner's runs against shell scripts written into a
 * temporary directory that play vzdump and dpkg-query. ExecuteTest replaces the clock and the log
 * sink: each logged line is kept without its timestamp, and a logged "[vzdump] tick" moves the
 * clock on, so a run's reported duration is set by the test. The fake vzdump answers "help" with a
 * usage listing -job-id, and the fake dpkg-query reports whatever version file the test wrote.
 * AwaitEarlierRunTest starts a process writing into the run log and writes its record, as an
 * earlier instance would have. Its log sink is locked and signals a condition variable, because
 * AwaitEarlierRun may log from another thread.
 */
#include "internal/runner/vzdump.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/log_capture.hpp"
#include "internal/base/process.hpp"
#include "internal/base/return_guard.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The job most tests run. With it, BuildArgs yields "--storage nfs-store --mode snapshot --job-id
// nightly" after the VMIDs.
jobs::Job nightly() {
  jobs::Job job;
  job.ID = "nightly";
  job.Storage = "nfs-store";
  job.Mode = "snapshot";
  return job;
}

TEST(BuildArgs, PassesTheSetOptionsInOrder) {
  jobs::Job everything = nightly();
  everything.BWLimit = 50000;
  everything.Compress = "zstd";
  everything.NotesTemplate = " {{guestname}} nightly ";
  everything.PruneBackups = "keep-last=3";
  everything.MailNotification = "failure";
  everything.MailTo = "root@example.com";

  // Every field of this job is one BuildArgs must not pass. BWLimit -1 is not above 0, and the
  // mode and storage set only in RawProperties are not expected either, because the typed Mode and
  // Storage stay empty.
  jobs::Job unpassed;
  unpassed.ID = "backup-1";
  unpassed.Schedule = "daily";
  unpassed.All = true;
  unpassed.Exclude = {100};
  unpassed.Comment = "#idle-warden";
  unpassed.Enabled = false;
  unpassed.Node = "pve1";
  unpassed.BWLimit = -1;
  unpassed.RawProperties = {{"mode", "stop"}, {"storage", "local"}, {"ionice", "7"}};

  struct Case {
    const char* name;
    jobs::Job job;
    std::vector<int64_t> vmids;
    std::vector<std::string> want;
  };
  // The VMIDs are joined as given. The third case keeps both order and the duplicate: {105, 101,
  // 105} becomes "105,101,105".
  const Case cases[] = {
      {"storage and mode", nightly(), {101, 105}, {"101,105", "--storage", "nfs-store", "--mode", "snapshot", "--job-id", "nightly"}},
      {"all eight options",
       everything,
       {101},
       {"101", "--storage", "nfs-store", "--mode", "snapshot", "--bwlimit", "50000", "--compress",
        "zstd", "--notes-template", " {{guestname}} nightly ", "--prune-backups", "keep-last=3",
        "--mailnotification", "failure", "--mailto", "root@example.com", "--job-id", "nightly"}},
      {"nothing else of the job", unpassed, {105, 101, 105}, {"105,101,105", "--job-id", "backup-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildArgs(c.job, c.vmids), c.want);
  }
}

// The typed options come first, in their fixed order, and the second "storage" line adds nothing.
// The other keys follow in file order, and "exclude-path" appears twice. The file's own "job-id
// other" is dropped for the job's ID, and so is the valueless "lonely" line. Schedule, node, pool,
// vmid, all, exclude, enabled, comment and repeat-missed are dropped as well.
TEST(BuildArgs, PassesEveryOtherOptionOfTheFileInItsOrder) {
  auto parsed = jobs::ParseJobsCfg(
      "vzdump: nightly\n"
      "\tschedule sat 02:00\n"
      "\tstorage nfs-store\n"
      "\tfleecing enabled=1,storage=local-lvm\n"
      "\tmode snapshot\n"
      "\texclude-path /var/cache/\n"
      "\tnode pve1\n"
      "\tpool nacht\n"
      "\tnotification-mode notification-system\n"
      "\tjob-id other\n"
      "\texclude-path /tmp/?* with blank\n"
      "\trepeat-missed 1\n"
      "\tvmid 101,102\n"
      "\tall 0\n"
      "\texclude 103\n"
      "\tenabled 1\n"
      "\tcomment Nacht #idle-warden\n"
      "\tbwlimit 50000\n"
      "\tstorage nfs-store\n"
      "\tlonely\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(BuildArgs(parsed->front(), {101, 105}),
            (std::vector<std::string>{"101,105", "--storage", "nfs-store", "--mode", "snapshot", "--bwlimit",
                                      "50000", "--fleecing", "enabled=1,storage=local-lvm", "--exclude-path",
                                      "/var/cache/", "--notification-mode", "notification-system",
                                      "--exclude-path", "/tmp/?* with blank", "--job-id", "nightly"}));
}

// The program path does not exist, and the run still succeeds: a dry run starts nothing and asks
// vzdump nothing. It only logs the command, with the notes template unquoted.
TEST(Execute, DryRunLogsTheCommandOnly) {
  jobs::Job job = nightly();
  job.NotesTemplate = "{{guestname}} nightly";
  base::TempDir dir;
  base::LogCapture log;
  Runner runner = NewRunner("/nonexistent/vzdump", true, dir.Path() + "/run");
  auto result = runner.Execute(job, {101, 105});
  EXPECT_TRUE(result);
  EXPECT_THAT(log.Messages(),
              ElementsAre("[dry-run] Wuerde ausfuehren: /nonexistent/vzdump 101,105 --storage "
                          "nfs-store --mode snapshot --notes-template {{guestname}} nightly --job-id "
                          "nightly"));
  // A dry run does not even create the run directory.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/run"));
}

// Holds the clock still unless the fake program prints "tick", which moves
// it on by `step`: the run then takes exactly that long.
class ExecuteTest : public ::testing::Test {
 protected:
  // The clock starts at a fixed instant and adds `elapsed`, split into seconds and nanoseconds.
  // For example, 89600 ms adds 89 s and 600000000 ns.
  ExecuteTest() {
    base::SetClockForTesting([this] {
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      return base::Instant::FromUnix(1714532400 + nanos / 1000000000,
                                     static_cast<int32_t>(nanos % 1000000000), base::Zone::Local);
    });
    base::SetLogSink([this](std::string_view line) {
      // The sink gets "YYYY/MM/DD hh:mm:ss " (20 characters) and a trailing newline. Both are cut
      // off so that tests compare bare messages.
      std::string message(line.substr(sizeof("2006/01/02 15:04:05 ") - 1));
      message.pop_back();
      // This is the only way time passes in ExecuteTest, so a fake that prints "tick" once runs
      // for exactly `step`.
      if (message == "[vzdump] tick") elapsed += step;
      messages.push_back(message);
    });
  }
  ~ExecuteTest() override {
    base::SetLogSink(nullptr);
    base::SetClockForTesting(nullptr);
  }

  // Each call builds a new Runner, so nothing it learned about --job-id carries over between
  // calls.
  std::expected<void, Failure> run(std::string_view body, std::vector<int64_t> vmids = {101, 105}) {
    Runner runner = runnerOf(vzdump(body));
    return runner.Execute(nightly(), vmids);
  }

  // A stand-in vzdump that runs `body`, and whose usage lists --job-id as
  // the usage of pve-manager 8.2.5 and later does.
  std::string vzdump(std::string_view body) {
    // The prologue is placed before the body, so a "help" call exits before the body runs.
    return dir.WriteProgram("vzdump", std::string(kHelpWithJobId) + std::string(body));
  }

  // The stand-in dpkg-query prints the version in "dpkg-query.version";
  // without that file, pve-manager is not installed and it fails.
  Runner runnerOf(const std::string& program) { return Runner(program, false, runDir, dpkgQuery); }

  // This prologue answers only a first argument of "help". The line it prints is what the runner
  // reads to decide on --job-id.
  static constexpr const char* kHelpWithJobId =
      "if [ \"$1\" = help ]; then echo 'USAGE: vzdump {<vmid>} [OPTIONS]'; "
      "echo '       -job-id    <string>'; exit 0; fi\n";

  base::TempDir dir;
  std::string runDir = dir.Path() + "/run";
  // "$0" is the script's own path, so the version file is "dpkg-query.version" beside it. When
  // that file is missing, cat fails with its message discarded, and the program exits non-zero.
  std::string dpkgQuery = dir.WriteProgram("dpkg-query", "cat \"$0.version\" 2>/dev/null");

  // This is what Execute logs before it starts vzdump: the VMIDs in brackets, separated by spaces,
  // then the full command line.
  std::string startLine() const {
    return "Starte Backup fuer Job 'nightly' (VMIDs: [101 105]): " + dir.Path() +
           "/vzdump 101,105 --storage nfs-store --mode snapshot --job-id nightly";
  }

  // `step` is how far one "tick" moves the clock.
  base::Duration step{};
  // `elapsed` is how far the test clock has moved, and it is never reset by the fixture.
  base::Duration elapsed{};
  std::vector<std::string> messages;
};

// Each case checks the start line first and the success line last, with every output line between
// them prefixed "[vzdump] ".
TEST_F(ExecuteTest, LogsEveryOutputLine) {
  const std::string success = "Backup fuer Job 'nightly' erfolgreich beendet nach 0s";
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> wantOutput;
  };
  // Carriage returns are stripped, empty lines are kept, and a final line without a newline is
  // still logged. In the overlong case, 200000 x's keep 65536 and report 200000 - 65536 = 134464
  // bytes left out; the line after the cut is still logged whole.
  const Case cases[] = {
      {"arguments as given", "printf '%s\\n' \"$@\"",
       {"[vzdump] 101,105", "[vzdump] --storage", "[vzdump] nfs-store", "[vzdump] --mode",
        "[vzdump] snapshot", "[vzdump] --job-id", "[vzdump] nightly"}},
      {"carriage returns, empty lines, no final newline", "printf 'one\\r\\n\\r\\n\\ntwo'",
       {"[vzdump] one", "[vzdump] ", "[vzdump] ", "[vzdump] two"}},
      {"both streams in the order written", "echo 1; echo 2 >&2; echo 3",
       {"[vzdump] 1", "[vzdump] 2", "[vzdump] 3"}},
      {"an overlong line cut, and the final error after it",
       "echo before; head -c 200000 /dev/zero | tr '\\0' x; echo; echo 'ERROR: final'",
       {"[vzdump] before", "[vzdump] " + std::string(65536, 'x') + " [... 134464 Bytes ausgelassen]",
        "[vzdump] ERROR: final"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `messages` belongs to the fixture and spans all cases, so each case starts from empty.
    messages.clear();
    auto result = run(c.body);
    EXPECT_TRUE(result) << result.error().Text();
    std::vector<std::string> want = {startLine()};
    want.insert(want.end(), c.wantOutput.begin(), c.wantOutput.end());
    want.push_back(success);
    EXPECT_THAT(messages, ElementsAreArray(want));
  }
}

// Both a non-zero exit and a signal yield the same error text, with the cause in parentheses and
// kept as Cause().
TEST_F(ExecuteTest, FailedRunsReportTheirCause) {
  struct Case {
    const char* body;
    std::string wantCause;
  };
  const Case cases[] = {
      {"exit 2", "exit status 2"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    messages.clear();
    auto result = run(std::string("echo 'INFO: starting new backup job: vzdump'; echo 'ERROR: backup failed'; ") +
                      c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "vzdump fuer Job 'nightly' fehlgeschlagen (" + c.wantCause + ") nach 0s");
    ASSERT_NE(result.error().Cause(), nullptr);
    EXPECT_EQ(result.error().Cause()->Text(), c.wantCause);
    EXPECT_TRUE(result.error().VzdumpRan);
    EXPECT_THAT(result.error().Output, ElementsAre());
    // The failure itself is returned, not logged, so no line follows vzdump's output.
    EXPECT_THAT(messages, ElementsAre(startLine(), "[vzdump] INFO: starting new backup job: vzdump",
                                      "[vzdump] ERROR: backup failed"));
  }
}

// vzdump's own notification comes from its task; a vzdump that ended before
// the task began its backup job sent none, and says why in its first lines.
TEST_F(ExecuteTest, TellsWhetherVzdumpsTaskBegan) {
  struct Case {
    const char* name;
    const char* body;
    bool began;
    std::vector<std::string> kept;
  };
  // Because stderr and stdout share one file, the storage error written to stderr is kept. In the
  // refused case, only the first kKeptOutputLines (10) of its 22 lines are kept. A run killed
  // before writing anything counts as never begun and keeps nothing. The last two cases wrote task
  // lines, so they count as begun.
  const Case cases[] = {
      {"unknown storage", "echo \"vzdump: storage 'nfs-store' does not exist\" >&2; exit 2", false,
       {"vzdump: storage 'nfs-store' does not exist"}},
      {"refused command line, first lines kept",
       "echo 'Unknown option: fleecing'; echo '400 unable to parse option'; "
       "i=0; while [ $i -lt 20 ]; do echo usage; i=$((i+1)); done; exit 255",
       false,
       {"Unknown option: fleecing", "400 unable to parse option", "usage", "usage", "usage", "usage", "usage",
        "usage", "usage", "usage"}},
      {"killed before a word", "kill -KILL $$", false, {}},
      {"lock timeout inside the task",
       "echo 'INFO: trying to get global lock - waiting...'; "
       "echo \"ERROR: can't acquire lock '/var/run/vzdump.lock' - got timeout\"; exit 255",
       true, {}},
      {"a guest failed", "echo 'INFO: starting new backup job: vzdump 101,105 --storage nfs-store'; "
                         "echo 'ERROR: Backup of VM 105 failed - VM 105 does not exist'; exit 255",
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().VzdumpRan, c.began);
    EXPECT_EQ(result.error().Output, c.kept);
  }
}

// A stand-in vzdump of a pve-manager release, which appends each call's
// arguments to "<program>.calls". Its usage lists -job-id from 8.2.5 on;
// an older one refuses the option as unknown, and 8.2.5 an ID with ":" as
// no configuration ID. A run it takes begins its backup job.
std::string releaseScript(bool listsJobId, bool unknownJobId, bool refusesColon) {
  // Each call, the help call included, appends its arguments to "<program>.calls". The expected
  // call lists therefore start with "help" whenever the runner asked for the usage.
  std::string script =
      "echo \"$*\" >> \"$0.calls\"\n"
      "if [ \"$1\" = help ]; then\n"
      "  echo 'USAGE: vzdump help [<extra-args>] [OPTIONS]'\n"
      "  echo 'USAGE: vzdump {<vmid>} [OPTIONS]'\n"
      "  echo '       -all       <boolean>   (default=0)'\n";
  if (listsJobId) script += "  echo '       -job-id    <string>'\n";
  script +=
      "  echo '       -storage   <string>'\n"
      "  exit 0\n"
      "fi\n"
      "prev=\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$prev\" = --job-id ]; then\n"
      "    :\n";
  if (unknownJobId) {
    script += "    printf 'Unknown option: job-id\\n400 unable to parse option\\nUSAGE: vzdump {<vmid>} [OPTIONS]\\n'; exit 255\n";
  }
  if (refusesColon) {
    script += "    case \"$a\" in *:*) printf \"400 Parameter verification failed.\\njob-id: invalid configuration "
              "ID '%s'\\n\" \"$a\"; exit 255;; esac\n";
  }
  script +=
      "  fi\n"
      "  prev=$a\n"
      "done\n"
      "echo \"INFO: starting new backup job: vzdump $*\"\n"
      "echo 'INFO: Backup job finished successfully'";
  return script;
}

TEST_F(ExecuteTest, PassesTheJobIdOnlyWhereThisNodesVzdumpTakesIt) {
  struct Case {
    const char* name;
    const char* installed;  // pve-manager's version; nullptr: dpkg-query fails
    std::string script;
    const char* jobID;
    std::string wantCalls;
    bool warns;  // vzdump refused the ID, so the run was made again
  };
  const std::string old = releaseScript(false, true, false);
  const std::string v825 = releaseScript(true, false, true);
  const std::string current = releaseScript(true, false, false);
  // The version rules: 8.2.4 has no -job-id in its usage, so the option is not passed. 8.2.5 with
  // a colon in the ID leaves the option out without trying it, and 8.2.6 passes it. With the
  // version unknown, or a usage that lists the option to a parser that refuses it, the option is
  // tried, refused, and the run is made once more without it. A failing "help" leaves the option
  // out.
  const Case cases[] = {
      {"8.2.4 refuses the option", "8.2.4", old, "nightly", "help\n101 --storage nfs-store\n", false},
      {"8.2.5", "8.2.5", v825, "nightly", "help\n101 --storage nfs-store --job-id nightly\n", false},
      {"8.2.5, an ID with a colon", "8.2.5", v825, "4f2c:1", "help\n101 --storage nfs-store\n", false},
      {"8.2.6, an ID with a colon", "8.2.6", current, "4f2c:1", "help\n101 --storage nfs-store --job-id 4f2c:1\n",
       false},
      {"9.0.10", "9.0.10", current, "nightly", "help\n101 --storage nfs-store --job-id nightly\n", false},
      {"version unknown, the colon refused", nullptr, v825, "4f2c:1",
       "help\n101 --storage nfs-store --job-id 4f2c:1\n101 --storage nfs-store\n", true},
      {"the usage lists it, the parser does not", "8.2.4", releaseScript(true, true, false), "nightly",
       "help\n101 --storage nfs-store --job-id nightly\n101 --storage nfs-store\n", true},
      {"no usage to be had", "8.4.1", "echo \"$*\" >> \"$0.calls\"; [ \"$1\" = help ] && exit 1; "
                                      "echo 'INFO: starting new backup job'",
       "nightly", "help\n101 --storage nfs-store\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    // The version file and the calls record are reset per case. With no version file, dpkg-query
    // fails.
    std::filesystem::remove(dpkgQuery + ".version");
    if (c.installed != nullptr) dir.WriteFile("dpkg-query.version", c.installed);
    const std::string program = dir.WriteProgram("vzdump", c.script);
    std::filesystem::remove(program + ".calls");
    jobs::Job job;
    job.ID = c.jobID;
    job.Storage = "nfs-store";
    // A fresh Runner per case, so no earlier answer or refusal is reused.
    auto result = runnerOf(program).Execute(job, {101});
    EXPECT_TRUE(result) << result.error().Text();
    EXPECT_EQ(base::ReadFile(program + ".calls").value_or(""), c.wantCalls);
    const std::string warning = fmt::format("Warnung: vzdump hat --job-id '{}' abgelehnt \u2014 Job '{}' laeuft "
                                            "erneut ohne --job-id, die Benachrichtigung von vzdump nennt den Job "
                                            "nicht",
                                            c.jobID, c.jobID);
    // Only the retried cases warn, and only once each.
    EXPECT_EQ(std::ranges::count(messages, warning), c.warns ? 1 : 0);
    // Even after a retry, the run ends with the success line for the job's own ID.
    EXPECT_EQ(messages.back(), "Backup fuer Job '" + std::string(c.jobID) + "' erfolgreich beendet nach 0s");
  }
}

// vzdump is asked once, and again when the installed pve-manager changed;
// what it refused holds until then.
TEST_F(ExecuteTest, AsksVzdumpAgainWhenPveManagerChanges) {
  // This release lists -job-id but refuses it, under version 8.2.4.
  const std::string program = dir.WriteProgram("vzdump", releaseScript(true, true, false));
  dir.WriteFile("dpkg-query.version", "8.2.4");
  Runner runner = runnerOf(program);
  jobs::Job a;
  a.ID = "a";
  jobs::Job b;
  b.ID = "b";
  ASSERT_TRUE(runner.Execute(a, {101}));
  ASSERT_TRUE(runner.Execute(b, {102}));
  dir.WriteProgram("vzdump", releaseScript(true, false, false));
  dir.WriteFile("dpkg-query.version", "8.2.7");
  ASSERT_TRUE(runner.Execute(a, {101}));
  ASSERT_TRUE(runner.Execute(b, {102}));
  // Job a asks for the usage, is refused, and retries without the option. Job b then gets no
  // --job-id, and no help call, because the refusal is kept. After the program and the version
  // change to 8.2.7, the usage is asked for again, and both jobs pass their IDs. The jobs set no
  // storage, so the calls carry no --storage.
  EXPECT_EQ(base::ReadFile(program + ".calls").value_or(""),
            "help\n101 --job-id a\n101\n102\nhelp\n101 --job-id a\n102 --job-id b\n");
}

TEST(HelpListsJobId, ReadsTheUsageLines) {
  struct Case {
    const char* usage;
    bool want;
  };
  // The cases count the option only as the first word of a line, with one or two dashes, followed
  // by whitespace or the line's end. Longer option names and mentions later in a line do not
  // count, and empty usage gives false.
  const Case cases[] = {
      {"USAGE: vzdump {<vmid>} [OPTIONS]\n       -job-id    <string>\n", true},
      {"  --job-id <string>\n", true},
      {"\t-job-id\n", true},
      {"       -job-id-extra <string>\n       -notes-template <string>  see -job-id\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HelpListsJobId(c.usage), c.want) << c.usage;
}

TEST_F(ExecuteTest, ReportsTheRunTimeInWholeSeconds) {
  struct Case {
    base::Duration runTime;
    std::string want;
  };
  // Durations round to the nearest second, half up: 89.6 s becomes 90 s, "1m30s"; 89.4 s becomes
  // "1m29s"; 0.4 s becomes "0s"; 0.5 s becomes "1s". The largest unit is hours, so 93784 s is 26 h
  // 3 m 4 s.
  const Case cases[] = {
      {milliseconds(89600), "1m30s"}, {milliseconds(89400), "1m29s"}, {milliseconds(400), "0s"},
      {milliseconds(500), "1s"},      {seconds(93784), "26h3m4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    messages.clear();
    // The clock is cumulative, so each case restarts it at the fixed instant.
    elapsed = {};
    step = c.runTime;
    EXPECT_TRUE(run("echo tick"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Backup fuer Job 'nightly' erfolgreich beendet nach " + c.want);
  }

  // A failed run reports the same rounded duration in its error.
  step = milliseconds(89600);
  elapsed = {};
  auto failed = run("echo tick; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "vzdump fuer Job 'nightly' fehlgeschlagen (exit status 3) nach 1m30s");
}

TEST_F(ExecuteTest, VzdumpWritesIntoTheRunLogItself) {
  // The fake prints where its output goes and the record of it that the
  // run directory holds while it runs, beside its own PID and start time.
  const std::string record = runDir + "/vzdump.pid";
  // The fake prints where its stdout and stderr point, then its PID and its /proc start time
  // (field 22). It waits up to 3000 × 10 ms for the record to appear, then prints the record.
  auto result = run("readlink /proc/$$/fd/1 /proc/$$/fd/2; echo \"$$ $(cut -d ' ' -f 22 /proc/$$/stat)\"; "
                    "i=0; while [ ! -e '" + record + "' ] && [ $i -lt 3000 ]; do "
                    "sleep 0.01; i=$((i+1)); done; cat '" + record + "'");
  ASSERT_TRUE(result) << result.error().Text();
  // The six messages are the start line, two descriptor targets, the fake's own PID line, the
  // record, and the success line.
  ASSERT_EQ(messages.size(), 6u);
  const std::string log = runDir + "/vzdump.log";
  // Both descriptors name the run log itself, not a pipe.
  EXPECT_EQ(messages[1], "[vzdump] " + log);
  EXPECT_EQ(messages[2], "[vzdump] " + log);
  EXPECT_THAT(messages[3], ::testing::MatchesRegex(R"(\[vzdump\] [0-9]+ [0-9]+)"));
  // The record holds exactly vzdump's PID and start time.
  EXPECT_EQ(messages[4], messages[3]);
  EXPECT_FALSE(std::filesystem::exists(record));

  // The log stays behind, for the run's owner alone, in a directory others
  // may look into.
  EXPECT_EQ(base::ReadFile(log).value_or(""), log + "\n" + log + "\n" + messages[3].substr(9) + "\n" +
                                                  messages[3].substr(9) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ExecuteTest, RunEndsWithVzdumpWhateverHoldsItsLog) {
  const std::string bg = dir.Path() + "/bg";
  std::expected<void, base::Error> result;
  // The background sleep inherits the log's descriptors and outlives the fake, so a runner that
  // waited for the file to close would hang. If the run has not returned within 30 s, that process
  // is killed so the test can go on.
  EXPECT_TRUE(base::ReturnsWithin(
      seconds(30), [&] { result = run("sleep 60 & echo $! > '" + bg + "'; echo done; exit 3"); },
      [&] { base::KillRecordedProcess(bg); }))
      << "the run waited for the process that held its log";
  // The background process is killed here too, when the run returned in time.
  base::KillRecordedProcess(bg);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "vzdump fuer Job 'nightly' fehlgeschlagen (exit status 3) nach 0s");
  EXPECT_THAT(messages, ElementsAre(startLine(), "[vzdump] done"));
}

// The caller's own work while vzdump runs: each step is due at once and
// counts, and the third lets the fake vzdump end.
class CountedSteps : public WhileRunning {
 public:
  // UntilStep is always zero, so a step is due whenever the run checks, and every step is counted.
  explicit CountedSteps(std::function<void(int)> onStep) : onStep(std::move(onStep)) {}
  base::Duration UntilStep() override { return base::Duration::zero(); }
  void Step() override { onStep(++steps); }

 private:
  std::function<void(int)> onStep;
  int steps = 0;
};

// The fake loops until "go" exists, and only the third step creates it. The run can therefore end
// only if steps are taken while vzdump runs.
TEST_F(ExecuteTest, TheCallersStepsGoOnWhileVzdumpRuns) {
  const std::string go = dir.Path() + "/go";
  int taken = 0;
  CountedSteps during([&](int step) {
    taken = step;
    if (step == 3) dir.WriteFile("go", "");
  });
  Runner runner = runnerOf(vzdump("echo waiting; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo done"));
  auto result = runner.Execute(nightly(), {101, 105}, &during);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_GE(taken, 3);
  EXPECT_THAT(messages, ElementsAre(startLine(), "[vzdump] waiting", "[vzdump] done",
                                    "Backup fuer Job 'nightly' erfolgreich beendet nach 0s"));
}

// The run directory's parent is a plain file, so creating the directory fails with ENOTDIR. The
// marker file shows that vzdump was never started.
TEST_F(ExecuteTest, RunDirectoryThatCannotBeMade) {
  std::string program = vzdump("touch \"$0.ran\"");
  std::string notADirectory = dir.WriteFile("plain", "");
  Runner runner(program, false, notADirectory + "/run", dpkgQuery);
  auto result = runner.Execute(nightly(), {101});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "konnte Laufverzeichnis nicht anlegen (" + notADirectory +
                                       "/run): " + base::SystemError(ENOTDIR).Text());
  EXPECT_FALSE(result.error().VzdumpRan);
  EXPECT_FALSE(std::filesystem::exists(program + ".ran"));
}

// Neither "help" nor the run can start. The help failure only warns, and the run goes on without
// --job-id. The start failure counts as vzdump never having run.
TEST_F(ExecuteTest, ProgramThatCannotStart) {
  Runner runner = runnerOf(dir.Path() + "/missing");
  auto result = runner.Execute(nightly(), {101, 105});
  ASSERT_FALSE(result);
  std::string cause = "exec: \"" + dir.Path() + "/missing\": no such file or directory";
  EXPECT_EQ(result.error().Text(), "vzdump konnte nicht gestartet werden: " + cause);
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_EQ(result.error().Cause()->Text(), cause);
  EXPECT_FALSE(result.error().VzdumpRan);
  // Without a vzdump to ask, the option is left out.
  EXPECT_THAT(messages, ElementsAre(::testing::StartsWith("Warnung: '" + dir.Path() + "/missing help' fehlgeschlagen"),
                                    "Starte Backup fuer Job 'nightly' (VMIDs: [101 105]): " + dir.Path() +
                                        "/missing 101,105 --storage nfs-store --mode snapshot"));
}

TEST_F(ExecuteTest, NoOutputFileNoProcess) {
  std::string program = vzdump("touch \"$0.ran\"; exit 1");
  Runner runner = runnerOf(program);
  // A failed run first: UBSan needs descriptors of its own the first time it
  // checks a type, and the run below logs and wraps its error the same way.
  ASSERT_FALSE(runner.Execute(nightly(), {101}));
  ASSERT_TRUE(std::filesystem::remove(program + ".ran"));
  messages.clear();

  std::expected<void, base::Error> result;
  {
    // While this scope lasts, no new descriptor can be opened, so opening the run log fails with
    // EMFILE.
    base::ScopedNoNewDescriptors noDescriptors;
    result = runner.Execute(nightly(), {101});
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "konnte stdout nicht oeffnen (" + runDir + "/vzdump.log): " + base::SystemError(EMFILE).Text());
  // The failure comes after the start line is logged, but before vzdump is started.
  EXPECT_FALSE(std::filesystem::exists(program + ".ran"));
  EXPECT_THAT(messages, ElementsAre(::testing::StartsWith("Starte Backup fuer Job 'nightly'")));
}

// The start time of a live process as /proc/<pid>/stat has it (field 22).
std::string startTimeOf(pid_t pid) {
  // The process name in parentheses may hold spaces, so parsing begins after the last ')'.
  // Skipping ") " lands on field 3, and reading fields 3 to 22 leaves field 22 in `field`.
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// A run that an earlier instance of the service left behind: its record in
// the run directory and, when the test starts one, a fake vzdump writing
// into the run log.
class AwaitEarlierRunTest : public ::testing::Test {
 protected:
  // The run directory exists beforehand, as an earlier instance would have left it.
  AwaitEarlierRunTest() {
    std::filesystem::create_directory(runDir);
    base::SetLogSink([this](std::string_view line) {
      // AwaitEarlierRun may log on the waiter thread while the test thread reads, hence the lock
      // and the notification.
      std::lock_guard lock(mutex);
      std::string message(line.substr(sizeof("2006/01/02 15:04:05 ") - 1));
      message.pop_back();
      messages.push_back(message);
      logged.notify_all();
    });
  }
  ~AwaitEarlierRunTest() override { base::SetLogSink(nullptr); }

  std::expected<base::StartedProgram, base::Error> startEarlier(std::string_view body) {
    // The log is opened as a run creates it: write-only, created with mode 0600, and truncated.
    int fd = ::open((runDir + "/vzdump.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto started = base::StartWithOutputOn({dir.WriteProgram("earlier", body), {}}, fd);
    ::close(fd);
    return started;
  }

  // The record format is "<pid> <start time>\n".
  void writeRecord(pid_t pid, const std::string& startTime) {
    dir.WriteFile("run/vzdump.pid", std::to_string(pid) + " " + startTime + "\n");
  }

  bool waitForMessage(const std::string& message) {
    std::unique_lock lock(mutex);
    // This gives up after 30 s and returns false, so a broken runner fails the test instead of
    // hanging it.
    return logged.wait_for(lock, seconds(30), [&] {
      return std::find(messages.begin(), messages.end(), message) != messages.end();
    });
  }

  std::vector<std::string> loggedMessages() {
    std::lock_guard lock(mutex);
    return messages;
  }

  void clearMessages() {
    std::lock_guard lock(mutex);
    messages.clear();
  }

  Runner runner(bool dryRun = false) { return NewRunner(dir.Path() + "/vzdump", dryRun, runDir); }

  base::TempDir dir;
  std::string runDir = dir.Path() + "/run";
  std::string recordPath = runDir + "/vzdump.pid";
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> messages;
};

// The earlier run writes its last lines only after the service has logged its first. A runner that
// merely checked the record, without following the log while waiting, would miss them.
TEST_F(AwaitEarlierRunTest, WaitsForTheEarlierRunAndLogsItsOutput) {
  const std::string go = dir.Path() + "/go";
  auto earlier = startEarlier("echo 'INFO: first'; while [ ! -e '" + go + "' ]; do sleep 0.01; done; "
                              "printf 'INFO: last\\nTASK OK'");
  ASSERT_TRUE(earlier) << earlier.error().Text();
  const pid_t pid = earlier->Pid();
  writeRecord(pid, startTimeOf(pid));

  // Its last lines are written only once the service has shown the first:
  // a service that did not wait would miss them.
  Runner r = runner();
  base::Context ctx;
  std::expected<void, base::Error> result;
  // AwaitEarlierRun blocks until the earlier process ends, so it runs on its own thread while this
  // thread releases the earlier run.
  std::thread waiter([&] { result = r.AwaitEarlierRun(ctx); });
  bool sawFirst = waitForMessage("[vzdump] INFO: first");
  dir.WriteFile("go", "");
  waiter.join();
  // Wait returns no error here: the earlier script exited with status 0.
  EXPECT_FALSE(earlier->Wait());

  EXPECT_TRUE(sawFirst);
  ASSERT_TRUE(result) << result.error().Text();
  const std::string running = fmt::format(
      "Hinweis: vzdump (PID {}) eines frueheren Laufs laeuft noch \u2014 warte auf sein Ende", pid);
  const std::string ended = fmt::format("Hinweis: vzdump (PID {}) eines frueheren Laufs ist beendet", pid);
  EXPECT_THAT(loggedMessages(),
              ElementsAre(running, "[vzdump] INFO: first", "[vzdump] INFO: last", "[vzdump] TASK OK", ended));
  EXPECT_FALSE(std::filesystem::exists(recordPath));
}

TEST_F(AwaitEarlierRunTest, CancelledWhileTheEarlierRunGoesOn) {
  // This very process stands in for the earlier vzdump: it lives for sure.
  writeRecord(getpid(), startTimeOf(getpid()));
  base::Context ctx;
  // The context is cancelled before the call. Because the recorded process lives, the runner logs
  // that it waits, then fails at once with the context's error.
  ctx.Cancel();
  auto result = runner().AwaitEarlierRun(ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCanceled());
  EXPECT_THAT(loggedMessages(), ElementsAre(fmt::format("Hinweis: vzdump (PID {}) eines frueheren Laufs laeuft "
                                                        "noch \u2014 warte auf sein Ende",
                                                        getpid())));
  EXPECT_TRUE(std::filesystem::exists(recordPath));
}

// The cancelled context and the live process show that a dry run neither waits nor reads or
// removes the record.
TEST_F(AwaitEarlierRunTest, DryRunLeavesTheRecordAlone) {
  writeRecord(getpid(), startTimeOf(getpid()));
  base::Context ctx;
  ctx.Cancel();
  EXPECT_TRUE(runner(true).AwaitEarlierRun(ctx));
  EXPECT_THAT(loggedMessages(), ElementsAre());
  EXPECT_TRUE(std::filesystem::exists(recordPath));
}

TEST_F(AwaitEarlierRunTest, RecordsOfNoRunningVzdumpAreRemovedWithoutAWord) {
  // A cancelled context: a runner that waited would fail instead of
  // returning at once.
  base::Context ctx;
  ctx.Cancel();
  const std::string go = dir.Path() + "/go";
  auto earlier = startEarlier("while [ ! -e '" + go + "' ]; do sleep 0.01; done");
  ASSERT_TRUE(earlier) << earlier.error().Text();
  const pid_t pid = earlier->Pid();
  const std::string startTime = startTimeOf(pid);
  ::kill(pid, SIGKILL);
  pollfd ended{earlier->ExitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 30000), 1);

  struct Case {
    const char* name;
    std::optional<std::string> record;
  };
  // These records all hold no live run. One names the ended, unreaped child with its true start
  // time; another names a live PID with a start time one too high. Three are unreadable, including
  // a correct record of a live process with no line break. Each is removed with nothing logged.
  const Case cases[] = {
      {"no record", std::nullopt},
      {"ended, its parent has not waited for it yet", fmt::format("{} {}\n", pid, startTime)},
      {"another process got the PID",
       fmt::format("{} {}\n", getpid(), std::stoull(startTimeOf(getpid())) + 1)},
      {"empty", ""},
      {"no start time", fmt::format("{}\n", getpid())},
      {"not numbers", "abc def\n"},
      {"no line break", fmt::format("{} {}", getpid(), startTimeOf(getpid()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearMessages();
    // The "no record" case writes nothing. The record removed in the previous case keeps the file
    // absent.
    if (c.record) dir.WriteFile("run/vzdump.pid", *c.record);
    EXPECT_TRUE(runner().AwaitEarlierRun(ctx));
    EXPECT_THAT(loggedMessages(), ElementsAre());
    EXPECT_FALSE(std::filesystem::exists(recordPath));
  }

  // Reaping the child makes the same record name a process that no longer exists at all. The
  // record is still removed without a word.
  std::optional<base::Error> killed = earlier->Wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Text(), "signal: killed");
  clearMessages();
  dir.WriteFile("run/vzdump.pid", fmt::format("{} {}\n", pid, startTime));
  EXPECT_TRUE(runner().AwaitEarlierRun(ctx)) << "a process that has ended and been reaped";
  EXPECT_THAT(loggedMessages(), ElementsAre());
  EXPECT_FALSE(std::filesystem::exists(recordPath));
}

}  // namespace
}  // namespace idlewarden::runner
