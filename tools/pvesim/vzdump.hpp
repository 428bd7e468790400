// The simulated vzdump:
//
//   vzdump <vmid>[,<vmid>...] [--<option> <value>]...
//
// It backs up each listed guest of this node in turn, guest i (from 0) of
// the run beginning i seconds after now and taking one second. For each it
// prints the real tool's lines (Starting Backup, Backup started at, status
// = running|stopped, VM Name, backup mode, creating vzdump archive,
// Finished Backup, Backup finished at) and adds a backup to the storage
// (--storage, default "local") whose ctime, and the time in its volume ID,
// is the moment that guest's backup began, and which holds the guest's
// configuration as vzdump cuts it (CutConfig). A VM that is paused, in
// prelaunch or suspended counts as running; a stopped guest is always
// backed up in mode "stop", the others in --mode (default "snapshot").
//
// Like the real tool it writes each guest's configuration file twice when
// PVESIM_ETC is set: with "lock: backup" added when the guest's backup
// begins, and as it was when it finishes, so that the file's time is the
// second its backup finished.
//
// The run adds one "vzdump" task on this node: started now, ended after the
// last guest, its ID the VMID when the run backs up exactly one guest of
// this node (else empty), its log the printed lines and then "TASK OK" or
// "TASK ERROR: job errors". The state is then written back.
//
// Guests of other nodes are skipped with one line. A VMID that the state
// does not know fails that guest with an "ERROR: Backup of VM <id> failed"
// line; the others go on, and the run ends with status 255 (0 on success).
// A malformed command line or an unknown storage writes a message to
// standard error and ends with status 2 before anything is backed up.
#pragma once

#include <string>
#include <vector>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

// Returns the exit status. `state` is changed and saved to `statePath`.
int RunVzdump(const std::vector<std::string>& args, State& state, const Environment& env,
              const std::string& statePath);

}  // namespace idlewarden::pvesim
