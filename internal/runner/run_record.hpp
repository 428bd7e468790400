// The record of a running vzdump that outlives the service: its PID and its
// start time (field 22 of /proc/<pid>/stat, clock ticks since boot), so that
// a later instance of the service recognises it, and does not mistake
// another process that got the same PID for it. The record lives in a file
// of one line, "<pid> <start time>\n", which is replaced whole, never
// edited, so that a reader sees an old record or a new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace idlewarden::runner {

struct RunRecord {
  pid_t PID = 0;
  uint64_t StartTime = 0;
};

// The record of a process as it is now; none when it has ended, zombies
// included, or cannot be read.
std::optional<RunRecord> recordOfLiveProcess(pid_t pid);

// True while the process of the record lives: same PID, same start time.
bool stillRuns(const RunRecord& record);

// Writes the record through a temporary file beside `path` and a rename.
std::expected<void, base::Error> writeRunRecord(const std::string& path, const RunRecord& record);

// The record in the file; none when there is no file or it holds no
// record (garbled, unreadable).
std::optional<RunRecord> readRunRecord(const std::string& path);

}  // namespace idlewarden::runner
