#include "internal/notify/notify.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/base/log.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::notify {

namespace {

// Reads the notification as JSON on standard input, so that nothing of it
// can ever become code; dies, and so exits non-zero, when the module does.
constexpr const char* kNotifyScript = R"perl(
use strict;
use warnings;
use JSON;
use PVE::Notify;
my $input = do { local $/; <STDIN> };
my $n = JSON::decode_json($input);
PVE::Notify::notify($n->{severity}, $n->{template}, $n->{data}, $n->{fields});
)perl";

std::string describeRoute(const Route& route);
std::string headerText(std::string_view text);
std::string guestLines(const std::vector<activity::Decision>& decisions);
std::expected<void, base::Error> run(const base::Command& command);
nlohmann::json templateData(const jobs::Job& job, const Night& night, const Message& message);

}  // namespace

Message Compose(const jobs::Job& job, const Night& night) {
  const std::string when = base::FormatDateTime(night.At);
  Message message;
  if (night.Failure.empty() && night.NoGuestHere) {
    message.Subject = fmt::format("idlewarden ({}): Job '{}' - kein Gast auf diesem Node", night.Node, job.ID);
    message.Body = fmt::format("Job '{}' auf Node '{}' ({}): kein vzdump-Lauf, der Job hat keinen Gast auf "
                               "diesem Node.\n",
                               job.ID, night.Node, when);
  } else if (night.Failure.empty()) {
    message.Subject = fmt::format("idlewarden ({}): Job '{}' - alle Gaeste uebersprungen", night.Node, job.ID);
    message.Body = fmt::format(
        "Job '{}' auf Node '{}' ({}): kein vzdump-Lauf noetig, alle {} Gast-Systeme waren seit "
        "ihrem letzten Backup inaktiv.\n",
        job.ID, night.Node, when, night.Decisions.size());
  } else {
    message.Subject = fmt::format("idlewarden ({}): Job '{}' - fehlgeschlagen, vzdump lief nicht",
                                  night.Node, job.ID);
    message.Body = fmt::format("Job '{}' auf Node '{}' ({}) ist fehlgeschlagen, bevor vzdump laufen "
                               "konnte:\n{}\n",
                               job.ID, night.Node, when, night.Failure);
  }
  message.Subject = headerText(message.Subject);
  message.Body += guestLines(night.Decisions);
  return message;
}

void Notifier::Send(const jobs::Job& job, const Night& night) {
  const Route route = RouteFor(job, night.Level());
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
  const Message message = Compose(job, night);
  if (dryRun) {
    base::Logf("[dry-run] Wuerde Benachrichtigung fuer Job '{}' senden ({}, {}): {}", job.ID,
               describeRoute(route), severity, message.Subject);
    return;
  }
  auto sent = route.Via == Way::Mail ? sendMail(route, message) : sendToSystem(job, night, message);
  if (!sent) {
    base::Logf("Warnung: Benachrichtigung fuer Job '{}' nicht gesendet ({}): {}", job.ID,
               describeRoute(route), sent.error());
    return;
  }
  base::Logf("Benachrichtigung fuer Job '{}' gesendet ({}, {})", job.ID, describeRoute(route), severity);
}

// As the hypervisor's legacy route: sendmail with the recipients as its
// arguments, none of them read as an option, and the headers in the message.
std::expected<void, base::Error> Notifier::sendMail(const Route& route, const Message& message) {
  std::string text = fmt::format(
      "To: {}\nSubject: {}\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: 8bit\nAuto-Submitted: auto-generated\n\n{}",
      fmt::join(route.Recipients, ", "), message.Subject, message.Body);
  std::vector<std::string> args = {"-i", "--"};
  args.insert(args.end(), route.Recipients.begin(), route.Recipients.end());
  return run({programs.Sendmail, std::move(args), std::move(text)});
}

std::expected<void, base::Error> Notifier::sendToSystem(const jobs::Job& job, const Night& night,
                                                        const Message& message) {
  nlohmann::json notification = {
      {"severity", SeverityName(night.Level())},
      {"template", "vzdump"},
      {"data", templateData(job, night, message)},
      {"fields", {{"type", "vzdump"}, {"hostname", night.Node}, {"job-id", job.ID}}}};
  std::string input = notification.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return run({programs.Perl, {"-e", kNotifyScript}, std::move(input)});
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

std::expected<void, base::Error> run(const base::Command& command) {
  base::CaptureResult result = base::RunCapture(command, base::TimeLimit{kSendTimeLimit});
  if (!result.Failure) return {};
  const base::Error& cause = result.Failure->Cause;
  const std::string said = tail(result.Output);
  if (said.empty()) return std::unexpected(cause);
  return std::unexpected(base::Wrapf(cause, "{}: {}", cause, said));
}

// vzdump's template shows a guest table, a status text and the logs; the
// logs hold the whole text.
nlohmann::json templateData(const jobs::Job& job, const Night& night, const Message& message) {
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
    rows.push_back({{"vmid", std::to_string(d.VMID)},
                    {"name", ""},
                    {"status", d.NeedsBackup() ? "nicht gesichert" : "uebersprungen"},
                    {"time", 0},
                    {"size", 0},
                    {"filename", ""}});
  }
  return {{"hostname", night.Node},
          {"job-id", job.ID},
          {"status-text", night.Failure.empty() ? "idlewarden: alle Gaeste uebersprungen"
                                                : "idlewarden: Job fehlgeschlagen, vzdump lief nicht"},
          {"error-message", night.Failure},
          {"total-time", 0},
          {"total-size", 0},
          {"logs", message.Body},
          {"guest-table", {{"schema", {{"columns", std::move(columns)}}}, {"data", std::move(rows)}}}};
}

}  // namespace

}  // namespace idlewarden::notify
