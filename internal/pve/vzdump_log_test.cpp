/*
 * Tests reading a vzdump log into guest blocks, matching archives to volume IDs, and reading local
 * times. The block tests set TZ to UTC, so a log time such as 03:00:40 reads as k0300 plus 40. The
 * time test sets a zone for each case to check offsets and both sides of a summer time change.
 */
#include "internal/pve/vzdump_log.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/base/test_env.hpp"

namespace idlewarden::pve {

// Found by argument-dependent lookup, so beside GuestBlock.
bool operator==(const GuestBlock& a, const GuestBlock& b) {
  // Compares all five fields, so that EXPECT_EQ can compare vectors of blocks.
  return a.Status == b.Status && a.StartedAt == b.StartedAt && a.FinishedAt == b.FinishedAt &&
         a.Archive == b.Archive && a.Error == b.Error;
}

// Lets gtest print a block on failure, with "-" for a field that is none.
void PrintTo(const GuestBlock& b, std::ostream* os) {
  *os << "{" << b.Status.value_or("-") << ", " << (b.StartedAt ? std::to_string(*b.StartedAt) : "-")
      << ", " << (b.FinishedAt ? std::to_string(*b.FinishedAt) : "-") << ", "
      << b.Archive.value_or("-") << ", " << b.Error.value_or("-") << "}";
}

namespace {

constexpr int64_t k0300 = 1714532400;  // 2024-05-01T03:00:00Z

TEST(VzdumpLog, ReadsStatusStartAndEndOfEachOfTheGuestsBlocks) {
  base::ScopedEnv zone("TZ", "UTC");
  struct Case {
    const char* name;
    // Log lines in order. "Starting Backup of VM 100" opens a block of guest 100, not 10, because
    // the whole run of digits is the VMID.
    std::vector<std::string> lines;
    // The blocks expected for guest 10, in log order; none when the log has none for it.
    std::vector<GuestBlock> blocks;
  };
  // A failed guest has no "Backup finished at" line, so its end is none and its error stays. A
  // "Starting Backup" line for VM 11 closes guest 10's block. Once a block's "Backup finished at"
  // line is taken, every later line of that block is skipped, even when its time does not read;
  // this keeps errors of the whole run out. A second "creating" line in one block is ignored.
  const Case cases[] = {
      {"a whole block",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: Backup started at 2024-05-01 03:00:00",
        "INFO: status = stopped", "INFO: Finished Backup of VM 10 (00:00:40)",
        "INFO: Backup finished at 2024-05-01 03:00:40"},
       {{"stopped", k0300, k0300 + 40, {}, {}}}},
      {"another guest's block",
       {"INFO: Starting Backup of VM 100 (qemu)", "INFO: Backup started at 2024-05-01 03:00:00",
        "INFO: status = stopped", "INFO: Backup finished at 2024-05-01 03:00:40"},
       {}},
      {"a failed guest",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: Backup started at 2024-05-01 03:00:00",
        "INFO: status = stopped", "ERROR: Backup of VM 10 failed - no space",
        "INFO: Failed at 2024-05-01 03:00:05"},
       {{"stopped", k0300, std::nullopt, {}, "ERROR: Backup of VM 10 failed - no space"}}},
      {"the next guest's end is not this one's",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
        "INFO: Starting Backup of VM 11 (qemu)", "INFO: Backup finished at 2024-05-01 03:00:40"},
       {{"stopped", std::nullopt, std::nullopt, {}, {}}}},
      {"the first line of each kind counts",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: Backup started at 2024-05-01 03:00:00",
        "INFO: Backup started at 2024-05-01 04:00:00", "INFO: status = stopped",
        "INFO: status = running", "INFO: Backup finished at 2024-05-01 03:00:40",
        "INFO: Backup finished at 2024-05-01 05:00:00"},
       {{"stopped", k0300, k0300 + 40, {}, {}}}},
      {"a first line that does not read is not made up by a later one",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: Backup finished at yesterday",
        "INFO: Backup finished at 2024-05-01 03:00:40"},
       {{std::nullopt, std::nullopt, std::nullopt, {}, {}}}},
      {"two blocks",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
        "INFO: Backup finished at 2024-05-01 03:00:40", "INFO: Starting Backup of VM 10 (qemu)",
        "INFO: status = running", "INFO: Backup finished at 2024-05-01 03:01:00"},
       {{"stopped", std::nullopt, k0300 + 40, {}, {}}, {"running", std::nullopt, k0300 + 60, {}, {}}}},
      {"the archive on a file storage and on a backup server",
       {"INFO: Starting Backup of VM 10 (qemu)",
        "INFO: creating vzdump archive '/mnt/pve/nas/dump/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst'",
        "INFO: creating vzdump archive '/elsewhere'", "INFO: Starting Backup of VM 10 (qemu)",
        "INFO: creating Proxmox Backup Server archive 'vm/10/2024-05-01T03:00:00Z'"},
       {{{}, {}, {}, "/mnt/pve/nas/dump/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst", {}},
        {{}, {}, {}, "vm/10/2024-05-01T03:00:00Z", {}}}},
      {"an error before the end is the guest's, one after it the run's",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
        "ERROR: unable to unmap rbd device",
        "INFO: Backup finished at 2024-05-01 03:00:40",
        "ERROR: Backup of VM 11 failed - no such VM", "TASK ERROR: job errors"},
       {{"stopped", std::nullopt, k0300 + 40, {}, "ERROR: unable to unmap rbd device"}}},
      {"an error after the end is no error of the guest",
       {"INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
        "INFO: Backup finished at 2024-05-01 03:00:40", "INFO: Backup job finished with errors",
        "TASK ERROR: job errors"},
       {{"stopped", std::nullopt, k0300 + 40, {}, {}}}},
      {"no content", {"no content"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, so blocks from one case never reach the next.
    const VzdumpLog log(c.lines);
    const std::span<const GuestBlock> got = log.Blocks(10);
    EXPECT_EQ(std::vector<GuestBlock>(got.begin(), got.end()), c.blocks) << c.name;
  }
}

// One reading serves every guest of a run of several: each finds its own
// blocks, wherever they stand between the others'.
TEST(VzdumpLog, EveryGuestOfTheRunFindsItsOwnBlocks) {
  base::ScopedEnv zone("TZ", "UTC");
  // The first line comes before any block, so it belongs to no guest. Guest 11's block has no end
  // line, so its error is kept. Guest 10's two blocks sit on either side of it and come back in
  // log order.
  const VzdumpLog log({"INFO: starting new backup job: vzdump 10 11 --mode stop",
                       "INFO: Starting Backup of VM 10 (qemu)", "INFO: status = stopped",
                       "INFO: Backup finished at 2024-05-01 03:00:40",
                       "INFO: Starting Backup of VM 11 (lxc)", "INFO: status = running",
                       "ERROR: Backup of VM 11 failed - no space",
                       "INFO: Starting Backup of VM 10 (qemu)", "INFO: status = running",
                       "INFO: Backup finished at 2024-05-01 03:02:00"});
  // Copies a guest's span into a vector for comparison.
  auto blocks = [&](int64_t vmid) {
    const std::span<const GuestBlock> got = log.Blocks(vmid);
    return std::vector<GuestBlock>(got.begin(), got.end());
  };
  // 03:02:00 read as UTC is k0300 + 120.
  EXPECT_EQ(blocks(10), (std::vector<GuestBlock>{{"stopped", std::nullopt, k0300 + 40, {}, {}},
                                                 {"running", std::nullopt, k0300 + 120, {}, {}}}));
  const std::string failed = "ERROR: Backup of VM 11 failed - no space";
  EXPECT_EQ(blocks(11), (std::vector<GuestBlock>{{"running", std::nullopt, std::nullopt, {}, failed}}));
  // VM 12 is never named, so it has no blocks.
  EXPECT_TRUE(blocks(12).empty());
}

TEST(MadeVolume, NamesTheVolumeByItsFileNameOrItsNameOnTheBackupServer) {
  struct Case {
    const char* archive;
    const char* volid;
    bool made;
  };
  // The storage name before the colon and the "backup/" prefix are stripped before matching. A
  // path matches when it ends in "/" followed by the name. The "xvzdump" path ends with the name,
  // but with an "x" before it, so it does not match. "pbs:backup/" leaves an empty name, which
  // matches nothing.
  const Case cases[] = {
      {"/var/lib/vz/dump/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst",
       "local:backup/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst", true},
      {"/var/lib/vz/dump/vzdump-qemu-10-2024_05_01-03_00_01.vma.zst",
       "local:backup/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst", false},
      {"/var/lib/vz/dump/xvzdump-qemu-10-2024_05_01-03_00_00.vma.zst",
       "local:backup/vzdump-qemu-10-2024_05_01-03_00_00.vma.zst", false},
      {"vm/10/2024-05-01T03:00:00Z", "pbs:backup/vm/10/2024-05-01T03:00:00Z", true},
      {"ct/10/2024-05-01T03:00:00Z", "pbs:backup/vm/10/2024-05-01T03:00:00Z", false},
      {"vm/10/2024-05-01T03:00:00Z", "pbs:backup/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MadeVolume(c.archive, c.volid), c.made) << c.archive << " " << c.volid;
}

TEST(ParseLocalTime, ReadsTheNodesLocalTimeAndTakesTheEarlierOfTwo) {
  struct Case {
    const char* zone;
    const char* text;
    std::optional<int64_t> want;
  };
  // Berlin at +02:00 and New York at -04:00 show k0300 as 05:00 and as the evening before. When
  // summer time ends, the earlier of the two instants is expected; a time the clocks skip gives
  // none. An impossible day such as 2024-04-31 fails because timegm carries it over to May 1. The
  // last cases break the fixed shape: a "T", a one-digit hour, a trailing "Z", a sign, or empty
  // text.
  const Case cases[] = {
      {"UTC", "2024-05-01 03:00:00", k0300},
      {"Europe/Berlin", "2024-05-01 05:00:00", k0300},
      {"America/New_York", "2024-04-30 23:00:00", k0300},
      {"UTC", "2024-02-29 00:00:00", 1709164800},
      // Summer time ends: 02:30 comes first at +02:00, then at +01:00.
      {"Europe/Berlin", "2024-10-27 02:30:00", 1729989000},
      {"Europe/Berlin", "2024-10-27 03:00:00", 1729994400},
      {"America/New_York", "2024-11-03 01:30:00", 1730611800},
      // Summer time begins: the clocks skip 02:00 to 03:00.
      {"Europe/Berlin", "2024-03-31 02:30:00", std::nullopt},
      {"Europe/Berlin", "2024-03-31 03:00:00", 1711846800},
      {"UTC", "2023-02-29 00:00:00", std::nullopt},
      {"UTC", "2024-04-31 00:00:00", std::nullopt},
      {"UTC", "2024-13-01 00:00:00", std::nullopt},
      {"UTC", "2024-00-01 00:00:00", std::nullopt},
      {"UTC", "2024-05-00 00:00:00", std::nullopt},
      {"UTC", "2024-05-01 24:00:00", std::nullopt},
      {"UTC", "2024-05-01 23:60:00", std::nullopt},
      {"UTC", "2024-05-01 23:59:60", std::nullopt},
      {"UTC", "2024-05-01T03:00:00", std::nullopt},
      {"UTC", "2024-05-01 3:00:00", std::nullopt},
      {"UTC", "2024-05-01 03:00:00Z", std::nullopt},
      {"UTC", "+024-05-01 03:00:00", std::nullopt},
      {"UTC", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // TZ is set inside the loop, so each case reads its text in its own zone.
    base::ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(ParseLocalTime(c.text), c.want) << c.zone << " " << c.text;
  }
}

}  // namespace
}  // namespace idlewarden::pve
