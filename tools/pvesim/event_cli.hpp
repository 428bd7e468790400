// The "event" role, for scripts that change the simulated cluster:
//
//   pvesim event <start|shutdown|stop|poweroff|reboot|reset|pause|resume|
//                 restore|rollback|firewall|mount|unmount|recreate|
//                 adddisk|resize> <vmid>
//   pvesim event migrate <vmid> <target node>
//   pvesim event set <vmid> <option> <value>
//   pvesim event clone <source vmid> <target vmid>
//   pvesim event snapshot|delsnapshot <vmid> <name>
//   pvesim event move <vmid> <storage>
//   pvesim event noise <node> <task type> [<id>]
//
// The event happens now (PVESIM_NOW, else the clock); see events.hpp. The
// state is written back, and the guest's files under PVESIM_ETC when that
// is set. A bad command line, or an event that the guest does not allow,
// ends with a message and status 2.
#pragma once

#include <string>
#include <vector>

#include "tools/pvesim/environment.hpp"

namespace idlewarden::pvesim {

int RunEvent(const std::vector<std::string>& args, const Environment& env, const std::string& statePath);

}  // namespace idlewarden::pvesim
