/*
 * Checks TaskStartOf on well-formed and malformed task IDs, and checks ReadHypervisorJobState on
 * files in a temporary directory: one with every member, one with a member of the wrong type,
 * truncated JSON and a missing file.
 */
#include "internal/scheduler/job_state.hpp"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.hpp"

namespace idlewarden::scheduler {
namespace {

TEST(TaskStartOf, ReadsTheStartTimeField) {
  struct Case {
    const char* upid;
    std::optional<int64_t> want;
  };
  // The nine-digit pstart in the second case is accepted because only the start field's length is
  // checked. The failing cases: a seven-digit start, a non-hex digit, too few fields, an empty ID
  // and a wrong prefix.
  const Case cases[] = {
      {"UPID:pve1:0000A1B2:0012C3D4:6761E2A0:vzdump::root@pam:", 0x6761E2A0},
      {"UPID:pve1:0000A1B2:112C3D4F0:6761E2A0:vzdump:100:root@pam:", 0x6761E2A0},
      {"UPID:pve1:0000A1B2:0012C3D4:6761E2A:vzdump::root@pam:", std::nullopt},  // seven digits
      {"UPID:pve1:0000A1B2:0012C3D4:6761E2AX:vzdump::root@pam:", std::nullopt},
      {"UPID:pve1:0000A1B2:0012C3D4", std::nullopt},
      {"", std::nullopt},
      {"TASK:pve1:0000A1B2:0012C3D4:6761E2A0:vzdump::root@pam:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskStartOf(c.upid), c.want) << c.upid;
}

TEST(ReadHypervisorJobState, TakesWhatTheFileHoldsAndFailsOnWhatIsNoState) {
  base::TempDir dir;
  // Both `time` and `updated` are present, so LastRun would take `updated`.
  dir.WriteFile("vzdump-nightly.json",
                R"({"state":"stopped","time":1797480000,"updated":1797483600,)"
                R"("upid":"UPID:pve1:0000A1B2:0012C3D4:6B2E9A80:vzdump::root@pam:","msg":"OK"})");
  auto state = ReadHypervisorJobState(dir.Path(), "nightly");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->State, "stopped");
  EXPECT_EQ(state->TaskStart, 0x6B2E9A80);
  EXPECT_EQ(state->Updated, 1797483600);
  EXPECT_EQ(state->Time, 1797480000);

  // A string `time` leaves Time empty, and with no upid, TaskStart is empty too.
  dir.WriteFile("vzdump-fresh.json", R"({"state":"created","time":"soon"})");
  auto fresh = ReadHypervisorJobState(dir.Path(), "fresh");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->TaskStart, std::nullopt);
  EXPECT_EQ(fresh->Time, std::nullopt);

  dir.WriteFile("vzdump-broken.json", "{\"state\":");
  EXPECT_FALSE(ReadHypervisorJobState(dir.Path(), "broken").has_value());
  // A file that does not exist fails with a not-found error, not a parse error.
  auto missing = ReadHypervisorJobState(dir.Path(), "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

}  // namespace
}  // namespace idlewarden::scheduler
