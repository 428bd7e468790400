// Whether this node's vzdump takes "--job-id" with a job's ID, and what a
// run's output shows of it.
//
// vzdump takes "--job-id" only from pve-manager 8.2.5, and an ID with ":"
// (jobs converted from the old vzdump.cron have such IDs) only from 8.2.6.
// An older vzdump refuses the whole command line before any backup, task
// or notification. `vzdump help` prints its usage from the schema its
// parser uses, so it lists the option exactly where it is taken; it cannot
// tell 8.2.5 from 8.2.6, which the installed pve-manager's version does.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace idlewarden::runner {

// The answer is asked once, and again whenever the installed pve-manager
// changes: one dpkg-query run before each vzdump run, never one per guest.
// Where vzdump cannot be asked, the option is left out, since a refused
// command line loses the whole night while a notification without the job's
// ID still goes out.
class JobIdOption {
 public:
  JobIdOption(std::string vzdumpPath, std::string dpkgQueryPath)
      : vzdumpPath(std::move(vzdumpPath)), dpkgQueryPath(std::move(dpkgQueryPath)) {}

  // Looks up the installed pve-manager, and runs `vzdump help` when it
  // changed or no answer is known yet. Logs a warning when vzdump cannot
  // say; it is asked again before the next run.
  void Refresh();

  // Whether the next run passes "--job-id <jobID>".
  bool Takes(std::string_view jobID) const;

  // vzdump refused "--job-id <jobID>": as an unknown option (no ID is
  // passed any more) or as an invalid value (this ID is not). Holds until
  // the installed pve-manager changes.
  void Refused(std::string_view jobID, bool unknownOption);

 private:
  std::string vzdumpPath;
  std::string dpkgQueryPath;
  // The pve-manager version the answer holds for ("" when dpkg-query
  // could not tell); none while there is no answer.
  std::optional<std::string> answeredFor;
  bool listed = false;
  bool takesColon = true;
  std::set<std::string, std::less<>> refusedIDs;
};

// What vzdump's output shows of a run, line by line.
class RunSigns {
 public:
  void See(std::string_view line);

  // The task began: it started its backup job, or it waited for the node's
  // vzdump lock, which it takes inside the task. Such a run ends with
  // vzdump's own notification; one that never began sends none.
  bool Started() const { return started; }
  bool JobIdRefused() const { return unknownJobId || invalidJobId; }
  bool JobIdUnknown() const { return unknownJobId; }

 private:
  bool started = false;
  bool unknownJobId = false;
  bool invalidJobId = false;
};

// Whether `vzdump help` output lists the option, as "-job-id <string>" or
// "--job-id <string>".
bool HelpListsJobId(std::string_view usage);

}  // namespace idlewarden::runner
