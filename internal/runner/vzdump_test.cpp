#include "internal/runner/vzdump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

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
  const Case cases[] = {
      {"storage and mode", nightly(), {101, 105}, {"101,105", "--storage", "nfs-store", "--mode", "snapshot"}},
      {"all eight options",
       everything,
       {101},
       {"101", "--storage", "nfs-store", "--mode", "snapshot", "--bwlimit", "50000", "--compress",
        "zstd", "--notes-template", " {{guestname}} nightly ", "--prune-backups", "keep-last=3",
        "--mailnotification", "failure", "--mailto", "root@example.com"}},
      {"nothing else of the job", unpassed, {105, 101, 105}, {"105,101,105"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildArgs(c.job, c.vmids), c.want);
  }
}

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
                                      "--exclude-path", "/tmp/?* with blank"}));
}

TEST(Execute, DryRunLogsTheCommandOnly) {
  jobs::Job job = nightly();
  job.NotesTemplate = "{{guestname}} nightly";
  base::LogCapture log;
  Runner runner = NewRunner("/nonexistent/vzdump", true);
  auto result = runner.Execute(job, {101, 105});
  EXPECT_TRUE(result);
  EXPECT_THAT(log.Messages(),
              ElementsAre("[dry-run] Wuerde ausfuehren: /nonexistent/vzdump 101,105 --storage "
                          "nfs-store --mode snapshot --notes-template {{guestname}} nightly"));
}

// Holds the clock still unless the fake program prints "tick", which moves
// it on by `step`: the run then takes exactly that long.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() {
    base::SetClockForTesting([this] {
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      return base::Instant::FromUnix(1714532400 + nanos / 1000000000,
                                     static_cast<int32_t>(nanos % 1000000000), base::Zone::Local);
    });
    base::SetLogSink([this](std::string_view line) {
      std::string message(line.substr(sizeof("2006/01/02 15:04:05 ") - 1));
      message.pop_back();
      if (message == "[vzdump] tick") elapsed += step;
      messages.push_back(message);
    });
  }
  ~ExecuteTest() override {
    base::SetLogSink(nullptr);
    base::SetClockForTesting(nullptr);
  }

  std::expected<void, base::Error> run(std::string_view body, std::vector<int64_t> vmids = {101, 105}) {
    Runner runner = NewRunner(dir.WriteProgram("vzdump", body), false);
    return runner.Execute(nightly(), vmids);
  }

  std::string startLine() const {
    return "Starte Backup fuer Job 'nightly' (VMIDs: [101 105]): " + dir.Path() +
           "/vzdump 101,105 --storage nfs-store --mode snapshot";
  }

  base::TempDir dir;
  base::Duration step{};
  base::Duration elapsed{};
  std::vector<std::string> messages;
};

TEST_F(ExecuteTest, LogsEveryOutputLine) {
  const std::string success = "Backup fuer Job 'nightly' erfolgreich beendet nach 0s";
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> wantOutput;
  };
  const Case cases[] = {
      {"arguments as given", "printf '%s\\n' \"$@\"",
       {"[vzdump] 101,105", "[vzdump] --storage", "[vzdump] nfs-store", "[vzdump] --mode",
        "[vzdump] snapshot"}},
      {"carriage returns, empty lines, no final newline", "printf 'one\\r\\n\\r\\n\\ntwo'",
       {"[vzdump] one", "[vzdump] ", "[vzdump] ", "[vzdump] two"}},
      {"both streams in the order written", "echo 1; echo 2 >&2; echo 3",
       {"[vzdump] 1", "[vzdump] 2", "[vzdump] 3"}},
      {"nothing after an overlong line",
       "echo before; head -c 102400 /dev/zero | tr '\\0' x; echo; echo after",
       {"[vzdump] before"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    auto result = run(c.body);
    EXPECT_TRUE(result) << result.error().Text();
    std::vector<std::string> want = {startLine()};
    want.insert(want.end(), c.wantOutput.begin(), c.wantOutput.end());
    want.push_back(success);
    EXPECT_THAT(messages, ElementsAreArray(want));
  }
}

TEST_F(ExecuteTest, FailedRunsReportTheirCause) {
  struct Case {
    const char* body;
    std::string wantCause;
  };
  const Case cases[] = {
      {"echo 'ERROR: backup failed'; exit 2", "exit status 2"},
      {"echo 'ERROR: backup failed'; kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    messages.clear();
    auto result = run(c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "vzdump fuer Job 'nightly' fehlgeschlagen (" + c.wantCause + ") nach 0s");
    ASSERT_NE(result.error().Cause(), nullptr);
    EXPECT_EQ(result.error().Cause()->Text(), c.wantCause);
    EXPECT_THAT(messages, ElementsAre(startLine(), "[vzdump] ERROR: backup failed"));
  }
}

TEST_F(ExecuteTest, ReportsTheRunTimeInWholeSeconds) {
  struct Case {
    base::Duration runTime;
    std::string want;
  };
  const Case cases[] = {
      {milliseconds(89600), "1m30s"}, {milliseconds(89400), "1m29s"}, {milliseconds(400), "0s"},
      {milliseconds(500), "1s"},      {seconds(93784), "26h3m4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    messages.clear();
    elapsed = {};
    step = c.runTime;
    EXPECT_TRUE(run("echo tick"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Backup fuer Job 'nightly' erfolgreich beendet nach " + c.want);
  }

  step = milliseconds(89600);
  elapsed = {};
  auto failed = run("echo tick; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "vzdump fuer Job 'nightly' fehlgeschlagen (exit status 3) nach 1m30s");
}

TEST_F(ExecuteTest, ProgramThatCannotStart) {
  Runner runner = NewRunner(dir.Path() + "/missing", false);
  auto result = runner.Execute(nightly(), {101, 105});
  ASSERT_FALSE(result);
  std::string cause = "exec: \"" + dir.Path() + "/missing\": no such file or directory";
  EXPECT_EQ(result.error().Text(), "vzdump konnte nicht gestartet werden: " + cause);
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_EQ(result.error().Cause()->Text(), cause);
  EXPECT_THAT(messages, ElementsAre("Starte Backup fuer Job 'nightly' (VMIDs: [101 105]): " +
                                    dir.Path() + "/missing 101,105 --storage nfs-store --mode snapshot"));
}

TEST_F(ExecuteTest, NoPipeNoProcess) {
  std::string program = dir.WriteProgram("vzdump", "touch \"$0.ran\"; exit 1");
  Runner runner = NewRunner(program, false);
  // A failed run first: UBSan needs descriptors of its own the first time it
  // checks a type, and the run below logs and wraps its error the same way.
  ASSERT_FALSE(runner.Execute(nightly(), {101}));
  ASSERT_TRUE(std::filesystem::remove(program + ".ran"));
  messages.clear();

  std::expected<void, base::Error> result;
  {
    base::ScopedNoNewDescriptors noDescriptors;
    result = runner.Execute(nightly(), {101});
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "konnte stdout nicht oeffnen: pipe: too many open files");
  EXPECT_FALSE(std::filesystem::exists(program + ".ran"));
  EXPECT_THAT(messages, ElementsAre(::testing::StartsWith("Starte Backup fuer Job 'nightly'")));
}

}  // namespace
}  // namespace idlewarden::runner
