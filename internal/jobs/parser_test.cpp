#include "internal/jobs/parser.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace idlewarden::jobs {
namespace {

std::vector<Job> mustParse(std::string_view text) {
  auto jobs = ParseJobsCfg(text);
  EXPECT_TRUE(jobs.has_value()) << jobs.error().Text();
  return jobs.value_or(std::vector<Job>{});
}

Job onlyJob(std::string_view text) {
  auto jobs = mustParse(text);
  EXPECT_EQ(jobs.size(), 1u) << text;
  return jobs.empty() ? Job{} : jobs.front();
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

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
  const Case cases[] = {
      {"vzdump:\n", {""}},
      {"vzdump:   \n", {""}},
      {"vzdump: a:b:c\n", {"a:b:c"}},
      {"vzdump:x\n", {"x"}},
      {"vzdump : x \n", {"x"}},
      {"vzdump: x\r\n", {"x"}},
      // Any first character but a blank or a tab makes a header line.
      {"\vvzdump: x\n", {"x"}},
      {"\u00a0vzdump: x\n", {"x"}},
      {"VZDUMP: x\n", {}},
      {"Vzdump: x\n", {}},
      {"vzdump x\n", {}},
      {"vzdumpx: x\n", {}},
      {"# vzdump: x\n", {}},
      {"\tvzdump: x\n", {}},
      {"vzdump: a\nvzdump: a\n", {"a", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(mustParse(c.text)), c.ids) << c.text;
}

TEST(ParseJobsCfg, EndsASectionAtAnyOtherHeader) {
  auto jobs = mustParse(
      "\tstorage vor-allem\n"
      "vzdump: a\n"
      "\tstorage s-a\n"
      "VZDUMP: b\n"
      "\tstorage s-b\n"
      "vzdump: c\n"
      "\tstorage s-c\n"
      "ohne doppelpunkt\n"
      "\tstorage s-d\n"
      "vzdump: e\n"
      "\tstorage s-e\n"
      "sync: f\n"
      "\tstorage s-f\n"
      "vzdump: g\n");
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"a", "c", "e", "g"}));
  EXPECT_EQ(jobs[0].Storage, "s-a");
  EXPECT_EQ(jobs[1].Storage, "s-c");
  EXPECT_EQ(jobs[2].Storage, "s-e");
  EXPECT_EQ(jobs[3].Storage, "");
  EXPECT_TRUE(jobs[3].RawProperties.empty());
}

TEST(ParseJobsCfg, EndsASectionAtItsFirstEmptyLineButNotAtAComment) {
  struct Case {
    std::string_view between;
    bool wantEnded;
  };
  const Case cases[] = {
      {"", false},
      {"\n", true},
      {"\r\n", true},
      {"   \n", true},
      {"\t \t\r\n", true},
      {"\u00a0\n", true},
      {"# Kommentar am Zeilenanfang\n", false},
      {"\t# eingerueckter Kommentar\n", false},
      {"  #\n", false},
      {"#\n\t#\n", false},
  };
  for (const auto& c : cases) {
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

TEST(ParseJobsCfg, ReadsCrlfLinesLikeLfLines) {
  const char* lf = "vzdump: a\n\tstorage local\n\tenabled 0\n\tcomment x\n\nvzdump: b\n\tvmid 1,2\n";
  const char* crlf = "vzdump: a\r\n\tstorage local\r\n\tenabled 0\r\n\tcomment x\r\n\r\nvzdump: b\r\n\tvmid 1,2\r\n";
  EXPECT_EQ(mustParse(crlf), mustParse(lf));
}

TEST(ParseJobsCfg, SplitsKeyAndValueAtTheFirstBlankOrTab) {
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
                                   {"lonely", ""},
                                   {"mode", ""},
                               }));
  EXPECT_EQ(FormatJobsCfg({got}),
            "vzdump: a\n\tstorage local\n\tenabled 1\n\tcomment #idle-warden  nightly run\n\tlonely\n");
}

TEST(ParseJobsCfg, ReadsTheBooleans) {
  // Nothing: the value fails the check, so the key's default applies.
  struct Case {
    std::string_view value;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},      {"on", true},      {"yes", true},     {"true", true},    {"TRUE", true},
      {"On", true},     {"YeS", true},     {"0", false},      {"off", false},    {"no", false},
      {"false", false}, {"Off", false},    {"NO", false},     {"fAlSe", false},  {"", std::nullopt},
      {"00", std::nullopt},  {"01", std::nullopt},  {"2", std::nullopt},  {"maybe", std::nullopt},
      {"y", std::nullopt},   {"0 1", std::nullopt}, {"+1", std::nullopt}, {"ja", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string line = c.value.empty() ? "" : " " + std::string(c.value);
    Job got = onlyJob("vzdump: a\n\tenabled" + line + "\n\tall" + line + "\n\trepeat-missed" + line + "\n");
    EXPECT_EQ(got.Enabled, c.want.value_or(true)) << c.value;
    EXPECT_EQ(got.All, c.want.value_or(false)) << c.value;
    EXPECT_EQ(got.RepeatMissed, c.want.value_or(false)) << c.value;
    // A line whose value fails its check is not there at all.
    EXPECT_EQ(got.Properties.size(), c.want ? 3u : 0u) << c.value;
    EXPECT_EQ(got.RawProperties.size(), c.want ? 3u : 0u) << c.value;
  }
}

TEST(ParseJobsCfg, CountsTheFirstLineOfAKeyWhoseValuePassesItsCheck) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view lines;
    bool wantEnabled;
    Lines wantCounted;
  };
  const Case cases[] = {
      {"\tenabled 0\n\tenabled 1\n", false, {{"enabled", "0"}}},
      {"\tenabled 1\n\tenabled 0\n", true, {{"enabled", "1"}}},
      {"\tenabled maybe\n", true, {}},
      {"\tenabled maybe\n\tenabled 0\n", false, {{"enabled", "0"}}},
      // Keys are case-sensitive: ENABLED is some other key.
      {"\tenabled\n\tENABLED no\n", true, {{"ENABLED", "no"}}},
      {"\tenabled\n\tenabled Off\n\tenabled yes\n", false, {{"enabled", "Off"}}},
  };
  for (const auto& c : cases) {
    Job got = onlyJob("vzdump: a\n" + std::string(c.lines));
    EXPECT_EQ(got.Enabled, c.wantEnabled) << c.lines;
    EXPECT_EQ(got.Properties, c.wantCounted) << c.lines;
  }
}

TEST(ParseJobsCfg, ReadsBwlimitOnlyFromIntegers) {
  struct Case {
    std::string_view lines;
    int64_t want;
    std::string raw;
  };
  const Case cases[] = {
      {"\tbwlimit 100\n", 100, "100"},
      {"\tbwlimit +7\n", 7, "+7"},
      {"\tbwlimit -7\n", -7, "-7"},
      {"\tbwlimit 10M\n", 0, "10M"},
      {"\tbwlimit 1.5\n", 0, "1.5"},
      {"\tbwlimit +-5\n", 0, "+-5"},
      {"\tbwlimit -\n", 0, "-"},
      {"\tbwlimit\n", 0, ""},
      {"\tbwlimit 9223372036854775807\n", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"\tbwlimit -9223372036854775808\n", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"\tbwlimit 9223372036854775808\n", 0, "9223372036854775808"},
      // No check: the first line counts, whatever its value.
      {"\tbwlimit 100\n\tbwlimit abc\n", 100, "100"},
      {"\tbwlimit abc\n\tbwlimit 100\n", 0, "abc"},
      {"\tbwlimit 100\n\tbwlimit 200\n", 100, "100"},
  };
  for (const auto& c : cases) {
    Job got = onlyJob("vzdump: a\n" + std::string(c.lines));
    EXPECT_EQ(got.BWLimit, c.want) << c.lines;
    EXPECT_EQ(got.RawProperties["bwlimit"], c.raw) << c.lines;
  }
}

TEST(ParseJobsCfg, TheFirstLineOfAKeyCountsAndEveryLineOfAnArrayKey) {
  Job got = onlyJob(
      "vzdump: a\n"
      "\tstorage s1\n"
      "\tvmid 1,2\n"
      "\texclude-path /tmp\n"
      "\texclude 5\n"
      "\tstorage s2\n"
      "\tvmid 3\n"
      "\texclude kein-guest\n"
      "\texclude-path /var/cache\n"
      "\tfoo eins\n"
      "\tfoo zwei\n");
  EXPECT_EQ(got.Storage, "s1");
  EXPECT_EQ(got.VMIDs, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(got.Exclude, (std::vector<int64_t>{5}));
  EXPECT_EQ(got.RawProperties, (std::map<std::string, std::string>{
                                   {"storage", "s1"},
                                   {"vmid", "1,2"},
                                   {"exclude-path", "/tmp"},
                                   {"exclude", "5"},
                                   {"foo", "eins"},
                               }));
  // The lines passed on to vzdump: the ignored ones are not among them.
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(got.Properties, (Lines{{"storage", "s1"},
                                   {"vmid", "1,2"},
                                   {"exclude-path", "/tmp"},
                                   {"exclude", "5"},
                                   {"exclude-path", "/var/cache"},
                                   {"foo", "eins"}}));
}

TEST(ParseJobsCfg, ReadsLinesOfAnyLength) {
  const std::string huge(100000, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> wantIDs;
    std::string_view wantStorage;  // the first job's
    size_t wantCommentSize;        // the first job's
  };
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
    EXPECT_EQ(ids(jobs), c.wantIDs) << c.text.substr(0, 20);
    if (jobs.empty()) continue;
    EXPECT_EQ(jobs[0].Storage, c.wantStorage) << c.text.substr(0, 20);
    EXPECT_EQ(jobs[0].Comment.size(), c.wantCommentSize) << c.text.substr(0, 20);
  }
}

TEST(ParseIDList, KeepsTheIntegerEntriesInOrder) {
  struct Case {
    std::string_view text;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"100", {100}},
      {"100,101,102", {100, 101, 102}},
      {"100 abc 1;2 +103", {100, 103}},
      {" ,, 100 \t\t, 101,", {100, 101}},
      {"5,5,-3,5", {5, 5, -3, 5}},
      {"\u00a0100\u00a0", {100}},
      {"kein,guest;drin", {}},
      {"1.5,0x10,1e3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIDList(c.text), c.want) << c.text;
}

TEST(FormatIDList, JoinsWithCommas) {
  EXPECT_EQ(formatIDList({}), "");
  EXPECT_EQ(formatIDList({100, 103}), "100,103");
  EXPECT_EQ(formatIDList({-1, 5, 5}), "-1,5,5");
}

TEST(FormatJobsCfg, WritesTheFieldsInTheirFixedOrder) {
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
  EXPECT_EQ(FormatJobsCfg({off, on}), "vzdump: aus\n\tenabled 0\n\nvzdump: an\n\tenabled 1\n");
}

TEST(FormatJobsCfg, RoundTripKeepsTheTypedFields) {
  auto first = mustParse(
      "vzdump: a\n"
      "\tschedule 21:00\n"
      "\tstorage pbs\n"
      "\tvmid 100 x;y +103\n"
      "\tall TRUE\n"
      "\texclude 5,6\n"
      "\tmode snapshot\n"
      "\tbwlimit 300\n"
      "\tcompress lzo\n"
      "\tnotes-template {{guestname}}\n"
      "\tprune-backups keep-last=2\n"
      "\tmailnotification failure\n"
      "\tmailto a@b\n"
      "\tnode pve2\n"
      "\tpool p2\n"
      "\tenabled FALSE\n"
      "\tcomment #idle-warden: nightly\n"
      "\tunknown\tvalue\n"
      "\textra wert mit blanks\n"
      "\n"
      "vzdump: b:2\n"
      "\tall 0\n"
      "\tbwlimit -20\n"
      "\tvmid kein\n");
  ASSERT_EQ(first.size(), 2u);
  auto second = mustParse(FormatJobsCfg(first));
  ASSERT_EQ(second.size(), 2u);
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
  }
  EXPECT_EQ(second[0].RawProperties["extra"], "wert mit blanks");
  EXPECT_EQ(second[0].RawProperties["unknown\tvalue"], "");
}

TEST(HasIdleWardenTag, LooksForThePartOfTheTextInAnyCase) {
  struct Case {
    std::string_view comment;
    std::string_view tag;
    bool want;
  };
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
