// The takeover as pure text work: given the job file's text and the tag, it
// finds the managed jobs and makes the text in which those still enabled are
// switched off for the hypervisor, reading the text as the hypervisor does.
// Reading and replacing the file is the Manager's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

struct Takeover {
  // The tagged jobs in file order, as read (before any switch-off).
  std::vector<Job> Managed;
  // IDs of the tagged jobs that were still enabled, in file order.
  std::vector<std::string> SwitchedOff;
  // The text with those jobs switched off; empty when SwitchedOff is.
  std::string NewText;
};

// In the new text every "enabled" line of a switched-off section, counted or
// not, reads "enabled 0" (indentation and line break kept); a section
// without one gets "\tenabled 0" right after its header line. Lines after a
// section's empty line are never edited. Every other byte is kept.
Takeover TakeOver(std::string_view text, std::string_view tag);

}  // namespace idlewarden::jobs
