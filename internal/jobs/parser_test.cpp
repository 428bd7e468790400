/*
 * These tests fix how ParseJobsCfg reads jobs.cfg text, how parseIDList and formatIDList handle
 * guest lists, how FormatJobsCfg writes records, and how HasIdleWardenTag matches comments. Most
 * tests are tables: each case builds a text, parses it through mustParse or onlyJob, and compares
 * typed fields, Properties, RawProperties and Flaws with the expected values. The helpers report a
 * failure but still return a value, so one bad case does not stop the loop over the others. The
 * round-trip test feeds the writer's output back into the reader to check that the typed fields
 * survive.
 */
#include "internal/jobs/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace idlewarden::jobs {
namespace {

// EXPECT instead of ASSERT, because gtest's fatal assertions need a void function. The streamed
// message is built only when the check fails, so error() is read only when there is an error. An
// empty vector is returned then, and the caller goes on.
std::vector<Job> mustParse(std::string_view text) {
  auto jobs = ParseJobsCfg(text);
  EXPECT_TRUE(jobs.has_value()) << jobs.error().Text();
  return jobs.value_or(std::vector<Job>{});
}

// Returns a default Job when nothing was parsed, so the caller's field checks fail visibly instead
// of calling front() on an empty vector.
Job onlyJob(std::string_view text) {
  auto jobs = mustParse(text);
  EXPECT_EQ(jobs.size(), 1u) << text;
  return jobs.empty() ? Job{} : jobs.front();
}

// Keeps the IDs in result order, so the header tests can check both which sections became jobs and
// where a repeated ID ends up.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

// One line per key, so every typed field is checked against a value given once.
TEST(ParseJobsCfg, ReadsEveryKnownKey) {
  Job got = onlyJob(
      "vzdump: backup-1\n"
      "\tschedule mon..fri 21:00\n"
      "\tstorage pbs\n"
      "\tvmid 100,101\n"
      "\tall 0\n"
      "\texclude 102\n"
      "\tmode snapshot\n"
      "\tbwlimit 5000\n"
      "\tcompress zstd\n"
      "\tnotes-template {{guestname}} nightly\n"
      "\tprune-backups keep-daily=7,keep-weekly=4\n"
      "\tmailnotification failure\n"
      "\tmailto admin@example.com\n"
      "\tnode pve1\n"
      "\tpool nacht\n"
      "\tenabled 1\n"
      "\tcomment Nacht #idle-warden\n"
      "\trepeat-missed 1\n");
  // Starts from defaults, so Enabled stays true and All stays false, which matches the "enabled 1"
  // and "all 0" lines above.
  Job want;
  want.ID = "backup-1";
  want.Schedule = "mon..fri 21:00";
  want.Storage = "pbs";
  want.VMIDs = {100, 101};
  want.Exclude = {102};
  want.Mode = "snapshot";
  want.BWLimit = 5000;
  want.Compress = "zstd";
  want.NotesTemplate = "{{guestname}} nightly";
  want.PruneBackups = "keep-daily=7,keep-weekly=4";
  want.MailNotification = "failure";
  want.MailTo = "admin@example.com";
  want.Node = "pve1";
  want.Pool = "nacht";
  want.Comment = "Nacht #idle-warden";
  want.RepeatMissed = true;
  // The only flaw comes from giving both a vmid list and a pool. Every value passes its check, so
  // no BadValue or RepeatedKey is expected.
  want.Flaws = {{FlawKind::VMIDsWithPool}};
  want.Properties = {
      {"schedule", "mon..fri 21:00"},
      {"storage", "pbs"},
      {"vmid", "100,101"},
      {"all", "0"},
      {"exclude", "102"},
      {"mode", "snapshot"},
      {"bwlimit", "5000"},
      {"compress", "zstd"},
      {"notes-template", "{{guestname}} nightly"},
      {"prune-backups", "keep-daily=7,keep-weekly=4"},
      {"mailnotification", "failure"},
      {"mailto", "admin@example.com"},
      {"node", "pve1"},
      {"pool", "nacht"},
      {"enabled", "1"},
      {"comment", "Nacht #idle-warden"},
      {"repeat-missed", "1"},
  };  // No key repeats, so the map holds every line.
  want.RawProperties = {want.Properties.begin(), want.Properties.end()};

  EXPECT_EQ(got, want);
}

// Covers an empty text, blank lines only, comments only, a non-vzdump section, and a property line
// with no header above it. None of these yields a job.
TEST(ParseJobsCfg, FindsNoJobsWithoutAVzdumpSection) {
  for (std::string_view text : {"", "\n\n", "# nur Kommentare\n  # eingerueckt\n",
                                "sync: s1\n\tschedule daily\n\tstore x\n", "\tstorage local\n"}) {
    EXPECT_TRUE(mustParse(text).empty()) << text;
  }
}

TEST(ParseJobsCfg, ReadsHeaderVariants) {
  struct Case {
    std::string_view text;
    std::vector<std::string> ids;
  };
  // A header is the whole line ^(\S+):\s*(\S+)\s*$, of type "vzdump".
  const Case cases[] = {
      {"vzdump:\n", {}},
      {"vzdump:   \n", {}},
      {"vzdump: a:b:c\n", {"a:b:c"}},
      {"vzdump:x\n", {"x"}},
      {"vzdump:\tx \t\n", {"x"}},
      {"vzdump : x \n", {}},
      {"vzdump: two words\n", {}},
      {"vzdump:a:b\n", {}},
      {"vzdump: x\r\n", {"x"}},
      {"\vvzdump: x\n", {}},
      {"\u00a0vzdump: x\n", {}},
      {"VZDUMP: x\n", {}},
      {"Vzdump: x\n", {}},
      {"vzdump x\n", {}},
      {"vzdumpx: x\n", {}},
      {"# vzdump: x\n", {}},
      {"\tvzdump: x\n", {}},
      // Under a section's header a header starts nothing.
      {"vzdump: a\nvzdump: b\n", {"a"}},
      // The last section of an ID counts, at its place.
      {"vzdump: a\n\nvzdump: b\n\nvzdump: a\n", {"b", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(mustParse(c.text)), c.ids) << c.text;
}

// The storage line before any header belongs to no job and is not reported. "sync: b" and "ohne
// doppelpunkt" sit inside a's section, so they become StrayLine flaws of a, and the schedule and
// node lines below them still fill a's fields. After the empty line, sync: c is not a vzdump
// section, and "VZDUMP: d" is no header because the type is case-sensitive. Neither produces a
// job.
TEST(ParseJobsCfg, AHeaderUnderASectionIsIgnoredAndTheLinesBelowItCountForThatSection) {
  auto jobs = mustParse(
      "\tstorage vor-allem\n"
      "vzdump: a\n"
      "\tstorage s-a\n"
      "sync: b\n"
      "\tschedule daily\n"
      "ohne doppelpunkt\n"
      "\tnode pve2\n"
      "\n"
      "sync: c\n"
      "\tstorage s-c\n"
      "\n"
      "VZDUMP: d\n"
      "\tstorage s-d\n"
      "\n"
      "vzdump: e\n");
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(jobs[0].Storage, "s-a");
  EXPECT_EQ(jobs[0].Schedule, "daily");
  EXPECT_EQ(jobs[0].Node, "pve2");
  EXPECT_EQ(jobs[0].Flaws, (std::vector<Flaw>{{FlawKind::StrayLine, "", "sync: b"},
                                               {FlawKind::StrayLine, "", "ohne doppelpunkt"},
                                               {FlawKind::NoSelection}}));
  // Job e is a bare header at the end of the text: it exists, but it carries no property.
  EXPECT_TRUE(jobs[1].RawProperties.empty());
}

TEST(ParseJobsCfg, EndsASectionAtItsFirstEmptyLineButNotAtAComment) {
  struct Case {
    std::string_view between;
    bool wantEnded;
  };
  // Each value is put between the schedule line and the later lines. Only "\n" and "0\n" cut the
  // section. Blank-looking lines, a CRLF line, "00" and comments do not.
  const Case cases[] = {
      {"", false},
      {"\n", true},
      // Only nothing at all is empty, or a line the hypervisor's language
      // takes for false.
      {"0\n", true},
      {"\r\n", false},
      {"   \n", false},
      {"\t \t\r\n", false},
      {"\u00a0\n", false},
      {"00\n", false},
      {"# Kommentar am Zeilenanfang\n", false},
      {"\t# eingerueckter Kommentar\n", false},
      {"  #\n", false},
      {"#\n\t#\n", false},
  };
  for (const auto& c : cases) {
    // enabled 0 and the comment come after the gap. If the section ended, they are lost, and
    // Enabled keeps its default of true.
    Job got = onlyJob("vzdump: a\n\tschedule daily\n" + std::string(c.between) +
                      "\tstorage local\n\tenabled 0\n\tcomment #idle-warden\n");
    EXPECT_EQ(got.Schedule, "daily") << c.between;
    if (c.wantEnded) {
      EXPECT_EQ(got.RawProperties, (std::map<std::string, std::string>{{"schedule", "daily"}})) << c.between;
      EXPECT_TRUE(got.Enabled) << c.between;
    } else {
      EXPECT_EQ(got.Storage, "local") << c.between;
      EXPECT_FALSE(got.Enabled) << c.between;
      EXPECT_EQ(got.Comment, "#idle-warden") << c.between;
    }
  }
}

TEST(ParseJobsCfg, IgnoresPropertyLinesAfterTheEmptyLineUpToTheNextHeader) {
  // After a's empty line, the enabled, comment and storage lines belong to no job until the next
  // header, so neither a nor b picks them up.
  auto jobs = mustParse(
      "vzdump: a\n"
      "\tstorage s-a\n"
      "\n"
      "\tenabled 0\n"
      "# Kommentar\n"
      "\tstorage verwaist\n"
      "vzdump: b\n"
      "\tstorage s-b\n");
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(jobs[0].Storage, "s-a");
  EXPECT_TRUE(jobs[0].Enabled);
  EXPECT_EQ(jobs[1].Storage, "s-b");
  EXPECT_EQ(jobs[1].Properties, (std::vector<std::pair<std::string, std::string>>{{"storage", "s-b"}}));
}

TEST(ParseJobsCfg, ReadsCrlfLinesAsTheHypervisorDoes) {
  // A property line's carriage return is trailing white space; a CRLF
  // file's empty line is not empty, so the next header starts no job.
  auto jobs = mustParse("vzdump: a\r\n\tstorage local\r\n\tenabled 0\r\n\tcomment x\r\n\r\nvzdump: b\r\n\tvmid 101\r\n");
  // The CRLF blank line does not end a, so "vzdump: b" is a stray line inside a and b's vmid 101
  // is read into a.
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"a"}));
  EXPECT_EQ(jobs[0].Storage, "local");
  EXPECT_FALSE(jobs[0].Enabled);
  EXPECT_EQ(jobs[0].Comment, "x");
  EXPECT_EQ(jobs[0].VMIDs, (std::vector<int64_t>{101}));
  EXPECT_EQ(jobs[0].Flaws.front(), (Flaw{FlawKind::StrayLine, "", "vzdump: b"}));
}

TEST(ParseJobsCfg, SplitsKeyAndValueAtWhiteSpace) {
  // A tab can separate key and value, and leading spaces are accepted. Inner double spaces are
  // kept while trailing ones are trimmed. "lonely" is an unknown key, and "mode" with no value
  // fails its check.
  Job got = onlyJob(
      "vzdump: a\n"
      "\tstorage\tlocal\n"
      "  comment   #idle-warden  nightly run  \n"
      "\tlonely\n"
      "\tmode\n");
  EXPECT_EQ(got.Storage, "local");
  EXPECT_EQ(got.Comment, "#idle-warden  nightly run");
  EXPECT_EQ(got.Mode, "");
  EXPECT_EQ(got.RawProperties, (std::map<std::string, std::string>{
                                   {"storage", "local"},
                                   {"comment", "#idle-warden  nightly run"},
                               }));
  EXPECT_EQ(got.Flaws, (std::vector<Flaw>{{FlawKind::UnknownKey, "lonely", ""},
                                          {FlawKind::BadValue, "mode", ""},
                                          {FlawKind::NoSchedule},
                                          {FlawKind::NoSelection}}));
  // The writer emits only the lines that count, plus "enabled 1" from the default. The dropped
  // "lonely" and "mode" lines do not come back.
  EXPECT_EQ(FormatJobsCfg({got}), "vzdump: a\n\tstorage local\n\tenabled 1\n\tcomment #idle-warden  nightly run\n");
}

TEST(ParseJobsCfg, ReadsTheBooleans) {
  // Nothing: the value fails the check, so the key's default applies.
  struct Case {
    std::string_view value;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},           {"", true},            {"0", false},          {"on", std::nullopt},
      {"yes", std::nullopt}, {"true", std::nullopt}, {"TRUE", std::nullopt}, {"off", std::nullopt},
      {"no", std::nullopt},  {"false", std::nullopt}, {"00", std::nullopt},  {"01", std::nullopt},
      {"2", std::nullopt},   {"maybe", std::nullopt}, {"0 1", std::nullopt}, {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    // For the empty case, the key is written with no trailing space, and a bare boolean passes as
    // true.
    const std::string line = c.value.empty() ? "" : " " + std::string(c.value);
    Job got = onlyJob("vzdump: a\n\tenabled" + line + "\n\tall" + line + "\n\trepeat-missed" + line + "\n");
    EXPECT_EQ(got.Enabled, c.want.value_or(true)) << c.value;
    EXPECT_EQ(got.All, c.want.value_or(false)) << c.value;
    EXPECT_EQ(got.RepeatMissed, c.want.value_or(false)) << c.value;
    // A line whose value fails its check is not there at all.
    EXPECT_EQ(got.Properties.size(), c.want ? 3u : 0u) << c.value;
    EXPECT_EQ(got.RawProperties.size(), c.want ? 3u : 0u) << c.value;
    // Only BadValue flaws are counted, because the missing schedule and selection add other flaws
    // that this test does not care about. Three failing keys give three flaws.
    EXPECT_EQ(std::ranges::count(got.Flaws, FlawKind::BadValue, &Flaw::Kind), c.want ? 0 : 3) << c.value;
  }
}

TEST(ParseJobsCfg, CountsTheFirstLineOfAKeyWhoseValuePassesItsCheck) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view lines;
    bool wantEnabled;
    Lines wantCounted;
    std::vector<Flaw> wantDropped;
  };
  // Once a line of a key counts, a later line of that key is reported as RepeatedKey even if its
  // own value would fail, as in "Off". A failing first line is skipped, and the next passing one
  // counts.
  const Case cases[] = {
      {"\tenabled 0\n\tenabled 1\n", false, {{"enabled", "0"}}, {{FlawKind::RepeatedKey, "enabled", "1"}}},
      {"\tenabled 1\n\tenabled 0\n", true, {{"enabled", "1"}}, {{FlawKind::RepeatedKey, "enabled", "0"}}},
      {"\tenabled maybe\n", true, {}, {{FlawKind::BadValue, "enabled", "maybe"}}},
      {"\tenabled maybe\n\tenabled 0\n", false, {{"enabled", "0"}}, {{FlawKind::BadValue, "enabled", "maybe"}}},
      // Keys are case-sensitive: ENABLED is no key of a job.
      {"\tenabled\n\tENABLED 0\n", true, {{"enabled", ""}}, {{FlawKind::UnknownKey, "ENABLED", "0"}}},
      {"\tenabled\n\tenabled Off\n", true, {{"enabled", ""}}, {{FlawKind::RepeatedKey, "enabled", "Off"}}},
  };
  for (const auto& c : cases) {
    // schedule and "all 1" are present, so NoSchedule and NoSelection do not appear and Flaws
    // holds only what the enabled lines cause.
    Job got = onlyJob("vzdump: a\n\tschedule daily\n\tall 1\n" + std::string(c.lines));
    EXPECT_EQ(got.Enabled, c.wantEnabled) << c.lines;
    Lines counted = got.Properties;
    // Keeps only the enabled lines, because schedule and all always count here.
    std::erase_if(counted, [](const auto& p) { return p.first != "enabled"; });
    EXPECT_EQ(counted, c.wantCounted) << c.lines;
    EXPECT_EQ(got.Flaws, c.wantDropped) << c.lines;
  }
}

TEST(ParseJobsCfg, ChecksTheValuesOfTheKeysWithAFormat) {
  struct Case {
    std::string_view line;
    bool valid;
  };
  // The bwlimit value 9223372036854775808 is one above the largest int64. exclude uses the
  // guest-list rules, so 99 fails. "Storage" fails because keys are case-sensitive.
  const Case cases[] = {
      {"bwlimit 100", true},
      {"bwlimit 0", true},
      {"bwlimit -7", true},
      {"bwlimit +7", false},
      {"bwlimit 10k", false},
      {"bwlimit 1.5", false},
      {"bwlimit", false},
      {"bwlimit 9223372036854775808", false},
      {"mode snapshot", true},
      {"mode suspend", true},
      {"mode stop", true},
      {"mode fast", false},
      {"mode Snapshot", false},
      {"prune-backups keep-daily=7,keep-weekly=4", true},
      {"prune-backups keep-all=1", true},
      {"prune-backups keep-last=3,keep-hourly=1,keep-monthly=2,keep-yearly=1", true},
      {"prune-backups keep-daily", false},
      {"prune-backups keep-daily=7,keep-daily=8", false},
      {"prune-backups keep-daily=seven", false},
      {"prune-backups keep-all=yes", false},
      {"prune-backups keep-fortnightly=1", false},
      {"prune-backups keep-daily=7,", false},
      {"prune-backups", false},
      {"exclude 101, 102;103", true},
      {"exclude 99", false},
      {"protected yes", false},
      {"protected 1", true},
      {"stdexcludes 0", true},
      {"Storage local", false},
      {"job-id other", false},
  };
  for (const auto& c : cases) {
    // A valid line adds a third counted property and no flaw. An invalid line stays out of
    // Properties and adds a flaw.
    Job got = onlyJob("vzdump: a\n\tschedule daily\n\tall 1\n\t" + std::string(c.line) + "\n");
    EXPECT_EQ(got.Flaws.empty(), c.valid) << c.line;
    EXPECT_EQ(got.Properties.size(), c.valid ? 3u : 2u) << c.line;
  }
}

TEST(ParseJobsCfg, ReadsBwlimitOnlyFromIntegers) {
  struct Case {
    std::string_view lines;
    int64_t want;
    std::optional<std::string> raw;
  };
  // Both int64 limits are accepted exactly. When no line counts, BWLimit keeps 0 and there is no
  // raw entry. A failing line is skipped rather than ending the search.
  const Case cases[] = {
      {"\tbwlimit 100\n", 100, "100"},
      {"\tbwlimit -7\n", -7, "-7"},
      {"\tbwlimit 10M\n", 0, std::nullopt},
      {"\tbwlimit 9223372036854775807\n", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"\tbwlimit -9223372036854775808\n", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"\tbwlimit 100\n\tbwlimit abc\n", 100, "100"},
      // A line whose value fails is not there: the next line counts.
      {"\tbwlimit abc\n\tbwlimit 100\n", 100, "100"},
      {"\tbwlimit 100\n\tbwlimit 200\n", 100, "100"},
  };
  for (const auto& c : cases) {
    Job got = onlyJob("vzdump: a\n" + std::string(c.lines));
    EXPECT_EQ(got.BWLimit, c.want) << c.lines;
    auto raw = got.RawProperties.find("bwlimit");
    // A missing raw entry becomes nullopt, so the absent case and the counted case are compared
    // the same way.
    EXPECT_EQ(raw == got.RawProperties.end() ? std::nullopt : std::optional(raw->second), c.raw) << c.lines;
  }
}

TEST(ParseJobsCfg, TheFirstLineOfAKeyCountsAndEveryLineOfAnArrayKey) {
  Job got = onlyJob(
      "vzdump: a\n"
      "\tstorage s1\n"
      "\tvmid 101,102\n"
      "\texclude-path /tmp\n"
      "\tstorage s2\n"
      "\tvmid 103\n"
      "\texclude-path /var/cache\n"
      "\tfoo eins\n");
  // storage and vmid keep their first lines. exclude-path is an array key: RawProperties holds
  // only its first line, while Properties holds both.
  EXPECT_EQ(got.Storage, "s1");
  EXPECT_EQ(got.VMIDs, (std::vector<int64_t>{101, 102}));
  EXPECT_EQ(got.RawProperties, (std::map<std::string, std::string>{
                                   {"storage", "s1"},
                                   {"vmid", "101,102"},
                                   {"exclude-path", "/tmp"},
                               }));
  // The lines passed on to vzdump: the ignored ones are not among them.
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(got.Properties, (Lines{{"storage", "s1"},
                                   {"vmid", "101,102"},
                                   {"exclude-path", "/tmp"},
                                   {"exclude-path", "/var/cache"}}));
  // No schedule line gives NoSchedule. vmid is set, so NoSelection is absent.
  EXPECT_EQ(got.Flaws, (std::vector<Flaw>{{FlawKind::RepeatedKey, "storage", "s2"},
                                          {FlawKind::RepeatedKey, "vmid", "103"},
                                          {FlawKind::UnknownKey, "foo", "eins"},
                                          {FlawKind::NoSchedule}}));
}

TEST(ParseJobsCfg, ReadsLinesOfAnyLength) {
  const std::string huge(100000, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> wantIDs;
    std::string_view wantStorage;  // the first job's
    size_t wantCommentSize;        // the first job's
  };
  // These cases cover 100000-character lines in comments, in values, and before any header. Case
  // four has no final newline and still reads the comment. In the last case, the long comment
  // follows an empty line and belongs to no job.
  const Case cases[] = {
      {"vzdump: a\n#" + huge + "\n\tstorage s\n", {"a"}, "s", 0},
      {"vzdump: a\n\t#" + huge + "\r\n\tstorage s\r\n", {"a"}, "s", 0},
      {"vzdump: a\n\tcomment " + huge + "\n\tstorage s\n", {"a"}, "s", huge.size()},
      {"vzdump: a\n\tcomment " + huge, {"a"}, "", huge.size()},
      {huge + "\nvzdump: a\n\tstorage s\n", {"a"}, "s", 0},
      {"vzdump: a\n\n\tcomment " + huge + "\nvzdump: b\n", {"a", "b"}, "", 0},
  };
  for (const auto& c : cases) {
    auto jobs = mustParse(c.text);
    // Only the first 20 characters go into the failure message, so a failing case does not print
    // the huge line.
    EXPECT_EQ(ids(jobs), c.wantIDs) << c.text.substr(0, 20);
    if (jobs.empty()) continue;
    EXPECT_EQ(jobs[0].Storage, c.wantStorage) << c.text.substr(0, 20);
    EXPECT_EQ(jobs[0].Comment.size(), c.wantCommentSize) << c.text.substr(0, 20);
  }
}

TEST(ParseIDList, ReadsAListOfGuestIDsOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<int64_t>> want;
  };
  // Duplicates are kept. 999999999 is the largest accepted ID and 1000000000 is refused. A text
  // with separators only, or with a no-break space, yields nothing.
  const Case cases[] = {
      {"100", std::vector<int64_t>{100}},
      {"100,101,102", std::vector<int64_t>{100, 101, 102}},
      {"101;103", std::vector<int64_t>{101, 103}},
      {"101, 103", std::vector<int64_t>{101, 103}},
      {" ,; 100 \t\t, 101,", std::vector<int64_t>{100, 101}},
      {"999999999,500,500", std::vector<int64_t>{999999999, 500, 500}},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"99", std::nullopt},
      {"0101", std::nullopt},
      {"1000000000", std::nullopt},
      {"+103", std::nullopt},
      {"100 abc", std::nullopt},
      {"\u00a0100", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIDList(c.text), c.want) << c.text;
}

TEST(FormatIDList, JoinsWithCommas) {
  EXPECT_EQ(formatIDList({}), "");
  EXPECT_EQ(formatIDList({100, 103}), "100,103");
  // formatIDList neither checks range nor removes duplicates, so -1 and the repeated 5 are written
  // as given.
  EXPECT_EQ(formatIDList({-1, 5, 5}), "-1,5,5");
}

TEST(FormatJobsCfg, WritesTheFieldsInTheirFixedOrder) {
  // The fields are set in reverse order to show that the output order is the writer's own, not the
  // order of assignment.
  Job j;
  j.ID = "full";
  j.Comment = "#idle-warden";
  j.Node = "pve1";
  j.MailTo = "root@example.com";
  j.MailNotification = "always";
  j.PruneBackups = "keep-last=3";
  j.NotesTemplate = "{{vmid}}";
  j.Compress = "zstd";
  j.BWLimit = 1000;
  j.Mode = "stop";
  j.Exclude = {7, 8};
  j.All = true;
  j.VMIDs = {100, 103};
  j.Storage = "local";
  j.Schedule = "daily";
  j.Enabled = false;
  // The typed fields win over raw entries of the same key, so storage stays local and enabled
  // stays 0. The other raw keys follow comment in map key order, and an empty value is written as
  // a bare key.
  j.RawProperties = {{"storage", "ueberholt"}, {"zzz", "letzter"}, {"leer", ""}, {"enabled", "1"}};
  EXPECT_EQ(FormatJobsCfg({j}),
            "vzdump: full\n"
            "\tschedule daily\n"
            "\tstorage local\n"
            "\tvmid 100,103\n"
            "\tall 1\n"
            "\texclude 7,8\n"
            "\tmode stop\n"
            "\tbwlimit 1000\n"
            "\tcompress zstd\n"
            "\tnotes-template {{vmid}}\n"
            "\tprune-backups keep-last=3\n"
            "\tmailnotification always\n"
            "\tmailto root@example.com\n"
            "\tnode pve1\n"
            "\tenabled 0\n"
            "\tcomment #idle-warden\n"
            "\tleer\n"
            "\tzzz letzter\n");
}

TEST(FormatJobsCfg, SeparatesRecordsByOneEmptyLine) {
  Job off;
  off.ID = "aus";
  off.Enabled = false;
  Job on;
  on.ID = "an";
  on.BWLimit = -5;
  EXPECT_EQ(FormatJobsCfg({}), "");
  EXPECT_EQ(FormatJobsCfg({off}), "vzdump: aus\n\tenabled 0\n");
  // Records are joined by exactly one empty line, with none after the last. The negative BWLimit
  // of -5 writes no line, but enabled is always written.
  EXPECT_EQ(FormatJobsCfg({off, on}), "vzdump: aus\n\tenabled 0\n\nvzdump: an\n\tenabled 1\n");
}

TEST(FormatJobsCfg, RoundTripKeepsTheTypedFields) {
  auto first = mustParse(
      "vzdump: a\n"
      "\tschedule 21:00\n"
      "\tstorage pbs\n"
      "\texclude 100;103 105\n"
      "\tall\n"
      "\tmode snapshot\n"
      "\tbwlimit 300\n"
      "\tcompress lzo\n"
      "\tnotes-template {{guestname}}\n"
      "\tprune-backups keep-last=2\n"
      "\tmailnotification failure\n"
      "\tmailto a@b\n"
      "\tnode pve2\n"
      "\tenabled 0\n"
      "\tcomment #idle-warden: nightly\n"
      "\ttmpdir /var/tmp/mit blanks\n"
      "\n"
      "vzdump: b:2\n"
      "\tschedule daily\n"
      "\tpool p2\n"
      "\tall 0\n"
      "\tbwlimit -20\n");
  ASSERT_EQ(first.size(), 2u);
  auto second = mustParse(FormatJobsCfg(first));
  ASSERT_EQ(second.size(), 2u);
  // The reparsed b therefore reads 0, since the writer dropped its -20.
  first[1].BWLimit = 0;  // a negative limit is written as no line
  for (size_t i = 0; i < first.size(); ++i) {
    Job want = first[i];
    Job got = second[i];
    // Both untyped records follow the writer's fixed line order, not the file's.
    want.RawProperties.clear();
    got.RawProperties.clear();
    want.Properties.clear();
    got.Properties.clear();
    EXPECT_EQ(got, want) << first[i].ID;
    // Both records have a schedule and a selection, a by "all" and b by its pool, so neither picks
    // up a flaw on the second read.
    EXPECT_TRUE(got.Flaws.empty()) << first[i].ID;
  }
  // tmpdir has no typed field. It survives only through RawProperties, with the space inside its
  // value intact.
  EXPECT_EQ(second[0].RawProperties["tmpdir"], "/var/tmp/mit blanks");
  EXPECT_EQ(second[1].RawProperties["pool"], "p2");
}

TEST(HasIdleWardenTag, LooksForThePartOfTheTextInAnyCase) {
  struct Case {
    std::string_view comment;
    std::string_view tag;
    bool want;
  };
  // The tag is trimmed, including non-ASCII spaces, and one leading "#" is removed. So "#" and ""
  // match any comment, and "##x" needs "#x" in the comment. Letters outside ASCII are folded by
  // case too.
  const Case cases[] = {
      {"Nacht #idle-warden", "#idle-warden", true},
      {"NACHT #IDLE-Warden", "#idle-warden", true},
      {"idle-warden verwaltet", "#idle-warden", true},
      {"superidle-wardenhaft", "#idle-warden", true},
      {"idle warden", "#idle-warden", false},
      {"", "#idle-warden", false},
      {"#idle-warden", "  #IDLE-WARDEN \t", true},
      {"#idle-warden", "\u00a0#Idle-Warden\u3000", true},
      {"", "#", true},
      {"irgendwas", "#", true},
      {"", "", true},
      {"#x", "##x", true},
      {"x", "##x", false},
      {"Sicherung \u00c4RGER", "#\u00e4rger", true},
      {"\u0394\u0395\u039b\u03a4\u0391 job", "#\u03b4\u03b5\u03bb\u03c4\u03b1", true},
      {"\u0416\u0423\u041a", "\u0436\u0443\u043a", true},
  };
  for (const auto& c : cases) {
    Job j;
    j.Comment = c.comment;
    EXPECT_EQ(j.HasIdleWardenTag(c.tag), c.want) << c.comment << " / " << c.tag;
  }
}

}  // namespace
}  // namespace idlewarden::jobs
