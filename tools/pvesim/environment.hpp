// What the simulator takes from the machine it runs on: the current time,
// this node's name and where the guests' files are. The environment
// variable PVESIM_NOW (Unix seconds) replaces the clock, so that tests get
// the same answers on every run; PVESIM_ETC names the directory that holds
// the job file, under which writers keep the guests' configuration and
// firewall files (guest_files.hpp). Without it no files are written.
// PVESIM_PVE_MANAGER names the pve-manager release the node runs, as
// "<major>.<minor>.<patch>" (default kCurrentPveManager): what vzdump takes
// depends on it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace idlewarden::pvesim {

inline constexpr const char* kCurrentPveManager = "8.4.1";

struct Environment {
  int64_t Now = 0;        // Unix seconds
  std::string LocalNode;  // what "@local" in the state stands for
  std::string EtcDir;     // PVESIM_ETC; empty: no guest files
  std::array<int, 3> PveManager{8, 4, 1};
};

// Fails when PVESIM_NOW is set but is not a whole number of seconds, or
// PVESIM_PVE_MANAGER is set but is no release.
std::expected<Environment, std::string> ReadEnvironment();

// This node's name, found as the service finds it: the content of
// /etc/nodename without white space at either end when that is readable and
// not empty, else the host name, else "localhost".
std::string LocalNodeName();

}  // namespace idlewarden::pvesim
