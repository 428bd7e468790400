/*
 * Checks that LockwaitMinutesOf reads a whole non-negative number of minutes and gives 180 for a
 * missing, negative, fractional, empty or non-numeric value.
 */
#include "internal/daemon/queue.hpp"

#include <gtest/gtest.h>

namespace idlewarden::daemon {
namespace {

TEST(LockwaitMinutesOf, ReadsWholeMinutesAndFallsBackToVzdumpsDefault) {
  struct Case {
    const char* value;  // null: no lockwait line
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, 180}, {"30", 30}, {"0", 0}, {"-5", 180}, {"1.5", 180}, {"", 180}, {"ten", 180},
  };
  for (const auto& c : cases) {
    jobs::Job job;
    if (c.value != nullptr) job.RawProperties["lockwait"] = c.value;
    EXPECT_EQ(LockwaitMinutesOf(job), c.want) << (c.value ? c.value : "none");
  }
}

}  // namespace
}  // namespace idlewarden::daemon
