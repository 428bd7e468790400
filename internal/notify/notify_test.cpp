#include "internal/notify/notify.hpp"

#include <gmock/gmock.h>

#include "internal/base/file.hpp"
#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"

namespace idlewarden::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

jobs::Job job(const std::string& text) {
  auto parsed = jobs::ParseJobsCfg("vzdump: nightly\n\tvmid 101\n" + text);
  if (!parsed || parsed->size() != 1) throw std::runtime_error("job");
  return parsed->front();
}

TEST(RouteFor, ChoosesTheWayVzdumpChoosesForItsOwn) {
  struct Case {
    const char* options;
    Severity severity;
    Way want;
  };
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
    EXPECT_EQ(RouteFor(job(c.options), c.severity).Via, c.want) << c.options << SeverityName(c.severity);
  }
}

// Nothing in mailto may become an option of sendmail or a header of its own.
TEST(RouteFor, TakesOnlyAddressesSafeForSendmail) {
  Route route = RouteFor(job("\tmailto a@example.com;-oQ/tmp/x, root <b@example.com> \"c\"@x\n"), Severity::Info);
  EXPECT_THAT(route.Recipients, ElementsAre("a@example.com", "root"));
  EXPECT_THAT(route.Refused, ElementsAre("-oQ/tmp/x", "<b@example.com>", "\"c\"@x"));
}

TEST(Compose, ListsEachGuestWithItsDecisionAndBackup) {
  activity::Decision idle{101, activity::Kind::Idle, {}};
  idle.Why.LastBackup = base::Instant::FromUnix(1714532400, 0, base::Zone::UTC);
  activity::Decision fresh{102, activity::Kind::NoBackup, {}};
  jobs::Job j = job("");
  j.ID = "nacht\r\nBcc: x@example.com";
  Message m = Compose(j, {.Node = "pve1",
                          .At = base::Instant::FromUnix(1714618800, 0, base::Zone::UTC),
                          .Decisions = {idle, fresh},
                          .Failure = "Gaeste nicht lesbar"});
  EXPECT_EQ(m.Subject, "idlewarden (pve1): Job 'nacht??Bcc: x@example.com' - fehlgeschlagen, vzdump lief nicht");
  EXPECT_THAT(m.Body, HasSubstr("(2024-05-02 03:00:00) ist fehlgeschlagen, bevor vzdump laufen konnte:\n"
                                "Gaeste nicht lesbar\n"));
  EXPECT_THAT(m.Body, HasSubstr("\nVMID 101: uebersprungen (Backup vom 2024-05-01T03:00:00Z)\n  Gast ist gestoppt"));
  EXPECT_THAT(m.Body, HasSubstr("\nVMID 102: Backup noetig (kein Backup)\n  Kein vorheriges Backup vorhanden"));
}

TEST(Notifier, MailGoesToSendmailWithTheRecipientsAfterTheOptions) {
  base::TempDir dir;
  base::LogCapture log;
  const std::string sendmail =
      dir.WriteProgram("sendmail", "printf '%s\\n' \"$@\" > \"$0.args\"; cat > \"$0.input\"");
  Notifier notifier({.Perl = dir.Path() + "/no-perl", .Sendmail = sendmail}, false);
  notifier.Send(job("\tmailto -f,ops@example.com root\n"), {.Node = "pve1", .Decisions = {}});
  EXPECT_EQ(base::ReadFile(sendmail + ".args").value_or(""), "-i\n--\nops@example.com\nroot\n");
  const std::string mail = base::ReadFile(sendmail + ".input").value_or("");
  EXPECT_THAT(mail, testing::StartsWith("To: ops@example.com, root\nSubject: idlewarden (pve1): Job 'nightly' - "
                                        "alle Gaeste uebersprungen\n"));
  EXPECT_THAT(mail, HasSubstr("\nContent-Type: text/plain; charset=UTF-8\n"));
  EXPECT_THAT(log.Messages(), ElementsAre("Warnung: Job 'nightly': mailto-Eintrag '-f' ist keine gueltige "
                                          "Adresse \u2014 wird nicht verwendet",
                                          "Benachrichtigung fuer Job 'nightly' gesendet (per Mail an "
                                          "ops@example.com, root, info)"));
}

}  // namespace
}  // namespace idlewarden::notify
