// The simulated vzdump:
//
//   vzdump <vmid>[,<vmid>...] [--<option> <value>]...
//
// A run is one "vzdump" task on this node, started now. It takes the node's
// vzdump lock inside its task: while another run of this node is under way
// (one that ends later than now, or is listed as running), it logs "INFO:
// trying to get global lock - waiting...", and then "INFO: got global lock"
// when the other ends within --lockwait minutes (default 180), its guests
// starting at that moment; else "ERROR: can't acquire lock
// '/var/run/vzdump.lock' - got timeout", and the run ends then, failed,
// having backed up nothing.
//
// It backs up each listed guest of this node in turn, each taking a second
// per 400 MiB of its disks (at least one). For each it prints the real
// tool's lines (Starting Backup, Backup started at, status =
// running|stopped, VM Name, backup mode, creating vzdump archive
// '<dump directory>/<file name of the volume>', Finished Backup, Backup
// finished at) and adds a backup to the storage (--storage, default "local")
// whose ctime, and the time in its volume ID, is the moment that guest's
// block began, and which holds the guest's configuration as vzdump cuts it
// (CutConfig), copied at the block's start. A VM that is paused, in
// prelaunch or suspended counts as running; a stopped guest is always
// backed up in mode "stop", the others in --mode (default "snapshot"). A
// guest with a "backup_error" logs "ERROR: <it>" in its block and is still
// backed up; the backup keeps it as "error" and the guest loses it.
//
// Like the real tool it writes each guest's configuration file twice when
// PVESIM_ETC is set: with "lock: backup" added when the guest's block
// begins, and as it was when it finishes, so that the file's time is the
// second its backup finished.
//
// The task ends after the last guest, its ID the VMID when the run backs up
// exactly one guest of this node (else empty), its log the printed lines
// and then "TASK OK" or "TASK ERROR: <why>". The state is then written
// back.
//
// Guests of other nodes are skipped with one line. A VMID that the state
// does not know fails that guest with an "ERROR: Backup of VM <id> failed"
// line; the others go on, and the run ends with status 255 (0 on success).
// A malformed command line or an unknown storage writes a message to
// standard error and ends with status 2 before anything is backed up.
//
// "--job-id" is taken from pve-manager 8.2.5 (PVESIM_PVE_MANAGER), an ID
// with ":" only from 8.2.6. An older vzdump refuses the whole command line
// before any task: "Unknown option: job-id", "400 unable to parse option"
// and its usage on standard error; 8.2.5 refuses an ID with ":" with
// "400 Parameter verification failed." and "job-id: invalid configuration
// ID '<id>'"; both end with status 255.
//
//   vzdump help
//
// prints the usage, which lists "--job-id" exactly where it is taken,
// without reading the state.
#pragma once

#include <string>
#include <vector>

#include "tools/pvesim/environment.hpp"
#include "tools/pvesim/state.hpp"

namespace idlewarden::pvesim {

// Prints the usage for the node's release; returns the exit status, 0.
int VzdumpHelp(const Environment& env);

// Returns the exit status. `state` is changed and saved to `statePath`.
int RunVzdump(const std::vector<std::string>& args, State& state, const Environment& env,
              const std::string& statePath);

}  // namespace idlewarden::pvesim
