#include "internal/notify/notify.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"

namespace idlewarden::notify {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Prepends a fixed job "nightly" with vmid 101 to the given option lines; each option line must
// start with a tab, and anything other than exactly one parsed job throws.
jobs::Job job(const std::string& text) {
  auto parsed = jobs::ParseJobsCfg("vzdump: nightly\n\tvmid 101\n" + text);
  if (!parsed || parsed->size() != 1) throw std::runtime_error("job");
  return parsed->front();
}

// Only the sign is compared, and each pair is also checked reversed so the ordering stays
// antisymmetric. Examples: "8.0.10" is after "8.0.7" because digit runs compare as numbers,
// "8.0.07" equals "8.0.7", epoch "1:" beats a higher upstream version, and "~rc1" sorts before the
// plain release.
TEST(CompareVersions, OrdersAsDebianDoes) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // its sign
  };
  const Case cases[] = {
      {"8.0.4", "8.0.5", -1},      {"8.0.10", "8.0.7", 1},    {"8.0.7", "8.0.7", 0},
      {"8.0.07", "8.0.7", 0},      {"8.2.4", "8.2.5", -1},    {"9.0.0", "8.4.14", 1},
      {"1:8.0", "9.0", 1},         {"0:8.0.7", "8.0.7", 0},   {"8.0.7~rc1", "8.0.7", -1},
      {"1.0~~", "1.0~", -1},       {"8.0.7", "8.0.7-1", -1},  {"8.0.7+pve1", "8.0.7", 1},
      {"8.0.7a", "8.0.7+", -1},    {"8.3.5-1", "8.3.5-10", -1}, {"8.2.5-1~bpo12", "8.2.5-1", -1},
      {"10.0", "9.99", 1},
  };
  for (const auto& c : cases) {
    const int got = CompareVersions(c.a, c.b);
    // (got > 0) - (got < 0) reduces any result to -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    const int back = CompareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ShapeFor, FollowsTheInstalledNotifyModule) {
  struct Case {
    const char* notify;
    const char* manager;
    CallShape want;
    bool fqdn;
  };
  const Case cases[] = {
      {"8.0.0", "8.0.3", CallShape::Target, true},     {"8.0.4", "8.0.9", CallShape::Target, true},
      {"8.0.5", "8.1.4", CallShape::Message, true},    {"8.0.6", "8.2.2", CallShape::Message, true},
      {"8.0.7", "8.2.4", CallShape::Template, true},   {"8.0.7", "8.2.5", CallShape::Template, false},
      {"8.0.10", "8.3.6", CallShape::Template, false}, {"9.0.2", "9.0.10", CallShape::Template, false},
      {"", "", CallShape::Template, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShapeFor({c.notify, c.manager}), c.want) << c.notify;
    EXPECT_EQ(HostnameIsFQDN({c.notify, c.manager}), c.fqdn) << c.manager;
  }
}

// dpkg-query lists the packages it knows and fails for the others.
TEST(ReadRelease, TakesOnlyInstalledPackages) {
  base::TempDir dir;
  const std::string query = dir.WriteProgram(
      "dpkg-query", "printf '%s\\n' \"$@\" > \"$0.args\"; "
                    "printf 'libpve-notify-perl\\tii \\t8.0.6\\npve-manager\\trc \\t8.1.4\\n'; exit 1");
  // Only an "ii" status counts, so the "rc" package gives an empty ManagerVersion; the non-zero
  // exit still leaves the printed lines usable.
  Release release = ReadRelease(query);
  EXPECT_EQ(release.NotifyVersion, "8.0.6");
  EXPECT_EQ(release.ManagerVersion, "");
  // The format argument itself ends in a newline, and printf adds another after it, which gives
  // the blank line before the package names.
  EXPECT_EQ(base::ReadFile(query + ".args").value_or(""),
            "-W\n-f=${Package}\t${db:Status-Abbrev}\t${Version}\n\nlibpve-notify-perl\npve-manager\n");
  // A program that does not exist gives an empty version rather than an error.
  EXPECT_EQ(ReadRelease(dir.Path() + "/none").NotifyVersion, "");
}

TEST(RouteFor, ChoosesTheWayVzdumpChoosesForItsOwn) {
  struct Case {
    const char* options;
    Severity severity;
    Way want;
  };
  // Without mailto the route is the system for both severities. "mailnotification failure" turns
  // an info night into no notification but still mails an error. notification-system mode beats
  // mailto. legacy-sendmail mails even without mailto. "mailnotification failure" without mailto
  // stays on the system.
  const Case cases[] = {
      {"", Severity::Info, Way::System},
      {"", Severity::Error, Way::System},
      {"\tmailto a@example.com\n", Severity::Info, Way::Mail},
      {"\tmailto a@example.com\n\tnotification-mode auto\n", Severity::Info, Way::Mail},
      {"\tmailto a@example.com\n\tmailnotification failure\n", Severity::Info, Way::None},
      {"\tmailto a@example.com\n\tmailnotification failure\n", Severity::Error, Way::Mail},
      {"\tmailto a@example.com\n\tnotification-mode notification-system\n", Severity::Info, Way::System},
      {"\tmailto a@example.com\n\tnotification-mode legacy-sendmail\n\tmailnotification failure\n",
       Severity::Info, Way::None},
      {"\tnotification-mode legacy-sendmail\n", Severity::Error, Way::Mail},
      {"\tmailnotification failure\n", Severity::Info, Way::System},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteFor(MergeOptions(job(c.options), {}), c.severity).Via, c.want)
        << c.options << SeverityName(c.severity);
  }
}

// vzdump lays the job's options over the node's defaults before it routes.
TEST(RouteFor, TakesTheNodesDefaultsUnderTheJobsOptions) {
  struct Case {
    const char* name;
    const char* vzdumpConf;
    const char* options;
    Severity severity;
    Way want;
    std::vector<std::string> recipients;
  };
  // The node's keys apply unless the job sets the same one; keys unrelated to routing change
  // nothing.
  const Case cases[] = {
      {"the node's mailto", "# node\nmailto: ops@example.com\n", "", Severity::Info, Way::Mail,
       {"ops@example.com"}},
      {"the job's mailto wins", "mailto: ops@example.com\n", "\tmailto a@example.com\n", Severity::Info,
       Way::Mail, {"a@example.com"}},
      {"the node's mailnotification", "mailto: ops@example.com\nmailnotification: failure\n", "",
       Severity::Info, Way::None, {"ops@example.com"}},
      {"the job's mailnotification wins", "mailnotification: failure\n",
       "\tmailto a@example.com\n\tmailnotification always\n", Severity::Info, Way::Mail, {"a@example.com"}},
      {"the node's mode", "notification-mode: notification-system\n", "\tmailto a@example.com\n",
       Severity::Error, Way::System, {"a@example.com"}},
      {"the job's mode wins", "notification-mode: notification-system\n",
       "\tmailto a@example.com\n\tnotification-mode auto\n", Severity::Error, Way::Mail, {"a@example.com"}},
      {"other keys say nothing", "storage: local\nbwlimit: 0\n", "", Severity::Info, Way::System, {}},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // vzdump.conf uses "key: value" lines; the comment line is ignored.
    auto defaults = ReadSettings(dir.WriteFile("vzdump.conf", c.vzdumpConf));
    ASSERT_TRUE(defaults.has_value());
    Route route = RouteFor(MergeOptions(job(c.options), *defaults), c.severity);
    EXPECT_EQ(route.Via, c.want);
    EXPECT_EQ(route.Recipients, c.recipients);
  }
  // A missing file gives empty settings, not an error; the non-empty fallback proves a value was
  // returned. A directory in its place is an error.
  EXPECT_THAT(ReadSettings(dir.Path() + "/missing").value_or(Settings{{"x", "y"}}), IsEmpty());
  EXPECT_FALSE(ReadSettings(dir.Path()).has_value());
}

// Nothing in mailto may become an option of sendmail or a header of its own.
TEST(RouteFor, TakesOnlyAddressesSafeForSendmail) {
  // Entries are split on ";", "," and spaces. A bare local name such as "root" is kept. An entry
  // starting with "-" or holding "<" or quotes is refused, in the order met.
  Route route = RouteFor(
      MergeOptions(job("\tmailto a@example.com;-oQ/tmp/x, root <b@example.com> \"c\"@x\n"), {}), Severity::Info);
  EXPECT_THAT(route.Recipients, ElementsAre("a@example.com", "root"));
  EXPECT_THAT(route.Refused, ElementsAre("-oQ/tmp/x", "<b@example.com>", "\"c\"@x"));
}

// `refused` is an out-parameter that receives a rejected email_from, while the sender falls back
// to root.
TEST(SenderFrom, IsTheClustersEmailFromElseRoot) {
  std::string refused;
  EXPECT_EQ(SenderFrom({}, refused), "root");
  EXPECT_EQ(SenderFrom({{"email_from", "pve@example.com"}}, refused), "pve@example.com");
  EXPECT_EQ(refused, "");
  EXPECT_EQ(SenderFrom({{"email_from", "-oQ/tmp"}}, refused), "root");
  EXPECT_EQ(refused, "-oQ/tmp");
}

// An idle guest with a fixed last backup whose size 1536 and 75 seconds reappear in the guest
// table checks; the instant prints as 2024-05-01 03:00:00 UTC.
activity::Decision idle(int64_t vmid) {
  activity::Decision d{vmid, activity::Kind::Idle, {}};
  d.Why.LastBackup = base::Instant::FromUnix(1714532400, 0, base::Zone::UTC);
  d.Why.VolID = "local:backup/vzdump-qemu-" + std::to_string(vmid) + "-2024_05_01-03_00_00.vma.zst";
  d.Why.Size = 1536;
  d.Why.Seconds = 75;
  return d;
}

TEST(Compose, ListsEachGuestWithItsDecisionAndBackup) {
  // A NoBackup decision has a zero LastBackup, so it reads "kein Backup" and gets no "Es bleibt"
  // line.
  activity::Decision fresh{102, activity::Kind::NoBackup, {}};
  jobs::Job j = job("");
  j.ID = "nacht\r\nBcc: x@example.com";
  Message m = Compose(j,
                      {.Node = "pve1",
                       .At = base::Instant::FromUnix(1714618800, 0, base::Zone::UTC),
                       .Decisions = {idle(101), fresh},
                       .Failure = "Gaeste nicht lesbar"},
                      "pve1.example.com");
  EXPECT_EQ(m.Subject,
            "vzdump backup status (pve1.example.com): idlewarden: Job 'nacht??Bcc: x@example.com' - "
            "fehlgeschlagen, vzdump lief nicht");
  // At is 1714618800, shown in the body as 2024-05-02 03:00:00.
  EXPECT_THAT(m.Body, HasSubstr("(2024-05-02 03:00:00) ist fehlgeschlagen, bevor vzdump laufen konnte:\n"
                                "Gaeste nicht lesbar\n"));
  EXPECT_THAT(m.Body, HasSubstr("\nVMID 101: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n  Gast ist gestoppt"));
  EXPECT_THAT(m.Body, HasSubstr("\n  Es bleibt beim Backup local:backup/vzdump-qemu-101-2024_05_01-03_00_00.vma.zst\n"));
  EXPECT_THAT(m.Body, HasSubstr("\nVMID 102: Backup noetig (kein Backup)\n  Kein vorheriges Backup vorhanden"));
}

TEST(Notifier, MailGoesFromTheClustersSenderWithVzdumpsSubject) {
  base::TempDir dir;
  base::LogCapture log;
  // Records the arguments one per line and the message from standard input, each into a file
  // beside the program.
  const std::string sendmail =
      dir.WriteProgram("sendmail", "printf '%s\\n' \"$@\" > \"$0.args\"; cat > \"$0.input\"");
  dir.WriteFile("datacenter.cfg", "keyboard: de\nemail_from: pve@example.com\n");
  // Perl points at a missing program and the fqdn is given, so only the mail route can succeed and
  // no name lookup happens.
  Notifier notifier({.Perl = dir.Path() + "/no-perl", .Sendmail = sendmail},
                    {.VzdumpConf = dir.Path() + "/vzdump.conf", .ClusterDir = dir.Path()}, false,
                    "pve1.example.com");
  notifier.Send(job("\tmailto -f,ops@example.com root\n"), {.Node = "pve1", .Decisions = {}});
  // The sender comes from datacenter.cfg's email_from and is passed after "-f"; "--" ends the
  // options before the recipients.
  EXPECT_EQ(base::ReadFile(sendmail + ".args").value_or(""), "-i\n-f\npve@example.com\n--\nops@example.com\nroot\n");
  const std::string mail = base::ReadFile(sendmail + ".input").value_or("");
  EXPECT_THAT(mail, StartsWith("From: pve@example.com\nTo: ops@example.com, root\nSubject: vzdump backup status "
                               "(pve1.example.com): idlewarden: Job 'nightly' - alle Gaeste uebersprungen\n"));
  EXPECT_THAT(mail, HasSubstr("\nContent-Type: text/plain; charset=UTF-8\n"));
  // Exactly two log lines: the refusal first, then the success line with recipients and severity.
  EXPECT_THAT(log.Messages(), ElementsAre("Warnung: Job 'nightly': mailto-Eintrag '-f' ist keine gueltige "
                                          "Adresse \u2014 wird nicht verwendet",
                                          "Benachrichtigung fuer Job 'nightly' gesendet (per Mail an "
                                          "ops@example.com, root, info)"));
}

// A job without a mailto of its own mails to the node's; a vzdump.conf that
// cannot be read leaves the job's own options, with a warning.
TEST(Notifier, RoutesWithTheNodesDefaults) {
  base::TempDir dir;
  base::LogCapture log;
  const std::string sendmail =
      dir.WriteProgram("sendmail", "printf '%s\\n' \"$@\" >> \"$0.args\"; cat > /dev/null");
  // Perl appends "system" whenever it runs, so the args file shows whether the system route was
  // taken.
  const std::string perl = dir.WriteProgram("perl", "echo system >> \"$0.args\"; cat > /dev/null");
  const std::string conf = dir.WriteFile("vzdump.conf", "mailto: ops@example.com\n");
  // The dpkg-query path is missing, so the release stays unknown.
  Notifier notifier({.Perl = perl, .Sendmail = sendmail, .DpkgQuery = dir.Path() + "/none"},
                    {.VzdumpConf = conf, .ClusterDir = dir.Path()}, false, "pve1");
  // vzdump.conf supplies the mailto; with no datacenter.cfg in the directory the sender is root.
  notifier.Send(job(""), {.Node = "pve1"});
  EXPECT_EQ(base::ReadFile(sendmail + ".args").value_or(""), "-i\n-f\nroot\n--\nops@example.com\n");
  EXPECT_EQ(base::ReadFile(perl + ".args").value_or(""), "");

  // A directory as vzdump.conf cannot be read: a warning is logged, the job's own options route
  // alone, and without a mailto the system route runs perl.
  Notifier unreadable({.Perl = perl, .Sendmail = sendmail, .DpkgQuery = dir.Path() + "/none"},
                      {.VzdumpConf = dir.Path(), .ClusterDir = dir.Path()}, false, "pve1");
  unreadable.Send(job(""), {.Node = "pve1"});
  EXPECT_EQ(base::ReadFile(perl + ".args").value_or(""), "system\n");
  EXPECT_THAT(log.Messages(), Contains(StartsWith("Warnung: " + dir.Path() + " nicht lesbar (")));
}

// Stand-ins of PVE::Notify, one per shape of notify(), each dying on any
// other arguments before it sends, and recording what it was given.
constexpr const char* kModuleHead = R"perl(package PVE::Notify;
use strict;
use warnings;
use JSON::PP;
my %severities = map { $_ => 1 } qw(info notice warning error unknown);
sub record {
    open(my $fh, '>>', '@DUMP@') or die "cannot record: $!\n";
    print $fh JSON::PP->new->canonical->encode([@_]), "\n";
    close($fh);
}
sub check_severity { my ($v) = @_; die "invalid severity\n" if !defined($v) || ref($v) || !$severities{$v}; }
sub check_text { my ($what, $v) = @_; die "$what is not a text\n" if !defined($v) || ref($v); }
sub check_hash { my ($what, $v) = @_; die "$what is not a hash\n" if defined($v) && ref($v) ne 'HASH'; }
)perl";

// libpve-notify-perl 8.0.0 to 8.0.4.
constexpr const char* kTargetModule = R"perl(
my %targets = ('mail-to-root' => 1);
sub notify {
    die "wrong number of arguments\n" if @_ < 4 || @_ > 6;
    my ($target, $severity, $title, $message, $properties, $config) = @_;
    die "target does not exist\n" if !defined($target) || ref($target) || !$targets{$target};
    check_severity($severity);
    check_text('title', $title);
    check_text('message', $message);
    check_hash('properties', $properties);
    record('target', @_);
}
1;
)perl";

// 8.0.5 and 8.0.6.
constexpr const char* kMessageModule = R"perl(
sub notify {
    die "wrong number of arguments\n" if @_ < 3 || @_ > 6;
    my ($severity, $title, $message, $data, $fields, $config) = @_;
    check_severity($severity);
    check_text('title', $title);
    check_text('message', $message);
    check_hash('data', $data);
    check_hash('fields', $fields);
    record('message', @_);
}
1;
)perl";

// From 8.0.7.
constexpr const char* kTemplateModule = R"perl(
sub notify {
    die "wrong number of arguments\n" if @_ < 3 || @_ > 5;
    my ($severity, $template, $data, $fields, $config) = @_;
    check_severity($severity);
    die "template not found\n" if !defined($template) || ref($template) || $template ne 'vzdump';
    die "data is not a hash\n" if ref($data) ne 'HASH';
    check_hash('fields', $fields);
    record('template', @_);
}
)perl";

// The releases whose templates start from the module's common data.
constexpr const char* kCommonData = R"perl(
sub common_template_data {
    return { hostname => 'pve1', fqdn => 'pve1.corp.example', 'cluster-name' => 'corp' };
}
1;
)perl";

// The keys each generation of vzdump's template reads.
const std::vector<std::vector<std::string>> kTemplateKeys = {
    // 8.1, templates inside the code
    {"hostname", "error-message", "guest-table", "logs", "status-text", "total-time", "total-size"},
    // 8.2.3 to 8.3.5, template files
    {"hostname", "error-message", "guest-table", "logs", "status-text", "total-time", "total-size"},
    // from 8.3.6
    {"hostname", "fqdn", "cluster-name", "error", "guest-table", "logs", "status-text", "total-size",
     "total-time"},
};

enum class Module { Target, Message, Template, TemplateWithCommonData };

class RealPerl : public ::testing::Test {
 protected:
  // Guest 101 is a VM named "web", 102 a container with hostname "ct", and 103 has no
  // configuration; corosync.conf names the cluster "lab".
  RealPerl() {
    std::filesystem::create_directories(dir.Path() + "/cluster/nodes/pve1/qemu-server");
    std::filesystem::create_directories(dir.Path() + "/cluster/nodes/pve1/lxc");
    // The "[snap]" section stops the search, so the snapshot's "name: old" is never taken.
    dir.WriteFile("cluster/nodes/pve1/qemu-server/101.conf", "boot: order=scsi0\nname: web\n[snap]\nname: old\n");
    dir.WriteFile("cluster/nodes/pve1/lxc/102.conf", "arch: amd64\nhostname: ct\n");
    dir.WriteFile("cluster/corosync.conf", "totem {\n  cluster_name: lab\n  version: 2\n}\n");
  }

  // Sends the night through the real perl with the stand-in `module`
  // installed, on a node whose dpkg-query tells `versions` ("" for none);
  // returns what notify() was given.
  nlohmann::json send(Module module, const std::string& versions, const Night& night,
                      const std::string& options = "") {
    // The static counter gives each call its own lib directory, dump file and program names, so
    // modules and records from earlier cases never mix.
    static int n = 0;
    const std::string lib = dir.Path() + "/lib" + std::to_string(++n);
    const std::string dump = lib + ".dump";
    std::filesystem::create_directories(lib + "/PVE");
    std::string text = kModuleHead;
    // 6 is the length of "@DUMP@", which is replaced by the dump path.
    text.replace(text.find("@DUMP@"), 6, dump);
    if (module == Module::Target) text += kTargetModule;
    if (module == Module::Message) text += kMessageModule;
    // The template module lacks the closing "1;" that a Perl module needs, so it is added here;
    // kCommonData already ends with one.
    if (module == Module::Template) text += std::string(kTemplateModule) + "1;\n";
    if (module == Module::TemplateWithCommonData) text += std::string(kTemplateModule) + kCommonData;
    std::ofstream(lib + "/PVE/Notify.pm") << text;
    const std::string perl = dir.WriteProgram("perl" + std::to_string(n), "exec /usr/bin/perl -I '" + lib + "' \"$@\"");
    const std::string query = dir.WriteProgram(
        "dpkg-query" + std::to_string(n), versions.empty() ? "exit 1" : "printf '" + versions + "'");
    // Sendmail is missing, vzdump.conf is absent so the defaults are empty, and the fqdn is preset
    // to "pve1.example.com".
    Notifier notifier({.Perl = perl, .Sendmail = dir.Path() + "/no-sendmail", .DpkgQuery = query},
                      {.VzdumpConf = dir.Path() + "/no-vzdump.conf", .ClusterDir = dir.Path() + "/cluster"},
                      false, "pve1.example.com");
    // The job has no mailto, so every case goes to the system route.
    notifier.Send(job("\tvmid 101,102,103\n" + options), night);
    const std::string recorded = base::ReadFile(dump).value_or("");
    // Each call that dies does so before record(), so exactly one line means exactly one call went
    // through; anything else returns null.
    if (recorded.empty() || recorded.find('\n') != recorded.size() - 1) return nullptr;
    return nlohmann::json::parse(recorded);
  }

  base::TempDir dir;
  base::LogCapture log;
};

// Builds dpkg-query output with literal backslash escapes for printf, both packages marked "ii".
std::string versions(const char* notify, const char* manager) {
  return fmt::format("libpve-notify-perl\\tii \\t{}\\npve-manager\\tii \\t{}\\n", notify, manager);
}

// Each release's module takes its own shape of call, and the data hold the
// keys of every generation of vzdump's template.
TEST_F(RealPerl, EachReleaseGetsItsCallAndEveryTemplatesData) {
  struct Case {
    const char* name;
    Module module;
    std::string versions;
    const char* wantShape;
    const char* wantHostname;  // in the data
    const char* wantFQDN;
    const char* wantClusterName;
    const char* wantField;  // the matcher field hostname; "" for none
  };
  // A manager up to 8.2.4 puts the full name into hostname, later ones the short name. A module
  // with common data overrides fqdn and cluster-name. The target shape passes no fields, so
  // wantField is "". An unknown release tries template, then message, then target, with the short
  // hostname.
  const Case cases[] = {
      {"8.0", Module::Target, versions("8.0.4", "8.0.9"), "target", "pve1.example.com", "pve1.example.com",
       "lab", ""},
      {"8.1", Module::Message, versions("8.0.5", "8.1.4"), "message", "pve1.example.com", "pve1.example.com",
       "lab", "pve1.example.com"},
      {"8.2 before 8.2.5", Module::Template, versions("8.0.7", "8.2.4"), "template", "pve1.example.com",
       "pve1.example.com", "lab", "pve1.example.com"},
      {"8.2.7", Module::Template, versions("8.0.9", "8.2.7"), "template", "pve1", "pve1.example.com", "lab",
       "pve1"},
      {"8.4", Module::TemplateWithCommonData, versions("8.0.11", "8.4.1"), "template", "pve1",
       "pve1.corp.example", "corp", "pve1"},
      {"9.0", Module::TemplateWithCommonData, versions("9.0.2", "9.0.10"), "template", "pve1",
       "pve1.corp.example", "corp", "pve1"},
      {"unknown, 8.1 installed", Module::Message, "", "message", "pve1", "pve1.example.com", "lab", "pve1"},
      {"unknown, 8.0 installed", Module::Target, "", "target", "pve1", "pve1.example.com", "lab", ""},
  };
  // Three idle guests and no failure give severity info and the status "alle Gaeste
  // uebersprungen".
  const Night night{.Node = "pve1",
                    .At = base::Instant::FromUnix(1714618800, 0, base::Zone::UTC),
                    .Decisions = {idle(101), idle(102), idle(103)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json got = send(c.module, c.versions, night);
    // On failure, print the log, which holds the reasons each call died.
    ASSERT_TRUE(got.is_array()) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(got[0], c.wantShape);
    nlohmann::json data, fields;
    std::string title, message;
    // got[0] is the shape tag record() wrote. Target passes target, severity, title, message and
    // data; message passes severity, title, message, data and fields; template passes severity,
    // template name, data and fields.
    if (got[0] == "target") {
      ASSERT_EQ(got.size(), 6u);
      EXPECT_EQ(got[1], "mail-to-root");
      EXPECT_EQ(got[2], "info");
      title = got[3].get<std::string>();
      message = got[4].get<std::string>();
      data = got[5];
    } else if (got[0] == "message") {
      ASSERT_EQ(got.size(), 6u);
      EXPECT_EQ(got[1], "info");
      title = got[2].get<std::string>();
      message = got[3].get<std::string>();
      data = got[4];
      fields = got[5];
    } else {
      ASSERT_EQ(got.size(), 5u);
      EXPECT_EQ(got[1], "info");
      EXPECT_EQ(got[2], "vzdump");
      data = got[3];
      fields = got[4];
    }
    // The template shape passes no title or message, so these checks apply only to the other two
    // shapes.
    if (!title.empty()) {
      EXPECT_THAT(title, StartsWith("vzdump backup status (pve1.example.com): idlewarden: Job 'nightly'"));
      EXPECT_THAT(message, HasSubstr("VMID 101: uebersprungen"));
    }
    // Whichever shape ran, the data must hold the keys read by every generation of the template.
    for (const auto& keys : kTemplateKeys) {
      for (const std::string& key : keys) EXPECT_TRUE(data.contains(key)) << key;
    }
    EXPECT_EQ(data["hostname"], c.wantHostname);
    EXPECT_EQ(data["fqdn"], c.wantFQDN);
    EXPECT_EQ(data["cluster-name"], c.wantClusterName);
    EXPECT_EQ(data["status-text"], "idlewarden: Job 'nightly' - alle Gaeste uebersprungen");
    EXPECT_THAT(std::string(data["logs"]), HasSubstr("VMID 103: uebersprungen"));
    EXPECT_EQ(data["error"], "");
    EXPECT_EQ(data["error-message"], "");
    const nlohmann::json& rows = data["guest-table"]["data"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["vmid"], 101);
    EXPECT_EQ(rows[0]["name"], "web");
    EXPECT_EQ(rows[1]["name"], "ct");
    // Guest 103 has no configuration file, so it gets the fallback name.
    EXPECT_EQ(rows[2]["name"], "VM 103");
    // Skipped: not a backup of 0 B in 0 s, but the one it rests on.
    EXPECT_EQ(rows[2]["status"], "uebersprungen, es bleibt beim Backup vom 2024-05-01 03:00:00");
    // A skipped row carries its last backup's size, time and volume from idle().
    EXPECT_EQ(rows[2]["size"], 1536);
    EXPECT_EQ(rows[2]["time"], 75);
    EXPECT_EQ(rows[2]["filename"], "local:backup/vzdump-qemu-103-2024_05_01-03_00_00.vma.zst");
    if (*c.wantField != '\0') {
      EXPECT_EQ(fields, nlohmann::json({{"type", "vzdump"}, {"hostname", c.wantField}, {"job-id", "nightly"}}));
    }
  }
  // Only the two unknown-release cases go through after a failed call, and the log names the call
  // that went through and the one before it.
  EXPECT_THAT(log.Messages(),
              Contains("Benachrichtigung fuer Job 'nightly' gesendet (ueber das Benachrichtigungssystem des "
                       "Nodes, info; Aufruf 'message', nachdem 'template' scheiterte)"));
  EXPECT_THAT(log.Messages(),
              Contains("Benachrichtigung fuer Job 'nightly' gesendet (ueber das Benachrichtigungssystem des "
                       "Nodes, info; Aufruf 'target' (mail-to-root), nachdem 'message' scheiterte)"));
}

// A failure before vzdump ran is an error under both names of the error
// key; the guests it could not back up are "err", as in vzdump's table.
TEST_F(RealPerl, AFailureIsAnErrorInEveryTemplate) {
  // NoBackup needs a backup, so its row is "err"; the non-empty Failure makes the severity error.
  activity::Decision fresh{101, activity::Kind::NoBackup, {}};
  const nlohmann::json got =
      send(Module::TemplateWithCommonData, versions("9.0.2", "9.0.10"),
           {.Node = "pve1", .Decisions = {fresh, idle(102)}, .Failure = "vzdump konnte nicht gestartet werden"});
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got[1], "error");
  // In the template shape got[3] is the data.
  EXPECT_EQ(got[3]["error"], "vzdump konnte nicht gestartet werden");
  EXPECT_EQ(got[3]["error-message"], "vzdump konnte nicht gestartet werden");
  EXPECT_EQ(got[3]["status-text"], "idlewarden: Job 'nightly' - fehlgeschlagen, vzdump lief nicht");
  EXPECT_EQ(got[3]["guest-table"]["data"][0]["status"], "err");
  EXPECT_THAT(std::string(got[3]["guest-table"]["data"][1]["status"]), StartsWith("uebersprungen"));
}

// On the oldest release the job's own target comes first; a module that
// takes no call at all leaves a warning with every reason.
TEST_F(RealPerl, TheOldestReleaseSendsToTheJobsTargetElseToRoot) {
  const Night night{.Node = "pve1", .Decisions = {idle(101)}};
  nlohmann::json got = send(Module::Target, versions("8.0.4", "8.0.9"), night, "\tnotification-target gone\n");
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got[1], "mail-to-root");
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("Aufruf 'target' (mail-to-root), nachdem 'target' (gone) scheiterte")));

  // dpkg-query reports 8.0.4, so only the target shape is tried, and without a job target that is
  // the single mail-to-root call. The message module reads the target as a severity and dies, and
  // the script's die makes perl exit 255 with that one reason.
  got = send(Module::Message, versions("8.0.4", "8.0.9"), night);
  EXPECT_TRUE(got.is_null());
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("nicht gesendet (ueber das Benachrichtigungssystem des Nodes): "
                                                 "exit status 255: target: invalid severity")));
}

}  // namespace
}  // namespace idlewarden::notify
