/*
 * Checks the release's two text steps. WithoutTag must leave nothing that Job::HasIdleWardenTag
 * still finds. ReleaseTagged, given an ID, must edit only that section and report whether it
 * exists.
 */
#include "internal/jobs/release.hpp"

#include <gtest/gtest.h>

#include "internal/jobs/parser.hpp"

namespace idlewarden::jobs {
namespace {

constexpr const char* kTag = "#idle-warden";

TEST(WithoutTag, LeavesACommentThatNoLongerCarriesTheTag) {
  struct Case {
    const char* comment;
    const char* want;
  } cases[] = {
      {"nightly #idle-warden", "nightly"},
      {"#idle-warden nightly", "nightly"},
      {"a #idle-warden b", "a b"},
      {"#IDLE-WARDEN", ""},
      {"db idle-warden", "db"},
      {"  #idle-warden  ", ""},
      {"x #idle-warden #idle-warden y", "x y"},
      {"keep%3Aescaped #idle-warden", "keep%3Aescaped"},
      {"none here", "none here"},
  };
  // Each result is also checked with HasIdleWardenTag, which finds the tag with or without its "#"
  // anywhere in the comment, so "db idle-warden" must lose the bare word too.
  for (const Case& c : cases) {
    const std::string got = WithoutTag(c.comment, kTag);
    EXPECT_EQ(got, c.want) << c.comment;
    Job job;
    job.Comment = got;
    EXPECT_FALSE(job.HasIdleWardenTag(kTag)) << c.comment;
  }
}

TEST(ReleaseTagged, ReleasesOnlyTheNamedJobAndTellsWhetherItExists) {
  const std::string text =
      "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\n\n"
      "vzdump: b\n\tcomment b #idle-warden\n\tenabled 0\n\tenabled 0\n";
  // Only b is released: a keeps its tag and its "enabled 0", while both of b's "enabled 0" lines
  // become "enabled 1".
  Release b = ReleaseTagged(text, kTag, "b");
  EXPECT_TRUE(b.NamedFound);
  ASSERT_EQ(b.Jobs.size(), 1u);
  EXPECT_EQ(b.Jobs[0].ID, "b");
  EXPECT_EQ(b.NewText,
            "vzdump: a\n\tcomment #idle-warden\n\tenabled 0\n\n"
            "vzdump: b\n\tcomment b\n\tenabled 1\n\tenabled 1\n");

  // No section has the ID "c", so nothing is released and NewText stays empty.
  Release missing = ReleaseTagged(text, kTag, "c");
  EXPECT_FALSE(missing.NamedFound);
  EXPECT_TRUE(missing.Jobs.empty());
  EXPECT_TRUE(missing.NewText.empty());
}

}  // namespace
}  // namespace idlewarden::jobs
