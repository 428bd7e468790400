/*
 * Tests the task history index on hand-built lists and on a random one. The fixed cases list tasks
 * newest first, as a node does, and check which IDs name a guest, the earliest finished end, and
 * which runs span chosen moments. The random test compares RunsSpanning with a plain walk over
 * every task.
 */
#include "internal/pve/task_history.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace idlewarden::pve {
namespace {

// An end of 0 marks the task as still running, with status RUNNING, so SplitHistory leaves it out
// of the oldest end.
TaskItem task(std::string type, std::string id, int64_t start, int64_t end) {
  return {.UPID = "UPID:" + type + ":" + id + ":" + std::to_string(start),
          .Node = "pve1",
          .Type = std::move(type),
          .ID = std::move(id),
          .StartTime = start,
          .EndTime = end,
          .Status = end == 0 ? "RUNNING" : "OK"};
}

// Copies the span into a vector so that EXPECT_EQ can compare it with a vector literal.
std::vector<size_t> positions(std::span<const size_t> found) { return {found.begin(), found.end()}; }

TEST(TaskHistory, AGuestsTasksAreThoseThatNameItsVMIDAsTheHypervisorWritesIt) {
  // "0100" has a leading zero and "100a" a letter, so neither names guest 100, and the empty ID
  // names no guest. Every task here has ended, so the oldest end is the last task's 6.
  const TaskHistory history = SplitHistory(
      "pve1", {task("qmstart", "100", 50, 51), task("qmstop", "0100", 40, 41),
               task("vncproxy", "100a", 30, 31), task("qmigrate", "100", 20, 21),
               task("aptupdate", "", 10, 11), task("vzdump", "1000", 5, 6)});
  EXPECT_EQ(positions(TasksOf(history, 100)), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(positions(TasksOf(history, 1000)), (std::vector<size_t>{5}));
  // Guest 10 matches neither "100" nor "1000", since the whole ID must be the VMID.
  EXPECT_TRUE(TasksOf(history, 10).empty());
  EXPECT_EQ(history.OldestEnd, 6);
}

TEST(TaskHistory, TheRunsSpanningAMomentAreTheGuestsOwnAndThoseOfSeveralGuests) {
  // Newest first, as a node lists them: a long run of several guests
  // started first and is still under way after shorter ones came and went.
  const TaskHistory history = SplitHistory(
      "pve1", {task("vzdump", "", 400, 0),         // 0: under way
               task("vzdump", "101", 300, 310),    // 1: another guest's
               task("vzdump", "100", 290, 320),    // 2: the guest's own
               task("qmstart", "100", 295, 296),   // 3: no run
               task("vzdump", "", 200, 250),       // 4
               task("vzdump", "", 120, 130),       // 5
               task("vzdump", "", 100, 1000)});    // 6: the long one
  struct Case {
    const char* name;
    int64_t at;
    std::vector<size_t> runs;
  };
  // At 150 the search stops before the run that starts at 200 and walks back. The run 120–130 has
  // a latest end of 1000, so the walk goes past it to the long run, which spans 150. At 2000 the
  // run under way is found, and the next run back has a latest end of 1000, which stops the walk
  // before the long run.
  const Case cases[] = {
      {"before every run", 99, {}},
      {"the long run's first second", 100, {6}},
      {"within a short run and the long one", 125, {5, 6}},
      {"between short runs, only the long one", 150, {6}},
      {"a short run's last second", 250, {4, 6}},
      {"the guest's own run, not another guest's", 305, {2, 6}},
      {"a run under way", 500, {0, 6}},
      {"after the long run, the one under way only", 2000, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(RunsSpanning(history, 100, c.at), c.runs) << c.name;
}

// The index finds what a walk over the whole history finds, in its order.
TEST(TaskHistory, RunsSpanningFindsWhatAWalkOverTheWholeHistoryFinds) {
  // The fixed seed makes every run of the test draw the same history.
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> moment(0, 2000);
  std::uniform_int_distribution<int64_t> length(0, 300);
  std::uniform_int_distribution<int> pick(0, 5);
  std::vector<TaskItem> tasks;
  for (int i = 0; i < 400; ++i) {
    const int64_t start = moment(random);
    const int64_t end = pick(random) == 0 ? 0 : start + length(random);
    // Half the drawn IDs are empty, so most runs are shared ones; "101" checks that another
    // guest's run stays out.
    const char* ids[] = {"", "", "100", "101", "100", ""};
    tasks.push_back(task(pick(random) == 5 ? "qmstart" : "vzdump", ids[pick(random)], start, end));
  }
  const TaskHistory history = SplitHistory("pve1", tasks);
  // The moments run from -1 to 2400. This reaches before every start and past the latest possible
  // end, 2000 + 300.
  for (int64_t at = -1; at <= 2400; at += 7) {
    std::vector<size_t> walked;
    // Walking in index order gives ascending positions, the order RunsSpanning returns.
    for (size_t i = 0; i < tasks.size(); ++i) {
      const TaskItem& t = tasks[i];
      const bool named = t.ID.empty() || t.ID == "100";
      const bool spans = t.StartTime <= at && (t.EndTime == 0 || at <= t.EndTime);
      if (t.Type == "vzdump" && named && spans) walked.push_back(i);
    }
    ASSERT_EQ(RunsSpanning(history, 100, at), walked) << "at " << at;
  }
}

}  // namespace
}  // namespace idlewarden::pve
