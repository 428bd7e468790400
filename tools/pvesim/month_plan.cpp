#include "tools/pvesim/month_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "tools/pvesim/events.hpp"
#include "tools/pvesim/guest_config.hpp"
#include "tools/pvesim/task.hpp"
#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
const std::vector<std::string> kNodes = {"@local", "pve2", "pve3"};

struct Group {
  int64_t FirstVMID;
  int VMs;
  int Containers;
  Kind Role;
  const char* Node;
};

// 26 guests on this node, 7 on pve2, 3 on pve3.
constexpr Group kGroups[] = {
    {100, 5, 3, Kind::Server, "@local"}, {110, 3, 3, Kind::Idle, "@local"},
    {120, 6, 4, Kind::Lab, "@local"},    {130, 2, 0, Kind::Mover, "@local"},
    {200, 2, 1, Kind::Server, "pve2"},   {210, 1, 0, Kind::Idle, "pve2"},
    {220, 1, 1, Kind::Lab, "pve2"},      {230, 1, 0, Kind::Mover, "pve2"},
    {300, 2, 1, Kind::Server, "pve3"},
};

// What happens to the idle guests of this node (VMs 110-112, containers
// 113-115) on the day that ends with night `Day` (from 1), `Hour` hours
// after the midnight that begins it (UTC), between 02:10 and 23:59. Each
// kind comes back at least twice; the first ten days hold one of each.
struct Episode {
  int Day;
  double Hour;
  const char* What;
  int64_t VMID;
  const char* Argument;
};

constexpr Episode kEpisodes[] = {
    // The morning after the first night, whose run still backs up the big
    // VM 112: its firewall rules edited during that backup; VM 111, backed
    // up early in that run, started and stopped while the run goes on; then
    // so many console tasks that the node drops the oldest-ended half of
    // its history, 111's tasks with it, while the long runs that began
    // before 111's backup stay listed.
    {2, 2.25, "start", 111, ""},
    {2, 2.4, "stop", 111, ""},
    {2, 2.5, "firewall", 112, ""},
    {2, 2.6, "consoles", 0, "400"},
    {2, 10, "set", 110, "memory: 4096"},
    {3, 11, "firewall", 111, ""},
    {4, 9, "mount", 113, ""},
    {4, 10.5, "unmount", 113, ""},
    {5, 14, "snapshot", 112, "before-upgrade"},
    {6, 14, "delsnapshot", 112, "before-upgrade"},
    {6, 16, "move", 110, "ceph"},
    // Started for the evening; it is powered off from inside during the
    // night, after the tagged jobs backed it up (kNightEpisodes).
    {6, 20, "start", 110, ""},
    {8, 13, "adddisk", 111, ""},
    // The next backup of 111 logs an error and still finishes.
    {8, 13.5, "backup-error", 111, "unable to unmap rbd device /dev/rbd0"},
    {8, 15, "resize", 114, ""},
    {9, 10, "recreate", 115, ""},
    {10, 12, "clone", 110, "112"},
    {11, 9, "set", 113, "cores: 2"},
    {13, 17, "firewall", 110, ""},
    {14, 8, "mount", 114, ""},
    {14, 8.5, "unmount", 114, ""},
    {15, 11, "snapshot", 111, "weekly"},
    {16, 14, "adddisk", 112, ""},
    {16, 15, "move", 113, "ceph"},
    {17, 11, "delsnapshot", 111, "weekly"},
    {19, 16, "resize", 110, ""},
    {20, 10, "recreate", 111, ""},
    {21, 13, "clone", 113, "115"},
    {22, 9, "set", 112, "onboot: 1"},
    {24, 12, "firewall", 114, ""},
    {25, 15, "mount", 115, ""},
    {25, 16, "unmount", 115, ""},
    {26, 10, "snapshot", 113, "pre-update"},
    {27, 18, "delsnapshot", 113, "pre-update"},
    {28, 11, "move", 112, "ceph"},
};

// What happens on night `Night` once the tagged jobs' runs are done (see
// Night).
struct NightEpisode {
  int Night;
  const char* What;
  int64_t VMID;
};

constexpr NightEpisode kNightEpisodes[] = {
    {6, "poweroff", 110},
};

// VM 112's second disk makes its backup take long.
constexpr const char* kBigDisk = "scsi1: local-lvm:vm-112-disk-1,size=1024G";
constexpr int64_t kBigVM = 112;

constexpr const char* kServerFirewall =
    "[OPTIONS]\nenable: 1\n\n[RULES]\n\nIN ACCEPT -p tcp -dport 22 -log nolog\nIN ACCEPT -p tcp -dport 443 -log nolog\n";

// An episode that changes the guest and leaves no task.
bool withoutTask(std::string_view what) {
  return what == "set" || what == "firewall" || what == "mount" || what == "unmount";
}

// The latest end of this node's vzdump runs: the node is busy backing up
// until then.
int64_t busyUntil(const Json& doc) {
  int64_t until = 0;
  for (const Json& t : doc.value("tasks", Json::array())) {
    if (t.value("node", "") == "@local" && t.value("type", "") == "vzdump") until = std::max(until, EndOf(t));
  }
  return until;
}

const char* roleName(Kind role) {
  switch (role) {
    case Kind::Server: return "srv";
    case Kind::Idle: return "idle";
    case Kind::Lab: return "lab";
    case Kind::Mover: return "mover";
  }
  return "";
}

}  // namespace

MonthPlan::MonthPlan(uint64_t seed, int64_t firstNight, ClusterShape shape)
    : rng(seed), firstNight(firstNight), shape(shape) {
  for (const Group& group : kGroups) {
    for (int i = 0; i < group.VMs + group.Containers; ++i) {
      guests.push_back({.VMID = group.FirstVMID + i,
                        .Type = i < group.VMs ? "qemu" : "lxc",
                        .Role = group.Role,
                        .Node = group.Node,
                        .Running = group.Role == Kind::Server});
    }
  }
}

Json MonthPlan::InitialState() const {
  Json list = Json::array();
  for (const PlannedGuest& g : guests) {
    Json guest = {{"vmid", g.VMID},
                  {"name", fmt::format("{}{}", roleName(g.Role), g.VMID)},
                  {"type", g.Type},
                  {"status", g.Running ? "running" : "stopped"},
                  {"uptime", g.Running ? 30 * kDay : 0},
                  {"node", g.Node}};
    if (!g.Running) {
      int64_t quiet = g.Role == Kind::Idle ? 45 * kDay : 5 * kDay;
      guest["truth"] = {{"last_active", firstNight - kDay - quiet}};
    }
    if (g.Role == Kind::Server) guest["firewall"] = kServerFirewall;
    if (g.VMID == kBigVM) {
      const std::string name = guest["name"].get<std::string>();
      guest["config"] = DefaultConfig(g.VMID, g.Type, name) + kBigDisk + "\n";
    }
    list.push_back(std::move(guest));
  }
  return {{"comment", "A month of a simulated cluster; \"truth\" is what really happened."},
          {"nodes", kNodes},
          {"history", shape.History},
          {"guests", list},
          {"storages", {{"backup", Json::array()}, {"offsite", Json::array()}, {"archive", Json::array()}}},
          {"tasks", Json::array()}};
}

std::expected<FileChanges, std::string> MonthPlan::Day(Json& doc, int64_t night) {
  // Nothing but the episodes happens to the guests before the last night's
  // runs are done: the lab guests change their state only after them.
  const int64_t from = std::max(night - kDay + 600, busyUntil(doc) + 60);
  const int64_t to = night - 600;
  std::vector<Step> steps;
  for (PlannedGuest& guest : guests) planGuest(guest, from, to, steps);
  planNoise(from, to, steps);
  planEpisodes(night, steps);
  std::ranges::stable_sort(steps, {}, &Step::At);
  FileChanges changes;
  for (const Step& step : steps) {
    if (step.VMID == 0) {
      AddNoise(doc, step.Argument, step.What, step.ID, step.At);
      continue;
    }
    if (step.What == "backup-error") {
      (*FindGuestIn(doc, step.VMID))["backup_error"] = step.Argument;
      continue;
    }
    auto done = ApplyEvent(doc, *EventNamed(step.What), step.VMID, step.At, step.Argument);
    if (!done) return std::unexpected(fmt::format("at {}: {}", step.At, done.error()));
    changes.insert(changes.end(), done->begin(), done->end());
  }
  return changes;
}

std::expected<FileChanges, std::string> MonthPlan::Night(Json& doc, int64_t night) {
  const int64_t index = (night - firstNight) / kDay + 1;
  // A second before the runs so far end: a run that waited for them begins
  // its blocks only then, and sees what happened.
  const int64_t at = busyUntil(doc) - 1;
  FileChanges changes;
  for (const NightEpisode& e : kNightEpisodes) {
    if (e.Night != index) continue;
    auto done = ApplyEvent(doc, *EventNamed(e.What), e.VMID, at);
    if (!done) return std::unexpected(fmt::format("at {}: {}", at, done.error()));
    changes.insert(changes.end(), done->begin(), done->end());
  }
  return changes;
}

void MonthPlan::planEpisodes(int64_t night, std::vector<Step>& steps) const {
  const int64_t day = (night - firstNight) / kDay + 1;
  const int64_t midnight = night - kDay - 2 * kHour;  // the night's run is at 02:00
  for (const Episode& e : kEpisodes) {
    if (e.Day != day || (!shape.EditsWithoutTask && withoutTask(e.What))) continue;
    const int64_t at = midnight + static_cast<int64_t>(e.Hour * kHour);
    if (std::string_view(e.What) == "consoles") {
      // A script opening consoles on a server, one every three seconds.
      const int64_t count = ParseInt(e.Argument).value_or(0);
      for (int64_t i = 0; i < count; ++i) steps.push_back({at + 3 * i, 0, "vncproxy", "@local", "100"});
      continue;
    }
    steps.push_back({at, e.VMID, e.What, e.Argument, ""});
  }
}

void MonthPlan::planGuest(PlannedGuest& guest, int64_t from, int64_t to, std::vector<Step>& steps) {
  if (guest.Role == Kind::Server) {
    if (chance(4)) steps.push_back({from + below(to - from), guest.VMID, "reboot", "", ""});
    return;
  }
  if (guest.Role == Kind::Idle) return;
  int64_t cursor = from;
  if (guest.Running) {
    if (guest.StopAt >= to) return;
    int64_t at = std::max(guest.StopAt, from);
    steps.push_back({at, guest.VMID, chance(50) ? "poweroff" : chance(50) ? "shutdown" : "stop", "", ""});
    guest.Running = false;
    cursor = at + 60;
  }
  const int64_t span = to - cursor;
  if (span < 2 * kHour) return;
  const int64_t startAt = chance(guest.Role == Kind::Lab ? 12 : 10) ? cursor + span / 2 + below(span / 2 - 60) : to;
  // While stopped: a restore or rollback changes its disks, a mover moves.
  int64_t at = cursor + below((startAt - cursor) / 2);
  if (chance(3)) {
    steps.push_back({at, guest.VMID, "restore", "", ""});
    at += 600;
  } else if (chance(3)) {
    steps.push_back({at, guest.VMID, "rollback", "", ""});
    at += 600;
  }
  if (guest.Role == Kind::Mover && chance(20)) {
    std::string target = guest.Node;
    while (target == guest.Node) target = kNodes[below(static_cast<int64_t>(kNodes.size()))];
    steps.push_back({at, guest.VMID, "migrate", target, ""});
    guest.Node = target;
  }
  if (startAt < to) planRun(guest, startAt, to, steps);
}

// A run from `at`: maybe a reboot, reset or pause within it, and its end
// when that falls on this day.
void MonthPlan::planRun(PlannedGuest& guest, int64_t at, int64_t to, std::vector<Step>& steps) {
  steps.push_back({at, guest.VMID, "start", "", ""});
  guest.Running = true;
  guest.StopAt = at + kHour + below(30 * kHour);
  const int64_t end = std::min(guest.StopAt, to);
  const int64_t window = end - at - 1400;
  if (window > 0) {
    const int64_t x = at + 60 + below(window);
    if (chance(30)) {
      steps.push_back({x, guest.VMID, "reboot", "", ""});
    } else if (guest.Type == "qemu" && chance(20)) {
      steps.push_back({x, guest.VMID, "reset", "", ""});
    } else if (chance(20)) {
      steps.push_back({x, guest.VMID, "pause", "", ""});
      steps.push_back({x + 600, guest.VMID, "resume", "", ""});
    }
  }
  if (guest.StopAt < to) {
    steps.push_back({guest.StopAt, guest.VMID, chance(50) ? "poweroff" : "shutdown", "", ""});
    guest.Running = false;
  }
}

// Consoles and updates: tasks that are no guest activity.
void MonthPlan::planNoise(int64_t from, int64_t to, std::vector<Step>& steps) {
  for (const std::string& node : kNodes) {
    std::vector<int64_t> servers;
    for (const PlannedGuest& g : guests) {
      if (g.Role == Kind::Server && g.Node == node) servers.push_back(g.VMID);
    }
    const int64_t count = node == "@local" ? shape.LocalTasks + below(shape.LocalSpread) : 10;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t kind = below(10);
      std::string type = kind < 6 ? "vncproxy" : kind < 9 ? "spiceproxy" : "aptupdate";
      std::string id = kind < 9 ? std::to_string(servers[below(static_cast<int64_t>(servers.size()))]) : "";
      steps.push_back({from + below(to - from), 0, type, node, id});
    }
  }
}

int64_t MonthPlan::below(int64_t n) { return n <= 1 ? 0 : static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

bool MonthPlan::chance(int percent) { return below(100) < percent; }

}  // namespace idlewarden::pvesim
