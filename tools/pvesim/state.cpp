/*
 * Loads the simulator's state file and resolves it into State: "@local" becomes this machine's
 * node, ages become absolute times taken from env.Now, "{time}" in volume IDs is filled in, and
 * finished tasks are cut to each node's history. LoadState reads the file through LoadDocument,
 * then resolve reads nodes, history, guests, storages, tasks and fail prefixes in that order. The
 * first invalid entry stops loading with a message, and any JSON type error thrown along the way
 * is caught in LoadState. The raw document stays in State so writers can change it and store it
 * again with SaveDocument's write-then-rename.
 */
#include "tools/pvesim/state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/task.hpp"
#include "tools/pvesim/volid.hpp"

namespace idlewarden::pvesim {

namespace {

using Result = std::expected<Json, std::string>;

std::string resolveNode(const std::string& name, const Environment& env) {
  // Only the exact name "@local" is replaced; other names pass through unchanged.
  return name == kLocalNode ? env.LocalNode : name;
}

// "@local" inside a fail prefix, as in "/nodes/@local/tasks".
std::string resolvePrefix(std::string prefix, const Environment& env) {
  const std::string local = kLocalNode;
  // The search resumes after the inserted name, so a local node name that itself contains "@local"
  // cannot loop. For example, "/nodes/@local/tasks" on node pve1 becomes "/nodes/pve1/tasks".
  for (size_t at = prefix.find(local); at != std::string::npos;
       at = prefix.find(local, at + env.LocalNode.size())) {
    prefix.replace(at, local.size(), env.LocalNode);
  }
  return prefix;
}

void copyMember(const Json& from, const char* key, Json& to) {
  // An absent key leaves `to` untouched, while a key present with null is copied as null.
  if (from.contains(key)) to[key] = from[key];
}

std::expected<Guest, std::string> readGuest(const Json& g, const Environment& env) {
  // at() throws when "vmid" or "type" is missing, and value() throws when a member has the wrong
  // JSON type. LoadState turns both into an "invalid state" message.
  Guest guest{
      .VMID = g.at("vmid").get<int64_t>(),
      .Name = g.value("name", std::string()),
      .Type = g.at("type").get<std::string>(),
      .Status = g.value("status", std::string("stopped")),
      .Uptime = g.value("uptime", int64_t{0}),
      .Node = resolveNode(g.value("node", std::string(kLocalNode)), env),
      .Listed = Json::object(),
      .Template = g.value("template", 0),
      .Config = ConfigOf(g),
      .Firewall = FirewallOf(g),
      .BackupError = g.value("backup_error", std::string()),
  };
  // Only these three members go into Listed, which ClusterGuests merges into the guest's listing.
  for (const char* key : {"pool", "lock", "tags"}) copyMember(g, key, guest.Listed);
  // The type is checked after the guest is built so the message can name its VMID.
  if (guest.Type != "qemu" && guest.Type != "lxc") {
    return std::unexpected(
        fmt::format("guest {}: type must be \"qemu\" or \"lxc\", not \"{}\"", guest.VMID, guest.Type));
  }
  return guest;
}

// The absolute time when given as a number, else now minus the age, else none.
std::optional<int64_t> timeOf(const Json& entry, const char* absolute, int64_t now) {
  // A "ctime" of null falls through to "age". For example, now 1000 and age 100 give 900.
  if (entry.contains(absolute) && !entry[absolute].is_null()) return entry[absolute].get<int64_t>();
  if (entry.contains("age")) return now - entry["age"].get<int64_t>();
  return std::nullopt;
}

Result readBackup(const Json& b, const Environment& env) {
  std::string volid = b.at("volid").get<std::string>();
  std::optional<int64_t> time = timeOf(b, "ctime", env.Now);
  // A "{time}" placeholder needs some time. Without one and without a placeholder, the backup is
  // simply listed without "ctime".
  if (volid.find(kTimePlaceholder) != std::string::npos) {
    if (!time) return std::unexpected(fmt::format("backup {}: {{time}} needs \"ctime\" or \"age\"", volid));
    volid = FillTimePlaceholder(volid, *time);
  }
  // "ctime": null hides the time from the listing, while "age" still fills "{time}" in the volume
  // ID.
  bool ctimeHidden = b.contains("ctime") && b["ctime"].is_null();
  Json out;
  out["volid"] = volid;
  copyMember(b, "vmid", out);
  if (time && !ctimeHidden) out["ctime"] = *time;
  copyMember(b, "size", out);
  copyMember(b, "format", out);
  out["content"] = "backup";
  copyMember(b, "notes", out);
  // The text is wrapped as {"state": text}; a non-string value throws.
  if (b.contains("verification")) out["verification"] = {{"state", b["verification"].get<std::string>()}};
  return out;
}

// A given UPID names its node the way the state does.
std::string resolveUpid(const std::string& upid, const Environment& env) {
  const std::string local = std::string("UPID:") + kLocalNode + ":";
  // Only a leading "UPID:@local:" is rewritten; the rest of the UPID is kept verbatim.
  if (!upid.starts_with(local)) return upid;
  return "UPID:" + env.LocalNode + ":" + upid.substr(local.size());
}

std::expected<Task, std::string> readTask(const Json& t, size_t index, const Environment& env) {
  std::optional<int64_t> start = timeOf(t, "starttime", env.Now);
  // The index is the task's position in the document's "tasks". It appears in messages, feeds
  // DefaultUpid and lets LogOf find the task's log.
  if (!start) return std::unexpected(fmt::format("task {}: needs \"starttime\" or \"age\"", index));
  std::string node = resolveNode(t.value("node", std::string(kLocalNode)), env);
  std::string type = t.at("type").get<std::string>();
  std::string id = t.value("id", std::string());
  Json out;
  // A given UPID wins. Otherwise DefaultUpid is built from the position, so the same document
  // yields the same UPIDs on every load.
  out["upid"] = t.contains("upid") ? resolveUpid(t["upid"].get<std::string>(), env)
                                   : DefaultUpid(node, index, *start, type, id);
  out["node"] = node;
  out["type"] = type;
  out["id"] = id;
  out["starttime"] = *start;
  copyMember(t, "endtime", out);
  // "runtime" overrides a given "endtime": start 100 and runtime 30 give endtime 130.
  if (t.contains("runtime")) out["endtime"] = *start + t["runtime"].get<int64_t>();
  copyMember(t, "status", out);
  out["user"] = "root@pam";
  // An active task never lists "endtime", even when the state gives one.
  bool active = IsActive(t);
  if (active) out.erase("endtime");
  return Task{.Listed = std::move(out), .Index = index, .Active = active};
}

std::expected<Node, std::string> readNode(const Json& n, const Environment& env) {
  // A bare string is a node that is online.
  if (n.is_string()) return Node{.Name = resolveNode(n.get<std::string>(), env)};
  std::string status = n.value("status", std::string("online"));
  if (status != "online" && status != "offline") {
    return std::unexpected(fmt::format("node status must be \"online\" or \"offline\", not \"{}\"", status));
  }
  return Node{.Name = resolveNode(n.at("name").get<std::string>(), env), .Online = status == "online"};
}

// Each node lists its finished tasks newest-ended first, as many as its
// history keeps (KeptOf).
void keepHistory(State& state) {
  // A task without "endtime" sorts by its start.
  auto endOf = [](const Task& t) {
    return t.Listed.contains("endtime") ? t.Listed["endtime"].get<int64_t>() : t.Listed["starttime"].get<int64_t>();
  };
  // The sort is stable and descending by end, so tasks with equal ends keep their document order.
  std::ranges::stable_sort(state.Tasks, std::ranges::greater(), endOf);
  std::map<std::string, int64_t> finished;
  // Finished tasks are counted per node first, because KeptOf needs each node's total before
  // anything is dropped.
  for (const Task& t : state.Tasks) finished[t.Listed["node"].get<std::string>()] += t.Active ? 0 : 1;
  std::map<std::string, int64_t> seen;
  std::erase_if(state.Tasks, [&](const Task& t) {
    if (t.Active) return false;
    const std::string node = t.Listed["node"].get<std::string>();
    // seen counts in newest-first order, so the newest tasks survive; active tasks are never
    // counted or dropped. For example, history 4 with 5 finished tasks gives KeptOf 3, so the two
    // oldest-ended are dropped.
    return ++seen[node] > KeptOf(finished[node], state.History);
  });
}

std::expected<void, std::string> resolve(State& state, const Environment& env) {
  const Json& doc = state.Document;
  if (!doc.is_object()) return std::unexpected("the top level must be an object");
  // Without "nodes", the cluster is the local node alone.
  for (const Json& n : doc.value("nodes", Json::array({kLocalNode}))) {
    auto node = readNode(n, env);
    if (!node) return std::unexpected(node.error());
    state.Nodes.push_back(*node);
  }
  // History must be read before the tasks, since keepHistory uses it.
  state.History = HistoryOf(doc);
  for (const Json& g : doc.value("guests", Json::array())) {
    auto guest = readGuest(g, env);
    if (!guest) return std::unexpected(guest.error());
    state.Guests.push_back(*guest);
  }
  const Json storages = doc.value("storages", Json::object());
  for (const auto& [storage, backups] : storages.items()) {
    // Every named storage gets a listing, even an empty one.
    Json& listing = state.Storages[storage] = Json::array();
    for (const Json& b : backups) {
      auto backup = readBackup(b, env);
      if (!backup) return std::unexpected(backup.error());
      // The stored configuration is keyed by the volume ID after "{time}" has been filled in.
      if (b.contains("config")) state.StoredConfigs[(*backup)["volid"]] = b["config"].get<std::string>();
      listing.push_back(*backup);
    }
  }
  const Json tasks = doc.value("tasks", Json::array());
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto task = readTask(tasks[i], i, env);
    if (!task) return std::unexpected(task.error());
    state.Tasks.push_back(std::move(*task));
  }
  keepHistory(state);
  for (const Json& prefix : doc.value("fail", Json::array())) {
    // Each prefix must be a string; anything else throws and is reported by LoadState.
    state.Fail.push_back(resolvePrefix(prefix.get<std::string>(), env));
  }
  return {};
}

}  // namespace

const Guest* State::FindGuest(int64_t vmid) const {
  auto it = std::ranges::find(Guests, vmid, &Guest::VMID);
  return it == Guests.end() ? nullptr : &*it;
}

const Node* State::FindNode(const std::string& name) const {
  auto it = std::ranges::find(Nodes, name, &Node::Name);
  return it == Nodes.end() ? nullptr : &*it;
}

Json State::LogOf(const Task& task) const {
  // Index is the task's position in the document's "tasks", so it points at the same entry as long
  // as that array has not been changed.
  return Document["tasks"][task.Index].value("log", Json::array());
}

std::expected<Json, std::string> LoadDocument(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // errno here comes from the failed open.
  if (!file) return std::unexpected(fmt::format("cannot read state {}: {}", path, std::strerror(errno)));
  std::string text(std::istreambuf_iterator<char>(file), {});
  try {
    // A parse error becomes an "invalid state" message instead of an exception.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("invalid state {}: {}", path, e.what()));
  }
}

std::expected<State, std::string> LoadState(const std::string& path, const Environment& env) {
  auto document = LoadDocument(path);
  if (!document) return std::unexpected(document.error());
  State state;
  try {
    state.Document = std::move(*document);
    if (auto resolved = resolve(state, env); !resolved) {
      return std::unexpected(fmt::format("invalid state {}: {}", path, resolved.error()));
    }
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("invalid state {}: {}", path, e.what()));
  }
  return state;
}

std::expected<void, std::string> SaveDocument(const std::string& path, const Json& document) {
  // The process ID in the temporary name keeps concurrent writers from sharing one temporary file.
  std::string temp = fmt::format("{}.tmp.{}", path, getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << document.dump(2) << '\n';
    // The file is closed before the check, so a failure while flushing buffered output is also
    // caught.
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", temp, std::strerror(errno)));
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved before remove can overwrite it.
    int err = errno;
    std::remove(temp.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace idlewarden::pvesim
