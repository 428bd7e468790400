#include "internal/base/text.hpp"
#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {

bool Job::HasIdleWardenTag(std::string_view tag) const {
  std::string comment = base::ToLower(base::TrimSpace(Comment));
  std::string wanted = base::ToLower(base::TrimSpace(tag));
  if (comment.find(wanted) != std::string::npos) return true;
  // Users often leave out the tag's "#"; only one is dropped.
  std::string_view bare = wanted;
  if (bare.starts_with('#')) bare.remove_prefix(1);
  return comment.find(bare) != std::string::npos;
}

}  // namespace idlewarden::jobs
