// The simulated cluster, read from the JSON file that PVESIM_STATE names.
//
//   {
//     "nodes":    ["@local", "pve2"],
//     "guests":   [{"vmid": 100, "name": "web01", "type": "qemu",
//                   "status": "running", "uptime": 3600, "node": "@local"}],
//     "storages": {"local": [{"volid": "local:backup/vzdump-qemu-100-{time}.vma.zst",
//                             "vmid": 100, "age": 86400, "size": 1073741824,
//                             "format": "vma.zst"}]},
//     "tasks":    [{"node": "@local", "type": "qmstart", "id": "100",
//                   "age": 3600, "status": "OK"}],
//     "fail":     ["/nodes/@local/tasks"]
//   }
//
// - "nodes": the cluster's node names; without it the cluster is "@local"
//   alone. A query about another node fails.
// - "@local", wherever a node name stands (nodes, a guest's or task's
//   "node", inside a "fail" prefix), is this machine's node name as
//   LocalNodeName finds it, so one state file serves on any machine.
// - "guests": "vmid" and "type" ("qemu" or "lxc") are required; "name"
//   defaults to "", "status" to "stopped", "uptime" (seconds) to 0, "node"
//   to "@local".
// - "storages": storage name to the list of its backups. "volid" is
//   required. A backup's time is its "ctime" (Unix seconds) or its "age"
//   (seconds before now). Every "{time}" in "volid" becomes that time in
//   vzdump's file-name form YYYY_MM_DD-HH_MM_SS, local time. The listing
//   shows that time as "ctime", except for a backup with "ctime": null,
//   whose time (from "age") is then only in its volume ID. "vmid", "size",
//   "format" and "notes" are listed as given, when given.
// - "tasks": "type" and either "starttime" (Unix seconds) or "age" are
//   required; "node" defaults to "@local" and "id" (text, a guest's VMID) to
//   "". "endtime" and "status" are listed when given. Without a "upid" one
//   is made up in the real tool's form
//   UPID:<node>:<pid>:<pstart>:<starttime>:<type>:<id>:root@pam:.
// - "fail": path prefixes; every pvesh query whose path begins with one of
//   them fails with a message on standard error and exit status 2.
//
// Any other member is ignored but kept: vzdump writes the whole document
// back with its additions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tools/pvesim/environment.hpp"

namespace idlewarden::pvesim {

using Json = nlohmann::ordered_json;

struct Guest {
  int64_t VMID = 0;
  std::string Name;
  std::string Type;  // "qemu" or "lxc"
  std::string Status;
  int64_t Uptime = 0;
  std::string Node;
};

// The state with "@local", ages and "{time}" resolved. Backups and tasks are
// held as the JSON objects that pvesh lists.
struct State {
  Json Document;  // the file as read; vzdump adds to it and writes it back
  std::vector<std::string> Nodes;
  std::vector<Guest> Guests;
  std::map<std::string, Json> Storages;  // storage name to an array of backups
  std::vector<Json> Tasks;
  std::vector<std::string> Fail;

  const Guest* FindGuest(int64_t vmid) const;
  bool HasNode(const std::string& node) const;
};

// The special node name that stands for this machine's node.
inline constexpr const char* kLocalNode = "@local";

std::expected<State, std::string> LoadState(const std::string& path, const Environment& env);

// Replaces the file at `path` with `document`: a temporary file beside it is
// written and then renamed over it, so a reader never sees half a state.
std::expected<void, std::string> SaveDocument(const std::string& path, const Json& document);

}  // namespace idlewarden::pvesim
