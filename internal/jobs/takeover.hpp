// The takeover as pure text work: given the job file's text and the tag, it
// finds the managed jobs and makes the text in which the jobs the policy
// wants are switched off for the hypervisor, or given back to it, reading
// the text as the hypervisor does. Reading and replacing the file is the
// Manager's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

// What the takeover shall do with one job.
enum class Wish {
  Leave,
  // An enabled tagged job becomes "enabled 0".
  SwitchOff,
  // A job switched off ("enabled 0") becomes "enabled 1".
  GiveBack,
};

// Asked for every tagged job (`tagged`) and every untagged job that is
// switched off; a wish that does not fit the job's state changes nothing,
// and a job with flaws (Job::Flaws) is never switched off.
using Policy = std::function<Wish(const Job& job, bool tagged)>;

// Switches off every enabled tagged job without flaws and gives nothing back.
Wish TakeEveryTaggedJob(const Job& job, bool tagged);

struct Takeover {
  // The tagged jobs in file order, as read (before any switch-off).
  std::vector<Job> Managed;
  // IDs of the tagged jobs that were still enabled, in file order.
  std::vector<std::string> SwitchedOff;
  // IDs of the jobs given back, tagged or not, in file order.
  std::vector<std::string> GivenBack;
  // The text with those jobs switched off and given back; empty when
  // neither list has an entry.
  std::string NewText;
};

// The sections edited are those the hypervisor counts (of sections that
// share an ID, the last). In the new text the "enabled" line of a
// switched-off section reads "enabled 0" (indentation, trailing white space
// and line break kept); a section without one gets "\tenabled 0" right
// after its header line. In a section given back every "enabled 0" line
// reads "enabled 1". Lines after a section's empty line are never edited.
// Every other byte is kept.
Takeover TakeOver(std::string_view text, std::string_view tag, const Policy& policy = TakeEveryTaggedJob);

}  // namespace idlewarden::jobs
