/*
 * Checks CutVMConfig against a table of configuration texts, each case named and compared line for
 * line with the cut it must give. The cases cover line breaks, vzdump's own lines, the exact form
 * of unused-disk keys, prefixes that count only at a line's start, comment lines that stay,
 * trimming, and the section headers that end the main section.
 */
#include "internal/activity/guest_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace idlewarden::activity {
namespace {

using Lines = std::vector<std::string>;

TEST(CutVMConfig, KeepsWhatABackupHoldsOfTheMainSection) {
  struct Case {
    const char* name;
    std::string text;
    Lines cut;
  };
  // Each expected cut lists lines without trailing white space, since CutVMConfig trims the right
  // side before it keeps a line.
  const Case cases[] = {
      {"plain", "boot: order=scsi0\nmemory: 2048\n", {"boot: order=scsi0", "memory: 2048"}},
      {"no final line break", "memory: 2048", {"memory: 2048"}},
      {"empty", "", {}},
      {"vzdump's own lines",
       "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\n#vzdump#x\nlock: backup\nparent: snap1\n"
       "memory: 2048\n",
       {"memory: 2048"}},
      {"unused disks", "unused0: local:1\nunused12: local:2\nmemory: 2048\n", {"memory: 2048"}},
      {"only unused with digits and a colon",
       "unused: x\nunusedA: y\nunused1 z\nunused1x: w\n",
       {"unused: x", "unusedA: y", "unused1 z", "unused1x: w"}},
      {"prefixes only at the line's start",
       " lock: backup\nmemory: 2048 # lock: backup\n",
       {" lock: backup", "memory: 2048 # lock: backup"}},
      {"the description is kept", "#web server\n#second line\nmemory: 2048\n",
       {"#web server", "#second line", "memory: 2048"}},
      {"right-trimmed, empty lines dropped", "memory: 2048 \t\r\n\n   \n\r\ncores: 2\n",
       {"memory: 2048", "cores: 2"}},
      {"left white space stays", "  memory: 2048\n", {"  memory: 2048"}},
      {"snapshots end the main section",
       "memory: 2048\n[snap1]\nmemory: 1024\n[PENDING]\nmemory: 512\n", {"memory: 2048"}},
      {"pending changes end it too", "memory: 2048\n[PENDING]\ncores: 4\n", {"memory: 2048"}},
      {"a bracket inside a line does not", "args: -x [y]\nmemory: 2048\n",
       {"args: -x [y]", "memory: 2048"}},
  };
  // The case's name goes into the failure message, so a failing row is found without counting.
  for (const auto& c : cases) EXPECT_EQ(CutVMConfig(c.text), c.cut) << c.name;
}

}  // namespace
}  // namespace idlewarden::activity
