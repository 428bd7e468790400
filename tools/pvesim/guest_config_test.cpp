// What a backup holds of a configuration file, and the edits that the
// events make to one.
#include "tools/pvesim/guest_config.hpp"

#include <gtest/gtest.h>

namespace idlewarden::pvesim {
namespace {

// Each line tests a special case of the cut: trailing blanks on virtio1, a CD drive on ide2,
// unused0 against unusedx, a stale map line, a "#vzdump#" line, a plain comment that stays, and
// sections that must vanish.
constexpr const char* kVM =
    "boot: order=scsi0\n"
    "lock: backup\n"
    "memory: 2048\n"
    "parent: daily\n"
    "ide2: local:iso/debian.iso,media=cdrom,size=600M\n"
    "scsi0: local-lvm:vm-120-disk-0,size=32G\n"
    "virtio1: ceph:vm-120-disk-1,size=8G  \n"
    "unused0: local-lvm:vm-120-disk-9\n"
    "unusedx: kept\n"
    "#qmdump#map:scsi0:drive-scsi0:old:raw:\n"
    "#vzdump#note\n"
    "#a comment\n"
    "\n"
    "[daily]\n"
    "memory: 1024\n"
    "snaptime: 1700000000\n"
    "\n"
    "[PENDING]\n"
    "memory: 8192\n";

// For a container only lock and parent go; unused0 stays in its cut.
constexpr const char* kContainer =
    "arch: amd64\n"
    "lock: mounted\n"
    "parent: daily\n"
    "rootfs: local-lvm:subvol-126-disk-0,size=8G\n"
    "unused0: local-lvm:subvol-126-disk-1\n"
    "\n"
    "[daily]\n"
    "arch: amd64\n";

TEST(GuestConfigTest, TheCutKeepsTheMainSectionWithoutWhatABackupLeavesOut) {
  struct Case {
    const char* type;
    const char* text;
    const char* cut;
  };
  // Expected cuts end without a newline. Map lines follow the disks in file order with their
  // current storages, and the stale "old" map line is gone.
  const Case cases[] = {
      {"qemu", kVM,
       "boot: order=scsi0\nmemory: 2048\nide2: local:iso/debian.iso,media=cdrom,size=600M\n"
       "scsi0: local-lvm:vm-120-disk-0,size=32G\nvirtio1: ceph:vm-120-disk-1,size=8G\nunusedx: kept\n#a comment\n"
       "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\n#qmdump#map:virtio1:drive-virtio1:ceph:raw:"},
      {"lxc", kContainer,
       "arch: amd64\nrootfs: local-lvm:subvol-126-disk-0,size=8G\nunused0: local-lvm:subvol-126-disk-1"},
      {"qemu", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(CutConfig(c.text, c.type), c.cut);
  }
}

TEST(GuestConfigTest, DefaultsDependOnlyOnTheGuestAndHaveADisk) {
  EXPECT_EQ(DefaultConfig(120, "qemu", "lab120"), DefaultConfig(120, "qemu", "lab120"));
  // The vmid enters the text through the MAC address and the volume name.
  EXPECT_NE(DefaultConfig(120, "qemu", "lab120"), DefaultConfig(121, "qemu", "lab120"));
  EXPECT_EQ(ConfigOption(DefaultConfig(120, "qemu", "lab120"), "name"), "lab120");
  EXPECT_EQ(ConfigOption(DefaultConfig(126, "lxc", "ct"), "hostname"), "ct");
  EXPECT_EQ(DiskKeys(DefaultConfig(120, "qemu", ""), "qemu"), std::vector<std::string>{"scsi0"});
  EXPECT_EQ(DiskKeys(DefaultConfig(126, "lxc", ""), "lxc"), std::vector<std::string>{"rootfs"});
}

// Snapshots rewrite the file but leave the cut alone; every other edit
// changes the cut, a disk move too (its data stays, but the backup cannot
// tell).
TEST(GuestConfigTest, OnlySnapshotsLeaveTheCutAsItWas) {
  for (const char* type : {"qemu", "lxc"}) {
    SCOPED_TRACE(type);
    const std::string text = DefaultConfig(120, type, "g");
    const std::string cut = CutConfig(text, type);

    std::optional<std::string> taken = AddSnapshot(text, "s1", 1700000000);
    ASSERT_TRUE(taken);
    EXPECT_NE(*taken, text);
    EXPECT_EQ(ConfigOption(*taken, "parent"), "s1");
    EXPECT_NE(taken->find("\n[s1]\n"), std::string::npos) << *taken;
    // A snapshot only touches parent and the sections, and the cut leaves both out.
    EXPECT_EQ(CutConfig(*taken, type), cut);
    EXPECT_FALSE(AddSnapshot(*taken, "s1", 1700000001));

    std::optional<std::string> second = AddSnapshot(*taken, "s2", 1700000001);
    ASSERT_TRUE(second);
    // After s1 and s2, main names s2 and [s2] names s1. Deleting s2 hands s1 back to main, and
    // deleting s1 then drops the parent line, giving the original text exactly.
    std::optional<std::string> dropped = DeleteSnapshot(*second, "s2");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(ConfigOption(*dropped, "parent"), "s1");
    dropped = DeleteSnapshot(*dropped, "s1");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, text);
    EXPECT_FALSE(DeleteSnapshot(*dropped, "s1"));

    // Each edit changes a line the cut keeps: memory, a new disk, a size, a storage with its map
    // line, or the names and MAC.
    const std::string edits[] = {SetConfigOption(text, "memory", "4096"), AddDisk(text, type, 120),
                                 ResizeDisk(text, type), MoveDisk(text, type, "ceph"),
                                 CloneConfig(text, type, 120, 130, "g-clone")};
    for (const std::string& edited : edits) EXPECT_NE(CutConfig(edited, type), cut) << edited;
    // Restores from the file with two snapshots; no section survives and the cut matches.
    const std::string restored = RestoredConfig(*second, type);
    EXPECT_EQ(CutConfig(restored, type), cut);
    EXPECT_EQ(restored.find('['), std::string::npos) << restored;
  }
}

TEST(GuestConfigTest, DiskEditsNameTheirDisks) {
  const std::string vm = DefaultConfig(120, "qemu", "g");
  // scsi0 is taken and one disk exists, so the new disk gets slot 1 and disk-1; the resize turns
  // 32G into 40G.
  EXPECT_EQ(ConfigOption(AddDisk(vm, "qemu", 120), "scsi1"), "local-lvm:vm-120-disk-1,size=16G");
  EXPECT_EQ(ConfigOption(ResizeDisk(vm, "qemu"), "scsi0"), "local-lvm:vm-120-disk-0,size=40G");
  EXPECT_EQ(ConfigOption(MoveDisk(vm, "qemu", "ceph"), "scsi0"), "ceph:vm-120-disk-0,size=32G");
  const std::string ct = DefaultConfig(126, "lxc", "c");
  EXPECT_EQ(ConfigOption(AddDisk(ct, "lxc", 126), "mp0"), "local-lvm:subvol-126-disk-1,mp=/mnt/data0,size=16G");
  // The container's first disk is rootfs, which grows from 8G to 16G.
  EXPECT_EQ(ConfigOption(ResizeDisk(ct, "lxc"), "rootfs"), "local-lvm:subvol-126-disk-0,size=16G");
  // Cloning a VM with a snapshot drops its parent line and its [s] section.
  const std::string clone = CloneConfig(AddSnapshot(vm, "s", 1).value(), "qemu", 120, 130, "copy");
  EXPECT_EQ(ConfigOption(clone, "scsi0"), "local-lvm:vm-130-disk-0,size=32G");
  EXPECT_EQ(ConfigOption(clone, "name"), "copy");
  EXPECT_FALSE(ConfigOption(clone, "parent"));
  EXPECT_EQ(clone.find('['), std::string::npos) << clone;
}

TEST(GuestConfigTest, FirewallRulesAreAddedToAnEnabledFile) {
  std::string first = AddFirewallRule("", "IN ACCEPT -p tcp -dport 22");
  // An empty file gets the enabling options and an empty rules section before the rule.
  EXPECT_EQ(first, "[OPTIONS]\nenable: 1\n\n[RULES]\n\nIN ACCEPT -p tcp -dport 22\n");
  // A later rule is appended right after the previous one.
  EXPECT_EQ(AddFirewallRule(first, "IN DROP"), first + "IN DROP\n");
}

}  // namespace
}  // namespace idlewarden::pvesim
