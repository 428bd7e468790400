// Giving tagged jobs back for good, as pure text work: the tag leaves each
// job's comment and every "enabled" line reads "enabled 1", so that the
// hypervisor's scheduler runs the job again and no service takes it over
// again. The comment is edited as it stands in the file (the hypervisor
// escapes control characters, ':' and '%' there), with the tag matched as
// HasIdleWardenTag matches it; a comment left empty loses its line. Every
// other byte is kept. Replacing the file is the Manager's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace idlewarden::jobs {

struct ReleasedJob {
  std::string ID;
  std::string Comment{};     // as it stood in the file
  std::string NewComment{};  // empty: the comment line is gone
  bool WasEnabled = false;

  bool operator==(const ReleasedJob&) const = default;
};

struct Release {
  // The jobs released, in file order.
  std::vector<ReleasedJob> Jobs;
  // With a job named: whether the file has a vzdump job of that ID.
  bool NamedFound = false;
  // The text after the release; empty when Jobs is.
  std::string NewText;
};

// Releases every tagged job, or only the one with ID `jobID` when it is
// not empty (and carries the tag).
Release ReleaseTagged(std::string_view text, std::string_view tag, std::string_view jobID);

// The comment without any occurrence of the tag (with or without its
// leading "#", in any case), a blank beside each removed one and blanks at
// either end dropped.
std::string WithoutTag(std::string_view comment, std::string_view tag);

}  // namespace idlewarden::jobs
