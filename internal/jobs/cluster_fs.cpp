#include "internal/jobs/cluster_fs.hpp"

#include <cerrno>

#include "internal/base/file.hpp"

namespace idlewarden::jobs {

base::Error clusterFsError(int errnum) {
  base::Error cause = base::SystemError(errnum);
  if (errnum != EROFS) return cause;
  return base::Wrapf(cause, "{} (Cluster-Dateisystem schreibgeschuetzt \u2014 Quorum verloren?)", cause);
}

}  // namespace idlewarden::jobs
