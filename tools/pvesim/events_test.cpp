// Events change the state document as the hypervisor would show them, and
// keep the ground truth beside it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/guest_config.hpp"
#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

// One fixed instant at which every case applies its event. Expected task and file times below are
// offsets from it, such as kAt + 5 for a shutdown.
constexpr int64_t kAt = 1714532400;

// Two nodes and four guests. 100 is a running VM and 101 a running container, neither with a
// "truth". 102 is a stopped VM and 103 a stopped container, each with last_active 1000. The VMIDs
// are listed in order, so vmid - 100 indexes "guests".
Json cluster() {
  return Json::parse(R"({
    "nodes": ["@local", "pve2"],
    "guests": [
      {"vmid": 100, "type": "qemu", "status": "running", "node": "@local"},
      {"vmid": 101, "type": "lxc", "status": "running", "node": "@local"},
      {"vmid": 102, "type": "qemu", "status": "stopped", "node": "@local", "truth": {"last_active": 1000}},
      {"vmid": 103, "type": "lxc", "status": "stopped", "node": "@local", "truth": {"last_active": 1000}}
    ]
  })");
}

// Each case starts from a fresh cluster(). It checks the guest's status, that it stays on @local,
// its last_active, and the single task the event logs.
TEST(EventsTest, EachEventMakesItsTaskStatusAndTruth) {
  struct Case {
    const char* event;
    int64_t vmid;
    const char* task;  // empty: no task
    const char* status;
    int64_t lastActive;  // the guest's "last_active" afterwards; 0: unchanged
  };
  // Start leaves 102's 1000 in place, because a running guest counts as active by its status.
  // Shutdown and stop record when the guest last ran, kAt + 5 and kAt + 1. Poweroff has no task
  // and records kAt itself. Rollback of the running 101 gives it a truth object where it had none.
  std::vector<Case> cases = {
      {"start", 102, "qmstart", "running", 0},
      {"start", 103, "vzstart", "running", 0},
      {"shutdown", 100, "qmshutdown", "stopped", kAt + 5},
      {"shutdown", 101, "vzshutdown", "stopped", kAt + 5},
      {"stop", 100, "qmstop", "stopped", kAt + 1},
      {"stop", 101, "vzstop", "stopped", kAt + 1},
      {"poweroff", 100, "", "stopped", kAt},
      {"poweroff", 101, "", "stopped", kAt},
      {"reboot", 100, "qmreboot", "running", 0},
      {"reboot", 101, "vzreboot", "running", 0},
      {"reset", 100, "qmreset", "running", 0},
      {"pause", 100, "qmpause", "paused", 0},
      {"pause", 101, "vzsuspend", "running", 0},
      {"resume", 100, "qmresume", "running", 0},
      {"resume", 101, "vzresume", "running", 0},
      {"restore", 102, "qmrestore", "stopped", kAt + 120},
      {"restore", 103, "vzrestore", "stopped", kAt + 120},
      {"rollback", 102, "qmrollback", "stopped", kAt + 5},
      {"rollback", 101, "vzrollback", "stopped", kAt + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.event, c.vmid));
    Json doc = cluster();
    ASSERT_TRUE(ApplyEvent(doc, *EventNamed(c.event), c.vmid, kAt));
    const Json& guest = *FindGuestIn(doc, c.vmid);
    EXPECT_EQ(guest["status"], c.status);
    EXPECT_EQ(guest["node"], "@local");
    // -1 stands for a guest with no "truth" object. Running guests that stay running, such as
    // after a reboot, must still have none afterwards.
    int64_t before = cluster()["guests"][c.vmid - 100].contains("truth") ? 1000 : -1;
    int64_t after = guest.contains("truth") ? guest["truth"]["last_active"].get<int64_t>() : -1;
    EXPECT_EQ(after, c.lastActive == 0 ? before : c.lastActive);
    // Poweroff happens inside the guest. The document must not even gain an empty "tasks" key.
    if (*c.task == '\0') {
      EXPECT_FALSE(doc.contains("tasks"));
      continue;
    }
    ASSERT_EQ(doc["tasks"].size(), 1u);
    const Json& task = doc["tasks"][0];
    EXPECT_EQ(task["node"], "@local");
    EXPECT_EQ(task["type"], c.task);
    // The task's id is the VMID as a string, not a number.
    EXPECT_EQ(task["id"], std::to_string(c.vmid));
    EXPECT_EQ(task["starttime"], kAt);
    // Only a lower bound is checked, because each event ends its task a few seconds after kAt, by
    // a different amount.
    EXPECT_GE(task["endtime"].get<int64_t>(), kAt);
    EXPECT_EQ(task["status"], "OK");
    EXPECT_EQ(task["log"], Json::array({"TASK OK"}));
    std::string upid = task["upid"];
    EXPECT_TRUE(upid.starts_with("UPID:@local:")) << upid;
    // The UPID's tail carries the start time as eight uppercase hex digits, the task type, the
    // VMID and the user root@pam.
    EXPECT_TRUE(upid.ends_with(fmt::format(":{:08X}:{}:{}:root@pam:", kAt, c.task, c.vmid))) << upid;
  }
}

// Migrating the stopped 102 puts it on pve2 and logs qmigrate on @local only. Its last_active
// stays at 1000, because a migration changes no data.
TEST(EventsTest, AMigrationIsLoggedOnTheSourceNodeOnly) {
  Json doc = cluster();
  ASSERT_TRUE(ApplyEvent(doc, Event::Migrate, 102, kAt, "pve2"));
  EXPECT_EQ((*FindGuestIn(doc, 102))["node"], "pve2");
  EXPECT_EQ((*FindGuestIn(doc, 102))["truth"]["last_active"], 1000);
  ASSERT_EQ(doc["tasks"].size(), 1u);
  EXPECT_EQ(doc["tasks"][0]["node"], "@local");
  EXPECT_EQ(doc["tasks"][0]["type"], "qmigrate");
}

TEST(EventsTest, EventsTheGuestDoesNotAllowChangeNothing) {
  struct Case {
    Event event;
    int64_t vmid;
    std::string target;
  };
  // Each case is refused. They cover starting a running guest, stopping or powering off a stopped
  // one, resetting a container, restoring or migrating a running VM, and migrating to its own or
  // an unknown node. They also include an unknown VMID, and set lines on a running guest, without
  // a colon or without an option. The rest are mounts, unmounts, a container disk add, a missing
  // or empty snapshot name, an empty storage, and clone targets that run, are the source, don't
  // exist or aren't numbers.
  std::vector<Case> cases = {
      {Event::Start, 100, ""},     {Event::Stop, 102, ""},         {Event::PowerOff, 103, ""},
      {Event::Reset, 101, ""},     {Event::Restore, 100, ""},      {Event::Migrate, 100, "pve2"},
      {Event::Migrate, 102, "@local"}, {Event::Migrate, 102, "pve9"}, {Event::Start, 999, ""},
      {Event::Set, 100, "memory: 1"},  {Event::Set, 102, "memory 1"},  {Event::Set, 102, ": 1"},
      {Event::Mount, 102, ""},         {Event::Mount, 101, ""},         {Event::Unmount, 103, ""},
      {Event::AddDisk, 103, ""},       {Event::DelSnapshot, 102, "s1"}, {Event::Snapshot, 102, ""},
      {Event::Move, 102, ""},          {Event::Recreate, 100, ""},      {Event::Clone, 102, "100"},
      {Event::Clone, 102, "102"},      {Event::Clone, 102, "999"},      {Event::Clone, 102, "x"},
  };
  for (const Case& c : cases) {
    Json doc = cluster();
    auto done = ApplyEvent(doc, c.event, c.vmid, kAt, c.target);
    EXPECT_FALSE(done) << c.vmid;
    // Comparing the whole document with a fresh cluster() shows that nothing was written, not even
    // a "tasks" key.
    EXPECT_EQ(doc, cluster()) << c.vmid;
  }
}

// What an event leaves: its tasks, the files it writes, and the ground truth.
TEST(EventsTest, ConfigurationEventsWriteTheirFilesAndKeepTheTruth) {
  using Kind = FileChange::Kind;
  // `at` is checked only for Write and Move. Remove cases carry 0.
  struct File {
    Kind what;
    std::string path;
    int64_t at;  // Write and Move
  };
  struct Case {
    Event event;
    int64_t vmid;
    std::string argument;
    std::vector<std::pair<std::string, std::string>> tasks;  // type, id
    int64_t guest;       // whose truth is checked
    int64_t lastActive;  // afterwards; 0: unchanged
    std::vector<File> files;
  };
  // File paths are relative to the configuration root: nodes/<node>/qemu-server or
  // lxc/<vmid>.conf, and firewall/<vmid>.fw.
  const std::string vm = "nodes/@local/qemu-server/102.conf";
  const std::string ct = "nodes/@local/lxc/103.conf";
  // Recreate removes the configuration and firewall files, then writes the new configuration at
  // kAt + 35. Cloning 102 onto 103 first logs destroying 103's old container, then qmclone with
  // the source's id. The copy's file goes under qemu-server because the copy is a VM, and 103's
  // truth becomes kAt + 90. Snapshot, move and migrate write or move a file but keep 1000. Start
  // writes no file.
  const std::vector<Case> cases = {
      {Event::Set, 102, "memory: 4096", {}, 102, kAt, {{Kind::Write, vm, kAt}}},
      {Event::Firewall, 103, "", {}, 103, kAt, {{Kind::Write, "firewall/103.fw", kAt}}},
      {Event::Recreate, 102, "", {{"qmdestroy", "102"}, {"qmcreate", "102"}}, 102, kAt + 35,
       {{Kind::Remove, vm, 0}, {Kind::Remove, "firewall/102.fw", 0}, {Kind::Write, vm, kAt + 35}}},
      {Event::Recreate, 103, "", {{"vzdestroy", "103"}, {"vzcreate", "103"}}, 103, kAt + 35,
       {{Kind::Remove, ct, 0}, {Kind::Remove, "firewall/103.fw", 0}, {Kind::Write, ct, kAt + 35}}},
      {Event::Clone, 102, "103", {{"vzdestroy", "103"}, {"qmclone", "102"}}, 103, kAt + 90,
       {{Kind::Remove, ct, 0}, {Kind::Remove, "firewall/103.fw", 0},
        {Kind::Write, "nodes/@local/qemu-server/103.conf", kAt + 90}}},
      {Event::AddDisk, 102, "", {{"qmconfig", "102"}}, 102, kAt + 3, {{Kind::Write, vm, kAt + 3}}},
      {Event::Resize, 103, "", {{"resize", "103"}}, 103, kAt + 2, {{Kind::Write, ct, kAt + 2}}},
      {Event::Snapshot, 102, "s1", {{"qmsnapshot", "102"}}, 102, 0, {{Kind::Write, vm, kAt + 5}}},
      {Event::Snapshot, 103, "s1", {{"vzsnapshot", "103"}}, 103, 0, {{Kind::Write, ct, kAt + 5}}},
      {Event::Move, 102, "ceph", {{"qmmove", "102"}}, 102, 0, {{Kind::Write, vm, kAt + 60}}},
      {Event::Move, 103, "ceph", {{"move_volume", "103"}}, 103, 0, {{Kind::Write, ct, kAt + 60}}},
      {Event::Restore, 102, "", {{"qmrestore", "102"}}, 102, kAt + 120, {{Kind::Write, vm, kAt + 120}}},
      {Event::Migrate, 103, "pve2", {{"vzmigrate", "103"}}, 103, 0, {{Kind::Move, "nodes/pve2/lxc/103.conf", kAt + 30}}},
      {Event::Start, 102, "", {{"qmstart", "102"}}, 102, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("event {} of {} {}", static_cast<int>(c.event), c.vmid, c.argument));
    Json doc = cluster();
    auto changes = ApplyEvent(doc, c.event, c.vmid, kAt, c.argument);
    ASSERT_TRUE(changes) << changes.error();
    const Json& guest = *FindGuestIn(doc, c.guest);
    // For a clone, `guest` is the target, whose truth is checked.
    EXPECT_EQ(guest["truth"]["last_active"], c.lastActive == 0 ? 1000 : c.lastActive);
    std::vector<std::pair<std::string, std::string>> tasks;
    // Events that log nothing leave no "tasks" key, so a missing key reads as an empty list.
    for (const Json& t : doc.value("tasks", Json::array())) tasks.emplace_back(t["type"], t["id"]);
    EXPECT_EQ(tasks, c.tasks);
    ASSERT_EQ(changes->size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      const FileChange& got = (*changes)[i];
      EXPECT_EQ(got.What, c.files[i].what) << i;
      EXPECT_EQ(got.Path, c.files[i].path) << i;
      // A removal has no time or text to compare.
      if (got.What == Kind::Remove) continue;
      EXPECT_EQ(got.At, c.files[i].at) << i;
      bool firewall = got.Path.starts_with("firewall/");
      // The written text must equal what the guest's state renders afterwards, so the files on
      // disk and the document agree.
      EXPECT_EQ(got.Text, firewall ? FirewallOf(guest) : ConfigOf(guest)) << i;
    }
  }
}

// One document carries through every step, so each step sees the previous changes: the new name,
// the rules, and the clone.
TEST(EventsTest, ConfigurationEventsChangeWhatTheyShould) {
  Json doc = cluster();
  const std::string before = ConfigOf(*FindGuestIn(doc, 102));
  ASSERT_TRUE(ApplyEvent(doc, Event::Set, 102, kAt, "name: renamed"));
  EXPECT_EQ((*FindGuestIn(doc, 102))["name"], "renamed");
  EXPECT_EQ(ConfigOption(ConfigOf(*FindGuestIn(doc, 102)), "name"), "renamed");

  // Two firewall events a second apart each add one rule, keeping the earlier rule.
  ASSERT_TRUE(ApplyEvent(doc, Event::Firewall, 102, kAt));
  ASSERT_TRUE(ApplyEvent(doc, Event::Firewall, 102, kAt + 1));
  std::string firewall = FirewallOf(*FindGuestIn(doc, 102));
  EXPECT_TRUE(firewall.starts_with("[OPTIONS]\nenable: 1\n")) << firewall;
  // Each rule's port is 1024 + at % 60000. For kAt, 1714532400 % 60000 is 32400, giving 33424; the
  // next second gives 33425.
  EXPECT_NE(firewall.find(fmt::format("-dport {} ", 1024 + kAt % 60000)), std::string::npos) << firewall;
  EXPECT_NE(firewall.find(fmt::format("-dport {} ", 1024 + (kAt + 1) % 60000)), std::string::npos) << firewall;

  // The re-used VMID has a new configuration, that of the source's clone.
  ASSERT_TRUE(ApplyEvent(doc, Event::Clone, 102, kAt + 2000, "103"));
  // The copy takes the source's type and renamed name with "-clone" appended. Its disk keeps the
  // storage and size but is renamed for VMID 103, and it gets the source's firewall rules.
  const Json& copy = *FindGuestIn(doc, 103);
  EXPECT_EQ(copy["type"], "qemu");
  EXPECT_EQ(copy["name"], "renamed-clone");
  EXPECT_EQ(ConfigOption(ConfigOf(copy), "scsi0"), "local-lvm:vm-103-disk-0,size=32G");
  EXPECT_EQ(FirewallOf(copy), firewall);

  // The recreated 102 gets a different configuration, stamped with a ctime 30 seconds after the
  // event began, and no firewall rules.
  ASSERT_TRUE(ApplyEvent(doc, Event::Recreate, 102, kAt + 3000));
  const std::string fresh = ConfigOf(*FindGuestIn(doc, 102));
  EXPECT_NE(CutConfig(fresh, "qemu"), CutConfig(before, "qemu"));
  EXPECT_EQ(ConfigOption(fresh, "meta"), fmt::format("creation-qemu=9.0.2,ctime={}", kAt + 3030));
  EXPECT_EQ(FirewallOf(*FindGuestIn(doc, 102)), "");
}

// While its file system is mounted on the host a container counts as
// active; the unmount is the last moment its files may have changed.
TEST(EventsTest, AMountedContainerIsActiveUntilItIsUnmounted) {
  Json doc = cluster();
  // Mounting the stopped container 103 writes one file carrying "lock: mounted".
  auto mounted = ApplyEvent(doc, Event::Mount, 103, kAt);
  ASSERT_TRUE(mounted);
  ASSERT_EQ(mounted->size(), 1u);
  EXPECT_EQ(ConfigOption((*mounted)[0].Text, "lock"), "mounted");
  EXPECT_EQ((*FindGuestIn(doc, 103))["lock"], "mounted");
  // The guest is still active an hour later, because it is mounted now, whatever its last_active
  // says.
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 103), kAt + 3600));
  // A set and a second mount are refused while the lock holds.
  EXPECT_FALSE(ApplyEvent(doc, Event::Set, 103, kAt + 10, "cores: 4"));
  EXPECT_FALSE(ApplyEvent(doc, Event::Mount, 103, kAt + 10));

  // Unmounting at kAt + 600 writes the file at that moment without the lock line. That moment
  // becomes last_active.
  auto unmounted = ApplyEvent(doc, Event::Unmount, 103, kAt + 600);
  ASSERT_TRUE(unmounted);
  ASSERT_EQ(unmounted->size(), 1u);
  EXPECT_EQ((*unmounted)[0].At, kAt + 600);
  EXPECT_FALSE(ConfigOption((*unmounted)[0].Text, "lock"));
  EXPECT_FALSE(FindGuestIn(doc, 103)->contains("lock"));
  EXPECT_EQ((*FindGuestIn(doc, 103))["truth"]["last_active"], kAt + 600);
  // Active at kAt + 600 but not one second later, since nothing mounts or runs it now.
  EXPECT_FALSE(ActiveSince(*FindGuestIn(doc, 103), kAt + 601));
  // Neither mount nor unmount logs a task.
  EXPECT_TRUE(doc.value("tasks", Json::array()).empty());
}

// A snapshot, its deletion and a disk move write the file but are no
// activity.
TEST(EventsTest, SnapshotsAndDiskMovesAreNoActivity) {
  Json doc = cluster();
  const std::string before = ConfigOf(*FindGuestIn(doc, 102));
  ASSERT_TRUE(ApplyEvent(doc, Event::Snapshot, 102, kAt, "s1"));
  // A second snapshot with a name the guest already has is refused.
  EXPECT_FALSE(ApplyEvent(doc, Event::Snapshot, 102, kAt + 10, "s1"));
  auto deleted = ApplyEvent(doc, Event::DelSnapshot, 102, kAt + 100, "s1");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  // The deletion's file is written when its task ends, 3 seconds after kAt + 100.
  EXPECT_EQ((*deleted)[0].At, kAt + 103);
  // After the snapshot is deleted, the configuration is back to what it was before it was taken.
  EXPECT_EQ(ConfigOf(*FindGuestIn(doc, 102)), before);
  ASSERT_TRUE(ApplyEvent(doc, Event::Move, 102, kAt + 200, "ceph"));
  // The move changes only the storage of the first disk; its name and size stay.
  EXPECT_EQ(ConfigOption(ConfigOf(*FindGuestIn(doc, 102)), "scsi0"), "ceph:vm-102-disk-0,size=32G");
  // After all three events last_active is still 1000, so the guest is not active from 1001.
  EXPECT_FALSE(ActiveSince(*FindGuestIn(doc, 102), 1001));
}

// The comparison is inclusive: 102, last active at 1000, counts at 1000 but not at 1001.
TEST(EventsTest, ActivityByTheTruthIsAnythingAtOrAfterTheInstant) {
  Json doc = cluster();
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 100), kAt));  // running: now
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 102), 1000));
  EXPECT_FALSE(ActiveSince(*FindGuestIn(doc, 102), 1001));
  // A paused VM is not stopped, so it stays active at any later instant.
  ASSERT_TRUE(ApplyEvent(doc, Event::Pause, 100, kAt));
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 100), kAt + 100));
}

class EventRoleTest : public SimTest {};

// Command lines are "event <name> <vmid>" plus the event's argument words, or "event noise <node>
// <type> <id>". Each applies at the fixture's current time kNow, so all three tasks start then.
TEST_F(EventRoleTest, ScriptsApplyEventsNowAndBadOnesFail) {
  WriteState(cluster());
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "start", "102"}).Status, 0);
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "noise", "@local", "vncproxy", "100"}).Status, 0);
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "migrate", "103", "pve2"}).Status, 0);
  Json tasks = Answer(Run("pvesh", TasksQuery(local, 0)));
  ASSERT_EQ(tasks.size(), 3u);
  for (const Json& task : tasks) EXPECT_EQ(task["starttime"], kNow);
  Json guests = Answer(Run("pvesh", {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}));
  // Entries 2 and 3 are 102 and 103, in the order of cluster().
  EXPECT_EQ(guests[2]["status"], "running");
  EXPECT_EQ(guests[3]["node"], "pve2");

  std::string before = ReadStateText();
  // Each command line is refused: no event name, starting 102 after it is already running, an
  // unknown event name, a migration without a node, a VMID that isn't a number, a set with one
  // word instead of two, and a resize with a word it does not take.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"event"}, {"event", "start", "102"}, {"event", "jump", "100"},
        {"event", "migrate", "100"}, {"event", "stop", "x"}, {"event", "set", "102", "memory"},
        {"event", "resize", "102", "8G"}}) {
    RunResult run = Exec(PVESIM_PATH, args);
    // Status 2 with a message, and the state text must stay byte for byte the same.
    EXPECT_EQ(run.Status, 2) << args.size();
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(ReadStateText(), before);
  }
}

// With PVESIM_ETC the role writes the files under that directory, each
// with its event's moment as its time; a migration moves the file.
TEST_F(EventRoleTest, ScriptsWriteTheGuestFilesAtTheirMoments) {
  WriteState(cluster());
  const std::string etc = dir + "/etc";
  Env["PVESIM_ETC"] = etc;
  const std::string vm = fmt::format("{}/nodes/{}/qemu-server/102.conf", etc, local);
  const std::string ct = fmt::format("{}/nodes/{}/lxc/103.conf", etc, local);
  // On the command line a set's option and value are two words. The written file equals the
  // configuration kept in the state.
  ASSERT_EQ(Exec(PVESIM_PATH, {"event", "set", "102", "memory", "4096"}).Status, 0);
  EXPECT_EQ(ModifiedAt(vm), kNow);
  EXPECT_EQ(ConfigOption(ReadFile(vm), "memory"), "4096");
  EXPECT_EQ(ReadFile(vm), ReadState()["guests"][2]["config"].get<std::string>());

  // PVESIM_NOW moves the instant at which later events apply.
  Env["PVESIM_NOW"] = std::to_string(kNow + 100);
  ASSERT_EQ(Exec(PVESIM_PATH, {"event", "firewall", "103"}).Status, 0);
  EXPECT_EQ(ModifiedAt(etc + "/firewall/103.fw"), kNow + 100);
  ASSERT_EQ(Exec(PVESIM_PATH, {"event", "resize", "103"}).Status, 0);
  // The resize file is written when its task ends, 2 seconds after kNow + 100.
  EXPECT_EQ(ModifiedAt(ct), kNow + 102);
  const std::string text = ReadFile(ct);

  Env["PVESIM_NOW"] = std::to_string(kNow + 200);
  // Migrating at kNow + 200 removes the file on @local. It writes the same text under pve2, timed
  // at kNow + 230.
  ASSERT_EQ(Exec(PVESIM_PATH, {"event", "migrate", "103", "pve2"}).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(ct));
  EXPECT_EQ(ReadFile(etc + "/nodes/pve2/lxc/103.conf"), text);
  EXPECT_EQ(ModifiedAt(etc + "/nodes/pve2/lxc/103.conf"), kNow + 230);

  // Without PVESIM_ETC the state still changes but no file is written, so the file still reads
  // 4096.
  Env.erase("PVESIM_ETC");
  ASSERT_EQ(Exec(PVESIM_PATH, {"event", "set", "102", "memory", "8192"}).Status, 0);
  EXPECT_EQ(ConfigOption(ReadFile(vm), "memory"), "4096");
}

}  // namespace
}  // namespace idlewarden::pvesim
