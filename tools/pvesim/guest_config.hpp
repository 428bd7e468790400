// A guest's configuration file as text, in the hypervisor's format: a main
// section of "key: value" lines, then sections that each begin with a
// "[name]" line (snapshots, "[PENDING]", "[special:...]"). The functions
// take a whole file and give back a whole file; they keep every line they
// do not have to change, in its order.
//
// The cut is the configuration that a backup holds: for a VM the main
// section without "lock:", "parent:", "unused<N>:", "#vzdump#" and
// "#qmdump#" lines, followed by one "#qmdump#map:" line per disk; for a
// container the main section without "lock:" and "parent:" lines. Empty
// lines are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace idlewarden::pvesim {

// The configuration a guest has when the state gives none. It depends only
// on its arguments, so that nothing changes from run to run unless an
// event changes it.
std::string DefaultConfig(int64_t vmid, std::string_view type, std::string_view name);

// The configuration as a backup of it holds it, lines joined by "\n".
std::string CutConfig(std::string_view text, std::string_view type);

// The value of `key` in the main section, or none.
std::optional<std::string> ConfigOption(std::string_view text, std::string_view key);

// `key: value` in the main section, replacing the line of that key or
// appended to the section.
std::string SetConfigOption(std::string_view text, std::string_view key, std::string_view value);

// The main section without the line of `key`.
std::string RemoveConfigOption(std::string_view text, std::string_view key);

// A snapshot named `name` taken at `at`: a section "[name]" holding the main
// section as it was (its "parent:" included, "lock:" left out) and
// "snaptime: <at>", and "parent: <name>" in the main section. Fails when a
// snapshot of that name exists.
std::optional<std::string> AddSnapshot(std::string_view text, std::string_view name, int64_t at);

// Drops the snapshot's section; a "parent:" naming it, in the main section
// or another snapshot, takes the dropped snapshot's own parent, or goes.
// None when there is no such snapshot.
std::optional<std::string> DeleteSnapshot(std::string_view text, std::string_view name);

// The disk lines of the main section, as their keys ("scsi0", "rootfs",
// "mp0", ...); a CD drive is no disk.
std::vector<std::string> DiskKeys(std::string_view text, std::string_view type);

// The sum of the disks' sizes ("size=32G" and the like, in K, M, G or T),
// in bytes.
int64_t DiskBytes(std::string_view text, std::string_view type);

// A new 16 GiB disk on the first disk's storage, under the first free
// "scsi<N>" key (VM) or "mp<N>" key (container).
std::string AddDisk(std::string_view text, std::string_view type, int64_t vmid);

// The first disk grown by 8 GiB. Unchanged when the guest has no disk.
std::string ResizeDisk(std::string_view text, std::string_view type);

// The first disk on `storage` instead of its old one, the old volume gone.
// Unchanged when the guest has no disk.
std::string MoveDisk(std::string_view text, std::string_view type, std::string_view storage);

// The configuration of a clone of the guest `source` as the guest `target`
// named `name`: the source's main section without "lock:", "parent:" and
// "unused<N>:" lines, its volumes and network address renamed for the target.
std::string CloneConfig(std::string_view text, std::string_view type, int64_t source, int64_t target,
                        std::string_view name);

// The configuration a restore from a backup of it writes back: its cut
// without the lines that vzdump added.
std::string RestoredConfig(std::string_view text, std::string_view type);

// A guest's firewall file with one more rule, `rule`; a guest without one
// gets the options that enable it first.
std::string AddFirewallRule(std::string_view firewall, std::string_view rule);

}  // namespace idlewarden::pvesim
