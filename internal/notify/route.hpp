// Package notify, the route: which way a notification about a job takes,
// chosen from the job's options as vzdump chooses for its own.
// notification-mode "auto" (the default) with a mailto, or
// "legacy-sendmail": mail to the mailto addresses, unless mailnotification
// is "failure" and the job did not fail; otherwise ("notification-system",
// or "auto" without a mailto) the node's notification system, whose
// matchers decide.
#pragma once

#include <string>
#include <vector>

#include "internal/jobs/parser.hpp"

namespace idlewarden::notify {

enum class Severity { Info, Error };

enum class Way {
  None,    // the job's options ask for nothing in this case
  Mail,    // the node's sendmail, to Recipients
  System,  // the node's notification system
};

struct Route {
  Way Via = Way::None;
  // For Mail: the mailto entries that are safe to hand to sendmail, in order.
  std::vector<std::string> Recipients{};
  // Entries of mailto that are not: blanks, control characters, a leading
  // "-", characters that address lists or headers give a meaning.
  std::vector<std::string> Refused{};
};

Route RouteFor(const jobs::Job& job, Severity severity);

// "info", "error": the severity as the notification system names it.
std::string SeverityName(Severity severity);

}  // namespace idlewarden::notify
