/*
 * Tests run the simulated vzdump as a command and check its printed lines, exit status and saved
 * state, and what the simulated pvesh reports afterwards. SetUp writes `original` before each
 * test. Some tests change that state or set PVESIM_NOW, PVESIM_ETC or PVESIM_PVE_MANAGER before a
 * run. Backups, Tasks and LogText read results back through pvesh rather than the state file, so
 * they also prove the next query sees the run. BlockTime pulls the printed start and finish times
 * out of a guest's block to check the timing rules.
 */
#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "tools/pvesim/guest_config.hpp"
#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

using Args = std::vector<std::string>;

class VzdumpTest : public SimTest {
 protected:
  // The base setup runs first, then every test starts from `original`; a test that needs another
  // state writes its own copy over it.
  void SetUp() override {
    SimTest::SetUp();
    WriteState(original);
  }

  // Both helpers go through the pvesh command and its JSON answer, so they see only what a later
  // query would see.
  Json Backups(const std::string& storage) const { return Answer(Run("pvesh", ContentQuery(storage))); }
  Json Tasks() const { return Answer(Run("pvesh", TasksQuery(local, kNow))); }

  // The task's whole log, one line each.
  std::string LogText(const std::string& upid) const {
    // Asks for the log as JSON with limit 0 and joins each entry's "t" with a newline, so the text
    // compares directly with the printed output plus the final TASK line.
    Json lines = Answer(Run("pvesh", {"get", fmt::format("/nodes/{}/tasks/{}/log", local, upid), "--limit", "0",
                                      "--output-format", "json"}));
    std::string text;
    for (const Json& line : lines) text += line["t"].get<std::string>() + "\n";
    return text;
  }

  // The time that `label` shows in the block of the guest, in Unix seconds
  // (the log's local time is UTC here); -1 when it is not there.
  static int64_t BlockTime(const std::string& out, int64_t vmid, const std::string& label) {
    // The label is searched only after this guest's "Starting Backup" line, so each guest gets the
    // time from its own block; the trailing space keeps VM 10 from matching VM 100.
    size_t block = out.find(fmt::format("Starting Backup of VM {} ", vmid));
    // A missing block carries npos on, so both misses end in -1.
    size_t at = block == std::string::npos ? block : out.find(label, block);
    if (at == std::string::npos) return -1;
    std::tm tm{};
    // Parses the timestamp right after the label; timegm reads it as UTC, which matches the log's
    // local time here.
    if (strptime(out.c_str() + at + label.size(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
    return timegm(&tm);
  }

  // Guest 100 runs and 101 is stopped on this node, and 200 belongs to pve2, so runs cover both
  // status lines and the skip. The existing backup and task show that a run appends to those
  // lists.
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
  // VM 100 takes 81 seconds (its 32 GiB disk at 400 MiB a second, truncated from 81.92) and VM 101
  // takes 20 seconds by the same rule, so the second block starts at 03:01:21.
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
      "INFO: creating vzdump archive '/mnt/pve/nas/dump/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst'\n"
      "INFO: Finished Backup of VM 100 (00:01:21)\n"
      "INFO: Backup finished at 2024-05-01 03:01:21\n"
      "INFO: Starting Backup of VM 101 (lxc)\n"
      "INFO: Backup started at 2024-05-01 03:01:21\n"
      "INFO: status = stopped\n"
      "INFO: VM Name: dns01\n"
      "INFO: backup mode: stop\n"
      "INFO: creating vzdump archive '/mnt/pve/nas/dump/vzdump-lxc-101-2024_05_01-03_01_21.tar.zst'\n"
      "INFO: Finished Backup of VM 101 (00:00:20)\n"
      "INFO: Backup finished at 2024-05-01 03:01:41\n"
      "INFO: Backup job finished successfully\n";
  EXPECT_EQ(run.Out, printed);

  Json backups = Backups("nas");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0]["volid"], "nas:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst");
  EXPECT_EQ(backups[0]["vmid"], 100);
  // Each ctime is its block's start: kNow for 100 and kNow + 81 for 101.
  EXPECT_EQ(backups[0]["ctime"], kNow);
  EXPECT_EQ(backups[0]["format"], "vma.zst");
  EXPECT_EQ(backups[1]["volid"], "nas:backup/vzdump-lxc-101-2024_05_01-03_01_21.tar.zst");
  EXPECT_EQ(backups[1]["ctime"], kNow + 81);
  EXPECT_EQ(backups[1]["format"], "tar.zst");
  EXPECT_EQ(Backups("local").size(), 1u);

  Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["type"], "vzdump");
  // The ID is empty because the run backs up two guests of this node.
  EXPECT_EQ(tasks[0]["id"], "");
  EXPECT_EQ(tasks[0]["starttime"], kNow);
  // The task ends after both blocks: 81 + 20 = 101 seconds.
  EXPECT_EQ(tasks[0]["endtime"], kNow + 101);
  EXPECT_EQ(tasks[0]["status"], "OK");
  // The stored log is the printed output followed by "TASK OK".
  EXPECT_EQ(LogText(tasks[0]["upid"]), printed + "TASK OK\n");
}

TEST_F(VzdumpTest, APausedVmCountsAsRunningAndItsTaskNamesTheOneLocalGuest) {
  Json state = original;
  state["guests"][0]["status"] = "paused";
  WriteState(state);
  // The paused VM reports "running" and is backed up in the requested mode. 200 is skipped as
  // external, so 100 is the only local guest and names the task.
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

  // The run appends its backup and its task at index 1. Removing them must give back `original`
  // exactly, including "comment" and "fail".
  backups.erase(1);
  tasks.erase(1);
  after["storages"]["local"] = backups;
  after["tasks"] = tasks;
  EXPECT_EQ(after, original);
}

TEST_F(VzdumpTest, SkipsGuestsOfOtherNodesAndFailsUnknownOnes) {
  // 200 is skipped, 999 is unknown and fails, and 100 is still backed up after it; the failure
  // alone makes the status 255.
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
  // 999 is not a guest of this node, so 100 is the only one backed up and names the task.
  EXPECT_EQ(task["id"], "100");
  EXPECT_TRUE(LogText(task["upid"]).ends_with("INFO: Backup job finished with errors\nTASK ERROR: job errors\n"));
}

// Each backup writes the guest's configuration file, which then carries
// no lock and the time of a second within that guest's block; the backup
// holds the configuration as vzdump cuts it, for extractconfig.
TEST_F(VzdumpTest, WritesEachConfigurationWithinItsBackupAndKeepsItsCut) {
  // The container has a "parent" line and a snapshot section. The expected cut below drops both,
  // while the qemu cut gains a drive-map line for its disk.
  const std::string container =
      "arch: amd64\nhostname: dns01\nparent: s\nrootfs: local-lvm:subvol-101-disk-0,size=8G\n\n[s]\narch: amd64\n";
  Json state = original;
  state["guests"][1]["config"] = container;
  WriteState(state);
  const std::string etc = dir + "/etc";
  Env["PVESIM_ETC"] = etc;
  // The clock moves an hour past kNow, so the first block's start is checked against this run's
  // own clock.
  Env["PVESIM_NOW"] = std::to_string(kNow + 3600);
  RunResult run = Run("vzdump", {"100,101,200", "--storage", "nas"});
  ASSERT_EQ(run.Status, 0) << run.Err;

  struct Want {
    int64_t vmid;
    std::string file;
    std::string text;
    std::string cut;
  };
  const std::vector<Want> wants = {
      {100, fmt::format("{}/nodes/{}/qemu-server/100.conf", etc, local), DefaultConfig(100, "qemu", "web01"),
       "boot: order=scsi0;net0\ncores: 2\nmemory: 2048\nname: web01\nnet0: virtio=BC:24:11:00:00:64,bridge=vmbr0\n"
       "ostype: l26\nscsi0: local-lvm:vm-100-disk-0,size=32G\nscsihw: virtio-scsi-single\n"
       "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:"},
      {101, fmt::format("{}/nodes/{}/lxc/101.conf", etc, local), container,
       "arch: amd64\nhostname: dns01\nrootfs: local-lvm:subvol-101-disk-0,size=8G"},
  };
  Json backups = Backups("nas");
  ASSERT_EQ(backups.size(), 2u);
  // Chains the blocks: each start must equal the previous finish, and the first equals the run's
  // start.
  int64_t previous = kNow + 3600;  // each block begins when the one before ends
  for (size_t i = 0; i < wants.size(); ++i) {
    const Want& want = wants[i];
    SCOPED_TRACE(want.vmid);
    int64_t started = BlockTime(run.Out, want.vmid, "Backup started at ");
    int64_t finished = BlockTime(run.Out, want.vmid, "Backup finished at ");
    EXPECT_EQ(started, previous);
    previous = finished;
    // The second write of the file lands when the block finishes, so its modification time is that
    // finish time.
    EXPECT_EQ(ModifiedAt(want.file), finished);
    EXPECT_GE(finished, started);
    // The file ends as it began, without the "lock: backup" line added during the block.
    EXPECT_EQ(ReadFile(want.file), want.text);
    Json stored = Answer(Run("pvesh", {"get", fmt::format("/nodes/{}/vzdump/extractconfig", local), "--volume",
                                       backups[i]["volid"], "--output-format", "json"}));
    EXPECT_EQ(stored, want.cut);
  }
  // The skipped guest of pve2 gets no configuration file.
  EXPECT_FALSE(std::filesystem::exists(etc + "/nodes/pve2"));
}

// A guest's backup takes a second per 400 MiB of its disks.
TEST_F(VzdumpTest, ABackupTakesTimeByTheSizeOfTheGuestsDisks) {
  Json state = original;
  state["guests"][0]["config"] = DefaultConfig(100, "qemu", "web01") + "scsi1: local-lvm:vm-100-disk-1,size=1T\n";
  WriteState(state);
  RunResult run = Run("vzdump", {"100", "--storage", "nas"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // 32 GiB plus 1 TiB is 1056 GiB, or 1081344 MiB; divided by 400 and truncated, that is 2703
  // seconds, printed as 00:45:03.
  const int64_t took = (32 + 1024) * 1024 / 400;
  EXPECT_EQ(BlockTime(run.Out, 100, "Backup finished at ") - BlockTime(run.Out, 100, "Backup started at "), took);
  EXPECT_NE(run.Out.find(fmt::format("INFO: Finished Backup of VM 100 (00:{:02}:{:02})", took / 60, took % 60)),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(Tasks()[0]["endtime"], kNow + took);
}

// The second run starts at once, waits inside its task for the node's
// vzdump lock, backs up after the first ends and so spans its backups; it
// ends last and is listed first. One that may wait less than the first
// still runs gives up and backs up nothing.
TEST_F(VzdumpTest, ARunStartedWhileAnotherRunsWaitsForTheLockInsideItsTask) {
  // The first run holds the lock from kNow to kNow + 101.
  ASSERT_EQ(Run("vzdump", {"100,101", "--storage", "nas"}).Status, 0);  // kNow to kNow + 101
  Env["PVESIM_NOW"] = std::to_string(kNow + 10);
  // Started at kNow + 10, this run waits for the lock; its guest starts at kNow + 101 and takes 20
  // seconds, so the run ends at kNow + 121.
  RunResult second = Run("vzdump", {"101"});
  ASSERT_EQ(second.Status, 0) << second.Err;
  EXPECT_TRUE(second.Out.starts_with("INFO: trying to get global lock - waiting...\nINFO: got global lock\n"
                                     "INFO: starting new backup job: vzdump 101\n"))
      << second.Out;
  EXPECT_EQ(BlockTime(second.Out, 101, "Backup started at "), kNow + 101);
  Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  // The waiting run ends later, so it is listed before the first.
  EXPECT_EQ(tasks[0]["starttime"], kNow + 10);
  EXPECT_EQ(tasks[0]["endtime"], kNow + 121);
  EXPECT_EQ(tasks[1]["starttime"], kNow);
  EXPECT_LE(tasks[0]["starttime"].get<int64_t>(), Backups("nas")[1]["ctime"].get<int64_t>());

  Env["PVESIM_NOW"] = std::to_string(kNow + 20);
  // With a one-minute wait from kNow + 20, it gives up at kNow + 80, before the second run's kNow
  // + 121 end. It prints only the waiting and timeout lines.
  RunResult third = Run("vzdump", {"100", "--lockwait", "1", "--storage", "nas"});
  EXPECT_EQ(third.Status, 255);
  EXPECT_EQ(third.Out,
            "INFO: trying to get global lock - waiting...\n"
            "ERROR: can't acquire lock '/var/run/vzdump.lock' - got timeout\n");
  EXPECT_EQ(Backups("nas").size(), 2u);
  Json listed = Tasks();
  ASSERT_EQ(listed.size(), 3u);
  // Ending at kNow + 80, before both other runs, puts it last.
  Json failed = listed[2];  // it ended before both runs
  EXPECT_EQ(failed["starttime"], kNow + 20);
  EXPECT_EQ(failed["endtime"], kNow + 80);
  EXPECT_EQ(failed["status"], "can't acquire lock '/var/run/vzdump.lock' - got timeout");
}

// A fault inside a guest's block that does not fail its backup, such as a
// teardown that went wrong.
TEST_F(VzdumpTest, AnErrorInsideABlockThatStillFinishes) {
  Json state = original;
  // The error is logged inside the block but does not fail it, so the run still exits 0.
  state["guests"][1]["backup_error"] = "unable to unmap rbd device /dev/rbd0";
  WriteState(state);
  RunResult run = Run("vzdump", {"101", "--storage", "nas"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find(".tar.zst'\nERROR: unable to unmap rbd device /dev/rbd0\nINFO: Finished Backup of VM 101"),
            std::string::npos)
      << run.Out;
  EXPECT_GT(BlockTime(run.Out, 101, "Backup finished at "), 0);
  Json after = ReadState();
  EXPECT_FALSE(after["guests"][1].contains("backup_error"));
  // The saved backup keeps the message as "error", but the pvesh content listing does not show
  // that field.
  EXPECT_EQ(after["storages"]["nas"][0]["error"], "unable to unmap rbd device /dev/rbd0");
  EXPECT_FALSE(Backups("nas")[0].contains("error"));
  // The guest lost its "backup_error", so a second backup logs no ERROR line.
  RunResult next = Run("vzdump", {"101", "--storage", "nas"});
  EXPECT_EQ(next.Out.find("ERROR:"), std::string::npos) << next.Out;
}

TEST_F(VzdumpTest, WithoutADirectoryNoFileIsWritten) {
  // PVESIM_ETC is not set here, so no configuration file may appear anywhere under the test
  // directory.
  ASSERT_EQ(Run("vzdump", {"100,101"}).Status, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().string().ends_with(".conf")) << entry.path();
  }
}

TEST_F(VzdumpTest, ABadCommandLineOrUnknownStorageChangesNothing) {
  // No guest IDs, a non-number, an empty list item, a negative ID, an option without its value, an
  // option without dashes, and an unknown storage. Each must exit 2 and leave the state text
  // unchanged byte for byte.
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

// vzdump takes --job-id from pve-manager 8.2.5, an ID with ":" from 8.2.6;
// its usage lists the option exactly where it is taken, and a release that
// refuses it refuses the whole command line before any task.
TEST_F(VzdumpTest, TakesTheJobIdFrom825AndAnIdWithAColonFrom826) {
  struct Case {
    const char* release;
    const char* id;
    bool listed;
    const char* refusal;  // the start of what it writes; "" when it runs
  };
  // Each case pairs a release with an ID. Releases before 8.2.5 reject the option itself; 8.2.5
  // takes it but rejects the ":" ID that 8.2.6 accepts.
  const Case cases[] = {
      {"8.0.4", "nightly", false, "Unknown option: job-id\n400 unable to parse option\nUSAGE: vzdump"},
      {"8.2.4", "nightly", false, "Unknown option: job-id\n400 unable to parse option\nUSAGE: vzdump"},
      {"8.2.5", "nightly", true, ""},
      {"8.2.5", "4f2c:1", true,
       "400 Parameter verification failed.\njob-id: invalid configuration ID '4f2c:1'\n"},
      {"8.2.6", "4f2c:1", true, ""},
      {"9.0.3", "nightly", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + c.id);
    // The state is rewritten each round because the runs that succeed add a backup and a task.
    WriteState(original);
    Env["PVESIM_PVE_MANAGER"] = c.release;
    RunResult help = Run("vzdump", {"help"});
    EXPECT_EQ(help.Status, 0);
    // The usage line for --job-id must appear exactly on the releases that take it.
    EXPECT_EQ(help.Out.find("\n       --job-id <string>\n") != std::string::npos, c.listed) << help.Out;

    const std::string before = ReadStateText();
    RunResult run = Run("vzdump", {"100", "--job-id", c.id});
    // An empty refusal marks a case that must run the backup.
    if (*c.refusal == '\0') {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_NE(run.Out.find("INFO: starting new backup job: vzdump 100 --job-id"), std::string::npos);
    } else {
      EXPECT_EQ(run.Status, 255);
      EXPECT_EQ(run.Out, "");
      EXPECT_TRUE(run.Err.starts_with(c.refusal)) << run.Err;
      // A refused command line fails before any task, so the state text stays the same.
      EXPECT_EQ(ReadStateText(), before);
    }
  }
  // With a two-part release string, even help ends with status 2.
  Env["PVESIM_PVE_MANAGER"] = "8.2";
  EXPECT_EQ(Run("vzdump", {"help"}).Status, 2);
}

}  // namespace
}  // namespace idlewarden::pvesim
