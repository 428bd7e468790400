// What the simulator takes from the machine it runs on: the current time and
// this node's name. The environment variable PVESIM_NOW (Unix seconds)
// replaces the clock, so that tests get the same answers on every run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace idlewarden::pvesim {

struct Environment {
  int64_t Now = 0;        // Unix seconds
  std::string LocalNode;  // what "@local" in the state stands for
};

// Fails when PVESIM_NOW is set but is not a whole number of seconds.
std::expected<Environment, std::string> ReadEnvironment();

// This node's name, found as the service finds it: the content of
// /etc/nodename without white space at either end when that is readable and
// not empty, else the host name, else "localhost".
std::string LocalNodeName();

}  // namespace idlewarden::pvesim
