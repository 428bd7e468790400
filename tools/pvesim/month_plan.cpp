#include "tools/pvesim/month_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tools/pvesim/events.hpp"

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

MonthPlan::MonthPlan(uint64_t seed, int64_t firstNight) : rng(seed), firstNight(firstNight) {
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
    list.push_back(std::move(guest));
  }
  return {{"comment", "A month of a simulated cluster; \"truth\" is what really happened."},
          {"nodes", kNodes},
          {"history", kHistory},
          {"guests", list},
          {"storages", {{"backup", Json::array()}, {"offsite", Json::array()}}},
          {"tasks", Json::array()}};
}

std::expected<void, std::string> MonthPlan::Day(Json& doc, int64_t night) {
  const int64_t from = night - kDay + 600;
  const int64_t to = night - 600;
  std::vector<Step> steps;
  for (PlannedGuest& guest : guests) planGuest(guest, from, to, steps);
  planNoise(from, to, steps);
  std::ranges::stable_sort(steps, {}, &Step::At);
  for (const Step& step : steps) {
    if (step.VMID == 0) {
      AddNoise(doc, step.Node, step.What, step.ID, step.At);
      continue;
    }
    if (auto done = ApplyEvent(doc, *EventNamed(step.What), step.VMID, step.At, step.Node); !done) {
      return std::unexpected(fmt::format("at {}: {}", step.At, done.error()));
    }
  }
  return {};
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
    const int64_t count = node == "@local" ? 60 + below(31) : 10;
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
