/*
 * Tests CLIClient by having it run small shell scripts, written as pvesh into a temporary
 * directory, which record their arguments and print chosen output. The tests check the argument
 * list each query sends, how run failures and standard-error warnings are reported, that a large
 * answer is read while it arrives, how undecodable answers name their path, the paging and bound
 * of the task history, and how storage items are completed from their volume IDs. A final test
 * checks that Answers asks for each backup's configuration once until Forget.
 */
#include "internal/pve/client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"
#include "internal/pve/answers.hpp"
#include "internal/pve/fake_client.hpp"

namespace idlewarden::pve {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Turns any result into just its error, or nullopt on success, so that cases with different result
// types fit one std::function signature in UndecodableAnswersNameThePath.
template <typename T>
std::optional<base::Error> errorOf(const std::expected<T, base::Error>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each test gets its own directory for scripts and their notes. TZ is pinned because volume names
// like vzdump-qemu-100-2024_05_01-03_00_00 carry local time, and the expected UTC instants depend
// on the zone.
class CLIClientTest : public ::testing::Test {
 protected:
  // A pvesh that notes its arguments, one per line, prints `answer` and ends
  // with `status`.
  std::string fakePvesh(std::string_view answer, int status = 0) {
    // printf '%s\n' "$@" writes each argument on its own line, so an argument holding a space,
    // like "nfs store", stays one line. The > redirect overwrites args on every run, so only the
    // latest call is kept.
    dir.WriteFile("answer", answer);
    return dir.WriteProgram("pvesh", fmt::format("printf '%s\\n' \"$@\" > '{0}/args'\n"
                                                 "cat '{0}/answer'\nexit {1}",
                                                 dir.Path(), status));
  }

  // Returns an empty list when the script never ran, because the stream then fails and the loop
  // does not start.
  std::vector<std::string> recordedArgs() const {
    std::ifstream in(dir.Path() + "/args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  base::TempDir dir;
  base::ScopedEnv zone{"TZ", "Europe/Berlin"};
};

TEST_F(CLIClientTest, RunsPveshWithTheArgumentsOfEachQuery) {
  // null is a valid answer to every query.
  CLIClient client = NewCLIClient(fakePvesh("null"));
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<std::string> want;
  };
  // The configuration query is tested separately because its answer must be a JSON string, and
  // null is not one. For the task history, "null" decodes to zero tasks; that page is shorter than
  // kTaskPageSize, so only one call with --start 0 is made.
  const Case cases[] = {
      {"cluster guests",
       [&] { return client.ListClusterGuests().has_value(); },
       {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}},
      {"cluster nodes",
       [&] { return client.ListClusterNodes().has_value(); },
       {"get", "/cluster/resources", "--type", "node", "--output-format", "json"}},
      {"storage backups",
       [&] { return client.ListStorageBackups("pve1", "nfs store").has_value(); },
       {"get", "/nodes/pve1/storage/nfs store/content", "--content", "backup", "--output-format",
        "json"}},
      {"task history",
       [&] { return client.ListNodeTasks("pve1").has_value(); },
       {"get", "/nodes/pve1/tasks", "--source", "all", "--limit", "2000", "--start", "0",
        "--output-format", "json"}},
      {"task log",
       [&] { return client.ReadTaskLog("pve2", "UPID:pve2:0000A1B2:00C3D4E5:66317FF0:vzdump::root@pam:").has_value(); },
       {"get", "/nodes/pve2/tasks/UPID:pve2:0000A1B2:00C3D4E5:66317FF0:vzdump::root@pam:/log",
        "--limit", "0", "--output-format", "json"}},
  };
  // The same client and script serve every case, and args is overwritten per run, so each
  // comparison sees only that case's call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(recordedArgs(), c.want);
  }
}

// The one query whose answer is a string: the configuration stored in a
// backup, asked of the node that listed the volume.
TEST_F(CLIClientTest, ReadsTheConfigurationStoredInABackup) {
  // The raw literal keeps \n as an escape inside the JSON string, and decoding turns it into a
  // real newline. The trailing real newline is whitespace after the value and is allowed.
  CLIClient client = NewCLIClient(fakePvesh(R"("boot: order=scsi0\nmemory: 2048")" "\n"));
  auto got = client.ReadBackupConfig("pve2", "pbs:backup/vm/101/2024-05-01T03:00:00Z");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "boot: order=scsi0\nmemory: 2048");
  EXPECT_EQ(recordedArgs(),
            (std::vector<std::string>{"get", "/nodes/pve2/vzdump/extractconfig", "--volume",
                                      "pbs:backup/vm/101/2024-05-01T03:00:00Z", "--output-format",
                                      "json"}));
}

// A failure's text is "pvesh <arguments> fehlgeschlagen (<cause>): <standard error>", and the
// cause alone is kept as the wrapped Cause.
TEST_F(CLIClientTest, RunFailuresCarryArgumentsCauseAndStandardError) {
  const std::string args = "get /cluster/resources --type vm --output-format json";
  struct Case {
    const char* name;
    std::string program;
    std::string wantCause;
    std::string wantOutput;
  };
  // What pvesh wrote to standard output is an answer, not a reason, and
  // stays out of the message.
  const Case cases[] = {
      {"exit status", dir.WriteProgram("exits", "echo 'no such path' >&2; exit 2"), "exit status 2",
       "no such path\n"},
      {"exit status beside an answer",
       dir.WriteProgram("answers",
                        "echo '[]'; echo 'ipcc_send_rec[1] failed: Connection refused' >&2; exit 1"),
       "exit status 1", "ipcc_send_rec[1] failed: Connection refused\n"},
      {"killed", dir.WriteProgram("killed", "printf '[{'; printf partial >&2; kill -KILL $$"),
       "signal: killed", "partial"},
      {"time limit", dir.WriteProgram("hangs", "echo '['; echo started >&2; exec sleep 30"),
       "Zeitlimit von 100ms ueberschritten", "started\n"},
      {"missing program", dir.Path() + "/missing",
       "exec: \"" + dir.Path() + "/missing\": no such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 100 ms limit ends the "hangs" case long before its sleep 30. In the "exit status beside an
    // answer" case the valid "[]" on standard output is ignored because the run failed, and in
    // "killed" the unterminated standard error "partial" is kept byte for byte.
    CLIClient client(c.program, milliseconds(100));
    auto got = client.ListClusterGuests();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              fmt::format("pvesh {} fehlgeschlagen ({}): {}", args, c.wantCause, c.wantOutput));
    // The cause is the run's own failure, so its text matches the parenthesised part of the
    // message.
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ(got.error().Cause()->Text(), c.wantCause);
  }
}

// Standard error gets 100,000 x's and then "kaputt\n" (7 bytes), 100,007 bytes in all. The end is
// kept: kKeptErrorBytes - 7 x's plus "kaputt\n" make exactly kKeptErrorBytes bytes, and the
// marker's 34,471 omitted bytes make up the rest.
TEST_F(CLIClientTest, RunFailureKeepsTheEndOfALongStandardError) {
  CLIClient client(dir.WriteProgram(
      "pvesh", "echo '[]'; head -c 100000 /dev/zero | tr '\\0' x >&2; echo kaputt >&2; exit 1"));
  auto got = client.ListClusterGuests();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "pvesh get /cluster/resources --type vm --output-format json fehlgeschlagen (exit status 1): "
            "[34471 Bytes ausgelassen]\n" + std::string(base::kKeptErrorBytes - 7, 'x') + "kaputt\n");
}

// On success, standard error is logged once as a notice with its trailing \r and \n removed, and
// the answer is still decoded. perlLocale ends in one newline, so the expected text drops its last
// character; "Achtung\r\n\n\n" shrinks to "Achtung"; empty standard error logs nothing.
TEST_F(CLIClientTest, WarningsOfASucceedingPveshAreLoggedAndTheAnswerUsed) {
  const std::string perlLocale =
      "perl: warning: Setting locale failed.\n"
      "perl: warning: Please check that your locale settings:\n"
      "\tLANG = \"de_DE.UTF-8\"\n"
      "    are supported and installed on your system.\n"
      "perl: warning: Falling back to the standard locale (\"C\").\n";
  const std::string notice = "Hinweis: pvesh get /cluster/resources --type vm --output-format json meldete: ";
  struct Case {
    const char* name;
    std::string errors;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"the locale warning", perlLocale, {notice + perlLocale.substr(0, perlLocale.size() - 1)}},
      {"line breaks at the end", "Achtung\r\n\n\n", {notice + "Achtung"}},
      {"nothing on standard error", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("errors", c.errors);
    CLIClient client(dir.WriteProgram(
        "pvesh", fmt::format("cat '{}/errors' >&2; echo '[{{\"vmid\":100,\"name\":\"web\"}}]'", dir.Path())));
    base::LogCapture log;
    auto got = client.ListClusterGuests();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().VMID, 100);
    EXPECT_EQ(got->front().Name, "web");
    EXPECT_EQ(log.Messages(), c.wantLog);
  }
}

// 50,000 lines of 22 bytes make over a megabyte, far beyond a default Linux pipe buffer, so this
// passes only if the answer is decoded while pvesh is still writing. The unknown member "x", with
// its out-of-range 1e999, is skipped without failing the record.
TEST_F(CLIClientTest, ReadsAnAnswerLargerThanThePipeHolds) {
  CLIClient client(dir.WriteProgram(
      "pvesh", "printf '['; yes '{\"vmid\":1,\"x\":1e999},' | head -n 50000; printf '{\"vmid\":2}]'"));
  auto got = client.ListClusterGuests();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 50001u);
  EXPECT_EQ(got->front().VMID, 1);
  EXPECT_EQ(got->back().VMID, 2);
}

// Decoding failures are wrapped as "ungueltige JSON-Antwort von <path>: <reason>" with the
// decoder's error as Cause. Here text after the JSON value fails, elements are counted from 1, a
// list where an array is expected fails, log lines must be objects, and the configuration must be
// a string.
TEST_F(CLIClientTest, UndecodableAnswersNameThePath) {
  struct Case {
    const char* name;
    std::string script;
    std::function<std::optional<base::Error>(CLIClient&)> call;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"cluster list with a warning after the JSON", "echo '[]'; echo 'warning: x'",
       [](CLIClient& c) { return errorOf(c.ListClusterGuests()); },
       "ungueltige JSON-Antwort von /cluster/resources: "},
      {"storage list of numbers", "echo '[1]'",
       [](CLIClient& c) { return errorOf(c.ListStorageBackups("pve1", "local")); },
       "ungueltige JSON-Antwort von /nodes/pve1/storage/local/content: "
       "Element 1 ist eine Zahl, erwartet wird ein Objekt"},
      {"task list as an object", "echo '{}'",
       [](CLIClient& c) { return errorOf(c.ListNodeTasks("pve1")); },
       "ungueltige JSON-Antwort von /nodes/pve1/tasks: die Antwort ist ein Objekt"},
      {"task log of texts", "echo '[\"TASK OK\"]'",
       [](CLIClient& c) { return errorOf(c.ReadTaskLog("pve1", "UPID:x")); },
       "ungueltige JSON-Antwort von /nodes/pve1/tasks/UPID:x/log: "},
      {"stored configuration as lines", "echo '[\"memory: 2048\"]'",
       [](CLIClient& c) { return errorOf(c.ReadBackupConfig("pve1", "local:backup/x.vma.zst")); },
       "ungueltige JSON-Antwort von /nodes/pve1/vzdump/extractconfig: die Antwort ist ein Array, "
       "erwartet wird ein Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLIClient client(dir.WriteProgram("pvesh", c.script));
    std::optional<base::Error> err = c.call(client);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Text(), StartsWith(c.wantPrefix));
    EXPECT_NE(err->Cause(), nullptr);
  }
}

// A pvesh whose task history holds `total` tasks, starting at 1 and going
// down one second each, and answers the page that --limit and --start ask
// for; it notes each --start.
std::string pagingPvesh(base::TempDir& dir, int total) {
  // In ListNodeTasks' argument order, $6 is the --limit value and $8 the --start value. Task i
  // gets id i and starttime total - i, so ids read 0, 1, 2, ... in order across pages, with the
  // newest first.
  return dir.WriteProgram(
      "pvesh", fmt::format("echo \"$8\" >> '{}/starts'\n"
                           "awk -v limit=\"$6\" -v start=\"$8\" -v total={} 'BEGIN {{\n"
                           "  printf \"[\"\n"
                           "  for (i = start; i < start + limit && i < total; i++) {{\n"
                           "    if (i > start) printf \",\"\n"
                           "    printf \"{{\\\"id\\\":\\\"%d\\\",\\\"starttime\\\":%d}}\", i, total - i\n"
                           "  }}\n"
                           "  print \"]\"\n"
                           "}}'",
                           dir.Path(), total));
}

// 4,003 tasks come back as pages of 2000, 2000 and 3; the third is short and ends the loop, so the
// starts noted are 0, 2000 and 4000.
TEST_F(CLIClientTest, TaskHistoryIsReadPageByPageUntilAShortPage) {
  CLIClient client(pagingPvesh(dir, 2 * kTaskPageSize + 3));
  auto got = client.ListNodeTasks("pve1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2 * kTaskPageSize + 3);
  for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].ID, std::to_string(i));
  EXPECT_EQ(base::ReadFile(dir.Path() + "/starts").value_or(""), "0\n2000\n4000\n");
}

// A full first page cannot show that it is the last, so a second request at start 2000 is made and
// returns "[]", which ends the history.
TEST_F(CLIClientTest, TaskHistoryOfExactlyOnePageAsksForAnEmptySecondOne) {
  CLIClient client(pagingPvesh(dir, kTaskPageSize));
  auto got = client.ListNodeTasks("pve1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), kTaskPageSize);
  EXPECT_EQ(base::ReadFile(dir.Path() + "/starts").value_or(""), "0\n2000\n");
}

// 2,000,000 tasks never give a short page; after kMaxTaskPages (50) full pages the call gives up,
// and 50 × 2000 gives the 100000 in the message.
TEST_F(CLIClientTest, TaskHistoryThatNeverEndsFails) {
  CLIClient client(pagingPvesh(dir, 1000 * kTaskPageSize));
  auto got = client.ListNodeTasks("pve1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Task-Historie von Node 'pve1' hat mehr als 100000 Eintraege");
}

// Items are completed from their volume IDs after decoding; fields given in the answer are kept
// where present.
TEST_F(CLIClientTest, StorageBackupsAreCompletedFromTheVolumeID) {
  CLIClient client(fakePvesh(R"([
    {"volid":"local:backup/vzdump-qemu-100-2024_05_01-03_00_00.vma.zst","size":5,"format":"vma.zst","notes":"n"},
    {"volid":"local:backup/vzdump-lxc-101-2024_05_01-03_00_00.tar.zst","vmid":0,"ctime":1714532400},
    {"volid":"store1:backup/ct/102/2024-05-01T01:00:00Z","vmid":105},
    {"volid":"local:iso/debian.iso"},
    {"volid":"store1:backup/ct/102/2024-05-01T00:00:00Z"}])"));
  auto got = client.ListStorageBackups("pve1", "local");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 5u);
  const auto& items = *got;
  EXPECT_EQ(items[0].VMID, 100);
  // With no ctime, the time comes from the name: 03:00 local in Europe/Berlin, which is UTC+2 in
  // May, gives 01:00Z.
  EXPECT_EQ(base::FormatRFC3339(items[0].CreatedAt), "2024-05-01T01:00:00Z");
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_EQ(items[0].Format, "vma.zst");
  EXPECT_EQ(items[0].Notes, "n");
  // A vmid of 0 counts as missing and is taken from the name (101). A ctime of 1714532400 is
  // 2024-05-01T03:00:00Z, so ctime is used over the name's local 03:00, which would give 01:00Z.
  EXPECT_EQ(items[1].VMID, 101);
  EXPECT_EQ(base::FormatRFC3339(items[1].CreatedAt), "2024-05-01T03:00:00Z");
  // A given vmid (105) is kept over the 102 in the name, and the backup-server name's time is
  // already UTC.
  EXPECT_EQ(items[2].VMID, 105);
  EXPECT_EQ(base::FormatRFC3339(items[2].CreatedAt), "2024-05-01T01:00:00Z");
  // A non-backup volume gets neither a vmid nor a time.
  EXPECT_EQ(items[3].VMID, 0);
  EXPECT_TRUE(items[3].CreatedAt.IsZero());
  EXPECT_EQ(items[4].VMID, 102);
  EXPECT_EQ(base::FormatRFC3339(items[4].CreatedAt), "2024-05-01T00:00:00Z");
}

// A stored configuration is read from the backup's archive, so each volume
// is asked for once per check, a failure included, until the answers are
// dropped.
TEST(Answers, AskForEachBackupsConfigurationOncePerVolume) {
  // The client records each call it receives in calls, which is how the test counts questions.
  FakeClient client;
  client.backupConfigs["local:backup/a.vma.zst"] = "memory: 2048";
  client.backupConfigs["local:backup/b.vma.zst"] = std::unexpected(base::Error("kaputt"));
  Answers answers(client);
  for (int round = 0; round < 2; ++round) {
    const auto& a = answers.BackupConfig("pve1", "local:backup/a.vma.zst");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "memory: 2048");
    const auto& b = answers.BackupConfig("pve1", "local:backup/b.vma.zst");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "kaputt");
  }
  // Two rounds produced one call per volume: the second round, failure included, was answered from
  // memory.
  EXPECT_EQ(client.calls, (std::vector<std::string>{"extractconfig pve1 local:backup/a.vma.zst",
                                                    "extractconfig pve1 local:backup/b.vma.zst"}));

  // The new answer is seen only after Forget; before it, the kept answer would still be returned.
  client.backupConfigs["local:backup/a.vma.zst"] = "memory: 4096";
  answers.Forget();
  const auto& again = answers.BackupConfig("pve1", "local:backup/a.vma.zst");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "memory: 4096");
  EXPECT_EQ(client.calls.size(), 3u);
}

}  // namespace
}  // namespace idlewarden::pve
