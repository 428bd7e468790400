#include "internal/cluster/status.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/temp_dir.hpp"

namespace idlewarden::cluster {
namespace {

TEST(Status, WrittenStatusesAreReadBackPerNodeDirectory) {
  base::TempDir dir;
  const Status pve1{"pve1", "0.2.0", 1797462000, false, "#idle-warden", 60,
                    {{"nightly", 1797400000, false, ""}, {"weekly", 1797300000, true, "vzdump: Exit-Status 2"}}};
  ASSERT_TRUE(WriteStatus(dir.Path(), pve1));
  std::filesystem::create_directories(dir.Path() + "/nodes/pve2");  // a node without a service
  std::filesystem::create_directories(dir.Path() + "/nodes/pve3");
  std::ofstream(dir.Path() + "/nodes/pve3/idlewarden.json") << R"({"node":"pve3","time":"soon"})";
  std::ofstream(dir.Path() + "/nodes/stray-file") << "not a node";

  auto entries = ReadStatuses(dir.Path());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Node, "pve1");
  ASSERT_TRUE((*entries)[0].Reported);
  EXPECT_EQ(*(*entries)[0].Reported, pve1);
  EXPECT_EQ((*entries)[1].Node, "pve2");
  ASSERT_FALSE((*entries)[1].Reported);
  EXPECT_TRUE((*entries)[1].Reported.error().IsNotFound());
  EXPECT_EQ((*entries)[2].Node, "pve3");
  ASSERT_FALSE((*entries)[2].Reported);
  EXPECT_FALSE((*entries)[2].Reported.error().IsNotFound());
  // No temporary file is left beside the status.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/nodes/pve1"),
                          std::filesystem::directory_iterator()),
            1);
}

// A host named pve1.example.com is node pve1; a directory with a dot in its
// name (one that an older version made from such a host name) is no node.
TEST(Status, ADirectoryWithADottedNameIsNoNode) {
  base::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/nodes/pve1");
  std::filesystem::create_directories(dir.Path() + "/nodes/pve1.example.com");
  std::ofstream(dir.Path() + "/nodes/pve1.example.com/idlewarden.json") << R"({"node":"pve1.example.com"})";
  auto entries = ReadStatuses(dir.Path());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Node, "pve1");
}

// A write killed between its temporary file and the rename leaves the file
// on every node; the node's own service clears it at start, but never the
// file of a writer that still runs, nor another node's.
TEST(Status, LeftoversOfKilledWritesAreRemoved) {
  base::TempDir dir;
  const std::string pve1 = dir.Path() + "/nodes/pve1/";
  const std::string pve2 = dir.Path() + "/nodes/pve2/";
  std::filesystem::create_directories(pve1);
  std::filesystem::create_directories(pve2);
  const std::string running = ".idlewarden.json.tmp." + std::to_string(::getpid());
  const std::string killed = ".idlewarden.json.tmp.2147483647";  // above any pid the kernel gives
  for (const std::string& name : {running, killed, std::string(".idlewarden.json.tmp.x"), std::string("other")}) {
    std::ofstream(pve1 + name) << "{";
  }
  std::ofstream(pve2 + killed) << "{";

  RemoveLeftovers(dir.Path(), "pve1");
  EXPECT_TRUE(std::filesystem::exists(pve1 + running));
  EXPECT_FALSE(std::filesystem::exists(pve1 + killed));
  EXPECT_FALSE(std::filesystem::exists(pve1 + ".idlewarden.json.tmp.x"));
  EXPECT_TRUE(std::filesystem::exists(pve1 + "other"));
  EXPECT_TRUE(std::filesystem::exists(pve2 + killed));
}

TEST(Status, ACLusterWithoutNodeDirectoriesListsNone) {
  base::TempDir dir;
  auto entries = ReadStatuses(dir.Path());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(Status, FreshForTenMinutesOrThreeIntervalsAndWhenAhead) {
  constexpr int64_t now = 1797462000;
  struct Case {
    int64_t age;       // seconds before now; negative: ahead
    int64_t interval;  // seconds
    bool fresh;
  } cases[] = {
      {0, 60, true},    {600, 60, true},     {601, 60, false},  {900, 300, true},
      {901, 300, false}, {-3600, 60, true},   {599, 0, true},    {601, 0, false},
      {int64_t{2} * 365 * 86400, int64_t{1} << 50, true},  // no overflow
  };
  for (const Case& c : cases) {
    Status s{"pve2", "", now - c.age, false, "#idle-warden", c.interval};
    EXPECT_EQ(IsFresh(s, now), c.fresh) << "age " << c.age << " interval " << c.interval;
  }
}

}  // namespace
}  // namespace idlewarden::cluster
