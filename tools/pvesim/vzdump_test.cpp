#include <fmt/format.h>

#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

using Args = std::vector<std::string>;

class VzdumpTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    WriteState(original);
  }

  Json Backups(const std::string& storage) const { return Answer(Run("pvesh", ContentQuery(storage))); }
  Json Tasks() const { return Answer(Run("pvesh", TasksQuery(local, kNow))); }

  // The task's whole log, one line each.
  std::string LogText(const std::string& upid) const {
    Json lines = Answer(Run("pvesh", {"get", fmt::format("/nodes/{}/tasks/{}/log", local, upid), "--limit", "0",
                                      "--output-format", "json"}));
    std::string text;
    for (const Json& line : lines) text += line["t"].get<std::string>() + "\n";
    return text;
  }

  const Json original = Json::parse(R"({
    "comment": "kept as it is",
    "nodes": ["@local", "pve2"],
    "guests": [
      {"vmid": 100, "name": "web01", "type": "qemu", "status": "running", "uptime": 3600},
      {"vmid": 101, "name": "dns01", "type": "lxc", "status": "stopped"},
      {"vmid": 200, "name": "db01", "type": "qemu", "status": "running", "node": "pve2"}
    ],
    "storages": {
      "local": [{"volid": "local:backup/vzdump-qemu-100-{time}.vma.zst", "age": 86400, "size": 7, "format": "vma.zst"}],
      "nas": []
    },
    "tasks": [{"type": "qmstart", "id": "101", "age": 60, "status": "OK"}],
    "fail": ["/nodes/pve2"]
  })");
};

TEST_F(VzdumpTest, PrintsProgressAndAddsOneBackupPerGuestThatTheNextQueryShows) {
  RunResult run = Run("vzdump", {"100,101", "--storage", "nas", "--mode", "snapshot", "--compress", "zstd"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const std::string printed =
      "INFO: starting new backup job: vzdump 100,101 --storage nas --mode snapshot --compress zstd\n"
      "INFO: Starting Backup of VM 100 (qemu)\n"
      "INFO: Backup started at 2024-05-01 03:00:00\n"
      "INFO: status = running\n"
      "INFO: VM Name: web01\n"
      "INFO: backup mode: snapshot\n"
      "INFO: creating vzdump archive 'nas:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst'\n"
      "INFO: Finished Backup of VM 100 (00:00:01)\n"
      "INFO: Starting Backup of VM 101 (lxc)\n"
      "INFO: Backup started at 2024-05-01 03:00:01\n"
      "INFO: status = stopped\n"
      "INFO: VM Name: dns01\n"
      "INFO: backup mode: stop\n"
      "INFO: creating vzdump archive 'nas:backup/vzdump-lxc-101-2024_05_01-03_00_01.tar.zst'\n"
      "INFO: Finished Backup of VM 101 (00:00:01)\n"
      "INFO: Backup job finished successfully\n";
  EXPECT_EQ(run.Out, printed);

  Json backups = Backups("nas");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0]["volid"], "nas:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst");
  EXPECT_EQ(backups[0]["vmid"], 100);
  EXPECT_EQ(backups[0]["ctime"], kNow);
  EXPECT_EQ(backups[0]["format"], "vma.zst");
  EXPECT_EQ(backups[1]["volid"], "nas:backup/vzdump-lxc-101-2024_05_01-03_00_01.tar.zst");
  EXPECT_EQ(backups[1]["ctime"], kNow + 1);
  EXPECT_EQ(backups[1]["format"], "tar.zst");
  EXPECT_EQ(Backups("local").size(), 1u);

  Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["type"], "vzdump");
  EXPECT_EQ(tasks[0]["id"], "");
  EXPECT_EQ(tasks[0]["starttime"], kNow);
  EXPECT_EQ(tasks[0]["endtime"], kNow + 2);
  EXPECT_EQ(tasks[0]["status"], "OK");
  EXPECT_EQ(LogText(tasks[0]["upid"]), printed + "TASK OK\n");
}

TEST_F(VzdumpTest, APausedVmCountsAsRunningAndItsTaskNamesTheOneLocalGuest) {
  Json state = original;
  state["guests"][0]["status"] = "paused";
  WriteState(state);
  RunResult run = Run("vzdump", {"100,200", "--mode", "suspend"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("INFO: status = running\nINFO: VM Name: web01\nINFO: backup mode: suspend\n"),
            std::string::npos)
      << run.Out;
  Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], "100");
}

TEST_F(VzdumpTest, KeepsTheRestOfTheStateAsItWas) {
  ASSERT_EQ(Run("vzdump", {"100"}).Status, 0);
  Json after = ReadState();
  Json backups = after["storages"]["local"];
  Json tasks = after["tasks"];
  ASSERT_EQ(backups.size(), 2u);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1]["id"], "100");

  backups.erase(1);
  tasks.erase(1);
  after["storages"]["local"] = backups;
  after["tasks"] = tasks;
  EXPECT_EQ(after, original);
}

TEST_F(VzdumpTest, SkipsGuestsOfOtherNodesAndFailsUnknownOnes) {
  RunResult run = Run("vzdump", {"200,999,100", "--storage", "nas"});
  EXPECT_EQ(run.Status, 255);
  EXPECT_NE(run.Out.find("INFO: skip external VMs: 200\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("ERROR: Backup of VM 999 failed"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("INFO: Finished Backup of VM 100 "), std::string::npos) << run.Out;
  EXPECT_TRUE(run.Out.ends_with("INFO: Backup job finished with errors\n")) << run.Out;

  Json backups = Backups("nas");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["vmid"], 100);
  Json task = Tasks()[0];
  EXPECT_EQ(task["status"], "job errors");
  EXPECT_EQ(task["id"], "100");
  EXPECT_TRUE(LogText(task["upid"]).ends_with("INFO: Backup job finished with errors\nTASK ERROR: job errors\n"));
}

TEST_F(VzdumpTest, ABadCommandLineOrUnknownStorageChangesNothing) {
  std::vector<Args> cases = {
      {},
      {"abc"},
      {"100,,101"},
      {"100,-1"},
      {"100", "--storage"},
      {"100", "storage", "local"},
      {"100", "--storage", "tape"},
  };
  std::string before = ReadStateText();
  for (const Args& args : cases) {
    RunResult run = Run("vzdump", args);
    SCOPED_TRACE(run.Err);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(ReadStateText(), before);
  }
}

}  // namespace
}  // namespace idlewarden::pvesim
