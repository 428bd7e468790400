/*
 * Tests ClusterView::Judge, Selects and Describe against a pve::FakeClient. The fixture sets the
 * client's listings and the test reads its recorded calls. Every job carries the tag in its
 * comment, so the node statuses and the selection decide the outcome.
 */
#include "internal/cluster/coverage.hpp"

#include <gmock/gmock.h>

#include <cerrno>

#include "internal/jobs/parser.hpp"
#include "internal/pve/fake_client.hpp"

namespace idlewarden::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed "now", so freshness does not depend on when the tests run.
constexpr int64_t kNow = 1797462000;
constexpr const char* kTag = "#idle-warden";

// 30 s old with a 60 s interval. The fields follow the order that decode uses to build a Status:
// node, version, time, dry run, tag, check interval.
Status live(const std::string& node) { return {node, "0.2.0", kNow - 30, false, kTag, 60}; }

jobs::Job job(const std::string& cfg) {
  // The cfg lines add the selection to a job named j whose comment carries the tag. The test
  // relies on parsing yielding at least one job.
  auto parsed = jobs::ParseJobsCfg("vzdump: j\n\tcomment nightly #idle-warden\n" + cfg);
  return parsed->front();
}

// Seven nodes: one live, one without a status, one stale, one in dry run,
// one with another tag, one offline and one without guests of the job.
class Roll : public ::testing::Test {
 protected:
  Roll() {
    client.clusterNodes = std::vector<pve::ClusterNode>{
        {"pve1", "online"}, {"pve2", "online"}, {"pve3", "online"}, {"pve4", "online"},
        {"pve5", "online"}, {"pve6", "offline"}, {"pve7", "online"}};
    client.clusterGuests = std::vector<pve::GuestStatus>{
        {101, "a", "qemu", "running", 1, "pve1", "lab"}, {102, "b", "qemu", "running", 1, "pve2", "lab"},
        {103, "c", "lxc", "stopped", 0, "pve3", "lab"},  {104, "d", "qemu", "running", 1, "pve4", "lab"},
        {105, "e", "qemu", "running", 1, "pve5", "lab"}, {106, "f", "qemu", "stopped", 0, "pve6", "lab"},
        {107, "g", "qemu", "running", 1, "pve7", ""}};
    Status stale = live("pve3");
    // 601 s old. The test's Stale expectation relies on this exceeding the freshness of a 60 s
    // interval.
    stale.Time = kNow - 601;
    Status dry = live("pve4");
    dry.DryRun = true;
    Status other = live("pve5");
    other.Tag = "#other-team";
    entries = {{"pve1", live("pve1")},
               {"pve2", std::unexpected(base::Error::System(ENOENT, "No such file or directory"))},
               {"pve3", stale},
               {"pve4", dry},
               {"pve5", other},
               {"pve6", std::unexpected(base::Error::System(ENOENT, "No such file or directory"))},
               {"pve7", live("pve7")}};
  }

  Coverage judge(const jobs::Job& j, bool mayShortcut = true) {
    // A fresh view and Answers for each call, so client.calls reflects one check only. entries is
    // copied, and tests may change it between calls.
    ClusterView view(entries, kTag, kNow);
    pve::Answers answers(client);
    return view.Judge(j, answers, mayShortcut);
  }

  pve::FakeClient client;
  std::vector<NodeEntry> entries;
};

TEST_F(Roll, EveryOnlineNodeHoldingAGuestOfTheJobIsJudgedAndSaysWhy) {
  Coverage c = judge(job("\tpool lab\n"));
  EXPECT_FALSE(c.Complete());
  EXPECT_FALSE(c.Shortcut);
  ASSERT_FALSE(c.Unknown);
  // pve6 is offline and pve7 holds no guest of the pool: neither matters.
  EXPECT_THAT(c.Nodes, ElementsAre(NodeVerdict{"pve1", Gap::None}, NodeVerdict{"pve2", Gap::NoStatus},
                                   NodeVerdict{"pve3", Gap::Stale, kNow - 601}, NodeVerdict{"pve4", Gap::DryRun},
                                   NodeVerdict{"pve5", Gap::OtherTag, 0, "#other-team"}));
  std::vector<std::string> why;
  for (const auto& v : c.Nodes) why.push_back(Describe(v));
  EXPECT_THAT(why, ElementsAre("deckt ab", "kein Status", "Status veraltet seit " +
                                                              base::FormatDateTime(base::Instant::FromUnix(
                                                                  kNow - 601, 0, base::Zone::Local)),
                               "Testlauf (dry-run)", "anderer Tag '#other-team'"));
  // Each listing is requested once, in this order, although five nodes are judged.
  EXPECT_THAT(client.calls, ElementsAre("nodes", "cluster"));
}

TEST_F(Roll, AJobIsCoveredWhenOnlyCoveringNodesHoldItsGuests) {
  struct Case {
    const char* cfg;
    std::vector<std::string> nodes;
  } cases[] = {
      {"\tvmid 101,107\n", {"pve1", "pve7"}},
      {"\tvmid 101,106\n", {"pve1"}},             // pve6 is offline
      {"\tall 1\n\tnode pve7\n", {"pve7"}},       // only the job's node
      {"\tall 1\n\texclude 102,103,104,105\n", {"pve1", "pve7"}},
      {"\texclude 102,103,104,105\n", {"pve1", "pve7"}},
      {"\tvmid 999\n", {}},                        // a guest that lives nowhere
  };
  // Only pve1 and pve7 hold live statuses, so every case must be complete. The case with 106 drops
  // pve6 because it is offline, and "vmid 999" matters on no node.
  for (const Case& c : cases) {
    Coverage got = judge(job(c.cfg));
    EXPECT_TRUE(got.Complete()) << c.cfg;
    std::vector<std::string> nodes;
    for (const auto& v : got.Nodes) nodes.push_back(v.Node);
    EXPECT_EQ(nodes, c.nodes) << c.cfg;
  }
}

TEST_F(Roll, NobodyIsAskedWhileEveryNodeDirectoryHoldsALiveStatusWithThisTag) {
  // Only two node directories exist, both live, so EveryNodeLive holds although the listing shows
  // seven nodes.
  entries = {{"pve1", live("pve1")}, {"pve7", live("pve7")}};
  Coverage c = judge(job("\tall 1\n"));
  EXPECT_TRUE(c.Complete());
  EXPECT_TRUE(c.Shortcut);
  EXPECT_THAT(client.calls, IsEmpty());

  // The plan asks all the same, to name the nodes.
  Coverage named = judge(job("\tall 1\n"), /*mayShortcut=*/false);
  EXPECT_FALSE(named.Shortcut);
  // Without the shortcut the listings are used, and pve2 to pve5 now lack any entry, so they get
  // NoStatus.
  EXPECT_FALSE(named.Complete());  // pve2 to pve5 have no status here
}

TEST_F(Roll, ListingsThatFailLeaveTheCoverageUnknown) {
  client.clusterGuests = std::unexpected(base::Error("pvesh: timeout"));
  Coverage c = judge(job("\tall 1\n"));
  EXPECT_FALSE(c.Complete());
  ASSERT_TRUE(c.Unknown);
  // Judge's own prefix followed by the client's error text.
  EXPECT_EQ(c.Unknown->Text(), "Gaeste des Clusters nicht abfragbar: pvesh: timeout");
}

TEST(Selects, FollowsTheHypervisorsChoiceOfGuests) {
  const pve::GuestStatus guest{101, "a", "qemu", "running", 1, "pve1", "lab"};
  struct Case {
    const char* cfg;
    bool selects;
  } cases[] = {
      {"\tpool lab\n", true},          {"\tpool lab\n\tvmid 999\n", true}, {"\tpool other\n\tvmid 101\n", false},
      {"\tvmid 100,101\n", true},      {"\tvmid 100\n\tall 1\n", false},   {"\tall 1\n", true},
      {"\tall 1\n\texclude 101\n", false}, {"\texclude 102\n", true},    {"\tall 1\n\tnode pve2\n", false},
      {"\tvmid 101\n\tnode pve1\n", true}, {"\tschedule daily\n", false},
  };
  // A pool decides alone even beside a vmid, a vmid list ignores "all", a node filter for pve2
  // rejects a guest on pve1, and a schedule alone selects nothing.
  for (const Case& c : cases) EXPECT_EQ(Selects(job(c.cfg), guest), c.selects) << c.cfg;
}

}  // namespace
}  // namespace idlewarden::cluster
