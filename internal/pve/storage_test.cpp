/*
 * Tests the volume-ID functions of storage.hpp and the pick of a guest's newest backup, with and
 * without a GuestIndex. The fixture pins TZ so that times read from vzdump file names, which are
 * local, convert to known UTC values. Each table test runs every case under SCOPED_TRACE and
 * checks either the value or the exact German error text.
 */
#include "internal/pve/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/test_env.hpp"
#include "internal/pve/decode.hpp"

namespace idlewarden::pve {
namespace {

// Two hours ahead of UTC in May 2024, one in January.
class StorageTest : public ::testing::Test {
 protected:
  // File-name times are local, so the UTC results below depend on this: 03:00 on 1 May 2024 here
  // is 01:00Z.
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

// The base name after "local:backup/" matches the file-name pattern; it names VMID 100 and, in
// this zone, 2024-05-01T01:00:00Z, that is 1714525200.
constexpr const char* kFileName = "local:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst";

TEST_F(StorageTest, ExtractVMIDFromVolID) {
  struct Case {
    std::string volid;
    std::optional<int64_t> want;
  };
  // A pattern match only checks digits, so month 13 still yields VMID 101. Without a match the
  // third "-" part is parsed, so "+042" gives 42, while "+" and a 20-digit number give the plain
  // not-found error. "Zx" and lower-case "z" fail both routes, because their base name does not
  // start with "vzdump".
  const Case cases[] = {
      {kFileName, 100},
      {"vzdump-lxc-0100-2024_05_01-03_00_00.tar", 100},
      {"store1:backup/ct/101/2024-05-01T01:00:00Z", 101},
      {"store1:backup/ct/101/2024-13-01T01:00:00Z", 101},
      {"local:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst//", 100},
      // Neither pattern: the third "-" part decides.
      {"vzdump-qemu-100-2024_05_01-03_00_00", 100},
      {"vzdump-openvz-+042-x", 42},
      {"vzdump-qemu-100.vma", std::nullopt},
      {"vzdump-qemu-+-5-x", std::nullopt},
      {"xvzdump-qemu-100-2024_05_01-03_00_00.vma", std::nullopt},
      {"vzdump-qemu-99999999999999999999-x", std::nullopt},
      {"store1:backup/ct/101/2024-05-01T01:00:00Zx", std::nullopt},
      {"store1:backup/ct/101/2024-05-01T01:00:00z", std::nullopt},
      {"vzdump-qemu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volid);
    auto got = ExtractVMIDFromVolID(c.volid);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      // All failures here take the not-found message; the overflow message needs a matching
      // pattern and is tested separately.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "keine VMID in VolID '" + c.volid + "' gefunden");
    }
  }
}

TEST_F(StorageTest, IsBackupServerVolume) {
  struct Case {
    const char* volid;
    bool want;
  };
  // The backup-path pattern is anchored at the end, so any suffix such as ".bak" makes the volume
  // local.
  const Case cases[] = {
      {"pbs:backup/vm/100/2025-01-01T20:00:02Z", true},
      {"pbs:backup/ct/101/2025-01-01T20:00:02Z", true},
      {"local:backup/vzdump-qemu-100-2025_01_01-21_00_02.vma.zst", false},
      {"nfs:backup/vzdump-lxc-101-2025_01_01-21_00_02.tar.zst", false},
      {"pbs:backup/vm/100/2025-01-01T20:00:02Z.bak", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBackupServerVolume(c.volid), c.want) << c.volid;
}

TEST_F(StorageTest, VMIDBeyond64BitsFailsAtOnce) {
  // Both IDs match a pattern, so the overflow of group 2 fails at once instead of falling back to
  // the "-" parts.
  for (const char* volid : {"vzdump-qemu-99999999999999999999-2024_05_01-03_00_00.vma",
                            "store1:backup/vm/99999999999999999999/2024-05-01T01:00:00Z"}) {
    SCOPED_TRACE(volid);
    auto got = ExtractVMIDFromVolID(volid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), fmt::format("VMID in VolID '{}' passt nicht in 64 Bit", volid));
  }
}

TEST_F(StorageTest, ParseBackupTimestamp) {
  struct Case {
    std::string volid;
    int64_t ctime;
    std::string want;  // RFC 3339 in UTC, or empty for a failure
  };
  // A positive ctime wins, even with an empty ID: 1714532400 is 03:00Z. A ctime of -1 is ignored.
  // File-name fields carry over like calendar arithmetic in local time: month 13 of 2024 is
  // January 2025 at +1, giving 02:00Z, and hour 24 is 2 May 00:00 local, giving 1 May 22:00Z.
  // Backup paths are UTC and must be valid dates: 29 February passes only in a leap year.
  const Case cases[] = {
      {kFileName, 0, "2024-05-01T01:00:00Z"},
      {kFileName, 1714532400, "2024-05-01T03:00:00Z"},
      {"", 1714532400, "2024-05-01T03:00:00Z"},
      {kFileName, -1, "2024-05-01T01:00:00Z"},
      // Carried over like calendar arithmetic, in local time.
      {"vzdump-qemu-100-2024_13_01-03_00_00.vma", 0, "2025-01-01T02:00:00Z"},
      {"vzdump-qemu-100-2024_00_10-03_00_00.vma", 0, "2023-12-10T02:00:00Z"},
      {"vzdump-qemu-100-2024_03_00-03_00_00.vma", 0, "2024-02-29T02:00:00Z"},
      {"vzdump-qemu-100-2024_04_31-03_00_00.vma", 0, "2024-05-01T01:00:00Z"},
      {"vzdump-qemu-100-2024_05_01-24_00_00.vma", 0, "2024-05-01T22:00:00Z"},
      {"vzdump-qemu-100-2024_05_01-03_60_75.vma", 0, "2024-05-01T02:01:15Z"},
      // One second before the epoch: mktime's error value, yet a valid time.
      {"local:backup/vzdump-qemu-1-1970_01_01-00_59_59.vma", 0, "1969-12-31T23:59:59Z"},
      {"vzdump-qemu-100-2024_05_01-03_00_00", 0, ""},
      {"backup/vzdump-qemu-100-2024_05_01-03_00_00.", 0, ""},
      {"vzdump-qemu-100-2024_05_01-03_00_00.vma\n", 0, ""},
      {"old-vzdump-qemu-100-2024_05_01-03_00_00.vma", 0, ""},
      // The backup path: UTC, and nothing carries over.
      {"store1:backup/ct/101/2024-05-01T01:00:00Z", 0, "2024-05-01T01:00:00Z"},
      {"backup/vm/5/2024-02-29T23:59:59Z", 0, "2024-02-29T23:59:59Z"},
      {"store1:backup/ct/101/2024-13-01T01:00:00Z", 0, ""},
      {"backup/vm/5/2023-02-29T01:00:00Z", 0, ""},
      {"backup/vm/5/2024-04-31T01:00:00Z", 0, ""},
      {"backup/vm/5/2024-05-00T01:00:00Z", 0, ""},
      {"backup/vm/5/2024-05-01T24:00:00Z", 0, ""},
      {"backup/vm/5/2024-05-01T01:60:00Z", 0, ""},
      {"backup/vm/5/2024-05-01T01:00:60Z", 0, ""},
      {"backup/vm/5/2024-05-01T01:00:00z", 0, ""},
      {"backup/vm/5/2024-05-01T01:00:00Z.log", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volid + " ctime " + std::to_string(c.ctime));
    auto got = ParseBackupTimestamp(c.volid, c.ctime);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "konnte Zeitstempel nicht aus VolID '" + c.volid + "' ermitteln");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // The result is in UTC even when it was read as local time.
      EXPECT_EQ(got->GetZone(), base::Zone::UTC);
      EXPECT_EQ(base::FormatRFC3339(*got), c.want);
    }
  }
}

// CreatedAt stays zero, so GetLatestBackup has to work it out itself.
BackupItem item(int64_t vmid, std::string volid, int64_t ctime = 0) {
  BackupItem b;
  b.VMID = vmid;
  b.VolID = std::move(volid);
  b.CTime = ctime;
  return b;
}

TEST_F(StorageTest, GetLatestBackupPicksTheNewestOfTheGuest) {
  struct Case {
    const char* name;
    std::vector<BackupItem> items;
    int64_t vmid;
    int want;  // index into items, -1 for none
  };
  // An item with no ctime and an unreadable ID keeps a zero CreatedAt, which never beats a later
  // item and is never beaten when first. The kFileName time 1714525200 equals b's ctime, so the
  // first item is kept.
  const Case cases[] = {
      {"newest by ctime", {item(100, "a", 100), item(100, "b", 300), item(100, "c", 200)}, 100, 1},
      {"other guests skipped", {item(101, "a", 900), item(100, "b", 300)}, 100, 1},
      {"same time: the first", {item(100, "a", 300), item(100, "b", 300)}, 100, 0},
      {"no time, then a time", {item(100, "x"), item(100, "y", 5)}, 100, 1},
      {"a time, then none", {item(100, "y", 5), item(100, "x")}, 100, 0},
      {"no times at all: the first", {item(100, "x"), item(100, ""), item(100, "z")}, 100, 0},
      {"time from the volume ID", {item(100, kFileName), item(100, "b", 1714525200)}, 100, 0},
      {"other guests only", {item(101, "a", 1), item(102, "b", 2)}, 100, -1},
      {"empty list", {}, 100, -1},
  };
  // Copied, because GetLatestBackup needs a mutable list; the pointer it returns is compared into
  // that copy.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    BackupItem* got = GetLatestBackup(c.items, c.vmid);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, &c.items[static_cast<size_t>(c.want)]);
    }
  }
}

TEST_F(StorageTest, GetLatestBackupStoresTheTimeItWorksOut) {
  // Only items of the guest are looked at. "nothing here" yields no time and so stays zero.
  std::vector<BackupItem> items = {item(100, kFileName), item(100, "nothing here")};
  BackupItem* got = GetLatestBackup(items, 100);
  ASSERT_EQ(got, &items[0]);
  EXPECT_EQ(base::FormatRFC3339(items[0].CreatedAt), "2024-05-01T01:00:00Z");
  EXPECT_TRUE(items[1].CreatedAt.IsZero());
}

TEST_F(StorageTest, GetLatestBackupKeepsATimeAlreadyKnown) {
  // The known 1714600000 is kept rather than replaced by the 1714525200 that the ID names, so item
  // 0 stays newest.
  std::vector<BackupItem> items = {item(100, kFileName), item(100, "b", 1714525200)};
  items[0].CreatedAt = base::Instant::FromUnix(1714600000, 0, base::Zone::UTC);
  EXPECT_EQ(GetLatestBackup(items, 100), &items[0]);
  EXPECT_EQ(items[0].CreatedAt.UnixSeconds(), 1714600000);
}

// A listing as ListStorageBackups makes it, with equal, missing and
// unreadable times, and guests in no particular order.
constexpr const char* kListing = R"([
  {"volid":"local:backup/vzdump-qemu-101-2024_05_01-03_00_00.vma.zst"},
  {"volid":"local:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst"},
  {"volid":"x","vmid":102},
  {"volid":"y","vmid":101,"ctime":1714525200},
  {"volid":"z","vmid":100,"ctime":1714600000},
  {"volid":"local:backup/vzdump-lxc-101-2024_05_02-03_00_00.tar"},
  {"volid":"w","vmid":102},
  {"volid":"store1:backup/ct/100/2024-05-01T00:00:00Z"}])";

TEST_F(StorageTest, GetLatestBackupThroughTheGuestIndexMatchesTheWalk) {
  auto listing = DecodeStorageBackups(kListing);
  ASSERT_TRUE(listing) << listing.error().Text();
  const GuestIndex index(*listing);
  // 103 and 0 check that both paths agree when nothing, or only unmatched items, fall under the
  // VMID.
  for (int64_t vmid : {100, 101, 102, 103, 0}) {
    SCOPED_TRACE(vmid);
    EXPECT_EQ(GetLatestBackup(*listing, index, vmid), GetLatestBackup(*listing, vmid));
  }
  // For 100, element 4's ctime 1714600000 beats element 1's named 1714525200 and element 7's
  // 1714521600.
  EXPECT_EQ(GetLatestBackup(*listing, index, 100), &(*listing)[4]);
  // Element 5 names 2 May 03:00 local, which is 01:00Z, later than the 1714525200 shared by
  // elements 0 and 3.
  EXPECT_EQ(GetLatestBackup(*listing, index, 101), &(*listing)[5]);
  // Neither element of 102 has a time, so the first is kept.
  EXPECT_EQ(GetLatestBackup(*listing, index, 102), &(*listing)[2]);
  EXPECT_EQ(GetLatestBackup(*listing, index, 103), nullptr);
}

}  // namespace
}  // namespace idlewarden::pve
