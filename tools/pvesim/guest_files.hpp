// The guests' files under the directory D that holds the job file (on a
// node /etc/pve), as the service reads them:
//
//   D/nodes/<node>/qemu-server/<vmid>.conf   a VM's configuration
//   D/nodes/<node>/lxc/<vmid>.conf           a container's configuration
//   D/firewall/<vmid>.fw                      a guest's firewall rules, when it has any
//
// The state holds their texts (a guest's "config" and "firewall"); the files
// hold the times. Writers say what they do to the files as a list of
// changes at simulated moments, and ApplyFileChanges carries it out: every
// write and every move sets the file's modification time to its moment, in
// whole seconds, as the cluster file system does.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

struct FileChange {
  enum class Kind { Write, Move, Remove };
  Kind What = Kind::Write;
  std::string Path;  // relative to D; the node "@local" is this machine's
  std::string From;  // Move: the old path
  std::string Text;  // Write; Move: written instead when the old file is missing
  int64_t At = 0;    // Write and Move: the file's modification time afterwards
};

using FileChanges = std::vector<FileChange>;

FileChange WriteOf(std::string path, std::string text, int64_t at);
FileChange MoveOf(std::string from, std::string to, std::string text, int64_t at);
FileChange RemovalOf(std::string path);

std::string ConfigPath(std::string_view node, std::string_view type, int64_t vmid);
std::string FirewallPath(int64_t vmid);

// The guest's configuration as the state holds it, else its DefaultConfig.
std::string ConfigOf(const Json& guest);

// The guest's firewall file; empty when it has none.
std::string FirewallOf(const Json& guest);

// Writes of the guest's files as they stand, all at `at`: for a cluster that
// begins with its files in place.
FileChanges GuestFileWrites(const Json& guest, int64_t at);

// Carries the changes out in order under `root`, making directories as
// needed; a file is replaced through a temporary file and a rename, so a
// reader sees the old text or the new one. `localNode` is what "@local"
// stands for. Stops at the first change that fails.
std::expected<void, std::string> ApplyFileChanges(const FileChanges& changes, const std::string& root,
                                                  const std::string& localNode);

}  // namespace idlewarden::pvesim
