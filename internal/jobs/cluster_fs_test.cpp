/*
 * Checks that clusterFsError adds the quorum hint only for EROFS and EACCES, leaves other error
 * numbers as the system's own text, and wraps the system's error rather than replacing it.
 */
#include "internal/jobs/cluster_fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace idlewarden::jobs {
namespace {

TEST(ClusterFsError, SaysWhatARefusedWriteToTheClusterFileSystemMeans) {
  struct Case {
    int errnum;
    std::string want;
  };
  const Case cases[] = {
      {EROFS, "Read-only file system (Cluster-Dateisystem schreibgeschuetzt \u2014 Quorum verloren?)"},
      {EACCES, "Permission denied (Cluster-Dateisystem verweigert das Schreiben \u2014 Quorum verloren?)"},
      {ENOSPC, "No space left on device"},
      {EEXIST, "File exists"},
  };
  for (const auto& c : cases) {
    base::Error got = clusterFsError(c.errnum);
    // The error number is streamed so a failing case names it.
    EXPECT_EQ(got.Text(), c.want) << c.errnum;
  }
  // The system's own error stays in the chain.
  const base::Error readOnly = clusterFsError(EROFS);
  const base::Error* cause = readOnly.Cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Text(), "Read-only file system");
}

}  // namespace
}  // namespace idlewarden::jobs
