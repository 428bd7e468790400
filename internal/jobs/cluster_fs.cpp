#include "internal/jobs/cluster_fs.hpp"

#include <cerrno>

#include "internal/base/file.hpp"

namespace idlewarden::jobs {

base::Error clusterFsError(int errnum) {
  base::Error cause = base::SystemError(errnum);
  switch (errnum) {
    case EROFS:
      return base::Wrapf(cause, "{} (Cluster-Dateisystem schreibgeschuetzt \u2014 Quorum verloren?)", cause);
    case EACCES:
      // The cluster file system refuses writes with EACCES once the node has
      // lost quorum; root may write everything there otherwise.
      return base::Wrapf(cause, "{} (Cluster-Dateisystem verweigert das Schreiben \u2014 Quorum verloren?)", cause);
    default:
      return cause;
  }
}

}  // namespace idlewarden::jobs
