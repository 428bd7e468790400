// Things that happen to the simulated cluster, applied to the state
// document at an instant. Each records what the hypervisor would show (the
// guest's status and node, the tasks with their logs) and the ground truth
// that pvesh never lists: the guest's "truth" "last_active", the last moment
// it ran or its disks changed.
//
// | event    | task (VM / container)          | afterwards                      |
// |----------|--------------------------------|---------------------------------|
// | start    | qmstart / vzstart              | running                         |
// | shutdown | qmshutdown / vzshutdown        | stopped                         |
// | stop     | qmstop / vzstop                | stopped                         |
// | poweroff | none (from inside the guest)   | stopped                         |
// | reboot   | qmreboot / vzreboot            | running                         |
// | reset    | qmreset / -                    | running                         |
// | pause    | qmpause / vzsuspend            | VM paused, container running    |
// | resume   | qmresume / vzresume            | running                         |
// | restore  | qmrestore / vzrestore          | stopped, disks changed          |
// | rollback | qmrollback / vzrollback        | stopped, disks changed          |
// | migrate  | qmigrate / vzmigrate on the    | stopped, on the target node     |
// |          | source node only               |                                 |
//
// A reboot from inside the guest changes nothing that can be seen, so it
// has no event. Tasks end a few seconds after they begin, with status "OK".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

enum class Event { Start, Shutdown, Stop, PowerOff, Reboot, Reset, Pause, Resume, Restore, Rollback, Migrate };

std::optional<Event> EventNamed(std::string_view name);

// Fails, changing nothing, for an unknown guest, an event that the guest's
// state or type does not allow (starting a running guest, resetting a
// container, migrating a running guest) or a migration to its own or an
// unknown node. `target` is the node of a migration.
std::expected<void, std::string> ApplyEvent(Json& doc, Event event, int64_t vmid, int64_t at,
                                            const std::string& target = "");

// A task that is no guest activity (a console, an update, a snapshot ...),
// to make a node busy. `id` may be empty.
void AddNoise(Json& doc, const std::string& node, const std::string& type, const std::string& id,
              int64_t at);

// True when the guest, by the ground truth, ran or had its disks changed at
// or after `since`: it is not stopped now, or its last activity is not
// before `since`.
bool ActiveSince(const Json& guest, int64_t since);

// The guest object of the document, or none.
Json* FindGuestIn(Json& doc, int64_t vmid);

}  // namespace idlewarden::pvesim
