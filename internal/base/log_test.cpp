#include "internal/base/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "internal/base/test_env.hpp"

#include "internal/base/log_capture.hpp"
#include "internal/base/signals.hpp"
#include "internal/base/time.hpp"

namespace idlewarden::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-09-21T18:46:32Z is 20:46:32 in Berlin (summer time).
    SetClockForTesting([] { return Instant::FromUnix(1790016392, 0, Zone::Local); });
  }
  void TearDown() override { SetClockForTesting(nullptr); }
  ScopedEnv zone{"TZ", "Europe/Berlin"};
};

TEST_F(LogTest, WritesLocalTimeStampAndOneLineBreak) {
  LogCapture capture;
  Log("Daemon wird beendet...");
  Log("schon mit Umbruch\n");
  Logf("{} Job(s)", 3);
  Log("zwei\nZeilen");
  ASSERT_EQ(capture.Lines().size(), 4u);
  EXPECT_EQ(capture.Lines()[0], "2026/09/21 20:46:32 Daemon wird beendet...\n");
  EXPECT_EQ(capture.Lines()[1], "2026/09/21 20:46:32 schon mit Umbruch\n");
  EXPECT_EQ(capture.Lines()[2], "2026/09/21 20:46:32 3 Job(s)\n");
  EXPECT_EQ(capture.Lines()[3], "2026/09/21 20:46:32 zwei\nZeilen\n");
}

TEST_F(LogTest, FatalLogsAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("Fehler im Einmallauf: context canceled"), ::testing::ExitedWithCode(1),
              "2026/09/21 20:46:32 Fehler im Einmallauf: context canceled\n");
}

// Standard error whose reader has gone, as under "idlewarden --once 2>&1 |
// head -1" or a restarted journal.
void pointStderrAtAClosedPipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  close(fds[0]);
  dup2(fds[1], STDERR_FILENO);
}

// Logs twice into the broken log; the second line could not even hope for a
// reader. Reaching the end is the proof.
[[noreturn]] void logTwiceAndExit() {
  Log("Starte Backup fuer Job 'a'");
  Log("[vzdump] INFO: starting new backup job");
  _exit(0);
}

TEST_F(LogTest, DropsLinesThatCannotBeWritten) {
  struct Case {
    std::string_view what;
    std::function<void()> breakTheLog;
    std::function<bool(int)> wantStatus;
  };
  const Case cases[] = {
      {"reader gone, SIGPIPE ignored as by the service",
       [] {
         IgnoreBrokenPipe();
         pointStderrAtAClosedPipe();
       },
       ::testing::ExitedWithCode(0)},
      {"standard error closed", [] { close(STDERR_FILENO); }, ::testing::ExitedWithCode(0)},
      // Without the service's disposition the same log is deadly, which is
      // what the first case guards against.
      {"reader gone, SIGPIPE at its default", pointStderrAtAClosedPipe, ::testing::KilledBySignal(SIGPIPE)},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          c.breakTheLog();
          logTwiceAndExit();
        },
        c.wantStatus, "")
        << c.what;
  }
}

}  // namespace
}  // namespace idlewarden::base
