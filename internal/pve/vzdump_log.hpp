// Package pve: what a vzdump run's log says about each guest. The log
// holds one block per guest it backed up, from "Starting Backup of VM <id>"
// to the next such line; in it the lines "Backup started at <time>",
// "status = running|stopped", "creating ... archive '<name>'" (the backup
// volume the block made: a path on a file storage, "vm|ct/<vmid>/<time>" on
// a backup server) and, unless the guest's backup failed, "Backup finished
// at <time>". Times are the node's local time, "YYYY-MM-DD HH:MM:SS", which
// is the service's own (same machine, same TZ). A log is read once into its
// blocks by guest, so that each guest's question costs its own blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace idlewarden::pve {

// One block of a guest; each field is none when its line is missing or does
// not read. Only the first line of each kind in a block counts.
struct GuestBlock {
  std::optional<std::string> Status;
  std::optional<int64_t> StartedAt;   // Unix seconds
  std::optional<int64_t> FinishedAt;  // Unix seconds
  std::optional<std::string> Archive;  // what "creating ... archive" names
  // The first "ERROR:" line from the block's start up to its "Backup
  // finished at" (the whole block when it has none); lines after that end
  // belong to the run, not to the guest.
  std::optional<std::string> Error;
};

// A run's log read into its guests' blocks. A block begins at a line
// "Starting Backup of VM <id>" and lasts until the next such line; lines
// before the first belong to no guest.
class VzdumpLog {
 public:
  explicit VzdumpLog(const std::vector<std::string>& lines);

  // The guest's blocks, in log order; none when the log never names it.
  std::span<const GuestBlock> Blocks(int64_t vmid) const;

 private:
  std::unordered_map<int64_t, std::vector<GuestBlock>> byGuest;
};

// Whether the archive a block names is the backup volume `volid`
// ("<storage>:backup/<name>"): the same name, or a path that ends in
// "/<name>".
bool MadeVolume(std::string_view archive, std::string_view volid);

// "YYYY-MM-DD HH:MM:SS" as local time, every field in its range. A time that
// the zone's clocks show twice (when summer time ends) is the earlier of the
// two instants; one they skip (when it begins) is none.
std::optional<int64_t> ParseLocalTime(std::string_view text);

}  // namespace idlewarden::pve
