// The simulated cluster, read from the JSON file that PVESIM_STATE names.
//
//   {
//     "nodes":    ["@local", "pve2", {"name": "pve3", "status": "offline"}],
//     "history":  1000,
//     "guests":   [{"vmid": 100, "name": "web01", "type": "qemu",
//                   "status": "running", "uptime": 3600, "node": "@local",
//                   "pool": "prod", "template": 0, "lock": "backup",
//                   "config": "name: web01\nmemory: 2048\n...",
//                   "firewall": "[OPTIONS]\nenable: 1\n...",
//                   "truth": {"last_active": 1714532400}}],
//     "storages": {"local": [{"volid": "local:backup/vzdump-qemu-100-{time}.vma.zst",
//                             "vmid": 100, "age": 86400, "size": 1073741824,
//                             "format": "vma.zst", "verification": "ok",
//                             "config": "name: web01\n..."}]},
//     "tasks":    [{"node": "@local", "type": "qmstart", "id": "100",
//                   "age": 3600, "endtime": ..., "status": "OK",
//                   "log": ["TASK OK"]}],
//     "fail":     ["/nodes/@local/tasks"]
//   }
//
// - "nodes": the cluster's nodes, each a name (online) or an object with
//   "name" and "status" ("online" or "offline"); without it the cluster is
//   "@local" alone. A query about another node or an offline one fails.
// - "history": how many finished tasks each node keeps (default 1000); a
//   node lists only its newest ones, and writers drop the older ones.
// - "@local", wherever a node name stands (nodes, a guest's or task's
//   "node", the node field of a given "upid", inside a "fail" prefix), is
//   this machine's node name as LocalNodeName finds it, so one state file
//   serves on any machine.
// - "guests": "vmid" and "type" ("qemu" or "lxc") are required; "name"
//   defaults to "", "status" to "stopped" (a VM may also be "paused",
//   "prelaunch" or "suspended"), "uptime" (seconds) to 0, "node" to
//   "@local", "template" to 0; "pool", "lock" and "tags" are listed when
//   given. "backup_error", when given, is an error that the guest's next
//   backup logs ("ERROR: <text>") inside its block and still finishes; the
//   backup keeps it as "error", and the guest loses it. "config" is the text of its configuration file (default: a
//   DefaultConfig made from its VMID, type and name), "firewall" that of its
//   firewall file (default: none); writers keep the files under PVESIM_ETC
//   (guest_files.hpp). "truth" is what really happened, never listed by
//   pvesh: "last_active" is the last moment at which the guest ran, its
//   disks, configuration or firewall changed, or its VMID went to a new
//   guest (for a guest that is not stopped, or is mounted, that is now).
// - "storages": storage name to the list of its backups. "volid" is
//   required. A backup's time is its "ctime" (Unix seconds) or its "age"
//   (seconds before now). Every "{time}" in "volid" becomes that time in
//   vzdump's file-name form YYYY_MM_DD-HH_MM_SS, local time. The listing
//   shows that time as "ctime", except for a backup with "ctime": null,
//   whose time (from "age") is then only in its volume ID. "vmid", "size",
//   "format" and "notes" are listed as given, when given. "verification"
//   (text: "ok", "failed", ...) is the state of the backup's last
//   verification, as a backup server keeps it; it is listed as
//   "verification": {"state": <text>}, and not at all when not given.
//   "config" is the configuration the backup holds (lines joined by "\n"),
//   never listed; extractconfig answers it, and fails for a backup without.
// - "tasks": "type" and either "starttime" (Unix seconds) or "age" are
//   required; "node" defaults to "@local" and "id" (text, a guest's VMID) to
//   "". "endtime" (or "runtime", seconds after the start) and "status" are
//   listed when given; a task whose status is "RUNNING" is active, all
//   others are finished. "log" holds the lines of its log; "{start}" in a
//   line is the task's start time as YYYY-MM-DD HH:MM:SS, local time. Without a "upid" one is made up in the real tool's form
//   UPID:<node>:<pid>:<pstart>:<starttime>:<type>:<id>:root@pam:.
// - "fail": path prefixes; every pvesh query whose path begins with one of
//   them fails with a message on standard error and exit status 2.
//
// Any other member is ignored but kept: vzdump and the events write the
// whole document back with their changes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

struct Node {
  std::string Name;
  bool Online = true;
};

struct Guest {
  int64_t VMID = 0;
  std::string Name;
  std::string Type;  // "qemu" or "lxc"
  std::string Status;
  int64_t Uptime = 0;
  std::string Node;
  Json Listed;  // "pool", "lock" and "tags" when given
  int Template = 0;
  std::string Config;    // the text of its configuration file
  std::string Firewall;  // the text of its firewall file; empty: none
  std::string BackupError;  // "backup_error": its next backup logs this error and still finishes
};

// A task as pvesh lists it, and where it stands in the document's "tasks".
struct Task {
  Json Listed;
  size_t Index = 0;
  bool Active = false;
};

// The state with "@local", ages and "{time}" resolved. Backups are held as
// the JSON objects that pvesh lists.
struct State {
  Json Document;  // the file as read; writers change it and write it back
  std::vector<Node> Nodes;
  int64_t History = 0;
  std::vector<Guest> Guests;
  std::map<std::string, Json> Storages;  // storage name to an array of backups
  std::map<std::string, std::string> StoredConfigs;  // volume ID to the configuration its backup holds
  std::vector<Task> Tasks;
  std::vector<std::string> Fail;

  const Guest* FindGuest(int64_t vmid) const;
  const Node* FindNode(const std::string& name) const;
  // The lines of the task's log as the state holds them.
  Json LogOf(const Task& task) const;
};

// The special node name that stands for this machine's node.
inline constexpr const char* kLocalNode = "@local";

std::expected<State, std::string> LoadState(const std::string& path, const Environment& env);

// The document alone, as the file holds it, for writers.
std::expected<Json, std::string> LoadDocument(const std::string& path);

// Replaces the file at `path` with `document`: a temporary file beside it is
// written and then renamed over it, so a reader never sees half a state.
std::expected<void, std::string> SaveDocument(const std::string& path, const Json& document);

}  // namespace idlewarden::pvesim
