/*
 * Tests the simulated pvesh end to end: each test runs it as a program against a state file and
 * checks the exit status, standard output parsed as JSON, and standard error. SetUp writes the
 * Cluster state, and a test may replace it with WriteState before running. The cases cover cluster
 * resources, guest status, storage content, tasks, extractconfig, fail prefixes, rejected command
 * lines and unreadable states. They also cover how the role is chosen and the calls file.
 */
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "tools/pvesim/sim_fixture.hpp"

namespace idlewarden::pvesim {
namespace {

using Args = std::vector<std::string>;

class PveshTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Every test starts from Cluster unless it writes its own state.
    WriteState(Cluster());
  }

  // "@local" stands for this machine's node. Guest 101 has no status or uptime, a backup with
  // "age" has its "{time}" filled from kNow minus the age, and the task without a node belongs to
  // the local node. The tests below check all of these.
  static Json Cluster() {
    return Json::parse(R"({
      "nodes": ["@local", "pve2"],
      "guests": [
        {"vmid": 100, "name": "web01", "type": "qemu", "status": "running", "uptime": 3600, "node": "@local"},
        {"vmid": 101, "name": "dns01", "type": "lxc", "node": "@local"},
        {"vmid": 200, "name": "db01", "type": "qemu", "status": "running", "uptime": 7200, "node": "pve2"}
      ],
      "storages": {
        "local": [
          {"volid": "local:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst", "vmid": 100,
           "ctime": 1714446000, "size": 100, "format": "vma.zst", "notes": "web01",
           "config": "memory: 2048\nname: web01\n#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:"},
          {"volid": "local:backup/vzdump-lxc-101-{time}.tar.zst", "age": 3600, "ctime": null, "size": 50,
           "format": "tar.zst"},
          {"volid": "local:backup/vzdump-qemu-102-{time}.vma.zst", "vmid": 102, "age": 7200, "size": 1,
           "format": "vma.zst"}
        ],
        "nas": []
      },
      "tasks": [
        {"node": "@local", "type": "qmstart", "id": "100", "starttime": 1714525200, "endtime": 1714525201, "status": "OK"},
        {"node": "@local", "type": "vzstart", "id": "101", "age": 60, "status": "OK"},
        {"node": "pve2", "type": "qmstart", "id": "200", "age": 30},
        {"type": "qmreboot", "id": "100", "starttime": 1714359600, "upid": "UPID:given"}
      ]
    })");
  }

  // Builds the status query for one guest, with the vmid formatted into the path.
  Args StatusQuery(const std::string& node, const std::string& type, int vmid) const {
    return {"get", fmt::format("/nodes/{}/{}/{}/status/current", node, type, vmid), "--output-format", "json"};
  }
  static Args ResourcesQuery() { return {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}; }
};

// Guests come back in the state's order. Guest 101, given without status or uptime, answers
// "stopped" and 0. Every guest gets template 0 and an integer maxmem.
TEST_F(PveshTest, ClusterResourcesListEveryGuestWithItsNode) {
  Json guests = Answer(Run("pvesh", ResourcesQuery()));
  ASSERT_EQ(guests.size(), 3u);
  struct Want {
    const char* id;
    int vmid;
    const char* name;
    const char* type;
    const char* status;
    int uptime;
    std::string node;
  };
  std::vector<Want> want = {
      {"qemu/100", 100, "web01", "qemu", "running", 3600, local},
      {"lxc/101", 101, "dns01", "lxc", "stopped", 0, local},
      {"qemu/200", 200, "db01", "qemu", "running", 7200, "pve2"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const Json& g = guests[i];
    EXPECT_EQ(g["id"], want[i].id);
    EXPECT_EQ(g["vmid"], want[i].vmid);
    EXPECT_EQ(g["name"], want[i].name);
    EXPECT_EQ(g["type"], want[i].type);
    EXPECT_EQ(g["status"], want[i].status);
    EXPECT_EQ(g["uptime"], want[i].uptime);
    EXPECT_EQ(g["node"], want[i].node);
    EXPECT_EQ(g["template"], 0);
    EXPECT_TRUE(g["maxmem"].is_number_integer());
  }
}

// Output is compared as raw text, so reordering the options must not change even the formatting.
TEST_F(PveshTest, OptionsComeInAnyOrder) {
  Args reordered = {"get", "/cluster/resources", "--output-format", "json", "--type", "vm"};
  EXPECT_EQ(Run("pvesh", reordered).Out, Run("pvesh", ResourcesQuery()).Out);
}

// pve2 is given as an object with status offline. Its guest then shows only id, node, type, vmid
// and status "unknown", and a status query to that node fails. Pool and lock appear only on the
// guest that sets them.
TEST_F(PveshTest, GuestsShowPoolTemplateAndLockWhenSetAndOfflineNodesOnlyAFewMembers) {
  Json state = Cluster();
  state["nodes"][1] = {{"name", "pve2"}, {"status", "offline"}};
  state["guests"][0].update({{"pool", "prod"}, {"lock", "backup"}, {"template", 1}});
  WriteState(state);
  Json guests = Answer(Run("pvesh", ResourcesQuery()));
  ASSERT_EQ(guests.size(), 3u);
  EXPECT_EQ(guests[0]["pool"], "prod");
  EXPECT_EQ(guests[0]["lock"], "backup");
  EXPECT_EQ(guests[0]["template"], 1);
  EXPECT_FALSE(guests[1].contains("pool"));
  EXPECT_FALSE(guests[1].contains("lock"));
  EXPECT_EQ(guests[1]["template"], 0);
  EXPECT_EQ(guests[2], Json::parse(R"({"id": "qemu/200", "node": "pve2", "type": "qemu", "vmid": 200,
                                       "status": "unknown"})"));

  Json nodes = Answer(Run("pvesh", {"get", "/cluster/resources", "--type", "node", "--output-format", "json"}));
  EXPECT_EQ(nodes, Json::parse(fmt::format(R"([
    {{"id": "node/{0}", "node": "{0}", "type": "node", "status": "online"}},
    {{"id": "node/pve2", "node": "pve2", "type": "node", "status": "offline"}}])", local)));
  EXPECT_EQ(Run("pvesh", StatusQuery("pve2", "qemu", 200)).Status, 2);
}

// A non-numeric PVESIM_DELAY fails the run with status 2, and the message names the variable.
TEST_F(PveshTest, AMalformedDelayFails) {
  Env["PVESIM_DELAY"] = "soon";
  RunResult run = Run("pvesh", ResourcesQuery());
  EXPECT_EQ(run.Status, 2);
  EXPECT_NE(run.Err.find("PVESIM_DELAY"), std::string::npos) << run.Err;
}

// A vmid asked under the wrong type, on the wrong node, or not at all reports the missing
// configuration file for that node and type. An unknown node reports a failed hostname lookup.
TEST_F(PveshTest, GuestStatusIsFoundOnlyOnItsNodeUnderItsType) {
  struct Case {
    std::string node;
    const char* type;
    int vmid;
    const char* error;  // empty when the query answers
  };
  std::vector<Case> cases = {
      {local, "qemu", 100, ""},
      {local, "lxc", 101, ""},
      {"pve2", "qemu", 200, ""},
      {local, "qemu", 101, "Configuration file 'nodes/{}/qemu-server/101.conf' does not exist"},
      {local, "lxc", 100, "Configuration file 'nodes/{}/lxc/100.conf' does not exist"},
      {local, "qemu", 200, "Configuration file 'nodes/{}/qemu-server/200.conf' does not exist"},
      {local, "qemu", 999, "Configuration file 'nodes/{}/qemu-server/999.conf' does not exist"},
      {"pve9", "qemu", 100, "hostname lookup 'pve9' failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.node, c.type, c.vmid));
    RunResult run = Run("pvesh", StatusQuery(c.node, c.type, c.vmid));
    // An empty error string marks a case that must answer.
    if (*c.error != '\0') {
      EXPECT_EQ(run.Status, 2);
      EXPECT_EQ(run.Out, "");
      // The expected message is a runtime format with the node filled in, and it is matched as a
      // substring of standard error.
      EXPECT_NE(run.Err.find(fmt::format(fmt::runtime(c.error), c.node)), std::string::npos) << run.Err;
      continue;
    }
    Json status = Answer(run);
    EXPECT_EQ(status["vmid"], c.vmid);
    EXPECT_TRUE(status["name"].is_string());
    EXPECT_TRUE(status["status"].is_string());
    EXPECT_TRUE(status["uptime"].is_number_integer());
    // qemu answers repeat status as qmpstatus, while lxc answers carry type "lxc".
    if (std::string(c.type) == "qemu") {
      EXPECT_EQ(status["qmpstatus"], status["status"]);
    } else {
      EXPECT_EQ(status["type"], "lxc");
    }
  }
}

// Backup 102 has age 7200, so its ctime is kNow - 7200 = 1714525200 and its "{time}" becomes
// 2024_05_01-01_00_00. Backup 101 also gets a time from its age 3600, but its null ctime keeps
// ctime out of the answer. Each entry gains content "backup", and config is not shown.
TEST_F(PveshTest, StorageContentShowsEachBackupsTimeAsCtimeOrOnlyInItsVolumeId) {
  Json backups = Answer(Run("pvesh", ContentQuery("local")));
  Json want = Json::parse(R"([
    {"volid": "local:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst", "vmid": 100, "ctime": 1714446000,
     "size": 100, "format": "vma.zst", "content": "backup", "notes": "web01"},
    {"volid": "local:backup/vzdump-lxc-101-2024_05_01-02_00_00.tar.zst", "size": 50, "format": "tar.zst",
     "content": "backup"},
    {"volid": "local:backup/vzdump-qemu-102-2024_05_01-01_00_00.vma.zst", "vmid": 102, "ctime": 1714525200,
     "size": 1, "format": "vma.zst", "content": "backup"}
  ])");
  EXPECT_EQ(backups, want);
  EXPECT_EQ(Answer(Run("pvesh", ContentQuery("nas"))), Json::array());

  // An unknown storage fails with exactly this line on standard error.
  RunResult unknown = Run("pvesh", ContentQuery("tape"));
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_EQ(unknown.Out, "");
  EXPECT_EQ(unknown.Err, "storage 'tape' does not exist\n");
}

// A verification given as a string is shown as an object with that state. A backup given without
// one shows none.
TEST_F(PveshTest, StorageContentShowsAVerificationOnlyForABackupThatHasOne) {
  WriteState(Json::parse(R"({"storages": {"pbs": [
    {"volid": "pbs:backup/vm/100/2024-05-01T03:00:00Z", "vmid": 100, "ctime": 1714532400, "verification": "failed"},
    {"volid": "pbs:backup/vm/101/2024-05-01T03:00:00Z", "vmid": 101, "ctime": 1714532400, "verification": "ok"},
    {"volid": "pbs:backup/vm/102/2024-05-01T03:00:00Z", "vmid": 102, "ctime": 1714532400}
  ]}})"));
  Json want = Json::parse(R"([
    {"volid": "pbs:backup/vm/100/2024-05-01T03:00:00Z", "vmid": 100, "ctime": 1714532400, "content": "backup",
     "verification": {"state": "failed"}},
    {"volid": "pbs:backup/vm/101/2024-05-01T03:00:00Z", "vmid": 101, "ctime": 1714532400, "content": "backup",
     "verification": {"state": "ok"}},
    {"volid": "pbs:backup/vm/102/2024-05-01T03:00:00Z", "vmid": 102, "ctime": 1714532400, "content": "backup"}
  ])");
  EXPECT_EQ(Answer(Run("pvesh", ContentQuery("pbs"))), want);
}

// Tasks come newest first, and since is inclusive. kNow - 7200 equals qmstart's starttime
// 1714525200, so that task is kept, while kNow - 7199 drops it. vzstart at kNow - 60 survives
// every since but kNow. qmreboot has no node and appears as the local node's task.
TEST_F(PveshTest, TasksAreThoseOfTheNodeSinceTheGivenSecondNewestFirst) {
  struct Case {
    int64_t since;
    std::vector<const char*> types;
  };
  std::vector<Case> cases = {
      {0, {"vzstart", "qmstart", "qmreboot"}},
      {kNow - 7200, {"vzstart", "qmstart"}},
      {kNow - 7199, {"vzstart"}},
      {kNow, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    Json tasks = Answer(Run("pvesh", TasksQuery(local, c.since)));
    ASSERT_EQ(tasks.size(), c.types.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i]["type"], c.types[i]);
      EXPECT_EQ(tasks[i]["node"], local);
      EXPECT_EQ(tasks[i]["user"], "root@pam");
    }
  }
  // pve2's task is given only age 30, so its starttime is kNow - 30.
  Json remote = Answer(Run("pvesh", TasksQuery("pve2", 0)));
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["id"], "200");
  EXPECT_EQ(remote[0]["starttime"], kNow - 30);
}

// tasks[1] is qmstart, because vzstart is newer and qmreboot older.
TEST_F(PveshTest, TasksCarryTheRealToolsMembersAndUpidForm) {
  Json tasks = Answer(Run("pvesh", TasksQuery(local, 0)));
  ASSERT_EQ(tasks.size(), 3u);
  const Json& start = tasks[1];
  EXPECT_EQ(start["type"], "qmstart");
  EXPECT_EQ(start["id"], "100");
  EXPECT_EQ(start["starttime"], 1714525200);
  EXPECT_EQ(start["endtime"], 1714525201);
  EXPECT_EQ(start["status"], "OK");
  std::string upid = start["upid"];
  EXPECT_TRUE(upid.starts_with(fmt::format("UPID:{}:", local))) << upid;
  // A built upid ends with the starttime as eight uppercase hex digits, then type, id and user.
  // The length check against a placeholder fixes the width of the three hex fields at eight.
  EXPECT_TRUE(upid.ends_with(fmt::format(":{:08X}:qmstart:100:root@pam:", 1714525200))) << upid;
  EXPECT_EQ(upid.size(), fmt::format("UPID:{}:12345678:12345678:12345678:qmstart:100:root@pam:", local).size());
  // vzstart was given no endtime, and none is invented.
  EXPECT_FALSE(tasks[0].contains("endtime"));
  EXPECT_EQ(tasks[2]["upid"], "UPID:given");
}

// Output never shows "@local". The literal "@local" given as a node in a query is unknown and
// fails.
TEST_F(PveshTest, LocalStandsForThisMachinesNodeEverywhere) {
  std::string everything = Run("pvesh", ResourcesQuery()).Out + Run("pvesh", TasksQuery(local, 0)).Out;
  EXPECT_EQ(everything.find("@local"), std::string::npos);
  EXPECT_EQ(Answer(Run("pvesh", ResourcesQuery()))[0]["node"], local);
  EXPECT_EQ(Answer(Run("pvesh", StatusQuery(local, "qemu", 100)))["name"], "web01");
  EXPECT_EQ(Run("pvesh", TasksQuery("@local", 0)).Status, 2);
}

// Each case writes one fail prefix into a fresh Cluster state. Prefixes written with "@local"
// still catch queries that name the real local node. A match is textual on the path, so the tasks
// prefix leaves storage queries alone. The error must quote the queried path.
TEST_F(PveshTest, QueriesUnderAFailPrefixFailLikeTheRealTool) {
  struct Case {
    const char* prefix;
    Args query;
    bool fails;
  };
  // The prefixes run from the whole "/nodes" tree down to one storage, and a prefix on pve2 must
  // not touch a local query.
  std::vector<Case> cases = {
      {"/nodes/@local/tasks", TasksQuery(local, 0), true},
      {"/nodes/@local/tasks", ContentQuery("local"), false},
      {"/nodes/@local/storage/local", ContentQuery("local"), true},
      {"/nodes/@local/storage/local", ContentQuery("nas"), false},
      {"/nodes/pve2", TasksQuery(local, 0), false},
      {"/cluster", ResourcesQuery(), true},
      {"/nodes", StatusQuery(local, "qemu", 100), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.prefix, c.query[1]));
    Json state = Cluster();
    state["fail"] = {c.prefix};
    WriteState(state);
    RunResult run = Run("pvesh", c.query);
    EXPECT_EQ(run.Status, c.fails ? 2 : 0);
    EXPECT_EQ(run.Out.empty(), c.fails);
    EXPECT_EQ(run.Err.find(c.query[1]) != std::string::npos, c.fails) << run.Err;
  }
}

// The cases run from no words at all to task options with bad values and an unknown node. Each
// must give status 2, empty standard output and some message.
TEST_F(PveshTest, AnyOtherCommandLineIsRejected) {
  std::vector<Args> cases = {
      {},
      {"get"},
      {"get", "/cluster/resources", "--output-format", "json"},
      {"get", "/cluster/resources", "--output-format", "json", "--type", "vm", "--type", "vm"},
      {"get", "/cluster/resources", "--output-format", "json", "--type", "storage"},
      {"get", "/cluster/resources", "--type", "vm", "--output-format"},
      {"get", "/cluster/resources", "--type", "vm", "--output-format", "json-pretty"},
      {"set", "/cluster/resources", "--type", "vm", "--output-format", "json"},
      {"get", "/version", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/qemu/abc/status/current", local), "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/storage/local/content", local), "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--since", "soon", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--limit", "-1", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--source", "old", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--errors", "1", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--statusfilter", "ok", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--userfilter", "root", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks", local), "--vmid", "100", "--color", "1", "--output-format", "json"},
      {"get", fmt::format("/nodes/{}/tasks/UPID:x/log", local), "--output-format", "json"},
      {"get", "/nodes/pve9/tasks", "--since", "0", "--output-format", "json"},
  };
  for (const Args& args : cases) {
    RunResult run = Run("pvesh", args);
    SCOPED_TRACE(run.Err);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err, "");
  }
}

// A backup's configuration comes back as one JSON string; a volume that no
// storage lists, or a backup given without one, fails as the real tool fails.
TEST_F(PveshTest, ExtractconfigAnswersTheConfigurationTheBackupHolds) {
  // Builds an extractconfig query for `volume` on the local node.
  auto query = [&](const std::string& volume) {
    return Args{"get", fmt::format("/nodes/{}/vzdump/extractconfig", local), "--volume", volume,
                "--output-format", "json"};
  };
  RunResult run = Run("pvesh", query("local:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst"));
  // The raw output shows the configuration as one escaped JSON string followed by the newline that
  // RunPvesh prints.
  EXPECT_EQ(run.Out, "\"memory: 2048\\nname: web01\\n#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\"\n");
  EXPECT_EQ(Answer(run), "memory: 2048\nname: web01\n#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:");

  // Backup 102's volid is taken from the answer, because its "{time}" is filled in at run time. It
  // was given without a config.
  std::string holdsNone;
  for (const Json& backup : Answer(Run("pvesh", ContentQuery("local")))) {
    if (backup.value("vmid", 0) == 102) holdsNone = backup["volid"];
  }
  ASSERT_NE(holdsNone, "");
  // The failing volumes are a listed backup holding no configuration, an unlisted volid on an
  // existing storage, a volid on the empty nas storage, one on an unknown storage, and one with no
  // colon.
  const std::vector<std::string> failing = {
      holdsNone,
      "local:backup/vzdump-qemu-100-2020_01_01-00_00_00.vma.zst",
      "nas:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst",
      "tape:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst",
      "no-storage",
  };
  for (const std::string& volume : failing) {
    RunResult failed = Run("pvesh", query(volume));
    SCOPED_TRACE(volume);
    EXPECT_EQ(failed.Status, 2);
    EXPECT_EQ(failed.Out, "");
    EXPECT_NE(failed.Err, "");
  }
  // Without --volume the query is unsupported, and an unknown node fails before the volume is
  // looked at.
  EXPECT_EQ(Run("pvesh", {"get", fmt::format("/nodes/{}/vzdump/extractconfig", local), "--output-format", "json"}).Status, 2);
  EXPECT_EQ(Run("pvesh", {"get", "/nodes/pve9/vzdump/extractconfig", "--volume",
                          "local:backup/vzdump-qemu-100-2024_04_30-03_00_00.vma.zst", "--output-format", "json"})
                .Status,
            2);
}

// The state file is removed and then rewritten when the case gives text. Each message must appear
// in standard error.
TEST_F(PveshTest, AStateThatCannotBeReadEndsWithStatusTwo) {
  struct Case {
    const char* state;  // nullptr: no state file
    const char* message;
  };
  std::vector<Case> cases = {
      {nullptr, "cannot read state"},
      {"{", "invalid state"},
      {"[]", "top level must be an object"},
      {R"({"guests": [{"vmid": 1, "type": "kvm"}]})", "type must be"},
      {R"({"guests": [{"vmid": "1", "type": "qemu"}]})", "invalid state"},
      {R"({"storages": {"s": [{"volid": "s:backup/vzdump-qemu-1-{time}.vma"}]}})", "needs \"ctime\" or \"age\""},
      {R"({"storages": {"s": [{"volid": "s:backup/vm/1/x", "verification": {"state": "ok"}}]}})", "invalid state"},
      {R"({"tasks": [{"type": "qmstart"}]})", "needs \"starttime\" or \"age\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Removal makes the nullptr case run with no state file at all.
    std::filesystem::remove(statePath);
    if (c.state != nullptr) std::ofstream(statePath) << c.state;
    RunResult run = Run("pvesh", ResourcesQuery());
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
  }
  // With PVESIM_STATE unset even vzdump fails, and the message names the variable.
  Env.erase("PVESIM_STATE");
  RunResult unset = Run("vzdump", {"100"});
  EXPECT_EQ(unset.Status, 2);
  EXPECT_NE(unset.Err.find("PVESIM_STATE"), std::string::npos) << unset.Err;
}

// The role comes from the name pvesh is run under, or from the first argument when the pvesim
// binary is run directly, and both give the same output. An unknown role such as "qm" prints usage
// with status 2.
TEST_F(PveshTest, RoleComesFromTheLinkNameOrTheFirstArgument) {
  RunResult viaLink = Run("pvesh", ResourcesQuery());
  Args named = ResourcesQuery();
  named.insert(named.begin(), "pvesh");
  RunResult viaArgument = Exec(PVESIM_PATH, named);
  EXPECT_EQ(viaArgument.Status, 0);
  EXPECT_EQ(viaArgument.Out, viaLink.Out);

  RunResult unknown = Exec(PVESIM_PATH, {"qm", "list"});
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_NE(unknown.Err.find("usage"), std::string::npos);
}

// One line is written per run, including runs that fail, such as the unknown node pve9 and the
// unsupported /version. Each line is the role followed by the arguments joined with spaces, in run
// order. The direct run is logged under its role argument.
TEST_F(PveshTest, CallLogHasOneLinePerRunInOrder) {
  Run("pvesh", ResourcesQuery());
  Run("pvesh", TasksQuery("pve9", 0));
  Exec(PVESIM_PATH, {"pvesh", "get", "/version"});
  Run("vzdump", {"100", "--storage", "local"});
  std::vector<std::string> want = {
      "pvesh get /cluster/resources --type vm --output-format json",
      "pvesh get /nodes/pve9/tasks --since 0 --output-format json",
      "pvesh get /version",
      "vzdump 100 --storage local",
  };
  EXPECT_EQ(Calls(), want);
}

}  // namespace
}  // namespace idlewarden::pvesim
