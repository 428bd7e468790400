// The command line of the built executable: answers and exit statuses.
#include <gmock/gmock.h>

#include "tests/e2e_support.hpp"

namespace idlewarden::e2e {
namespace {

// The usage text follows the error line of every command-line error and is the whole of the help
// answer. Each option has its description and, where it has one, its default in parentheses. Tests
// compare whole streams to it, so a change to any option's wording or default must be made here as
// well.
const std::string kUsage = std::string("Usage of ") + IDLEWARDEN_BIN + R"(:
  -config string
    	Pfad zur Konfigurationsdatei (default "/etc/idlewarden/config.yaml")
  -days string
    	Tage, die --report zurueckschaut (default "30")
  -dry-run
    	Testlauf: Keine Backups ausfuehren und Jobs nicht modifizieren
  -job string
    	Nur diesen Job in --report zeigen oder mit --release zurueckgeben (Job-ID)
  -jobs-file string
    	Pfad zur Proxmox jobs.cfg (default "/etc/pve/jobs.cfg")
  -json
    	Mit --report oder --once: ein JSON-Dokument auf die Standardausgabe statt Text
  -once
    	Einmaliger Durchlauf statt Dauerbetrieb als Daemon
  -perl string
    	Pfad zum Perl-Interpreter, mit dem Benachrichtigungen ueber PVE::Notify gehen (default "/usr/bin/perl")
  -plan
    	Plan anzeigen: Zeitplan, naechste Starts und Gaeste jedes getaggten Jobs; aendert nichts
  -release
    	Getaggte Jobs endgueltig an den Proxmox-Scheduler zurueckgeben: Tag aus dem Kommentar entfernen, enabled 1
  -report
    	Bericht: was idlewarden in den letzten Tagen gespart haette, beurteilt aus den Backups, vzdump-Logs und Task-Historien des Clusters; aendert nichts
  -run-dir string
    	Laufzeitverzeichnis: Sperre gegen eine zweite Instanz, Ausgabe des laufenden vzdump (default "/run/idlewarden")
  -sendmail string
    	Pfad zum sendmail-Programm fuer Benachrichtigungen per Mail (default "/usr/sbin/sendmail")
  -state-dir string
    	Zustandsverzeichnis: letzter Start und Uebernahme jedes Jobs, bleibt ueber Neustarts erhalten (default "/var/lib/idlewarden")
  -version
    	Programmversion anzeigen
  -vzdump string
    	Pfad zum vzdump-Programm (default "/usr/bin/vzdump")
)";

TEST_F(E2ETest, VersionAnswersAlone) {
  // The version answer wins over a mode switch and over the -name=value form. The third case names
  // a job file that does not exist, which shows that nothing else is read: only one line goes to
  // standard output and nothing to standard error.
  for (const auto& args : {std::vector<std::string>{"--version"},
                           std::vector<std::string>{"--version", "--once"},
                           std::vector<std::string>{"-version=true", "--jobs-file", "/nonexistent"}}) {
    Process p(args, env());
    EXPECT_EQ(p.Wait(), 0) << args[0];
    EXPECT_EQ(p.out, "idlewarden 0.2.0 (Build 9, gebaut 2026-09-21T18:46:32Z)\n");
    EXPECT_EQ(p.err, "");
  }
}

TEST_F(E2ETest, CommandLineErrorsPrintTheUsageAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each case gives the arguments and the first line on standard error, which the usage text
  // follows. The first case shows that an unknown option fails even beside --version. The last two
  // are checks of option combinations that are made after parsing but answered the same way, with
  // status 2.
  const Case cases[] = {
      {{"--version", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"---once"}, "bad flag syntax: ---once"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"--report", "--days", "0"}, "invalid value \"0\" for -days: a whole number of days from 1"},
      {{"--report", "--days=7d"}, "invalid value \"7d\" for -days: a whole number of days from 1"},
      {{"--json"}, "-json needs -report or -once"},
      {{"--release", "--plan"}, "-release cannot be combined with -once, -plan or -report"},
  };
  for (const auto& c : cases) {
    Process p(c.args, env());
    EXPECT_EQ(p.Wait(), 2) << c.line;
    EXPECT_EQ(p.err, c.line + "\n" + kUsage);
    EXPECT_EQ(p.out, "");
  }
}

// A word that is no option is a mistyped one ("idlewarden plan" for
// --plan), never a start of the service: neither before the first option
// nor as a switch's supposed value, nor after "--".
TEST_F(E2ETest, AWordThatIsNoOptionIsAUsageErrorAndStartsNothing) {
  // A real configuration with a one-hour interval means that a service started by mistake would
  // not end on its own, so a Wait that returns status 2 shows that nothing was started.
  write("jobs.cfg", "");
  write("config.yaml", "dry_run: false\ncheck_interval: 1h\n");
  struct Case {
    std::vector<std::string> rest;
    std::string word;
  };
  const Case cases[] = {
      {{"plan"}, "plan"},
      {{"--dry-run", "false", "--once"}, "false"},
      {{"run", "--once"}, "run"},
      {{"--", "once"}, "once"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.rest);
    // The paths keep every case inside the scratch directory, and the case's own words come after
    // them.
    std::vector<std::string> args = {"--run-dir", path("run"), "--state-dir", path("state"), "--config", path("config.yaml"),
                                     "--jobs-file", path("jobs.cfg")};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    Process p(args, env());
    EXPECT_EQ(p.Wait(), 2) << what;
    EXPECT_EQ(p.err, "unexpected argument: " + c.word + "\n" + kUsage) << what;
    EXPECT_EQ(p.out, "") << what;
  }
}

TEST_F(E2ETest, HelpPrintsTheUsageAndEndsWithZero) {
  // Help goes to standard error with status 0. With -help=x, a value given to the help option is
  // not checked.
  for (const char* arg : {"-h", "--help", "-help=x"}) {
    Process p({arg}, env());
    EXPECT_EQ(p.Wait(), 0) << arg;
    EXPECT_EQ(p.err, kUsage) << arg;
  }
}

// On a node only root may read the job file (and the nodes' status files,
// and use pvesh); another user is told that root is needed by every mode,
// not handed whatever fails first.
TEST_F(E2ETest, AUserWhoIsNotRootIsToldThatRootIsNeeded) {
  write("jobs.cfg", "vzdump: nightly\n\tschedule 21:00\n\tcomment #idle-warden\n\tall 1\n");
  namespace fs = std::filesystem;
  // The directory stays readable and searchable for everyone, while the job file gets no
  // permission at all, so for an unprivileged user the read of that file is the first thing to
  // fail.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "jobs.cfg", fs::perms::none);
  std::vector<std::string> asUser;
  // As root, the executable runs under setpriv with uid and gid 65534 and no supplementary groups;
  // otherwise the test user already lacks root, and no wrapper is used.
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // Every mode, the read-only plan and report included, ends with status 1 and names the file and
  // the need for root, even with a configuration file that does not exist.
  for (const char* mode : {"--plan", "--report", "--once", "--release"}) {
    Process p({mode, "--jobs-file", path("jobs.cfg"), "--config", path("none.yaml"), "--run-dir=" + path("run"),
               "--state-dir=" + path("state")},
              env(), false, asUser);
    EXPECT_EQ(p.Wait(), 1) << mode;
    EXPECT_THAT(p.err, ::testing::HasSubstr(path("jobs.cfg") + " ist nicht lesbar (Permission denied) \u2014 "
                                            "idlewarden braucht Root-Rechte"))
        << mode;
  }
}

}  // namespace
}  // namespace idlewarden::e2e
