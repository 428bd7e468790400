/*
 * Tests ParseFlags and FormatUsage against the service's own option set. The parse tests are
 * tables: each case names its arguments and the values that differ from the defaults. Each case
 * then checks the whole Values map, Given and Rest. The error table checks that parsing stops at
 * the first problem with the exact error line. The usage tests pin the full text: its alphabetical
 * order, its quoting and the omission of empty defaults.
 */
#include "internal/base/flags.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace idlewarden::base {
namespace {

// Two text options have defaults and three switches default to "false". Their usage texts are
// checked verbatim by the FormatUsage test.
const std::vector<FlagSpec> kServiceFlags = {
    {"version", true, "false", "Programmversion anzeigen"},
    {"config", false, "/etc/idlewarden/config.yaml", "Pfad zur Konfigurationsdatei"},
    {"jobs-file", false, "/etc/pve/jobs.cfg", "Pfad zur Proxmox jobs.cfg"},
    {"dry-run", true, "false", "Testlauf: Keine Backups ausfuehren und Jobs nicht modifizieren"},
    {"once", true, "false", "Einmaliger Durchlauf statt Dauerbetrieb als Daemon"},
};

// Builds the expected Values map: every default, then the case's changes over it. A case therefore
// lists only what differs.
std::map<std::string, std::string> defaultsWith(const std::map<std::string, std::string>& changed) {
  std::map<std::string, std::string> values;
  for (const FlagSpec& option : kServiceFlags) values[option.Name] = option.Default;
  for (const auto& [name, value] : changed) values[name] = value;
  return values;
}

TEST(ParseFlags, ReadsOptionsUntilTheyEnd) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> changed;  // values that differ from the defaults
    std::set<std::string> given;
    std::vector<std::string> rest = {};  // the arguments after the options
  };
  // Notable cases: "--once --once=0" shows that the last wins, and once stays in Given although
  // its value equals the default. "--dry-run false --once" shows that a switch leaves "false",
  // which ends the options.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--version", "--once"}, {{"version", "true"}, {"once", "true"}}, {"version", "once"}},
      {{"-once"}, {{"once", "true"}}, {"once"}},
      {{"--dry-run", "false", "--once"}, {{"dry-run", "true"}}, {"dry-run"}, {"false", "--once"}},
      {{"--dry-run=false"}, {}, {"dry-run"}},
      {{"run", "--once"}, {}, {}, {"run", "--once"}},
      {{"-", "--once"}, {}, {}, {"-", "--once"}},
      {{"--", "--once"}, {}, {}, {"--once"}},
      {{"--once", "--", "-x"}, {{"once", "true"}}, {"once"}, {"-x"}},
      {{"--once", "--"}, {{"once", "true"}}, {"once"}},
      {{"--config", "/x", "--config", "/y"}, {{"config", "/y"}}, {"config"}},
      {{"--config=--x"}, {{"config", "--x"}}, {"config"}},
      {{"--config", "--once"}, {{"config", "--once"}}, {"config"}},
      {{"-config", "run", "--once"}, {{"config", "run"}, {"once", "true"}}, {"config", "once"}},
      {{"-config=a=b"}, {{"config", "a=b"}}, {"config"}},
      {{"--jobs-file="}, {{"jobs-file", ""}}, {"jobs-file"}},
      {{"--once", "--once=0"}, {}, {"once"}},
  };
  for (const auto& c : cases) {
    FlagResult r = ParseFlags(kServiceFlags, c.args);
    // fmt's ranges support prints the argument vector, so a failing case names its input.
    std::string args = fmt::format("{}", c.args);
    // ASSERT_EQ returns from the test on a failed parse, so Values is not compared for a result
    // that has no flags.
    ASSERT_EQ(r.Outcome, FlagOutcome::Parsed) << args << ": " << r.ErrorLine;
    EXPECT_EQ(r.Flags.Values, defaultsWith(c.changed)) << args;
    EXPECT_EQ(r.Flags.Given, c.given) << args;
    EXPECT_EQ(r.Flags.Rest, c.rest) << args;
  }
}

TEST(ParseFlags, SwitchesAcceptTheUsualSpellingsAfterEquals) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagResult r = ParseFlags(kServiceFlags, {fmt::format("--once={}", on)});
    ASSERT_EQ(r.Outcome, FlagOutcome::Parsed) << on;
    EXPECT_TRUE(r.Flags.Switch("once")) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    // "--once" sets the switch to "true" first, so each off spelling must override a given value
    // and not just match the default.
    FlagResult r = ParseFlags(kServiceFlags, {"--once", fmt::format("-once={}", off)});
    ASSERT_EQ(r.Outcome, FlagOutcome::Parsed) << off;
    EXPECT_EQ(r.Flags.Text("once"), "false") << off;
  }
}

TEST(ParseFlags, StopsAtHelpOrTheFirstError) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    std::string errorLine;
  };
  // "-h --bogus" gives Help because parsing stops at "-h" before "--bogus" is looked up.
  // "--version=" shows that an empty value after "=" is not a valid boolean.
  const Case cases[] = {
      {{"-h"}, FlagOutcome::Help, ""},
      {{"--help"}, FlagOutcome::Help, ""},
      {{"-help=x"}, FlagOutcome::Help, ""},
      {{"-h", "--bogus"}, FlagOutcome::Help, ""},
      {{"--version", "--bogus"}, FlagOutcome::Error, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "-h"}, FlagOutcome::Error, "flag provided but not defined: -bogus"},
      {{"-Once"}, FlagOutcome::Error, "flag provided but not defined: -Once"},
      {{"--config"}, FlagOutcome::Error, "flag needs an argument: -config"},
      {{"--once", "-jobs-file"}, FlagOutcome::Error, "flag needs an argument: -jobs-file"},
      {{"---once"}, FlagOutcome::Error, "bad flag syntax: ---once"},
      {{"-=x"}, FlagOutcome::Error, "bad flag syntax: -=x"},
      {{"--=x"}, FlagOutcome::Error, "bad flag syntax: --=x"},
      {{"--dry-run=maybe"}, FlagOutcome::Error,
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"--version="}, FlagOutcome::Error, "invalid boolean value \"\" for -version: parse error"},
      {{"-once=\"on\"\n"}, FlagOutcome::Error,
       "invalid boolean value \"\\\"on\\\"\\n\" for -once: parse error"},
  };
  for (const auto& c : cases) {
    FlagResult r = ParseFlags(kServiceFlags, c.args);
    std::string args = fmt::format("{}", c.args);
    // EXPECT keeps going, so every failing case is reported in one run.
    EXPECT_EQ(r.Outcome, c.outcome) << args;
    EXPECT_EQ(r.ErrorLine, c.errorLine) << args;
  }
}

TEST(FormatUsage, ListsTheServiceOptionsByName) {
  // The expected text sorts config, dry-run, jobs-file, once, version. Text options carry "string"
  // and their quoted default, and switches carry neither.
  EXPECT_EQ(FormatUsage("idlewarden", kServiceFlags),
            "Usage of idlewarden:\n"
            "  -config string\n"
            "    \tPfad zur Konfigurationsdatei (default \"/etc/idlewarden/config.yaml\")\n"
            "  -dry-run\n"
            "    \tTestlauf: Keine Backups ausfuehren und Jobs nicht modifizieren\n"
            "  -jobs-file string\n"
            "    \tPfad zur Proxmox jobs.cfg (default \"/etc/pve/jobs.cfg\")\n"
            "  -once\n"
            "    \tEinmaliger Durchlauf statt Dauerbetrieb als Daemon\n"
            "  -version\n"
            "    \tProgrammversion anzeigen\n");
}

TEST(FormatUsage, QuotesTextDefaultsAndOmitsEmptyOnes) {
  const std::vector<FlagSpec> specs = {
      {"name", false, "", "Name"},
      {"greeting", false, "say \"hi\"", "Gruss"},
      {"v", true, "true", "Mehr"},
  };
  // Here "name" has an empty default and gets no "(default ...)". The quotes inside "greeting"
  // come out escaped. The switch "v" shows no default even though it is "true".
  EXPECT_EQ(FormatUsage("./bin/tool", specs),
            "Usage of ./bin/tool:\n"
            "  -greeting string\n"
            "    \tGruss (default \"say \\\"hi\\\"\")\n"
            "  -name string\n"
            "    \tName\n"
            "  -v\n"
            "    \tMehr\n");
}

}  // namespace
}  // namespace idlewarden::base
