// Package notify, the route: which way a notification about a job takes,
// chosen as vzdump chooses for its own. vzdump first lays the job's options
// over the node's defaults in /etc/vzdump.conf (mailto, mailnotification,
// notification-mode, notification-target), then routes:
// notification-mode "auto" (the default) with a mailto, or
// "legacy-sendmail": mail to the mailto addresses, unless mailnotification
// is "failure" and the job did not fail; otherwise ("notification-system",
// or "auto" without a mailto) the node's notification system, whose
// matchers decide. Mail goes from the cluster's email_from
// (datacenter.cfg), else from root.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::notify {

enum class Severity { Info, Error };

enum class Way {
  None,    // the options ask for nothing in this case
  Mail,    // the node's sendmail, to Recipients
  System,  // the node's notification system
};

// The "key: value" lines of /etc/vzdump.conf or datacenter.cfg, by key.
using Settings = std::map<std::string, std::string>;

// Reads such a file; blank lines and "#" comments say nothing, nor does a
// file that does not exist. Fails when the file exists but cannot be read.
std::expected<Settings, base::Error> ReadSettings(const std::string& path);

// The job's routing options, each from the job when it sets it, else from
// the node's defaults.
struct Options {
  std::string Mode = "auto";  // notification-mode
  std::string MailTo{};
  std::string MailNotification{};
  std::string Target{};  // notification-target
};

Options MergeOptions(const jobs::Job& job, const Settings& nodeDefaults);

struct Route {
  Way Via = Way::None;
  // For Mail: the mailto entries that are safe to hand to sendmail, in order.
  std::vector<std::string> Recipients{};
  // Entries of mailto that are not: blanks, control characters, a leading
  // "-", characters that address lists or headers give a meaning.
  std::vector<std::string> Refused{};
};

Route RouteFor(const Options& options, Severity severity);

// The sender of mail: email_from from datacenter.cfg when it is an address
// as safe as a recipient must be, else "root". `refused` receives an
// email_from that was not taken.
std::string SenderFrom(const Settings& datacenter, std::string& refused);

// "info", "error": the severity as the notification system names it.
std::string SeverityName(Severity severity);

}  // namespace idlewarden::notify
