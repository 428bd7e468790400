// Package notify: the one notification about a job that made no vzdump run
// on this node (every guest skipped, or the job failed before vzdump could
// run), so that such a night leaves the same trace as a backup: routed as
// vzdump routes its own (route.hpp), with the matcher fields type=vzdump,
// hostname and job-id and severity info or error. A job that ran vzdump
// needs none: vzdump's own notification is its trace.
//
// It sends with what every node has: the notification system through the
// Perl module PVE::Notify, called as the installed release takes it
// (release.hpp), with the data of vzdump's template in every generation
// (a fixed script reads the notification as JSON on standard input); mail
// through the node's sendmail (sender and recipients as arguments, none
// read as an option, the message on standard input) with a subject that
// begins as vzdump's does, so that an administrator's filter on vzdump's
// mail also takes it. Each program runs at most kSendTimeLimit. A send that
// fails is logged as a warning and never fails the job; a dry run logs what
// it would send and sends nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/activity/decision.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/notify/release.hpp"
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

// "idlewarden: Job '<id>' - ...": what the night came to, in one line.
std::string StatusText(const jobs::Job& job, const Night& night);

// The German text: "vzdump backup status (<fqdn>): " and the status text as
// the subject; what the job came to, then each guest with its decision and
// the backup it rests on.
Message Compose(const jobs::Job& job, const Night& night, std::string_view fqdn);

struct Programs {
  std::string Perl = "/usr/bin/perl";
  std::string Sendmail = "/usr/sbin/sendmail";
  std::string DpkgQuery = "/usr/bin/dpkg-query";
};

// The node's files that routing and the notification read.
struct Files {
  std::string VzdumpConf = "/etc/vzdump.conf";
  // datacenter.cfg, corosync.conf and the guests' configuration files
  // below nodes/.
  std::string ClusterDir = "/etc/pve";
};

inline constexpr base::Duration kSendTimeLimit = std::chrono::minutes(2);

class Notifier {
 public:
  // An empty fqdn makes the notifier find the node's fully qualified name
  // itself, when it first needs it.
  Notifier(Programs programs, Files files, bool dryRun, std::string fqdn = "")
      : programs(std::move(programs)), files(std::move(files)), dryRun(dryRun), fqdn(std::move(fqdn)) {}

  // Sends the night's notification on the job's route and logs what it did.
  void Send(const jobs::Job& job, const Night& night);

 private:
  Options options(const jobs::Job& job);
  const std::string& fullName(const std::string& node);
  const Release& installed();
  std::expected<void, base::Error> sendMail(const Route& route, const Message& message);
  std::expected<std::string, base::Error> sendToSystem(const jobs::Job& job, const Night& night,
                                                       const Options& options, const Message& message);

  Programs programs;
  Files files;
  bool dryRun;
  std::string fqdn;
  std::optional<Release> release;  // read once
};

}  // namespace idlewarden::notify
