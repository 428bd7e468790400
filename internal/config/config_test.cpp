/*
 * Tests Load end to end. Each case writes YAML into a file in a temporary directory, then compares
 * either the loaded Config or the exact error text. The ConfigFile fixture owns that file and puts
 * its path into the expected messages. The cases cover defaults, accepted spellings, YAML that
 * yaml-cpp alone would misread, repeated keys, and the order in which validation problems are
 * reported.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/duration.hpp"
#include "internal/base/temp_dir.hpp"

namespace idlewarden::config {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class ConfigFile : public ::testing::Test {
 protected:
  // Each call truncates the same file, so only the latest case's text is read. Binary mode passes
  // bytes such as a lone 0xff through unchanged.
  std::expected<Config, base::Error> LoadText(std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return Load(path);
  }

  // The expected message with "{path}" standing for the file's path.
  std::string WithPath(std::string text) const {
    // Only the first "{path}" is replaced; 6 is that marker's length.
    auto at = text.find("{path}");
    if (at != std::string::npos) text.replace(at, 6, path);
    return text;
  }

  // Members are initialised in declaration order, so temp must stay before dir and path, which
  // read its path.
  base::TempDir temp;
  std::string dir = temp.Path();
  std::string path = dir + "/config.yaml";
};

// These are just Config's member initialisers; CheckInterval and MaxSkipAge already match their
// texts without parseAndValidate.
TEST(DefaultConfig, HoldsTheDefaults) {
  Config c = DefaultConfig();
  EXPECT_TRUE(c.DryRun);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.CheckIntervalStr, "60s");
  EXPECT_EQ(c.CheckInterval, seconds(60));
  EXPECT_EQ(c.Tag, "#idle-warden");
  EXPECT_EQ(c.ClusterMode, kLocalOnly);
  EXPECT_EQ(c.MaxSkipAgeStr, "0");
  EXPECT_EQ(c.MaxSkipAge, base::Duration::zero());
}

// Each case loads onto the defaults. Unknown or wrongly cased keys are ignored, and null spellings
// keep the default, as does a tag that is only a comment. Quoted 'null' and !!str null become
// text, and an empty check_interval keeps the 60s interval beside its empty text.
TEST_F(ConfigFile, LoadsValuesOntoTheDefaults) {
  struct Case {
    std::string_view yaml;
    bool dryRun;
    std::string logLevel;
    std::string checkIntervalStr;
    base::Duration checkInterval;
    std::string tag;
    ClusterMode mode;
  };
  const Case cases[] = {
      {"", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"# nur ein Kommentar\n", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"~\n", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"foo: 1\nbar: [1, 2]\nfoo: {a: b}\nDRY_RUN: false\nTag: \"#x\"\n", true, "info", "60s",
       seconds(60), "#idle-warden", kLocalOnly},
      {"dry_run: false\nlog_level: info\ncheck_interval: 5m\ntag: \"#idle-warden\"\ncluster_mode: local_only\n",
       false, "info", "5m", minutes(5), "#idle-warden", kLocalOnly},
      {"cluster_mode: all\nlog_level: warn\n", true, "warn", "60s", seconds(60), "#idle-warden", kAll},
      {"dry_run:\nlog_level: ~\ncheck_interval: null\ntag: Null\ncluster_mode: NULL\n", true, "info",
       "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"log_level: DEBUG\n", true, "debug", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"cluster_mode: \"\"\n", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"tag: \"  #x \"\n", true, "info", "60s", seconds(60), "#x", kLocalOnly},
      {"tag: \"\u00a0\u2003#x\u3000\t\"\n", true, "info", "60s", seconds(60), "#x", kLocalOnly},
      {"tag: #x\n", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"tag: 'null'\n", true, "info", "60s", seconds(60), "null", kLocalOnly},
      {"tag: !!null\n", true, "info", "60s", seconds(60), "#idle-warden", kLocalOnly},
      {"tag: !!str null\n", true, "info", "60s", seconds(60), "null", kLocalOnly},
      {"tag: 42\n", true, "info", "60s", seconds(60), "42", kLocalOnly},
      {"check_interval: \"\"\n", true, "info", "", seconds(60), "#idle-warden", kLocalOnly},
      {"check_interval: 1ns\n", true, "info", "1ns", nanoseconds(1), "#idle-warden", kLocalOnly},
      {"check_interval: 1m30s\n", true, "info", "1m30s", seconds(90), "#idle-warden", kLocalOnly},
  };
  // ASSERT ends the test at the first case that fails to load, so the field checks never read an
  // error as a Config.
  for (const auto& c : cases) {
    auto got = LoadText(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Text();
    EXPECT_EQ(got->DryRun, c.dryRun) << c.yaml;
    EXPECT_EQ(got->LogLevel, c.logLevel) << c.yaml;
    EXPECT_EQ(got->CheckIntervalStr, c.checkIntervalStr) << c.yaml;
    EXPECT_EQ(got->CheckInterval, c.checkInterval) << c.yaml;
    EXPECT_EQ(got->Tag, c.tag) << c.yaml;
    EXPECT_EQ(got->ClusterMode, c.mode) << c.yaml;
  }
}

// An empty or null max_skip_age leaves the duration at zero, which sets no limit; only the stored
// text differs, "" against "0".
TEST_F(ConfigFile, ReadsMaxSkipAge) {
  struct Case {
    std::string_view yaml;
    std::string text;
    base::Duration want;
  };
  const Case cases[] = {
      {"", "0", nanoseconds(0)},
      {"max_skip_age: 720h\n", "720h", std::chrono::hours(720)},
      {"max_skip_age: 0\n", "0", nanoseconds(0)},
      {"max_skip_age: \"0s\"\n", "0s", nanoseconds(0)},
      {"max_skip_age: 1h30m\n", "1h30m", minutes(90)},
      {"max_skip_age: ~\n", "0", nanoseconds(0)},
      {"max_skip_age: \"\"\n", "", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    auto got = LoadText(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Text();
    EXPECT_EQ(got->MaxSkipAgeStr, c.text) << c.yaml;
    EXPECT_EQ(got->MaxSkipAge, c.want) << c.yaml;
  }
}

// YAML's true and false count only plain or tagged !!bool, while the older yes/no/on/off words
// count quoted too; !!null keeps the default true.
TEST_F(ConfigFile, ReadsDryRunWords) {
  struct Case {
    std::string_view yaml;
    bool want;
  };
  const Case cases[] = {
      {"dry_run: true", true},    {"dry_run: True", true},    {"dry_run: TRUE", true},
      {"dry_run: false", false},  {"dry_run: False", false},  {"dry_run: FALSE", false},
      {"dry_run: yes", true},     {"dry_run: \"Y\"", true},   {"dry_run: 'ON'", true},
      {"dry_run: on", true},      {"dry_run: n", false},      {"dry_run: \"No\"", false},
      {"dry_run: NO", false},     {"dry_run: 'off'", false},  {"dry_run: Off", false},
      {"dry_run: !!bool false", false}, {"dry_run: !!bool \"true\"", true},
      {"dry_run: !!null", true},  {"dry_run: !!null null", true},
  };
  for (const auto& c : cases) {
    auto got = LoadText(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Text();
    EXPECT_EQ(got->DryRun, c.want) << c.yaml;
  }
}

// Each text fails somewhere inside decodeYaml: in the syntax check, in yaml-cpp or in decoding. So
// only the common prefix is checked, together with the cause that Load's wrapping keeps.
TEST_F(ConfigFile, RejectsInvalidYaml) {
  const std::string_view cases[] = {
      "dry_run: 1\n",
      "dry_run: \"true\"\n",
      "dry_run: 'False'\n",
      "dry_run: !!str true\n",
      "dry_run: maybe\n",
      "dry_run: \"\"\n",
      "dry_run: [true]\n",
      "tag: [a]\n",
      "log_level: {a: b}\n",
      "max_skip_age: [720h]\n",
      "- dry_run\n- false\n",
      "nur text\n",
      "dry_run: [true\n",
      "a: b: c\n",
  };
  for (auto yaml : cases) {
    auto got = LoadText(yaml);
    ASSERT_FALSE(got.has_value()) << yaml;
    EXPECT_TRUE(got.error().Text().starts_with(WithPath("ungueltiges YAML in {path}: "))) << got.error().Text();
    EXPECT_NE(got.error().Cause(), nullptr);
  }
}

// These texts fail in checkYamlSyntax, whose messages start with a line number; yaml-cpp alone
// would load them with lines lost or misread.
TEST_F(ConfigFile, RejectsMalformedYaml) {
  struct Case {
    const char* name;
    std::string_view yaml;
  };
  // Each would otherwise load with some of its lines lost or misread.
  const Case cases[] = {
      {"unterminated double quote", "tag: \"#idle-warden\ncluster_mode: all\n"},
      {"unterminated single quote", "tag: '#idle-warden\ncluster_mode: all\n"},
      {"text after a quoted value", "tag: \"#a\" b\n"},
      {"key indented deeper than the one before", "dry_run: false\n  log_level: info\n"},
      {"key indented less than the one before", "  dry_run: false\nlog_level: info\n"},
      {"tab as indentation", "dry_run: false\n\tlog_level: info\n"},
      {"second document", "dry_run: false\n---\ndry_run: true\n"},
      {"second document after an end marker", "tag: \"#a\"\n...\ntag: \"#b\"\n"},
      {"unclosed flow mapping", "tag: {a: b\ncluster_mode: all\n"},
      {"bytes that are not UTF-8", "tag: \"#\xff\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(c.yaml);
    // The message is built only when the assertion fails, that is when got holds a Config, so
    // got->Tag is valid there.
    ASSERT_FALSE(got.has_value()) << "loaded tag " << got->Tag;
    EXPECT_TRUE(got.error().Text().starts_with(WithPath("ungueltiges YAML in {path}: Zeile ")))
        << got.error().Text();
  }
}

TEST_F(ConfigFile, NamesWhereTheYamlBreaks) {
  auto got = LoadText("dry_run: false\ntag: \"#idle-warden\ncluster_mode: all\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            WithPath("ungueltiges YAML in {path}: Zeile 4, Spalte 1: found unexpected end of stream "
                     "(while scanning a quoted scalar)"));

  // A second document is reported by line only, the line of its --- marker.
  auto twice = LoadText("dry_run: false\n---\ndry_run: true\n");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(),
            WithPath("ungueltiges YAML in {path}: Zeile 2: ein zweites YAML-Dokument; erlaubt ist nur eines"));
}

// The message comes from decodeMapping, so it names the key but no line. The cluster_mode case
// shows that a null first value still counts as seen.
TEST_F(ConfigFile, RejectsARepeatedKnownKey) {
  struct Case {
    std::string_view yaml;
    std::string want;
  };
  const Case cases[] = {
      {"dry_run: false\ndry_run: false\n", "ungueltiges YAML in {path}: doppelter Schluessel 'dry_run'"},
      {"tag: \"#a\"\nlog_level: info\ntag: \"#a\"\n", "ungueltiges YAML in {path}: doppelter Schluessel 'tag'"},
      {"cluster_mode:\ncluster_mode: all\n", "ungueltiges YAML in {path}: doppelter Schluessel 'cluster_mode'"},
      {"max_skip_age: 1h\nmax_skip_age: 2h\n", "ungueltiges YAML in {path}: doppelter Schluessel 'max_skip_age'"},
  };
  for (const auto& c : cases) {
    auto got = LoadText(c.yaml);
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_EQ(got.error().Text(), WithPath(c.want));
  }
}

TEST_F(ConfigFile, ReportsTheFirstValidationProblem) {
  struct Case {
    std::string_view yaml;
    std::string want;
  };
  // The expected parse errors are taken from base::ParseDuration itself, so these cases fix only
  // which text Load reports, not that function's wording.
  const std::string unreadable1d = base::ParseDuration("1d").error().Text();
  const std::string unreadable90 = base::ParseDuration("90").error().Text();
  const std::string unreadableDays = base::ParseDuration("30 days").error().Text();
  // Several cases hold more than one problem; the reported one follows parseAndValidate's order,
  // not the file's. "0" parses as a zero duration and is refused as not greater than 0, while 90
  // without a unit cannot be parsed.
  const Case cases[] = {
      {"check_interval: 0s\n", "check_interval muss groesser als 0 sein (ist: 0s)"},
      {"check_interval: \"0\"\n", "check_interval muss groesser als 0 sein (ist: 0)"},
      {"check_interval: -5m\n", "check_interval muss groesser als 0 sein (ist: -5m)"},
      {"check_interval: 1d\n", "ungueltiges check_interval '1d': " + unreadable1d},
      {"check_interval: 90\n", "ungueltiges check_interval '90': " + unreadable90},
      {"cluster_mode: nope\ncheck_interval: 1d\nlog_level: loud\n",
       "ungueltiges check_interval '1d': " + unreadable1d},
      {"max_skip_age: -1h\n", "max_skip_age darf nicht negativ sein (ist: -1h)"},
      {"max_skip_age: 30 days\n", "ungueltiges max_skip_age '30 days': " + unreadableDays},
      {"max_skip_age: -1h\ncheck_interval: 1d\n", "ungueltiges check_interval '1d': " + unreadable1d},
      {"max_skip_age: 1d\nlog_level: verbose\n",
       "ungueltiges max_skip_age '1d': " + unreadable1d},
      {"log_level: verbose\n", "ungueltiges log_level 'verbose' (erlaubt: debug, info, warn, error)"},
      {"log_level: Verbose\ncluster_mode: nope\n",
       "ungueltiges log_level 'Verbose' (erlaubt: debug, info, warn, error)"},
      {"cluster_mode: ALL\n", "ungueltiges cluster_mode 'ALL' (erlaubt: local_only, all)"},
      {"cluster_mode: \" all\"\n", "ungueltiges cluster_mode ' all' (erlaubt: local_only, all)"},
      {"cluster_mode: everything\ntag: \"  \"\n",
       "ungueltiges cluster_mode 'everything' (erlaubt: local_only, all)"},
      {"tag: \"   \"\n", "tag darf nicht leer sein"},
      {"tag: \"\u00a0\u3000\"\n", "tag darf nicht leer sein"},
  };
  // Every text passes the YAML step, so each expected message carries the validation prefix and
  // the path.
  for (const auto& c : cases) {
    auto got = LoadText(c.yaml);
    ASSERT_FALSE(got.has_value()) << c.yaml;
    EXPECT_EQ(got.error().Text(), WithPath("ungueltige Konfiguration in {path}: ") + c.want);
  }
}

// The read error carries the system's explanation after the path, for a missing file as for a
// directory.
TEST_F(ConfigFile, ReportsAFileThatCannotBeRead) {
  auto missing = Load(dir + "/fehlt.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "konfiguration konnte nicht gelesen werden (" + dir + "/fehlt.yaml): No such file or directory");

  auto directory = Load(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "konfiguration konnte nicht gelesen werden (" + dir + "): Is a directory");
}

}  // namespace
}  // namespace idlewarden::config
