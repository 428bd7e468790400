// One night of the month: the real idlewarden makes one pass (--once)
// against the simulated cluster, and its decisions are read back from its
// standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace idlewarden::pvesim {

struct Decision {
  std::string Job;  // the job being processed, from "Verarbeite Job '<id>'"
  int64_t VMID = 0;
  bool Backup = false;
  std::string Reason;
};

struct NightRun {
  int Status = -1;  // idlewarden's exit status, -1 when it did not exit
  std::string Log;  // its standard error
  std::vector<Decision> Decisions;
};

// Runs `argv` with `env` (and nothing else in its environment), standard
// input from /dev/null, both outputs into `logPath`, and waits for it.
std::expected<NightRun, std::string> RunNight(const std::vector<std::string>& argv,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& logPath);

// The "[BACKUP] VMID n: why" and "[SKIP]   VMID n: why" lines of a log, each
// with the job whose processing it belongs to.
std::vector<Decision> ReadDecisions(const std::string& log);

}  // namespace idlewarden::pvesim
