#include "internal/notify/notify.hpp"

#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::notify {

namespace {

// Reads the notification as JSON on standard input, so that nothing of it
// can ever become code. The template data starts from the module's common
// data where it has them, else from ours; each call in "calls" is tried in
// turn until one does not die, and the one that went through is printed.
// When all die, the script dies, and so exits non-zero, with every reason.
// JSON::PP comes with perl itself.
constexpr const char* kNotifyScript = R"perl(
use strict;
use warnings;
use JSON::PP;
use PVE::Notify;
my $n = JSON::PP->new->utf8->decode(do { local $/; <STDIN> });
my $common = PVE::Notify->can('common_template_data')
    ? eval { PVE::Notify::common_template_data() } : undef;
my $data = { %{ ref($common) eq 'HASH' ? $common : $n->{host} }, %{ $n->{data} } };
my @failed;
for my $i (0 .. $#{ $n->{calls} }) {
    my $call = $n->{calls}[$i];
    my $shape = $call->{shape};
    my @args = $shape eq 'template' ? ($n->{severity}, $n->{template}, $data, $n->{fields})
        : $shape eq 'message' ? ($n->{severity}, $n->{title}, $n->{message}, $data, $n->{fields})
        : ($call->{target}, $n->{severity}, $n->{title}, $n->{message}, $data);
    if (eval { PVE::Notify::notify(@args); 1 }) {
        print "idlewarden-notify-call $i\n";
        exit 0;
    }
    my $err = $@ || 'unknown error';
    $err =~ s/\s+\z//;
    push @failed, "$shape: $err";
}
die join('; ', @failed) . "\n";
)perl";

constexpr std::string_view kCallMark = "idlewarden-notify-call ";
// The target every node has, which the default configuration sends to root.
constexpr const char* kRootTarget = "mail-to-root";

struct Call {
  CallShape Shape;
  std::string Target{};  // for CallShape::Target
};

std::string describeRoute(const Route& route);
std::string headerText(std::string_view text);
std::string guestLines(const std::vector<activity::Decision>& decisions);
std::expected<std::string, base::Error> run(const base::Command& command);
std::vector<Call> callsFor(const Release& release, const Options& options);
std::string describeCall(const Call& call);
std::string literal(std::string_view text);
std::string guestName(const std::string& clusterDir, const std::string& node, int64_t vmid);
std::string clusterName(const std::string& clusterDir);
std::string findFQDN(const std::string& node);
nlohmann::json templateData(const jobs::Job& job, const Night& night, const Message& message,
                            const std::string& clusterDir);

}  // namespace

std::string StatusText(const jobs::Job& job, const Night& night) {
  const char* what = !night.Failure.empty() ? "fehlgeschlagen, vzdump lief nicht"
                     : night.NoGuestHere     ? "kein Gast auf diesem Node"
                                             : "alle Gaeste uebersprungen";
  return fmt::format("idlewarden: Job '{}' - {}", job.ID, what);
}

Message Compose(const jobs::Job& job, const Night& night, std::string_view fqdn) {
  const std::string when = base::FormatDateTime(night.At);
  Message message;
  message.Subject = headerText(fmt::format("vzdump backup status ({}): {}", fqdn, StatusText(job, night)));
  if (night.Failure.empty() && night.NoGuestHere) {
    message.Body = fmt::format("Job '{}' auf Node '{}' ({}): kein vzdump-Lauf, der Job hat keinen Gast auf "
                               "diesem Node.\n",
                               job.ID, night.Node, when);
  } else if (night.Failure.empty()) {
    message.Body = fmt::format(
        "Job '{}' auf Node '{}' ({}): kein vzdump-Lauf noetig, alle {} Gast-Systeme waren seit "
        "ihrem letzten Backup inaktiv.\n",
        job.ID, night.Node, when, night.Decisions.size());
  } else {
    message.Body = fmt::format("Job '{}' auf Node '{}' ({}) ist fehlgeschlagen, bevor vzdump laufen "
                               "konnte:\n{}\n",
                               job.ID, night.Node, when, night.Failure);
  }
  message.Body += guestLines(night.Decisions);
  return message;
}

void Notifier::Send(const jobs::Job& job, const Night& night) {
  const Options merged = options(job);
  const Route route = RouteFor(merged, night.Level());
  for (const std::string& refused : route.Refused) {
    base::Logf("Warnung: Job '{}': mailto-Eintrag '{}' ist keine gueltige Adresse \u2014 wird nicht "
               "verwendet",
               job.ID, refused);
  }
  const std::string severity = SeverityName(night.Level());
  if (route.Via == Way::None) {
    base::Logf("Job '{}': keine Benachrichtigung (mailnotification failure, Job ohne Fehler)", job.ID);
    return;
  }
  if (route.Via == Way::Mail && route.Recipients.empty()) {
    base::Logf("Warnung: Benachrichtigung fuer Job '{}' nicht gesendet: mailto nennt keine gueltige "
               "Adresse",
               job.ID);
    return;
  }
  const Message message = Compose(job, night, fullName(night.Node));
  if (dryRun) {
    base::Logf("[dry-run] Wuerde Benachrichtigung fuer Job '{}' senden ({}, {}): {}", job.ID,
               describeRoute(route), severity, message.Subject);
    return;
  }
  std::expected<std::string, base::Error> sent = "";
  if (route.Via == Way::Mail) {
    if (auto mailed = sendMail(route, message); !mailed) sent = std::unexpected(std::move(mailed.error()));
  } else {
    sent = sendToSystem(job, night, merged, message);
  }
  if (!sent) {
    base::Logf("Warnung: Benachrichtigung fuer Job '{}' nicht gesendet ({}): {}", job.ID,
               describeRoute(route), sent.error());
    return;
  }
  base::Logf("Benachrichtigung fuer Job '{}' gesendet ({}, {}{})", job.ID, describeRoute(route), severity,
             *sent);
}

// vzdump lays the job's options over the node's defaults; without readable
// defaults the job's own options route alone.
Options Notifier::options(const jobs::Job& job) {
  auto defaults = ReadSettings(files.VzdumpConf);
  if (!defaults) {
    base::Logf("Warnung: {} nicht lesbar ({}) \u2014 Benachrichtigung fuer Job '{}' ohne die Vorgaben "
               "des Nodes",
               files.VzdumpConf, defaults.error(), job.ID);
  }
  return MergeOptions(job, defaults.value_or(Settings{}));
}

const std::string& Notifier::fullName(const std::string& node) {
  if (fqdn.empty()) fqdn = findFQDN(node);
  return fqdn;
}

const Release& Notifier::installed() {
  if (!release) {
    release = ReadRelease(programs.DpkgQuery);
    if (release->NotifyVersion.empty()) {
      base::Logf("Warnung: Version von libpve-notify-perl nicht feststellbar \u2014 PVE::Notify wird "
                 "wie ab 8.0.7 aufgerufen, und wenn das scheitert, wie in den aelteren Versionen");
    }
  }
  return *release;
}

// As vzdump's legacy route: sendmail with the sender and the recipients as
// its arguments, none of them read as an option, and the headers in the
// message; the sender is the cluster's email_from, else root.
std::expected<void, base::Error> Notifier::sendMail(const Route& route, const Message& message) {
  std::string refused;
  auto datacenter = ReadSettings(files.ClusterDir + "/datacenter.cfg");
  const std::string sender = SenderFrom(datacenter.value_or(Settings{}), refused);
  if (!datacenter) {
    base::Logf("Warnung: {}/datacenter.cfg nicht lesbar ({}) \u2014 Absender ist root", files.ClusterDir,
               datacenter.error());
  }
  if (!refused.empty()) {
    base::Logf("Warnung: email_from '{}' ist keine gueltige Adresse \u2014 Absender ist root", refused);
  }
  std::string text = fmt::format(
      "From: {}\nTo: {}\nSubject: {}\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: 8bit\nAuto-Submitted: auto-generated\n\n{}",
      sender, fmt::join(route.Recipients, ", "), message.Subject, message.Body);
  std::vector<std::string> args = {"-i", "-f", sender, "--"};
  args.insert(args.end(), route.Recipients.begin(), route.Recipients.end());
  auto sent = run({programs.Sendmail, std::move(args), std::move(text)});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// Returns, when it was not the first call tried, how the module was called.
std::expected<std::string, base::Error> Notifier::sendToSystem(const jobs::Job& job, const Night& night,
                                                               const Options& options,
                                                               const Message& message) {
  const Release& node = installed();
  const std::string hostname = HostnameIsFQDN(node) ? fullName(night.Node) : night.Node;
  const std::vector<Call> calls = callsFor(node, options);
  nlohmann::json tried = nlohmann::json::array();
  for (const Call& call : calls) {
    tried.push_back({{"shape", std::string(ShapeName(call.Shape))}, {"target", call.Target}});
  }
  nlohmann::json notification = {
      {"severity", SeverityName(night.Level())},
      {"template", "vzdump"},
      {"title", literal(message.Subject)},
      {"message", literal(message.Body)},
      {"data", templateData(job, night, message, files.ClusterDir)},
      {"host",
       {{"hostname", hostname},
        {"fqdn", fullName(night.Node)},
        {"cluster-name", clusterName(files.ClusterDir)}}},
      {"fields", {{"type", "vzdump"}, {"hostname", hostname}, {"job-id", job.ID}}},
      {"calls", std::move(tried)}};
  std::string input = notification.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto said = run({programs.Perl, {"-e", kNotifyScript}, std::move(input)});
  if (!said) return std::unexpected(std::move(said.error()));
  const size_t mark = said->rfind(kCallMark);
  if (mark == std::string::npos) return "";
  const size_t used = static_cast<size_t>(atoi(said->c_str() + mark + kCallMark.size()));
  if (used == 0 || used >= calls.size()) return "";
  return fmt::format("; Aufruf {}, nachdem {} scheiterte", describeCall(calls[used]),
                     describeCall(calls[used - 1]));
}

namespace {

std::string describeRoute(const Route& route) {
  if (route.Via == Way::Mail) return fmt::format("per Mail an {}", fmt::join(route.Recipients, ", "));
  return "ueber das Benachrichtigungssystem des Nodes";
}

// A header holds one line: anything but printable ASCII becomes "?".
std::string headerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return out;
}

std::string guestLines(const std::vector<activity::Decision>& decisions) {
  if (decisions.empty()) return "";
  std::string text = "\nGast-Systeme:\n";
  for (const activity::Decision& d : decisions) {
    const std::string backup = d.Why.LastBackup.IsZero()
                                   ? "kein Backup"
                                   : "Backup vom " + base::FormatRFC3339(d.Why.LastBackup);
    text += fmt::format("VMID {}: {} ({})\n  {}\n", d.VMID,
                        d.NeedsBackup() ? "Backup noetig" : "uebersprungen", backup,
                        activity::Describe(d));
    if (!d.NeedsBackup() && !d.Why.VolID.empty()) {
      text += fmt::format("  Es bleibt beim Backup {}\n", d.Why.VolID);
    }
  }
  return text;
}

// The last lines of what a failed program said, enough to tell why.
std::string tail(std::string_view output) {
  constexpr size_t kKept = 500;
  output = base::TrimSpace(output);
  if (output.size() > kKept) output = output.substr(output.size() - kKept);
  return std::string(output);
}

std::expected<std::string, base::Error> run(const base::Command& command) {
  base::CaptureResult result = base::RunCapture(command, base::TimeLimit{kSendTimeLimit});
  if (!result.Failure) return std::move(result.Output);
  const base::Error& cause = result.Failure->Cause;
  const std::string said = tail(result.Output);
  if (said.empty()) return std::unexpected(cause);
  return std::unexpected(base::Wrapf(cause, "{}: {}", cause, said));
}

// The installed release's shape alone; when the release is unknown, the
// newest first and the older ones after it, since a call of the wrong shape
// dies before anything is sent. The oldest shape names a target: the job's
// own, else (or when that one fails) the one every node has.
std::vector<Call> callsFor(const Release& release, const Options& options) {
  std::vector<Call> targets;
  if (!options.Target.empty() && options.Target != kRootTarget) {
    targets.push_back({CallShape::Target, options.Target});
  }
  targets.push_back({CallShape::Target, kRootTarget});
  std::vector<Call> calls;
  const CallShape shape = ShapeFor(release);
  if (shape == CallShape::Template) calls.push_back({CallShape::Template});
  if (!release.NotifyVersion.empty() && shape == CallShape::Template) return calls;
  if (shape != CallShape::Target) calls.push_back({CallShape::Message});
  if (!release.NotifyVersion.empty() && shape == CallShape::Message) return calls;
  calls.insert(calls.end(), targets.begin(), targets.end());
  return calls;
}

std::string describeCall(const Call& call) {
  if (call.Shape == CallShape::Target) return fmt::format("'target' ({})", call.Target);
  return fmt::format("'{}'", ShapeName(call.Shape));
}

// The message shapes take the title and the message as templates: braces
// that could open a placeholder are kept apart.
std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '{' && !out.empty() && out.back() == '{') out += ' ';
    out += c;
  }
  return out;
}

// The value of a "key: value" line of a guest's configuration, before its
// first section ("[snapshot]", "[PENDING]").
std::string configValue(const std::string& text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[')) break;
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      return std::string(base::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return "";
}

// As vzdump names a guest in its table: a VM by its name, a container by
// its host name, else "VM <vmid>".
std::string guestName(const std::string& clusterDir, const std::string& node, int64_t vmid) {
  const std::string base = fmt::format("{}/nodes/{}/", clusterDir, node);
  if (auto conf = base::ReadFile(fmt::format("{}qemu-server/{}.conf", base, vmid))) {
    if (std::string name = configValue(*conf, "name"); !name.empty()) return name;
  } else if (auto ct = base::ReadFile(fmt::format("{}lxc/{}.conf", base, vmid))) {
    if (std::string name = configValue(*ct, "hostname"); !name.empty()) return name;
  }
  return fmt::format("VM {}", vmid);
}

// corosync.conf names the cluster in its totem section; a node without a
// cluster has none.
std::string clusterName(const std::string& clusterDir) {
  auto conf = base::ReadFile(clusterDir + "/corosync.conf");
  if (!conf) return "";
  std::string_view rest = *conf;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "cluster_name:";
    if (line.starts_with(kKey)) return std::string(base::TrimSpace(line.substr(kKey.size())));
  }
  return "";
}

// The node's host name when it is fully qualified, else its canonical name
// from the resolver, when either belongs to the node; else the node's name.
std::string findFQDN(const std::string& node) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return node;
  const std::string name = host;
  if (name.substr(0, name.find('.')) != node) return node;
  if (name.find('.') != std::string::npos) return name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return node;
  std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  return canonical.starts_with(node + ".") ? canonical : node;
}

// vzdump's data in every generation of its template: the guest table, the
// logs, the status text, the error under both its names, the totals. A
// skipped guest's row says that it was skipped and on which backup it
// rests, with that backup's size, time and volume: nothing was written for
// it in this run, as the totals say.
nlohmann::json templateData(const jobs::Job& job, const Night& night, const Message& message,
                            const std::string& clusterDir) {
  nlohmann::json columns = nlohmann::json::array({
      {{"label", "VMID"}, {"id", "vmid"}},
      {{"label", "Name"}, {"id", "name"}},
      {{"label", "Status"}, {"id", "status"}},
      {{"label", "Time"}, {"id", "time"}, {"renderer", "duration"}},
      {{"label", "Size"}, {"id", "size"}, {"renderer", "human-bytes"}},
      {{"label", "Filename"}, {"id", "filename"}},
  });
  nlohmann::json rows = nlohmann::json::array();
  for (const activity::Decision& d : night.Decisions) {
    nlohmann::json row = {{"vmid", d.VMID}, {"name", guestName(clusterDir, night.Node, d.VMID)}};
    if (d.NeedsBackup()) {
      row.update({{"status", "err"}, {"time", 0}, {"size", 0}, {"filename", ""}});
    } else {
      const std::string rests = base::FormatDateTime(d.Why.LastBackup);
      row.update({{"status", "uebersprungen, es bleibt beim Backup vom " + rests},
                  {"time", d.Why.Seconds},
                  {"size", d.Why.Size},
                  {"filename", d.Why.VolID}});
    }
    rows.push_back(std::move(row));
  }
  return {{"error", night.Failure},
          {"error-message", night.Failure},
          {"status-text", StatusText(job, night)},
          {"total-time", 0},
          {"total-size", 0},
          {"logs", message.Body},
          {"guest-table", {{"schema", {{"columns", std::move(columns)}}}, {"data", std::move(rows)}}}};
}

}  // namespace

}  // namespace idlewarden::notify
