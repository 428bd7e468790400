// The simulated vzdump:
//
//   vzdump <vmid>[,<vmid>...] [--<option> <value>]...
//
// It prints progress lines in the real tool's words, adds a fresh backup of
// each listed guest of this node to the storage (--storage, default "local";
// time now, volume ID as vzdump names it) and one "vzdump" task to the state,
// and writes the state back. Like the real tool it skips guests of other
// nodes with one line. A VMID that the state does not know fails that guest:
// an "ERROR:" line, the other guests go on, and the run ends with status 1.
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
