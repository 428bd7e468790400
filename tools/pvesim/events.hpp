// Things that happen to the simulated cluster, applied to the state
// document at an instant. Each records what the hypervisor would show (the
// guest's status, node, lock and configuration, the tasks with their logs),
// says what it does to the guest's files (guest_files.hpp), and keeps the
// ground truth that pvesh never lists: the guest's "truth" "last_active",
// the last moment it ran, its disks changed, its configuration or firewall
// changed, or its VMID went to a new guest.
//
// | event       | task (VM / container)          | afterwards                      |
// |-------------|--------------------------------|---------------------------------|
// | start       | qmstart / vzstart              | running                         |
// | shutdown    | qmshutdown / vzshutdown        | stopped                         |
// | stop        | qmstop / vzstop                | stopped                         |
// | poweroff    | none (from inside the guest)   | stopped                         |
// | reboot      | qmreboot / vzreboot            | running                         |
// | reset       | qmreset / -                    | running                         |
// | pause       | qmpause / vzsuspend            | VM paused, container running    |
// | resume      | qmresume / vzresume            | running                         |
// | restore     | qmrestore / vzrestore          | stopped, disks changed          |
// | rollback    | qmrollback / vzrollback        | stopped, disks changed          |
// | migrate     | qmigrate / vzmigrate on the    | stopped, on the target node;    |
// |             | source node only               | its file moved there            |
// | set         | none (synchronous API)         | configuration changed           |
// | firewall    | none                           | a firewall rule added           |
// | mount       | - / none                       | "lock: mounted"; active         |
// | unmount     | - / none                       | lock gone, files changed inside |
// | recreate    | qmdestroy, qmcreate /          | a new guest with the same VMID  |
// |             | vzdestroy, vzcreate            |                                 |
// | clone       | qmclone / vzclone, its ID the  | the target VMID is re-used for  |
// |             | source; qmdestroy / vzdestroy  | a copy of the source            |
// |             | of the target's old guest      |                                 |
// | adddisk     | qmconfig / -                   | a disk added                    |
// | resize      | resize / resize                | its first disk grown            |
// | snapshot    | qmsnapshot / vzsnapshot        | no change of data               |
// | delsnapshot | qmdelsnapshot / vzdelsnapshot  | no change of data               |
// | move        | qmmove / move_volume           | first disk on another storage,  |
// |             |                                | no change of data               |
//
// The events from "set" on need a guest without a lock (unmount: one with
// "lock: mounted"); all but firewall, resize, snapshot, delsnapshot and
// move need it stopped. Every event that writes the configuration sets its
// file's time to the moment it ends (restore, rollback and a migration
// too). A snapshot, its deletion and a disk move write the file but change
// no data, so the truth stays. A reboot from inside the guest changes
// nothing that can be seen, so it has no event. Tasks end a few seconds
// after they begin, with status "OK".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

enum class Event {
  Start, Shutdown, Stop, PowerOff, Reboot, Reset, Pause, Resume, Restore, Rollback, Migrate,
  Set, Firewall, Mount, Unmount, Recreate, Clone, AddDisk, Resize, Snapshot, DelSnapshot, Move,
};

std::optional<Event> EventNamed(std::string_view name);

// How many words follow the VMID on a command line: the target node of a
// migration, the option and value of a set, the target VMID of a clone, the
// name of a snapshot, the storage of a move; none for the others.
int ArgumentWords(Event event);

// Applies the event and returns what it did to the guest's files, in order.
// `argument` is the target node of a migration, the configuration line
// ("<option>: <value>") of a set, the target VMID of a clone (whose `vmid`
// is the source), the snapshot's name, or the storage a disk moves to.
// Fails, changing nothing, for an unknown guest, an event that the guest's
// state, type or lock does not allow (starting a running guest, resetting a
// container, migrating a running guest, mounting a VM, deleting a snapshot
// it does not have) or a migration to its own or an unknown node.
std::expected<FileChanges, std::string> ApplyEvent(Json& doc, Event event, int64_t vmid, int64_t at,
                                                   const std::string& argument = "");

// A task that is no guest activity (a console, an update ...), to make a
// node busy. `id` may be empty.
void AddNoise(Json& doc, const std::string& node, const std::string& type, const std::string& id,
              int64_t at);

// True when the guest, by the ground truth, ran or had its disks or
// configuration changed at or after `since`: it is not stopped now, its
// file system is mounted on the host now, or its last activity is not
// before `since`.
bool ActiveSince(const Json& guest, int64_t since);

// The guest object of the document, or none.
Json* FindGuestIn(Json& doc, int64_t vmid);

}  // namespace idlewarden::pvesim
