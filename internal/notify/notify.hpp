// Package notify: the one notification about a job that made no vzdump run
// on this node (every guest skipped, or the job failed before vzdump could
// run), so that such a night leaves the same trace as a backup: routed as
// vzdump routes its own (route.hpp), with the matcher fields type=vzdump,
// hostname and job-id and severity info or error. A job that ran vzdump
// needs none: vzdump's own notification is its trace.
//
// It sends with what every node has: the notification system through the
// Perl module PVE::Notify (a fixed script reads the notification as JSON on
// standard input, with vzdump's template), mail through the node's sendmail
// (the recipients as arguments after "--", the message on standard input).
// Each program runs at most kSendTimeLimit. A send that fails is logged as
// a warning and never fails the job; a dry run logs what it would send and
// sends nothing.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/notify/route.hpp"

namespace idlewarden::notify {

// What a job that made no vzdump run on this node came to.
struct Night {
  std::string Node{};
  base::Instant At{};  // when the job was processed
  // Each guest's decision, in the job's order; none when the guests could
  // not be told.
  std::vector<activity::Decision> Decisions{};
  // Why the job failed before vzdump could run; empty when every guest was
  // skipped.
  std::string Failure{};
  // The job selects every guest, and none lives on this node.
  bool NoGuestHere = false;

  Severity Level() const { return Failure.empty() ? Severity::Info : Severity::Error; }
};

struct Message {
  std::string Subject;  // one line of printable ASCII
  std::string Body;     // lines ending in "\n"
};

// The German text: what the job came to, then each guest with its decision
// and the time of the backup it rests on.
Message Compose(const jobs::Job& job, const Night& night);

struct Programs {
  std::string Perl = "/usr/bin/perl";
  std::string Sendmail = "/usr/sbin/sendmail";
};

inline constexpr base::Duration kSendTimeLimit = std::chrono::minutes(2);

class Notifier {
 public:
  Notifier(Programs programs, bool dryRun) : programs(std::move(programs)), dryRun(dryRun) {}

  // Sends the night's notification on the job's route and logs what it did.
  void Send(const jobs::Job& job, const Night& night);

 private:
  std::expected<void, base::Error> sendMail(const Route& route, const Message& message);
  std::expected<void, base::Error> sendToSystem(const jobs::Job& job, const Night& night,
                                                const Message& message);

  Programs programs;
  bool dryRun;
};

}  // namespace idlewarden::notify
