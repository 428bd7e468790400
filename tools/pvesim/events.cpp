#include "tools/pvesim/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tools/pvesim/task.hpp"

namespace idlewarden::pvesim {

namespace {

enum class Needs { Any, Running, Stopped };

struct Rule {
  Event Kind;
  const char* Name;
  const char* VMTask;         // empty: no task
  const char* ContainerTask;  // empty: no task; nullptr: not for containers
  Needs Before;
  const char* After;  // the status afterwards; "paused" only for a VM
  bool DisksChange;
  int64_t Seconds;  // how long its task runs
};

constexpr std::array kRules = {
    Rule{Event::Start, "start", "qmstart", "vzstart", Needs::Stopped, "running", false, 2},
    Rule{Event::Shutdown, "shutdown", "qmshutdown", "vzshutdown", Needs::Running, "stopped", false, 5},
    Rule{Event::Stop, "stop", "qmstop", "vzstop", Needs::Running, "stopped", false, 1},
    Rule{Event::PowerOff, "poweroff", "", "", Needs::Running, "stopped", false, 0},
    Rule{Event::Reboot, "reboot", "qmreboot", "vzreboot", Needs::Running, "running", false, 10},
    Rule{Event::Reset, "reset", "qmreset", nullptr, Needs::Running, "running", false, 1},
    Rule{Event::Pause, "pause", "qmpause", "vzsuspend", Needs::Running, "paused", false, 1},
    Rule{Event::Resume, "resume", "qmresume", "vzresume", Needs::Running, "running", false, 1},
    Rule{Event::Restore, "restore", "qmrestore", "vzrestore", Needs::Stopped, "stopped", true, 120},
    Rule{Event::Rollback, "rollback", "qmrollback", "vzrollback", Needs::Any, "stopped", true, 5},
    Rule{Event::Migrate, "migrate", "qmigrate", "vzmigrate", Needs::Stopped, "stopped", false, 30},
};

const Rule& ruleOf(Event event) {
  return *std::ranges::find(kRules, event, &Rule::Kind);
}

bool nodeKnown(const Json& doc, const std::string& name) {
  for (const Json& n : doc.value("nodes", Json::array({"@local"}))) {
    if ((n.is_string() ? n.get<std::string>() : n.value("name", "")) == name) return true;
  }
  return false;
}

std::expected<void, std::string> allowed(const Json& doc, const Json& guest, const Rule& rule,
                                         const std::string& target) {
  bool stopped = guest.value("status", "stopped") == "stopped";
  bool container = guest["type"] == "lxc";
  int64_t vmid = guest["vmid"].get<int64_t>();
  if (container && rule.ContainerTask == nullptr) {
    return std::unexpected(fmt::format("{} is not for containers (guest {})", rule.Name, vmid));
  }
  if ((rule.Before == Needs::Running && stopped) || (rule.Before == Needs::Stopped && !stopped)) {
    return std::unexpected(fmt::format("cannot {} guest {}: it is {}", rule.Name, vmid,
                                       guest.value("status", "stopped")));
  }
  if (rule.Kind == Event::Migrate && (target == guest.value("node", "@local") || !nodeKnown(doc, target))) {
    return std::unexpected(fmt::format("cannot migrate guest {} to node '{}'", vmid, target));
  }
  return {};
}

void addTask(Json& doc, const std::string& node, const std::string& type, const std::string& id,
             int64_t at, int64_t seconds) {
  AddTask(doc, {{"node", node},
                {"type", type},
                {"id", id},
                {"starttime", at},
                {"endtime", at + seconds},
                {"status", "OK"},
                {"log", Json::array({"TASK OK"})}});
}

}  // namespace

std::optional<Event> EventNamed(std::string_view name) {
  auto it = std::ranges::find(kRules, name, &Rule::Name);
  if (it == kRules.end()) return std::nullopt;
  return it->Kind;
}

Json* FindGuestIn(Json& doc, int64_t vmid) {
  if (!doc.contains("guests")) return nullptr;
  for (Json& guest : doc["guests"]) {
    if (guest.value("vmid", int64_t{-1}) == vmid) return &guest;
  }
  return nullptr;
}

std::expected<void, std::string> ApplyEvent(Json& doc, Event event, int64_t vmid, int64_t at,
                                            const std::string& target) {
  Json* guest = FindGuestIn(doc, vmid);
  if (guest == nullptr) return std::unexpected(fmt::format("guest {} does not exist", vmid));
  const Rule& rule = ruleOf(event);
  if (auto ok = allowed(doc, *guest, rule, target); !ok) return ok;
  bool container = (*guest)["type"] == "lxc";
  std::string node = guest->value("node", "@local");
  std::string task = container ? rule.ContainerTask : rule.VMTask;
  if (!task.empty()) addTask(doc, node, task, std::to_string(vmid), at, rule.Seconds);
  guest = FindGuestIn(doc, vmid);
  bool wasStopped = guest->value("status", "stopped") == "stopped";
  std::string after = rule.After == std::string_view("paused") && container ? "running" : rule.After;
  if (after == "stopped" && (!wasStopped || rule.DisksChange)) {
    (*guest)["truth"]["last_active"] = at + rule.Seconds;
  }
  (*guest)["status"] = after;
  if (after == "stopped") (*guest)["uptime"] = 0;
  if (wasStopped && after != "stopped") (*guest)["uptime"] = 1;
  if (event == Event::Migrate) (*guest)["node"] = target;
  return {};
}

void AddNoise(Json& doc, const std::string& node, const std::string& type, const std::string& id,
              int64_t at) {
  addTask(doc, node, type, id, at, 3);
}

bool ActiveSince(const Json& guest, int64_t since) {
  if (guest.value("status", "stopped") != "stopped") return true;
  if (!guest.contains("truth") || !guest["truth"].contains("last_active")) return false;
  return guest["truth"]["last_active"].get<int64_t>() >= since;
}

}  // namespace idlewarden::pvesim
