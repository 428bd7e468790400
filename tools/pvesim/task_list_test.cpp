// The task list's filters, paging and history, and reading a task's log.
#include <fmt/format.h>

#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

using Args = std::vector<std::string>;

class TaskListTest : public SimTest {
 protected:
  // Tasks i = 0..59 on this node, task i starting at kBase + 10*i: types
  // cycle qmstart, vzdump, qmstop; IDs cycle "100", "101", "". One running
  // task, one task of pve2, and a task with a log.
  static constexpr int64_t kBase = kNow - 1000;

  // Sixty finished tasks go to the local node, plus one running task and one pve2 task; the state
  // lists pve3 as offline so the failure test can use it.
  void SetUp() override {
    SimTest::SetUp();
    Json tasks = Json::array();
    const char* types[] = {"qmstart", "vzdump", "qmstop"};
    const char* ids[] = {"100", "101", ""};
    for (int i = 0; i < 60; ++i) {
      tasks.push_back({{"type", types[i % 3]}, {"id", ids[i % 3]}, {"starttime", kBase + 10 * i},
                       {"endtime", kBase + 10 * i + 1}, {"status", "OK"}});
    }
    // Without an endtime, this task is listed as active, and Starts shows it as -5 rather than its
    // offset of 5.
    tasks.push_back({{"type", "vzdump"}, {"id", ""}, {"starttime", kBase + 5}, {"status", "RUNNING"}});
    // This task has neither status nor endtime, so it counts as finished on pve2 and appears in
    // pve2's default archive listing.
    tasks.push_back({{"node", "pve2"}, {"type", "qmstart"}, {"id", "200"}, {"starttime", kBase}});
    state = {{"nodes", {"@local", "pve2", {{"name", "pve3"}, {"status", "offline"}}}}, {"tasks", tasks}};
    WriteState(state);
  }

  Json List(const Args& options, const std::string& node = "") const {
    Args args = {"get", fmt::format("/nodes/{}/tasks", node.empty() ? local : node)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--output-format", "json"});
    return Answer(Run("pvesh", args));
  }

  // The start times of a listing as offsets from kBase; the running task
  // shows as -5.
  static std::vector<int64_t> Starts(const Json& tasks) {
    std::vector<int64_t> out;
    for (const Json& t : tasks) {
      // -5 marks a task without an end; real offsets are never negative in this fixture.
      out.push_back(t.contains("endtime") ? t["starttime"].get<int64_t>() - kBase : -5);
    }
    return out;
  }

  // Counts down from `from` to `down` inclusive: Offsets(590, 100) gives the 50 values 590, 580, …
  // 100.
  static std::vector<int64_t> Offsets(int64_t from, int64_t down, int64_t step = 10) {
    std::vector<int64_t> out;
    for (int64_t o = from; o >= down; o -= step) out.push_back(o);
    return out;
  }

  Json state;
};

TEST_F(TaskListTest, FiltersAndPagingPickTheNewestMatchingTasks) {
  struct Case {
    Args options;
    std::vector<int64_t> starts;
  };
  // The default listing shows the 50 newest of the 60 finished tasks. --start 57 leaves only 3.
  // IDs "100" are at offsets 0, 30, … 570. vzdump tasks are at offsets 10, 40, … 580, so since
  // kBase+550 keeps 580 and 550, while until 500 is an absolute time far before kBase. "101" only
  // ever occurs with vzdump. With source "all", the running task (ID "") leads the list.
  std::vector<Case> cases = {
      {{}, Offsets(590, 100)},
      {{"--limit", "0"}, {}},
      {{"--limit", "3"}, {590, 580, 570}},
      {{"--start", "57", "--limit", "5"}, {20, 10, 0}},
      {{"--limit", "2", "--start", "1"}, {580, 570}},
      {{"--start", "60"}, {}},
      {{"--vmid", "100", "--limit", "3"}, {570, 540, 510}},
      {{"--typefilter", "vzdump", "--until", "500"}, {}},
      {{"--typefilter", "vzdump", "--since", std::to_string(kBase + 550)}, {580, 550}},
      {{"--until", std::to_string(kBase + 20), "--since", std::to_string(kBase + 10)}, {20, 10}},
      {{"--vmid", "101", "--typefilter", "qmstart"}, {}},
      {{"--source", "active"}, {-5}},
      {{"--source", "all", "--limit", "3"}, {-5, 590, 580}},
      {{"--source", "all", "--vmid", "100", "--start", "1", "--limit", "1"}, {540}},
      {{"--source", "archive", "--limit", "1"}, {590}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // SCOPED_TRACE names the failing option set.
    EXPECT_EQ(Starts(List(c.options)), c.starts);
  }
}

TEST_F(TaskListTest, ARunningTaskHasNoEndAndTheStatusRunning) {
  Json active = List({"--source", "active"});
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["status"], "RUNNING");
  EXPECT_FALSE(active[0].contains("endtime"));
}

TEST_F(TaskListTest, EachNodeListsItsOwnTasksAndAnOfflineOrUnknownNodeFails) {
  Json remote = List({}, "pve2");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["id"], "200");
  EXPECT_EQ(remote[0]["node"], "pve2");
  for (const char* node : {"pve3", "pve9"}) {
    RunResult run = Run("pvesh", {"get", fmt::format("/nodes/{}/tasks", node), "--output-format", "json"});
    // Both the offline pve3 and the unknown pve9 exit with 2 and name the node on stderr.
    EXPECT_EQ(run.Status, 2) << node;
    EXPECT_NE(run.Err.find(node), std::string::npos) << run.Err;
  }
}

// A node keeps its finished tasks in the order they ended and drops the
// oldest-ended half of its history at once: a long task that began before
// all the others but ended last stays, listed first with its early start.
TEST_F(TaskListTest, ANodeKeepsWholeHalvesOfItsTasksInTheOrderTheyEnded) {
  // This task ends after every other one, so it is the newest-ended and is listed first despite
  // starting earliest.
  state["tasks"].push_back(
      {{"type", "vzdump"}, {"starttime", kBase - 5000}, {"endtime", kBase + 2000}, {"status", "OK"}});
  // There are 61 finished tasks on this node. With a history of 25, halves of 12 go: 61 → 49 → 37
  // → 25. That keeps the long task plus offsets 590 to 360, which is 24 values.
  state["history"] = 25;
  WriteState(state);
  // 61 finished tasks: halves of 12 go until no more than 25 are left.
  std::vector<int64_t> kept = {-5000};
  for (int64_t o : Offsets(590, 360)) kept.push_back(o);
  EXPECT_EQ(Starts(List({"--limit", "100"})), kept);
  // 26 is the 25 kept tasks plus the running one. pve2's single task is untouched because halving
  // applies per node.
  EXPECT_EQ(Starts(List({"--source", "all", "--limit", "100"})).size(), 26u);
  EXPECT_EQ(List({}, "pve2").size(), 1u);
}

TEST_F(TaskListTest, ANewTaskDropsTheOldestEndedHalfOfItsNodesTasksFromTheState) {
  state["history"] = 60;
  state["tasks"][60]["type"] = "vncproxy";  // a running vzdump would hold the node's lock
  // vzdump refuses a storage the state lacks, so "local" must exist for the run to reach AddTask.
  state["storages"] = {{"local", Json::array()}};
  state["guests"] = {{{"vmid", 100}, {"type", "qemu"}}};
  WriteState(state);
  Json before = List({"--limit", "100"});
  ASSERT_EQ(before.size(), 60u);
  // This time is later than every task's end, so the new backup ends last and is listed first.
  Env["PVESIM_NOW"] = std::to_string(kBase + 1000);
  ASSERT_EQ(Run("vzdump", {"100"}).Status, 0);
  Json after = ReadState()["tasks"];
  // The vzdump brings the node to 61 finished tasks with a history of 60, so a half of 30 goes and
  // 31 remain.
  EXPECT_EQ(after.size(), 33u);  // 31 finished of this node, the running one, pve2's
  Json listed = List({"--limit", "100"});
  ASSERT_EQ(listed.size(), 31u);
  EXPECT_EQ(listed.front()["type"], "vzdump");
  // The 30 surviving old tasks are offsets 590 down to 300, and offset 300 was before[29].
  EXPECT_EQ(listed.back()["starttime"], kBase + 300);
  EXPECT_EQ(listed.back()["upid"], before[29]["upid"]);  // dropping tasks changes no other's ID
}

class TaskLogTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Json lines = Json::array();
    for (int i = 1; i <= 120; ++i) lines.push_back(fmt::format("line {}", i));
    lines.push_back("TASK OK");
    // Three tasks cover three cases: an explicit UPID with a 121-line log, no UPID and no log, and
    // a task given by age and runtime whose log holds "{start}".
    WriteState({{"nodes", {"@local", "pve2"}},
                {"tasks",
                 {{{"type", "vzdump"}, {"starttime", kNow}, {"upid", "UPID:@local:00000001:00000002:66319E30:vzdump::root@pam:"}, {"log", lines}},
                  {{"type", "qmstart"}, {"id", "100"}, {"starttime", kNow}},
                  {{"type", "vzdump"}, {"id", "105"}, {"age", 600}, {"runtime", 5},
                   {"log", {"INFO: Backup started at {start}", "TASK OK"}}}}}});
    // UPIDs are keyed by type plus ID, giving the keys "vzdump", "qmstart100" and "vzdump105".
    Json tasks = Answer(Run("pvesh", TasksQuery(local, 0)));
    for (const Json& t : tasks) upids[t["type"].get<std::string>() + t["id"].get<std::string>()] = t["upid"];
  }

  RunResult Log(const std::string& upid, const Args& options, const std::string& node = "") const {
    Args args = {"get", fmt::format("/nodes/{}/tasks/{}/log", node.empty() ? local : node, upid)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--output-format", "json"});
    return Run("pvesh", args);
  }

  std::map<std::string, std::string> upids;
};

TEST_F(TaskLogTest, LinesAreNumberedFromOneAndPagedByStartAndLimit) {
  // The given UPID is kept as listed, with the local node's name in its node field.
  EXPECT_EQ(upids["vzdump"], fmt::format("UPID:{}:00000001:00000002:66319E30:vzdump::root@pam:", local));
  struct Case {
    Args options;
    size_t count;
    int first;  // n of the first line
  };
  std::vector<Case> cases = {
      {{}, 50, 1},
      {{"--limit", "0"}, 121, 1},
      {{"--start", "100", "--limit", "0"}, 21, 101},
      {{"--limit", "10", "--start", "115"}, 6, 116},
      {{"--start", "121"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    Json lines = Answer(Log(upids["vzdump"], c.options));
    ASSERT_EQ(lines.size(), c.count);
    for (size_t i = 0; i < lines.size(); ++i) {
      int n = c.first + static_cast<int>(i);
      EXPECT_EQ(lines[i]["n"], n);
      EXPECT_EQ(lines[i]["t"], n == 121 ? "TASK OK" : fmt::format("line {}", n));
    }
  }
}

TEST_F(TaskLogTest, ATaskGivenByItsAgeHasItsEndAndStartTimeInItsLog) {
  Json tasks = Answer(Run("pvesh", TasksQuery(local, 0)));
  ASSERT_EQ(tasks.size(), 3u);
  // Age 600 with runtime 5 gives a start of kNow-600 and an end of kNow-595.
  EXPECT_EQ(tasks[2]["starttime"], kNow - 600);
  EXPECT_EQ(tasks[2]["endtime"], kNow - 595);
  Json lines = Answer(Log(upids["vzdump105"], {}));
  // "{start}" becomes LogTimeText of the task's start time.
  EXPECT_EQ(lines[0]["t"], "INFO: Backup started at 2024-05-01 02:50:00");
}

TEST_F(TaskLogTest, AnEmptyLogSaysNoContentAndAnUnknownTaskFails) {
  // The single "no content" line comes back even with --limit 0.
  EXPECT_EQ(Answer(Log(upids["qmstart100"], {"--limit", "0"})), Json::parse(R"([{"n": 1, "t": "no content"}])"));
  std::string missing = fmt::format("UPID:{}:00000009:00000002:66319E30:vzdump::root@pam:", local);
  // Three failures: a well-formed UPID nobody has, a real UPID asked of the wrong node, and a
  // malformed UPID.
  for (auto [upid, node] : {std::pair{missing, local}, {upids["vzdump"], std::string("pve2")}, {std::string("UPID:x"), local}}) {
    RunResult run = Log(upid, {}, node);
    EXPECT_EQ(run.Status, 2) << upid;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
  }
}

}  // namespace
}  // namespace idlewarden::pvesim
