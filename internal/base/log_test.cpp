#include "internal/base/log.hpp"

#include <gtest/gtest.h>

#include "internal/base/test_env.hpp"

#include "internal/base/log_capture.hpp"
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

}  // namespace
}  // namespace idlewarden::base
