// The takeover as pure text work: given the job file's text and the tag, it
// finds the managed jobs and makes the text in which those still enabled are
// switched off. Reading and replacing the file is the Manager's.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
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

// Fails as ParseJobsCfg does.
std::expected<Takeover, base::Error> TakeOver(std::string_view text, std::string_view tag);

}  // namespace idlewarden::jobs
