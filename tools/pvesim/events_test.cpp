// Events change the state document as the hypervisor would show them, and
// keep the ground truth beside it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

constexpr int64_t kAt = 1714532400;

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

TEST(EventsTest, EachEventMakesItsTaskStatusAndTruth) {
  struct Case {
    const char* event;
    int64_t vmid;
    const char* task;  // empty: no task
    const char* status;
    int64_t lastActive;  // the guest's "last_active" afterwards; 0: unchanged
  };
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
    int64_t before = cluster()["guests"][c.vmid - 100].contains("truth") ? 1000 : -1;
    int64_t after = guest.contains("truth") ? guest["truth"]["last_active"].get<int64_t>() : -1;
    EXPECT_EQ(after, c.lastActive == 0 ? before : c.lastActive);
    if (*c.task == '\0') {
      EXPECT_FALSE(doc.contains("tasks"));
      continue;
    }
    ASSERT_EQ(doc["tasks"].size(), 1u);
    const Json& task = doc["tasks"][0];
    EXPECT_EQ(task["node"], "@local");
    EXPECT_EQ(task["type"], c.task);
    EXPECT_EQ(task["id"], std::to_string(c.vmid));
    EXPECT_EQ(task["starttime"], kAt);
    EXPECT_GE(task["endtime"].get<int64_t>(), kAt);
    EXPECT_EQ(task["status"], "OK");
    EXPECT_EQ(task["log"], Json::array({"TASK OK"}));
    std::string upid = task["upid"];
    EXPECT_TRUE(upid.starts_with("UPID:@local:")) << upid;
    EXPECT_TRUE(upid.ends_with(fmt::format(":{:08X}:{}:{}:root@pam:", kAt, c.task, c.vmid))) << upid;
  }
}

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
  std::vector<Case> cases = {
      {Event::Start, 100, ""},     {Event::Stop, 102, ""},         {Event::PowerOff, 103, ""},
      {Event::Reset, 101, ""},     {Event::Restore, 100, ""},      {Event::Migrate, 100, "pve2"},
      {Event::Migrate, 102, "@local"}, {Event::Migrate, 102, "pve9"}, {Event::Start, 999, ""},
  };
  for (const Case& c : cases) {
    Json doc = cluster();
    auto done = ApplyEvent(doc, c.event, c.vmid, kAt, c.target);
    EXPECT_FALSE(done) << c.vmid;
    EXPECT_EQ(doc, cluster()) << c.vmid;
  }
}

TEST(EventsTest, ActivityByTheTruthIsAnythingAtOrAfterTheInstant) {
  Json doc = cluster();
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 100), kAt));  // running: now
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 102), 1000));
  EXPECT_FALSE(ActiveSince(*FindGuestIn(doc, 102), 1001));
  ASSERT_TRUE(ApplyEvent(doc, Event::Pause, 100, kAt));
  EXPECT_TRUE(ActiveSince(*FindGuestIn(doc, 100), kAt + 100));
}

class EventRoleTest : public SimTest {};

TEST_F(EventRoleTest, ScriptsApplyEventsNowAndBadOnesFail) {
  WriteState(cluster());
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "start", "102"}).Status, 0);
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "noise", "@local", "vncproxy", "100"}).Status, 0);
  EXPECT_EQ(Exec(PVESIM_PATH, {"event", "migrate", "103", "pve2"}).Status, 0);
  Json tasks = Answer(Run("pvesh", TasksQuery(local, 0)));
  ASSERT_EQ(tasks.size(), 3u);
  for (const Json& task : tasks) EXPECT_EQ(task["starttime"], kNow);
  Json guests = Answer(Run("pvesh", {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}));
  EXPECT_EQ(guests[2]["status"], "running");
  EXPECT_EQ(guests[3]["node"], "pve2");

  std::string before = ReadStateText();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"event"}, {"event", "start", "102"}, {"event", "jump", "100"},
        {"event", "migrate", "100"}, {"event", "stop", "x"}}) {
    RunResult run = Exec(PVESIM_PATH, args);
    EXPECT_EQ(run.Status, 2) << args.size();
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(ReadStateText(), before);
  }
}

}  // namespace
}  // namespace idlewarden::pvesim
