/*
 * Simulates guest events on the JSON state document. A rule table gives each event its name, its
 * task for a VM or a container, and the guest kind and status it needs. It also sets the lock
 * required, the status afterwards, whether it counts as activity, and its duration. ApplyEvent
 * finds the guest and checks the rule. It computes the configuration and firewall edit before
 * changing anything, logs the task, and updates status, uptime and last activity. It returns the
 * file changes for the caller to write. Recreate and clone take separate paths, and ActiveSince
 * reads the resulting state back.
 */
#include "tools/pvesim/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tools/pvesim/guest_config.hpp"
#include "tools/pvesim/task.hpp"
#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

// allowed treats any status other than "stopped" as running, so a paused guest meets Running and
// can be resumed.
enum class Needs { Any, Running, Stopped };
enum class For { Both, VMs, Containers };

struct Rule {
  Event Kind;
  const char* Name;
  const char* VMTask;         // empty: no task
  const char* ContainerTask;  // empty: no task
  For Guests;
  Needs Before;
  const char* Lock;   // nullptr: not looked at; "": none allowed; else the lock it needs
  const char* After;  // the status afterwards, nullptr: unchanged; "paused" only for a VM
  bool Changes;       // its disks, configuration or firewall change: activity when it ends
  int64_t Seconds;    // how long its task runs
  // For example, set takes 2 words (option and value), migrate 1 (target node), and start none.
  int Words;          // command-line words after the VMID
};

// Each Event handed to ruleOf needs a row here, because ruleOf dereferences the search result
// without comparing it to end.
constexpr std::array kRules = {
    Rule{Event::Start, "start", "qmstart", "vzstart", For::Both, Needs::Stopped, nullptr, "running", false, 2, 0},
    Rule{Event::Shutdown, "shutdown", "qmshutdown", "vzshutdown", For::Both, Needs::Running, nullptr, "stopped", false, 5, 0},
    Rule{Event::Stop, "stop", "qmstop", "vzstop", For::Both, Needs::Running, nullptr, "stopped", false, 1, 0},
    Rule{Event::PowerOff, "poweroff", "", "", For::Both, Needs::Running, nullptr, "stopped", false, 0, 0},
    Rule{Event::Reboot, "reboot", "qmreboot", "vzreboot", For::Both, Needs::Running, nullptr, "running", false, 10, 0},
    Rule{Event::Reset, "reset", "qmreset", "", For::VMs, Needs::Running, nullptr, "running", false, 1, 0},
    Rule{Event::Pause, "pause", "qmpause", "vzsuspend", For::Both, Needs::Running, nullptr, "paused", false, 1, 0},
    Rule{Event::Resume, "resume", "qmresume", "vzresume", For::Both, Needs::Running, nullptr, "running", false, 1, 0},
    Rule{Event::Restore, "restore", "qmrestore", "vzrestore", For::Both, Needs::Stopped, nullptr, "stopped", true, 120, 0},
    Rule{Event::Rollback, "rollback", "qmrollback", "vzrollback", For::Both, Needs::Any, nullptr, "stopped", true, 5, 0},
    Rule{Event::Migrate, "migrate", "qmigrate", "vzmigrate", For::Both, Needs::Stopped, nullptr, "stopped", false, 30, 1},
    Rule{Event::Set, "set", "", "", For::Both, Needs::Stopped, "", nullptr, true, 0, 2},
    Rule{Event::Firewall, "firewall", "", "", For::Both, Needs::Any, "", nullptr, true, 0, 0},
    Rule{Event::Mount, "mount", "", "", For::Containers, Needs::Stopped, "", nullptr, false, 0, 0},
    Rule{Event::Unmount, "unmount", "", "", For::Containers, Needs::Stopped, "mounted", nullptr, true, 0, 0},
    Rule{Event::Recreate, "recreate", "qmdestroy", "vzdestroy", For::Both, Needs::Stopped, "", nullptr, true, 35, 0},
    Rule{Event::Clone, "clone", "qmclone", "vzclone", For::Both, Needs::Any, "", nullptr, true, 90, 1},
    Rule{Event::AddDisk, "adddisk", "qmconfig", "", For::VMs, Needs::Stopped, "", nullptr, true, 3, 0},
    Rule{Event::Resize, "resize", "resize", "resize", For::Both, Needs::Any, "", nullptr, true, 2, 0},
    Rule{Event::Snapshot, "snapshot", "qmsnapshot", "vzsnapshot", For::Both, Needs::Any, "", nullptr, false, 5, 1},
    Rule{Event::DelSnapshot, "delsnapshot", "qmdelsnapshot", "vzdelsnapshot", For::Both, Needs::Any, "", nullptr, false, 3, 1},
    Rule{Event::Move, "move", "qmmove", "move_volume", For::Both, Needs::Any, "", nullptr, false, 60, 1},
};

// When the new guest of a re-used VMID comes into being, after the old one
// was destroyed at the event's moment.
constexpr int64_t kCreatedAfter = 30;

using Done = std::expected<void, std::string>;

const Rule& ruleOf(Event event) { return *std::ranges::find(kRules, event, &Rule::Kind); }

// Without a "nodes" list only "@local" is known. Entries are either bare names or objects with a
// "name".
bool nodeKnown(const Json& doc, const std::string& name) {
  for (const Json& n : doc.value("nodes", Json::array({"@local"}))) {
    if ((n.is_string() ? n.get<std::string>() : n.value("name", "")) == name) return true;
  }
  return false;
}

bool isContainer(const Json& guest) { return guest["type"] == "lxc"; }
std::string nodeOf(const Json& guest) { return guest.value("node", "@local"); }
std::string configPathOf(const Json& guest) {
  return ConfigPath(nodeOf(guest), guest["type"].get<std::string>(), guest["vmid"].get<int64_t>());
}

// Checks guest kind, then status, then lock, and reports only the first that fails. A Lock of ""
// demands no lock, so set on a mounted container fails with "it is locked (mounted)". Unmount
// demands exactly "mounted".
Done allowed(const Json& guest, const Rule& rule) {
  bool stopped = guest.value("status", "stopped") == "stopped";
  bool container = isContainer(guest);
  int64_t vmid = guest["vmid"].get<int64_t>();
  if ((container && rule.Guests == For::VMs) || (!container && rule.Guests == For::Containers)) {
    return std::unexpected(
        fmt::format("{} is not for {} (guest {})", rule.Name, container ? "containers" : "VMs", vmid));
  }
  if ((rule.Before == Needs::Running && stopped) || (rule.Before == Needs::Stopped && !stopped)) {
    return std::unexpected(
        fmt::format("cannot {} guest {}: it is {}", rule.Name, vmid, guest.value("status", "stopped")));
  }
  std::string lock = guest.value("lock", "");
  if (rule.Lock != nullptr && lock != rule.Lock) {
    return std::unexpected(lock.empty()
                               ? fmt::format("cannot {} guest {}: it is not locked ({})", rule.Name, vmid, rule.Lock)
                               : fmt::format("cannot {} guest {}: it is locked ({})", rule.Name, vmid, lock));
  }
  return {};
}

void addTask(Json& doc, const std::string& node, const std::string& type, const std::string& id,
             int64_t at, int64_t seconds) {
  // Every simulated task ends OK, `seconds` after it starts.
  AddTask(doc, {{"node", node},
                {"type", type},
                {"id", id},
                {"starttime", at},
                {"endtime", at + seconds},
                {"status", "OK"},
                {"log", Json::array({"TASK OK"})}});
}

std::string taskOf(const Rule& rule, const Json& guest) {
  return isContainer(guest) ? rule.ContainerTask : rule.VMTask;
}

// "<option>: <value>" of a set, taken apart.
std::expected<std::pair<std::string, std::string>, std::string> optionLine(const std::string& line) {
  // Splits at the first ": " and rejects a key that is empty or holds a blank, "[" or "#", and any
  // newline. "memory: 2048" gives ("memory", "2048"), while "net0 x: y" fails.
  size_t colon = line.find(": ");
  if (colon == 0 || colon == std::string::npos || line.find('\n') != std::string::npos ||
      line.substr(0, colon).find_first_of(" [#") != std::string::npos) {
    return std::unexpected(fmt::format("not a configuration line: '{}'", line));
  }
  return std::pair{line.substr(0, colon), line.substr(colon + 2)};
}

// The guest's configuration and firewall after an event that edits them in
// place; computed before anything changes, so that a failure changes nothing.
struct Edit {
  std::string Config;
  std::string Firewall;
};

// Only events that rewrite text change Config or Firewall here; the rest return the current text.
// ApplyEvent compares against that text to decide which files to write.
std::expected<Edit, std::string> edited(const Json& guest, const Rule& rule, const std::string& argument, int64_t at) {
  const std::string type = guest["type"].get<std::string>();
  const int64_t vmid = guest["vmid"].get<int64_t>();
  Edit edit{ConfigOf(guest), FirewallOf(guest)};
  switch (rule.Kind) {
    case Event::Restore: edit.Config = RestoredConfig(edit.Config, type); break;
    case Event::Set: {
      auto option = optionLine(argument);
      if (!option) return std::unexpected(option.error());
      edit.Config = SetConfigOption(edit.Config, option->first, option->second);
      break;
    }
    case Event::Firewall:
      edit.Firewall =
          AddFirewallRule(edit.Firewall, fmt::format("IN ACCEPT -p tcp -dport {} -log nolog", 1024 + at % 60000));
      break;
    case Event::Mount: edit.Config = SetConfigOption(edit.Config, "lock", "mounted"); break;
    case Event::Unmount: edit.Config = RemoveConfigOption(edit.Config, "lock"); break;
    case Event::AddDisk: edit.Config = AddDisk(edit.Config, type, vmid); break;
    case Event::Resize: edit.Config = ResizeDisk(edit.Config, type); break;
    case Event::Snapshot:
    case Event::DelSnapshot: {
      auto text = rule.Kind == Event::Snapshot ? AddSnapshot(edit.Config, argument, at)
                                               : DeleteSnapshot(edit.Config, argument);
      // An empty snapshot name fails, and so does a helper that returns no text.
      if (argument.empty() || !text) {
        return std::unexpected(fmt::format("cannot {} '{}' of guest {}", rule.Name, argument, vmid));
      }
      edit.Config = *text;
      break;
    }
    case Event::Move:
      if (argument.empty()) return std::unexpected(fmt::format("cannot move a disk of guest {} to no storage", vmid));
      edit.Config = MoveDisk(edit.Config, type, argument);
      break;
    default: break;
  }
  return edit;
}

// What an edit shows of a set of the guest's name.
void keepName(Json& guest) {
  // A set of name (VM) or hostname (container) is mirrored into the guest's "name" field. If the
  // option is absent, the old name stays.
  std::optional<std::string> name =
      ConfigOption(guest["config"].get<std::string>(), isContainer(guest) ? "hostname" : "name");
  if (name) guest["name"] = *name;
}

std::expected<FileChanges, std::string> recreate(Json& doc, Json& guest, const Rule& rule, int64_t at);
std::expected<FileChanges, std::string> clone(Json& doc, Json& source, const Rule& rule, const std::string& target,
                                              int64_t at);

}  // namespace

std::optional<Event> EventNamed(std::string_view name) {
  auto it = std::ranges::find(kRules, name, &Rule::Name);
  if (it == kRules.end()) return std::nullopt;
  return it->Kind;
}

int ArgumentWords(Event event) { return ruleOf(event).Words; }

// Returns the first guest whose vmid matches. Entries without a vmid are read as -1 and never
// match a real VMID.
Json* FindGuestIn(Json& doc, int64_t vmid) {
  if (!doc.contains("guests")) return nullptr;
  for (Json& guest : doc["guests"]) {
    if (guest.value("vmid", int64_t{-1}) == vmid) return &guest;
  }
  return nullptr;
}

std::expected<FileChanges, std::string> ApplyEvent(Json& doc, Event event, int64_t vmid, int64_t at,
                                                   const std::string& argument) {
  Json* guest = FindGuestIn(doc, vmid);
  if (guest == nullptr) return std::unexpected(fmt::format("guest {} does not exist", vmid));
  const Rule& rule = ruleOf(event);
  // Status, kind and lock are checked before the migrate target and before recreate or clone
  // branch off.
  if (auto ok = allowed(*guest, rule); !ok) return std::unexpected(ok.error());
  // Migrating to the guest's own node, or to a node not in the document, is refused.
  if (event == Event::Migrate && (argument == nodeOf(*guest) || !nodeKnown(doc, argument))) {
    return std::unexpected(fmt::format("cannot migrate guest {} to node '{}'", vmid, argument));
  }
  if (event == Event::Recreate) return recreate(doc, *guest, rule, at);
  if (event == Event::Clone) return clone(doc, *guest, rule, argument, at);
  // The edit is computed before any task or field changes, so a failing set, snapshot or move
  // leaves the document as it was.
  auto edit = edited(*guest, rule, argument, at);
  if (!edit) return std::unexpected(edit.error());

  const bool container = isContainer(*guest);
  const std::string node = nodeOf(*guest);
  const std::string oldPath = configPathOf(*guest);
  const int64_t end = at + rule.Seconds;
  // Events with no task name for this guest kind log nothing: poweroff, set, firewall, mount and
  // unmount.
  if (std::string task = taskOf(rule, *guest); !task.empty()) {
    addTask(doc, node, task, std::to_string(vmid), at, rule.Seconds);
  }
  // The guest is found again after the task is added, so nothing below uses a pointer taken before
  // the document changed.
  guest = FindGuestIn(doc, vmid);
  const bool wasStopped = guest->value("status", "stopped") == "stopped";
  std::string after = rule.After == nullptr ? guest->value("status", "stopped") : rule.After;
  // "paused" is a VM status only, so pausing a container leaves it "running".
  if (after == "paused" && container) after = "running";
  // Last activity moves to the task's end when the rule changes disks or configuration, or when a
  // running guest stops. A shutdown at 1000 sets last_active to 1005. A start sets nothing, since
  // a running guest already counts as active.
  if (rule.Changes || (after == "stopped" && !wasStopped)) (*guest)["truth"]["last_active"] = end;
  (*guest)["status"] = after;
  // Stopping zeroes uptime and starting from stopped sets it to 1. A guest that stays running, as
  // in a reboot, keeps its uptime.
  if (after == "stopped") (*guest)["uptime"] = 0;
  if (wasStopped && after != "stopped") (*guest)["uptime"] = 1;
  if (event == Event::Migrate) (*guest)["node"] = argument;
  // The lock field is kept in step with the "lock" line that mount and unmount wrote into the
  // configuration.
  if (event == Event::Mount) (*guest)["lock"] = "mounted";
  if (event == Event::Unmount) guest->erase("lock");

  FileChanges changes;
  if (event == Event::Migrate) {
    // oldPath was taken before the node changed, so the move runs from the old node's path to the
    // new one.
    changes.push_back(MoveOf(oldPath, configPathOf(*guest), edit->Config, end));
  }
  // Rollback and restore write the configuration file even when its text is unchanged.
  if (edit->Config != ConfigOf(*guest) || event == Event::Rollback || event == Event::Restore) {
    (*guest)["config"] = edit->Config;
    keepName(*guest);
    changes.push_back(WriteOf(oldPath, edit->Config, end));
  }
  // The firewall file is written only when its text changed.
  if (edit->Firewall != FirewallOf(*guest)) {
    (*guest)["firewall"] = edit->Firewall;
    changes.push_back(WriteOf(FirewallPath(vmid), edit->Firewall, end));
  }
  return changes;
}

void AddNoise(Json& doc, const std::string& node, const std::string& type, const std::string& id,
              int64_t at) {
  // Noise is a 3-second task on any node and type, tied to no guest in the state.
  addTask(doc, node, type, id, at, 3);
}

// A running, paused or mounted guest is active whatever the time. Otherwise last_active must be at
// least since: with last_active 1005, since 1005 is active and 1006 is not. A guest never marked
// is inactive.
bool ActiveSince(const Json& guest, int64_t since) {
  if (guest.value("status", "stopped") != "stopped" || guest.value("lock", "") == "mounted") return true;
  if (!guest.contains("truth") || !guest["truth"].contains("last_active")) return false;
  return guest["truth"]["last_active"].get<int64_t>() >= since;
}

namespace {

// The old guest is destroyed at `at` (its files go), a new one with the same
// VMID, type and name is created: more memory than the old, and for a VM the
// creation stamp that the hypervisor writes.
std::expected<FileChanges, std::string> recreate(Json& doc, Json& guest, const Rule& rule, int64_t at) {
  const int64_t vmid = guest["vmid"].get<int64_t>();
  const std::string type = guest["type"].get<std::string>();
  const std::string node = nodeOf(guest);
  const std::string old = ConfigOf(guest);
  const int64_t created = at + kCreatedAfter;
  const int64_t end = at + rule.Seconds;
  std::string config = DefaultConfig(vmid, type, guest.value("name", ""));
  // A missing or unparsable memory line counts as 512, so the new guest gets 1024.
  int64_t memory = ParseInt(ConfigOption(old, "memory").value_or("")).value_or(512);
  config = SetConfigOption(config, "memory", std::to_string(2 * memory));
  if (type == "qemu") config = SetConfigOption(config, "meta", fmt::format("creation-qemu=9.0.2,ctime={}", created));
  const bool container = type == "lxc";
  const std::string path = configPathOf(guest);

  // With at = 1000: destroy runs 1000 to 1002, and create runs from 1030 to end = 1035.
  addTask(doc, node, container ? "vzdestroy" : "qmdestroy", std::to_string(vmid), at, 2);
  addTask(doc, node, container ? "vzcreate" : "qmcreate", std::to_string(vmid), created, end - created);
  // The same entry is reused, so VMID, type, name, node and status stay. Status stays "stopped"
  // because recreate needs a stopped guest.
  Json& fresh = *FindGuestIn(doc, vmid);
  fresh["config"] = config;
  fresh.erase("firewall");
  fresh["uptime"] = 0;
  fresh["truth"]["last_active"] = end;
  // The old config and firewall are removed, and the new config is listed after the removal of its
  // own path.
  return FileChanges{RemovalOf(path), RemovalOf(FirewallPath(vmid)), WriteOf(path, config, end)};
}

// The guest that had the target VMID is destroyed at `at`; the clone of the
// source takes its VMID on the source's node.
std::expected<FileChanges, std::string> clone(Json& doc, Json& source, const Rule& rule, const std::string& target,
                                              int64_t at) {
  const int64_t sourceID = source["vmid"].get<int64_t>();
  std::optional<int64_t> targetID = ParseInt(target);
  Json* old = targetID ? FindGuestIn(doc, *targetID) : nullptr;
  // The target must be an existing guest other than the source, whose VMID the clone takes over.
  if (old == nullptr || *targetID == sourceID) {
    return std::unexpected(
        fmt::format("cannot clone guest {} into '{}': no other guest has that VMID to re-use", sourceID, target));
  }
  // Any lock on the guest being replaced refuses the clone, not only "mounted".
  if (old->value("status", "stopped") != "stopped" || old->contains("lock")) {
    return std::unexpected(fmt::format("cannot destroy guest {} for a clone: it is {}", *targetID,
                                       old->contains("lock") ? "locked" : "running"));
  }
  const std::string type = source["type"].get<std::string>();
  const std::string node = nodeOf(source);
  // A source named "web" gives "web-clone"; an unnamed source gives "-clone".
  const std::string name = source.value("name", "") + "-clone";
  const std::string config = CloneConfig(ConfigOf(source), type, sourceID, *targetID, name);
  const std::string firewall = FirewallOf(source);
  const std::string oldNode = nodeOf(*old);
  const std::string oldPath = configPathOf(*old);
  const bool oldContainer = isContainer(*old);
  const int64_t end = at + rule.Seconds;

  addTask(doc, oldNode, oldContainer ? "vzdestroy" : "qmdestroy", std::to_string(*targetID), at, 2);
  // The clone task is logged under the source VMID on the source's node. With at = 1000 it runs
  // 1030 to 1090, after a destroy from 1000 to 1002.
  addTask(doc, node, type == "lxc" ? rule.ContainerTask : rule.VMTask, std::to_string(sourceID), at + kCreatedAfter,
          end - at - kCreatedAfter);
  // The target's entry is overwritten in place and takes the source's type and node. It keeps its
  // stopped status and has no lock, as checked above.
  Json& copy = *FindGuestIn(doc, *targetID);
  copy["name"] = name;
  copy["type"] = type;
  copy["node"] = node;
  copy["uptime"] = 0;
  copy["config"] = config;
  copy["truth"]["last_active"] = end;
  FileChanges changes = {RemovalOf(oldPath), RemovalOf(FirewallPath(*targetID)),
                         WriteOf(configPathOf(copy), config, end)};
  // The old firewall file is removed either way. A new one is written only when the source has
  // firewall text.
  if (firewall.empty()) {
    copy.erase("firewall");
  } else {
    copy["firewall"] = firewall;
    changes.push_back(WriteOf(FirewallPath(*targetID), firewall, end));
  }
  return changes;
}

}  // namespace

}  // namespace idlewarden::pvesim
